// Capture of the system's shortcuts for the viewer's session windows. While a session window
// is focused and its page has switched capture on, the keys the local system would act on
// (the Windows keys and their combinations, Alt+Tab, Alt+Esc, Ctrl+Esc, Print Screen) are kept
// from it and handed, as USB HID usages of the keyboard page, to that window's page, which
// sends them to the remote computer. Ctrl+Alt+Del and Win+L always reach the local system.
//
// The keys are watched through the process's low-level hook engine (winhook): the Controller's
// filter decides on the hook thread and hands copies to its sink on the engine's delivery
// task. The Tracker follows the session windows (open, focused, closed) and starts the
// capture with the first window and stops it with the last. Nothing here knows the web view:
// windows and the lifecycle are small interfaces the application fills in.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/webview/webview.h"
#include "winhook/winhook.h"

namespace kestrova::keyhook {

inline const base::Error ErrNilWindow = base::Error::New("keyhook: nil window");
inline const base::Error ErrAttachArgs =
    base::Error::New("keyhook: attach needs a registrar and a controller");
inline const base::Error ErrNilController = base::Error::New("keyhook: nil controller");

// The name pages call the service by.
inline constexpr std::string_view kServiceName = "/internal/desktop/keyhook.Service";
// Page events, sent only to the focused session window.
inline constexpr std::string_view kEventKey = "keyhook:key";
inline constexpr std::string_view kEventReleaseAll = "keyhook:releaseAll";
// The filter's name in the hook engine.
inline constexpr std::string_view kFilterName = "keyhook";
inline constexpr std::string_view kForwardFilterName = "keyhook-forward";

// The payload of "keyhook:key".
struct KeyPayload {
  uint16_t usage = 0;  // USB HID usage of the keyboard page
  bool down = false;
  std::string ToJSON() const;
  bool operator==(const KeyPayload&) const = default;
};

// Where captured keys go. Called on the hook engine's delivery task (and, for ReleaseAll, on
// whichever thread changed the capture's state); a throwing sink is counted and skipped.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Key(uint16_t usage, bool down) = 0;
  virtual void ReleaseAll() = 0;
};

namespace internal {

// Modifier bits: one per physical modifier key.
inline constexpr uint8_t kLCtrl = 0x01, kRCtrl = 0x02, kLAlt = 0x04, kRAlt = 0x08, kLWin = 0x10,
                         kRWin = 0x20, kLShift = 0x40, kRShift = 0x80;
// The bit of a modifier's virtual-key code (the generic codes count as the left key); 0 for
// other keys.
uint8_t modifierBit(uint32_t vk);

// The key decisions. Touched only on the hook engine's thread.
struct decider {
  uint8_t held = 0;
  std::array<bool, 256> captured{};

  // 0 pass, 2 pass with a copy, 3 keep with a copy. active: capture is on and the event's
  // foreground window is the focused session window.
  winhook::Action decide(const winhook::KeyboardEvent& ev, bool active);
  void reset();
  bool ctrlHeld() const { return (held & (kLCtrl | kRCtrl)) != 0; }
  bool altHeld() const { return (held & (kLAlt | kRAlt)) != 0; }
  bool shiftHeld() const { return (held & (kLShift | kRShift)) != 0; }
  bool winCaptured() const { return captured[0x5B] || captured[0x5C]; }
};

// The usage of a keyboard event's scan code (with its extended flag); 0 for none.
uint16_t usageOf(const winhook::KeyboardEvent& ev);

}  // namespace internal

// The capture's state and its hook filter; one per process.
class Controller {
 public:
  explicit Controller(std::shared_ptr<Sink> sink);
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // The hook filter: keyboard, system-event and deliver callbacks, no mouse callback, and a
  // failing callback lets the event through.
  winhook::Filter Filter();
  // While forwarding is on (the display keeps every key from the session window, as an
  // active keyboard grab does), the keys the filter passes are handed to the sink too, except
  // Ctrl+Alt+Del. Registered behind Filter: it reads Filter's answer for the same event.
  winhook::Filter ForwardFilter();

  // Switching off also releases all.
  void SetEnabled(bool on);
  bool Enabled() const { return enabled_.load(); }
  // The focused session window (0: none); releases all.
  void SetSessionWindow(winhook::Handle h);
  winhook::Handle SessionWindow() const { return session_.load(); }
  void FocusLost();
  void Release();
  uint64_t SinkPanics() const { return sink_panics_.load(); }
  void SetForwarding(bool on) { forward_.store(on); }
  // fn runs after every change of Enabled or SessionWindow, on the changing thread, with no
  // lock held. Set before the controller is shared.
  void SetWatcher(std::function<void()> fn) { watcher_ = std::move(fn); }

 private:
  winhook::Action keyboard(const winhook::KeyboardEvent& ev);
  winhook::Action system(const winhook::SystemEvent& ev);
  void deliver(const winhook::Event& ev);
  winhook::Action forwardKeyboard(const winhook::KeyboardEvent& ev);
  void forwardDeliver(const winhook::Event& ev);
  void keyNow(uint16_t usage, bool down);
  void releaseNow();
  void changed();

  const std::shared_ptr<Sink> sink_;
  std::atomic<bool> enabled_{false};
  std::atomic<winhook::Handle> session_{0};
  std::atomic<uint64_t> sink_panics_{0};
  std::atomic<bool> forward_{false};
  std::function<void()> watcher_;
  // Hook thread only.
  internal::decider d_;
  winhook::Action last_ = 0;          // Filter's answer to the event being decided
  bool last_sas_ = false;             // that event is the Delete of Ctrl+Alt+Del
  std::array<bool, 256> sas_down_{};  // Deletes of Ctrl+Alt+Del not yet released
};

// Adds controller's filter (and, behind it, its forwarding filter) to the hook engine and
// returns the function that removes them. Errors: ErrAttachArgs, "keyhook: attach filter: %w".
base::Result<winhook::RemoveFunc> Attach(winhook::FilterRegistry* registrar,
                                         std::shared_ptr<Controller> controller);

// The page-bound service over the controller.
class Service {
 public:
  explicit Service(std::shared_ptr<Controller> ctl) : ctl_(std::move(ctl)) {}
  void SetEnabled(bool on) { ctl_->SetEnabled(on); }
  // SetEnabled under kServiceName.
  webview::Service PageService();

 private:
  std::shared_ptr<Controller> ctl_;
};

// One session window as the capture sees it.
class Window {
 public:
  virtual ~Window() = default;
  virtual winhook::Handle HWND() const = 0;
  // Sends a page event to this window's page only.
  virtual void Emit(std::string_view event, std::string_view payload_json) = 0;
};

// Starts and stops what the capture needs (the hook engine and the filter).
class Lifecycle {
 public:
  virtual ~Lifecycle() = default;
  virtual base::Error Start() = 0;
  virtual void Stop() = 0;
};

// Follows the session windows. Every operation may be called from any thread; the mutex
// covers the tracker's own fields only, never a call into the lifecycle, the controller or a
// window.
class Tracker {
 public:
  Tracker(std::shared_ptr<keyhook::Controller> ctl, std::shared_ptr<Lifecycle> life);

  // Fails with ErrNilWindow or with the lifecycle's start error (the window is kept then, and
  // the next window opened tries the start again).
  base::Error Opened(std::shared_ptr<Window> w);
  void Focused(const std::shared_ptr<Window>& w);
  void FocusLost(const std::shared_ptr<Window>& w);
  void Closed(const std::shared_ptr<Window>& w);
  std::shared_ptr<keyhook::Controller> Controller() const { return ctl_; }
  // Fails with ErrNilController.
  base::Result<std::shared_ptr<keyhook::Service>> Service() const;
  // The focused session window, or null.
  std::shared_ptr<Window> FocusedWindow() const;

 private:
  const std::shared_ptr<keyhook::Controller> ctl_;
  const std::shared_ptr<Lifecycle> life_;
  mutable std::mutex mu_;
  std::set<std::shared_ptr<Window>> open_;
  std::shared_ptr<Window> focused_;
  bool started_ = false;
};

// The controller's sink over a tracker: events go to the tracker's focused window only.
class trackerSink final : public Sink {
 public:
  // Set once, before the first event.
  void SetTracker(std::weak_ptr<Tracker> t) { tracker_ = std::move(t); }
  void Key(uint16_t usage, bool down) override;
  void ReleaseAll() override;

 private:
  std::weak_ptr<Tracker> tracker_;
};

}  // namespace kestrova::keyhook
