#include "agent/guard/fake.h"

#include <chrono>

#include "base/format.h"

namespace kestrova::guard {

void FakeWindows::Add(Handle hwnd, Rect rect) {
  std::lock_guard l(mu_);
  wins_[hwnd] = Win{rect, true, base::Error()};
}

void FakeWindows::AddForeign(Handle hwnd, Rect rect) {
  std::lock_guard l(mu_);
  wins_[hwnd] = Win{rect, false, base::Error()};
}

void FakeWindows::Move(Handle hwnd, Rect rect) {
  std::lock_guard l(mu_);
  wins_[hwnd].rect = rect;
}

void FakeWindows::Destroy(Handle hwnd) {
  std::lock_guard l(mu_);
  wins_.erase(hwnd);
}

void FakeWindows::FailBounds(Handle hwnd, base::Error err) {
  std::lock_guard l(mu_);
  wins_[hwnd].err = std::move(err);
}

int FakeWindows::BoundsCalls() const {
  std::lock_guard l(mu_);
  return bounds_calls_;
}

bool FakeWindows::WaitBoundsCalls(int n) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, std::chrono::seconds(10), [&] { return bounds_calls_ >= n; });
}

base::Result<Rect> FakeWindows::frameBounds(Handle hwnd) {
  std::lock_guard l(mu_);
  ++bounds_calls_;
  cv_.notify_all();
  auto it = wins_.find(hwnd);
  if (it == wins_.end()) return base::Fail(base::Errorf("no window %#x", hwnd));
  if (it->second.err) return base::Fail(it->second.err);
  return it->second.rect;
}

bool FakeWindows::isWindow(Handle hwnd) {
  std::lock_guard l(mu_);
  return wins_.count(hwnd) != 0;
}

bool FakeWindows::ownTopLevel(Handle hwnd) {
  std::lock_guard l(mu_);
  auto it = wins_.find(hwnd);
  return it != wins_.end() && it->second.own;
}

}  // namespace kestrova::guard
