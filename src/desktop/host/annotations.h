// The host's side of annotations: the model of the viewers' marks and the overlay window that
// shows them, made when the shell offers annotations; the on/off switch kept in line with the
// setting "annotations_on"; what the overlay must know of the desktop (is input suspended,
// where the panel is); hiding the overlay whenever input becomes suspended or a protected
// moment begins; refreshing the panel when marks appear or fade; closing the window at the end.
//
// The controller owns one Annotations and reaches its collaborators only through
// AnnotationHooks, so this object knows nothing of the controller's or the panel's types.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "agent/overlay/overlay.h"
#include "agent/session/config.h"
#include "agent/session/host.h"
#include "agent/settings/settings.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/task.h"
#include "desktop/annotate/annotate.h"

namespace kestrova::host {

// What the controller knows of the control panel, read under the panel's mutex.
struct PanelView {
  uintptr_t Window = 0;            // the panel window's native handle; 0 without a window
  uintptr_t ProtectionWindow = 0;  // the handle its window protection tells; 0 if it cannot
  // The protected window's rectangle, when the protection can tell it.
  std::optional<annotate::Rect> ProtectionRect;
};

// Everything the annotation functions take from the controller. Every function may be left
// empty where the Part's controller has nothing to give; each must be safe to call from any
// thread (the overlay thread calls Engine and Panel about 30 times a second).
struct AnnotationHooks {
  base::Logger Logger;
  base::Clock* Clock = &base::SystemClock();  // the marks' clock; never null

  // The settings store (Config.Settings): Get and Update. Both empty without a store.
  std::function<settings::Settings()> SettingsGet;
  std::function<std::pair<settings::Settings, base::Error>(const settings::Manager::ChangeFunc&)>
      SettingsUpdate;
  // The audit log's writer (Config.Audit); null without one. Must outlive this object.
  session::AuditWriter* Audit = nullptr;
  // Emits "host:settings" with the new settings.
  std::function<void(const settings::Settings&)> EmitSettings;
  // The controller's atomic reference to the consent engine; null until it is known.
  std::function<consent::Engine*()> Engine;
  // The session host; null until it exists.
  std::function<session::Host*()> SessionHost;
  // Refreshes the control panel (emits "panel:state").
  std::function<void()> RefreshPanel;
  // The panel's window and protection; nullopt when no panel exists.
  std::function<std::optional<PanelView>()> Panel;

  // The protected moments: their test and their subscription (returns the undo function).
  // Empty: the process-wide protected moments.
  std::function<bool()> ProtectedOpen;
  std::function<std::function<void()>(std::function<void()>)> SubscribeProtected;
  // How the overlay's window is made and kept out of capture; empty: the platform's own.
  annotate::WindowFactory NewWindow;
  annotate::ExcludeFunc Exclude;
};

// The model's geometry, the overlay's Suspended, Protected and ExemptWindow, as pure functions
// of what the hooks answer; exposed for tests.
namespace internal {
std::optional<overlay::MonitorSize> monitorSize(const std::vector<annotate::Rect>& monitors,
                                                int64_t index);
std::vector<annotate::Rect> protectedRects(const std::optional<PanelView>& panel);
uintptr_t panelHWND(const std::optional<PanelView>& panel);
}  // namespace internal

inline constexpr base::Duration kMarkWatchPeriod = base::milliseconds(500);

class Annotations {
 public:
  explicit Annotations(AnnotationHooks hooks);
  // Closes the overlay; the mark watcher must have ended (the controller's context and task
  // group end it).
  ~Annotations();
  Annotations(const Annotations&) = delete;
  Annotations& operator=(const Annotations&) = delete;

  // Makes the model and starts the overlay when monitors (the shell's AnnotationsConfig
  // Monitors) is given; without it nothing is made and the session host offers no
  // annotations. When the overlay cannot start, "annotations are not offered" is logged with
  // the reason and neither model nor window is kept. Otherwise the overlay hides whenever a
  // protected moment begins, and the mark watcher runs on tasks (the controller's wait group)
  // until its context ends. Called once.
  void startOverlay(base::TaskGroup& tasks, std::function<std::vector<annotate::Rect>()> monitors);
  // Hides the overlay whenever input becomes suspended: subscribe is the consent engine's
  // OnSuspend. Nothing without an overlay.
  void subscribeSuspension(
      const std::function<std::function<void()>(std::function<void()>)>& subscribe);

  // The model for the session host's Config.Overlay; null when annotations are not offered.
  overlay::Model* model() const { return model_.get(); }
  bool running() const;

  // Stores the switch in the settings: "host: annotations switch: %w" when the store refuses.
  base::Error persistAnnotations(bool on);
  // Switches the live model, through the session host (which tells the viewers) when it
  // exists.
  void applyAnnotations(bool on);
  // Follows a settings change made elsewhere: applies and refreshes the panel when the value
  // differs from the model's switch.
  void followAnnotationsSetting(bool on);
  // Undoes the subscriptions in the order they were made and closes the window. The model
  // stays. Any number of calls.
  void closeOverlay();

 private:
  void watchMarks(const base::Context& ctx);
  bool inputSuspended();

  AnnotationHooks h_;
  std::unique_ptr<overlay::Model> model_;
  mutable std::mutex mu_;
  std::shared_ptr<annotate::Overlay> overlay_;  // guarded by mu_
  std::vector<std::function<void()>> undo_;     // guarded by mu_
};

}  // namespace kestrova::host
