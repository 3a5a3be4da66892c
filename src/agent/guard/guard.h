// The window guard protects the program's own consent windows and in-session control panel
// while a remote viewer may control this computer: it keeps their rectangles current (every
// interval and at once when one moves) and reports them to a rectangle sink so that they are
// painted out of the video; it shields them from injected input; it watches the emergency
// hotkey on the physical keyboard; and it reports when the hook engine under it stops.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "agent/guard/shield.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "base/time.h"
#include "winhook/winhook.h"

namespace kestrova::guard {

inline const base::Error ErrNoHooks = base::Error::New("guard: Config.Hooks is required");
inline const base::Error ErrHooksStopped =
    base::Error::New("guard: hook engine stopped, input shield and emergency hotkey are off");
inline const base::Error ErrZeroWindow = base::Error::New("guard: zero window handle");
inline const base::Error ErrUnknownKind = base::Error::New("guard: unknown window kind");
inline const base::Error ErrClosed = base::Error::New("guard: closed");
inline const base::Error ErrAlreadyProtected =
    base::Error::New("guard: window is already protected");
inline const base::Error ErrNotOwnTopLevel =
    base::Error::New("guard: not a top-level window of this process");

// Receives the rectangles of protected windows. Every call is made while the guard holds its
// lock: it must return promptly and must not call back into the guard.
class RectSink {
 public:
  virtual ~RectSink() = default;
  // Once when a protection starts, and again whenever a poll measures a different non-empty
  // rectangle.
  virtual void SetRect(Handle hwnd, const Kind& kind, const Rect& rect) = 0;
  // Once when the protection ends (closed, window gone, or guard shut down).
  virtual void RemoveRect(Handle hwnd) = 0;
};

using FilterRegistry = winhook::FilterRegistry;

// The window questions the guard asks the system. Safe for concurrent use.
class WindowAPI {
 public:
  virtual ~WindowAPI() = default;
  // The window's outer bounds in physical pixels of the virtual desktop.
  virtual base::Result<Rect> frameBounds(Handle hwnd) = 0;
  virtual bool isWindow(Handle hwnd) = 0;
  // Whether the window belongs to this process and is a top-level window.
  virtual bool ownTopLevel(Handle hwnd) = 0;
};

// The X11 window functions over a connection of their own (DISPLAY).
// children: a top-level window of a direct child process counts as this process's own (the
// development switch draws the program's windows in browsers it starts).
base::Result<std::unique_ptr<WindowAPI>> OpenX11Windows(bool children = false);

struct Config {
  FilterRegistry* Hooks = nullptr;  // required; must outlive the guard
  RectSink* Sink = nullptr;         // may be absent; must outlive the guard
  base::Duration Interval{};        // between window polls; 50 ms when 0 or less
  base::Clock* Clock = &base::SystemClock();
  // The window functions; the X11 ones when null. Must outlive the guard.
  WindowAPI* Windows = nullptr;
  // For the X11 ones: see OpenX11Windows.
  bool ChildWindows = false;
};

struct EmergencyEvent {
  base::Time At;
};

// Each counter is read atomically; the set is not one consistent snapshot.
struct Stats {
  uint64_t BlockedKeyboard = 0;
  uint64_t BlockedMouse = 0;
  uint64_t Emergency = 0;
  uint64_t HotkeyResets = 0;
  int64_t Protected = 0;
  bool HooksStopped = false;
};

struct GuardState;

// One protected window.
class Protection {
 public:
  Handle HWND() const { return hwnd_; }
  const guard::Kind& Kind() const { return kind_; }
  // The last good measurement.
  guard::Rect Rect() const;
  // Ends when the protection ends for any reason.
  const base::Context& Done() const { return done_; }
  // Ends the protection; more calls do nothing.
  void Close();

  Protection(std::weak_ptr<GuardState> g, Handle hwnd, guard::Kind kind, guard::Rect rect);

 private:
  friend struct GuardState;
  std::weak_ptr<GuardState> g_;
  const Handle hwnd_;
  const guard::Kind kind_;
  base::Context done_;
  base::CancelFunc set_done_;
  guard::Rect rect_;    // guarded by the guard's mu
  bool ended_ = false;  // guarded by the guard's mu
};

class Guard {
 public:
  // Registers the guard's three filters ("guard.injected-input-shield",
  // "guard.emergency-hotkey", "guard.window-tracker", fail-closed) and starts the tracker. The
  // guard runs until ctx ends or Close is called. Fails with ErrNoHooks, "guard: %w" (ctx
  // already ended, or the X11 window functions cannot be opened), "guard: register input
  // shield: %w", "guard: register emergency hotkey: %w", "guard: register window tracker: %w",
  // or "%w: %w" with ErrHooksStopped when the engine has already stopped; no filter stays
  // registered after a failure.
  static base::Result<std::unique_ptr<Guard>> New(const base::Context& ctx, Config cfg);
  ~Guard();  // Close
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Starts protecting one top-level window of this process, mapped or not yet mapped, whose
  // frame is not empty: its rectangle is reported to the sink and published to the shield
  // before this returns. Errors, in the order checked: ErrZeroWindow; ErrUnknownKind ("%w:
  // %q"); ErrClosed; ErrAlreadyProtected ("%w: %#x"); ErrNotOwnTopLevel ("%w: %#x"); "guard:
  // protect %#x: %w" when it cannot be measured; "guard: protect %#x: empty window rectangle
  // %v".
  base::Result<std::shared_ptr<Protection>> Protect(Handle hwnd, const Kind& kind);

  // One event per press that found the queue empty. Closed (after what it holds is taken)
  // once the guard has stopped.
  base::Queue<EmergencyEvent>& Emergency();
  // At most one error: the hook engine stopped (ErrHooksStopped: cause). Closed once the guard
  // has stopped.
  base::Queue<base::Error>& Errors();
  guard::Stats Stats() const;
  // The shield's rules, for an injector that must enforce them itself.
  InjectedInputShield& Shield();
  // Ends every protection (each reported removed), removes the filters and waits for the
  // tracker to end. Any number of calls.
  void Close();
  // Ends once the tracker has ended.
  const base::Context& Done() const;

  explicit Guard(std::shared_ptr<GuardState> s);

 private:
  std::shared_ptr<GuardState> s_;
};

enum class AffinityResult : uint8_t {
  kAffinityFailed = 0,
  kAffinityExcluded = 1,
  kAffinityMonitor = 2,
  kAffinityUnsupported = 3,
};
// "failed", "excluded", "monitor", "unsupported"; "AffinityResult(%d)" for any other value.
std::string String(AffinityResult r);

// Asks the system to keep a window out of screen capture. An X display has no such facility:
// the answer is kAffinityUnsupported, and painting the window out of the video is the
// protection. A zero handle fails with ErrZeroWindow and kAffinityFailed.
std::pair<AffinityResult, base::Error> ExcludeFromCapture(Handle hwnd);

}  // namespace kestrova::guard
