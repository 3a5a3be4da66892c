// Scriptable window functions for the guard's tests: windows that exist or not, belong to this
// process or not, and measure to a given rectangle or fail.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>

#include "agent/guard/guard.h"

namespace kestrova::guard {

class FakeWindows final : public WindowAPI {
 public:
  // An own top-level window with the given frame.
  void Add(Handle hwnd, Rect rect);
  // A window that exists but is a child, or belongs to another process.
  void AddForeign(Handle hwnd, Rect rect);
  void Move(Handle hwnd, Rect rect);
  void Destroy(Handle hwnd);
  // Measurements of hwnd fail with err until called again with a null error.
  void FailBounds(Handle hwnd, base::Error err);
  int BoundsCalls() const;
  // Waits (a few seconds at most) until frameBounds was called n times in all.
  bool WaitBoundsCalls(int n) const;

  base::Result<Rect> frameBounds(Handle hwnd) override;
  bool isWindow(Handle hwnd) override;
  bool ownTopLevel(Handle hwnd) override;

 private:
  struct Win {
    Rect rect;
    bool own = true;
    base::Error err;
  };
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<Handle, Win> wins_;
  int bounds_calls_ = 0;
};

}  // namespace kestrova::guard
