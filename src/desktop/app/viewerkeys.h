// The application's side of the system-key capture: the process's one hook engine, shared by
// the local guard and the capture; the capture's lifecycle over it; and the session web-view
// windows as the capture's windows, with the active keyboard grab that keeps the display's own
// shortcuts from acting while a session window captures.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "desktop/keyhook/keyhook.h"
#include "platform/webview/webview.h"
#include "winhook/winhook.h"

namespace kestrova::app {

// The process's hook engine, started on first use and stopped when its last holder lets go.
class hookShare {
 public:
  using StartFunc =
      std::function<base::Result<std::unique_ptr<winhook::Hook>>(const base::Context&)>;
  // The engine runs under ctx (the application's). start defaults to the X11 engine with
  // opts.
  explicit hookShare(base::Context ctx, winhook::Options opts = {}, StartFunc start = {});

  struct Held {
    winhook::Hook* hook = nullptr;
    // Lets go of the engine, once (later calls do nothing). The last holder stops it and waits
    // until its thread has ended; never call it from a filter or a Deliver function.
    std::function<void()> release;
  };
  // The running engine, started when none runs (or the last one ended by itself). Fails with
  // "start the hook engine: %w".
  base::Result<Held> acquire();

 private:
  struct sharedHook {
    std::unique_ptr<winhook::Hook> hook;
    int holders = 0;
  };
  void release(const std::shared_ptr<sharedHook>& sh);

  const base::Context ctx_;
  const StartFunc start_;
  std::mutex mu_;
  std::shared_ptr<sharedHook> current_;
};

// The capture's lifecycle: the shared engine held and the controller's filter attached while
// started.
class keyLifecycle final : public keyhook::Lifecycle {
 public:
  keyLifecycle(std::shared_ptr<hookShare> share, std::shared_ptr<keyhook::Controller> ctl,
               base::Logger log);
  // Fails with the engine's start error or "attach the system-key capture: %w".
  base::Error Start() override;
  void Stop() override;

 private:
  const std::shared_ptr<hookShare> share_;
  const std::shared_ptr<keyhook::Controller> ctl_;
  const base::Logger log_;
  std::mutex mu_;
  std::function<void()> release_;
  winhook::RemoveFunc remove_;
};

// An active keyboard grab on one top-level window: while it holds, every key goes to this
// program alone and the display's own shortcuts do not act.
class keyGrab {
 public:
  virtual ~keyGrab() = default;
  // Grabs the keyboard on window; fails when the display refuses (another client holds a grab,
  // the window is not viewable).
  virtual base::Error Grab(uint64_t window) = 0;
  virtual void Release() = 0;
};
// The grab taken by the shared hook engine (whose watching connection must be the one holding
// it, or the keys it watches would go to the grab alone).
std::shared_ptr<keyGrab> engineKeyGrab(std::shared_ptr<hookShare> share);

// The capture as the session windows see it.
class viewerKeys {
 public:
  // Never fails. grab may be null (no grab is taken then).
  static std::shared_ptr<viewerKeys> newViewerKeys(std::shared_ptr<hookShare> share,
                                                   base::Logger log,
                                                   std::shared_ptr<keyGrab> grab = nullptr);

  // Registers a session window; returns the function to run when it has closed. A capture
  // that cannot start is logged ("system-key capture unavailable") and the window opens
  // anyway. Calling it on a null viewerKeys gives an untrack function that does nothing.
  std::function<void()> track(std::shared_ptr<webview::Window> w);

  const std::shared_ptr<keyhook::Tracker>& Tracker() const { return tracker_; }

 private:
  viewerKeys() = default;
  // Takes or drops the grab after the capture's state changed.
  void regrab();

  std::shared_ptr<keyhook::Tracker> tracker_;
  base::Logger log_;
  std::shared_ptr<keyGrab> grab_;
  std::mutex grab_mu_;
  uint64_t grabbed_ = 0;  // the window the grab holds, 0 for none
};

// Registers w with keys when keys is not null.
std::function<void()> track(const std::shared_ptr<viewerKeys>& keys,
                            std::shared_ptr<webview::Window> w);

}  // namespace kestrova::app
