// Tracking of a Chromium app window's top-level on X11, found by its WM_CLASS, over a
// connection of the tracker's own (XCB: a failed request on a window that has just gone comes
// back as a value, never through a process-wide error handler).
//
// Focus in and out, unmapping and the iconic state become kFocused, kFocusLost, kHidden and
// kMinimised (each reported on a change only); show, focus, minimise and toggle-maximise go to
// the window manager as its requests, with plain X requests besides for a display without
// one; a close request is WM_DELETE_WINDOW. Every X call runs on the tracker's thread; the
// operations queue a request for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/task.h"
#include "platform/webview/webview.h"

namespace kestrova::webview {

inline const base::Error ErrX11 = base::Error::New("webview: cannot reach the X display");

class X11Tracker {
 public:
  enum class Op : uint8_t { kShow, kFocus, kMinimise, kToggleMaximise, kClose };

  // display "" means $DISPLAY. on_event runs on the tracker's thread.
  static base::Result<std::unique_ptr<X11Tracker>> Start(const std::string& display,
                                                         std::string window_class,
                                                         std::function<void(WindowEvent)> on_event);
  ~X11Tracker();
  X11Tracker(const X11Tracker&) = delete;
  X11Tracker& operator=(const X11Tracker&) = delete;

  // The top-level's window id; 0 until it has been found (or after it was destroyed).
  uint64_t Window() const { return window_.load(); }
  // Queues a request; requests for a window not found yet wait for it.
  void Request(Op op);

  struct Impl;

 private:
  X11Tracker() = default;
  base::Error Run(const base::Context& ctx);

  std::unique_ptr<Impl> impl_;
  std::atomic<uint64_t> window_{0};
  std::mutex mu_;
  std::deque<Op> ops_;
  int wake_ = -1;
  std::unique_ptr<base::TaskGroup> tasks_;
};

}  // namespace kestrova::webview
