// The desktop program's visible frame: the tray icon with its menu, the open-once windows of
// the window registry (above all the main window), the tray's status line, the pause check
// box that mirrors whether incoming sessions are paused, and the "app:status" page event.
//
// Callers on any thread only change the shell's state and post it to a one-slot mailbox; one
// tray task applies the newest state to the menu, so a burst of changes shows as its last
// state and nobody touches the menu directly. Menu and icon actions run on tasks of their own.
//
// Closing a registry window hides it (its page, state and event subscriptions survive) unless
// the application is shutting down. The support edition's main window also quits the program.
// While no tray host shows the icon (stock GNOME has none), the full edition's main window is
// minimised instead of hidden, so that it stays reachable.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/task.h"
#include "desktop/app/registry.h"
#include "desktop/app/runtime.h"
#include "desktop/app/tray_internal.h"
#include "platform/tray/tray.h"
#include "platform/webview/webview.h"

namespace kestrova::app {

inline const base::Error ErrShellNoApplication =
    base::Error::New("app: shell attached to no application");

// The product name: the windows' title and the tray's tooltip.
inline constexpr std::string_view kProductName = "Kestrova";
// The themed icon the tray shows (installed with the program's desktop entry).
inline constexpr std::string_view kTrayIconName = "kestrova";

// Makes the tray icon for an application; the default is the indicator on app's UI thread.
using TrayFactory = std::function<base::Result<std::unique_ptr<tray::Tray>>(
    tray::Options, tray::Handlers, webview::App&)>;
TrayFactory IndicatorTray();

// The tray's pause check box as the host wiring drives it: the handler gets the wanted new
// state, stores it and reports the stored value back through SetPaused.
class PauseTray {
 public:
  virtual ~PauseTray() = default;
  virtual void SetPauseHandler(std::function<void(bool)> handler) = 0;
  virtual void SetPaused(bool paused) = 0;
};

class Shell final : public PauseTray {
 public:
  // log receives a tray that cannot be made (the program then runs without one).
  explicit Shell(TrayFactory tray = IndicatorTray(), base::Logger log = base::StderrLogger());
  // Ends the tray task and the action tasks and waits for them; windows keep no hook into it.
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // From now on closing the main window quits the program. Read when each window is made, so
  // it is called before Attach.
  void QuitOnMainClose();

  // Binds the shell to app (which must outlive the shell): opens the main window of the
  // registry, builds the tray and starts the tray task, which ends with ctx. Failures:
  // ErrShellNoApplication; "main window: %w". Once only. Making the window and the tray waits
  // for the UI thread: call it on that thread or while its loop runs.
  base::Error Attach(const base::Context& ctx, webview::App* app, const Registry& registry);

  // Opens "main" (an error is ignored: nothing is shown), then shows, restores and focuses it.
  // Does nothing before Attach. Any thread.
  void ShowMain();

  // The device runtime's status sink.
  void OnStatus(const Status& s);
  // The merged tray texts (the App service's label callback).
  void SetLabels(internal::Labels labels);
  // The pause check box: the handler gets the wanted new state; the box shows only what
  // SetPaused reports.
  void SetPauseHandler(std::function<void(bool)> handler) override;
  void SetPaused(bool paused) override;
  // The stop-assistant item is shown exactly while a handler is set.
  void SetAIStopHandler(std::function<void()> handler);
  void SetAIActive(bool active);

 private:
  base::Result<std::shared_ptr<webview::Window>> newWindow(const WindowSpec& spec);
  bool closing(const std::weak_ptr<webview::Window>& w, const std::string& name, bool quits);
  void buildTray();
  void togglePause();
  void stopAI();
  void apply(const internal::trayState& s);
  void onItem(const std::string& id);
  // Under mu_: state_ has changed; posts it.
  void queueLocked();
  void go(std::function<void()> fn);

  const TrayFactory tray_factory_;
  const base::Logger log_;
  internal::latest<internal::trayState> pending_;
  std::atomic<bool> quitting_{false};

  std::mutex mu_;
  internal::trayState state_;
  webview::App* app_ = nullptr;
  std::shared_ptr<internal::windowSet<webview::Window>> windows_;
  std::unique_ptr<tray::Tray> tray_;
  std::function<void(bool)> on_pause_;
  std::function<void()> on_stop_ai_;
  bool quit_on_main_close_ = false;
  std::unique_ptr<base::TaskGroup> tasks_;

  // The last code sent as "app:status"; the tray task's alone.
  std::string emitted_;
};

}  // namespace kestrova::app
