#include "platform/overlaywin/fake.h"

#include <algorithm>
#include <chrono>

namespace kestrova::overlaywin {

FakeWindow::FakeWindow(Rect desktop, uintptr_t handle)
    : desktop_(desktop), own_(std::vector<NativeWindow>{}), handle_(handle) {
  fg_.Known = true;
  fg_.Own = true;
}

void FakeWindow::SetDesktop(base::Result<Rect> desktop) {
  std::lock_guard lock(mu_);
  desktop_ = std::move(desktop);
}

void FakeWindow::Fail(Step step, base::Error err) {
  std::lock_guard lock(mu_);
  std::erase_if(fail_, [&](const auto& f) { return f.first == step; });
  if (err) fail_.emplace_back(step, std::move(err));
}

base::Error FakeWindow::failure(Step s) const {
  for (const auto& [step, err] : fail_) {
    if (step == s) return err;
  }
  return base::Error();
}

void FakeWindow::SetOwnWindows(base::Result<std::vector<NativeWindow>> windows) {
  std::lock_guard lock(mu_);
  own_ = std::move(windows);
}

void FakeWindow::SetForeground(Foreground fg) {
  std::lock_guard lock(mu_);
  fg_ = std::move(fg);
}

void FakeWindow::FailColour(ColorRef c) {
  std::lock_guard lock(mu_);
  bad_colours_.push_back(c);
}

bool FakeWindow::Feed(Message m) {
  std::unique_lock lock(mu_);
  if (quit_) return false;
  queue_.push_back(m);
  const uint64_t mine = ++fed_;
  cv_.notify_all();
  return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
    return quit_ || (taken_ >= mine && waiting_);
  }) && !quit_;
}

bool FakeWindow::Visible() const {
  std::lock_guard lock(mu_);
  return visible_;
}
bool FakeWindow::Created() const {
  std::lock_guard lock(mu_);
  return created_;
}
bool FakeWindow::Destroyed() const {
  std::lock_guard lock(mu_);
  return destroyed_;
}
Rect FakeWindow::Bounds() const {
  std::lock_guard lock(mu_);
  return bounds_;
}
std::pair<int64_t, int64_t> FakeWindow::BitmapSize() const {
  std::lock_guard lock(mu_);
  return bitmap_;
}
uint8_t FakeWindow::Opacity() const {
  std::lock_guard lock(mu_);
  return opacity_;
}
base::Duration FakeWindow::TimerPeriod() const {
  std::lock_guard lock(mu_);
  return period_;
}
std::vector<FakeWindow::Shape> FakeWindow::Frame() const {
  std::lock_guard lock(mu_);
  return frame_;
}
int FakeWindow::Presents() const {
  std::lock_guard lock(mu_);
  return presents_;
}
int FakeWindow::Raises() const {
  std::lock_guard lock(mu_);
  return raises_;
}
int FakeWindow::Shows() const {
  std::lock_guard lock(mu_);
  return shows_;
}
int FakeWindow::Hides() const {
  std::lock_guard lock(mu_);
  return hides_;
}
int FakeWindow::ProbeCalls() const {
  std::lock_guard lock(mu_);
  return probes_;
}

base::Result<Rect> FakeWindow::VirtualDesktop() {
  std::lock_guard lock(mu_);
  return desktop_;
}

base::Error FakeWindow::Create(const Rect& r) {
  std::lock_guard lock(mu_);
  if (base::Error e = failure(Step::kCreate)) return e;
  created_ = true;
  bounds_ = r;
  return base::Error();
}

uintptr_t FakeWindow::Handle() const {
  std::lock_guard lock(mu_);
  return created_ && !destroyed_ ? handle_ : 0;
}

base::Error FakeWindow::SetOpacity(uint8_t alpha) {
  std::lock_guard lock(mu_);
  if (base::Error e = failure(Step::kOpacity)) return e;
  opacity_ = alpha;
  return base::Error();
}

base::Error FakeWindow::NewBitmap(int64_t w, int64_t h) {
  std::lock_guard lock(mu_);
  if (base::Error e = failure(Step::kBitmap)) return e;
  bitmap_ = {w, h};
  drawing_.clear();
  return base::Error();
}

base::Error FakeWindow::Move(const Rect& r) {
  std::lock_guard lock(mu_);
  if (base::Error e = failure(Step::kMove)) return e;
  bounds_ = r;
  return base::Error();
}

base::Error FakeWindow::StartTimer(base::Duration period) {
  std::lock_guard lock(mu_);
  if (base::Error e = failure(Step::kTimer)) return e;
  period_ = period;
  return base::Error();
}

Message FakeWindow::Next() {
  std::unique_lock lock(mu_);
  waiting_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return !queue_.empty(); });
  waiting_ = false;
  const Message m = queue_.front();
  queue_.pop_front();
  ++taken_;
  if (m == Message::kQuit || m == Message::kClose) quit_ = true;
  cv_.notify_all();
  return m;
}

base::Error FakeWindow::Post(Message m) {
  std::lock_guard lock(mu_);
  queue_.push_back(m);
  ++fed_;
  cv_.notify_all();
  return base::Error();
}

void FakeWindow::Show() {
  std::lock_guard lock(mu_);
  visible_ = true;
  ++shows_;
}

void FakeWindow::Hide() {
  std::lock_guard lock(mu_);
  visible_ = false;
  ++hides_;
}

void FakeWindow::Raise() {
  std::lock_guard lock(mu_);
  ++raises_;
}

void FakeWindow::Clear() {
  std::lock_guard lock(mu_);
  drawing_.clear();
}

bool FakeWindow::Polyline(std::span<const Point> points, int width, ColorRef colour) {
  std::lock_guard lock(mu_);
  if (std::ranges::find(bad_colours_, colour) != bad_colours_.end()) return false;
  drawing_.push_back({Shape::Kind::kPolyline, {points.begin(), points.end()}, width, colour, {}});
  return true;
}

bool FakeWindow::Disc(Point centre, int diameter, ColorRef colour) {
  std::lock_guard lock(mu_);
  if (std::ranges::find(bad_colours_, colour) != bad_colours_.end()) return false;
  drawing_.push_back({Shape::Kind::kDisc, {centre}, diameter, colour, {}});
  return true;
}

void FakeWindow::Erase(const Rect& r) {
  std::lock_guard lock(mu_);
  drawing_.push_back({Shape::Kind::kErase, {}, 0, 0, r});
}

base::Error FakeWindow::Present() {
  std::lock_guard lock(mu_);
  if (base::Error e = failure(Step::kPresent)) return e;
  frame_ = drawing_;
  ++presents_;
  return base::Error();
}

void FakeWindow::Destroy() {
  std::lock_guard lock(mu_);
  if (created_) destroyed_ = true;
  visible_ = false;
}

base::Result<std::vector<NativeWindow>> FakeWindow::OwnWindows() {
  std::lock_guard lock(mu_);
  return own_;
}

Foreground FakeWindow::ForegroundProcess() {
  std::lock_guard lock(mu_);
  ++probes_;
  return fg_;
}

}  // namespace kestrova::overlaywin
