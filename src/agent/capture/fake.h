// A capturer for tests of what consumes frames: monitors, Start failures and the answers of
// Next are scripted, and every call is counted.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "agent/capture/capture.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace kestrova::capture {

// One scripted answer of FakeCapturer::Next.
struct FakeShot {
  base::Error err;      // returned when set
  uint8_t fill = 0xFF;  // BGRA bytes of the frame otherwise
  int w = 0, h = 0;     // 0: the active monitor's size
  bool badStride = false;
  std::function<void()> during;  // runs inside Next, before the answer
};

// A capturer driven by the test: monitors, Start failures and Next answers are scripted; a
// Next without a scripted answer waits for one, for its token, or for its timeout on the clock.
class FakeCapturer : public Capturer {
 public:
  explicit FakeCapturer(base::Clock& clock) : clock_(&clock) {}

  void SetMonitors(std::vector<Monitor> m) {
    std::lock_guard l(mu_);
    for (size_t i = 0; i < m.size(); ++i) m[i].Index = static_cast<int>(i);
    mons_ = std::move(m);
  }
  void FailStart(int i, base::Error err) {
    std::lock_guard l(mu_);
    startErr_[i] = std::move(err);
  }
  void Push(FakeShot s) {
    {
      std::lock_guard l(mu_);
      shots_.push_back(std::move(s));
    }
    cv_.notify_all();
  }
  std::vector<int> Starts() {
    std::lock_guard l(mu_);
    return starts_;
  }
  int Stops() {
    std::lock_guard l(mu_);
    return stops_;
  }
  int Waiting() {
    std::lock_guard l(mu_);
    return waiting_;
  }
  size_t Left() {
    std::lock_guard l(mu_);
    return shots_.size();
  }

  base::Result<std::vector<Monitor>> Monitors() override {
    std::lock_guard l(mu_);
    return mons_;
  }
  base::Error Start(int i) override {
    std::lock_guard l(mu_);
    starts_.push_back(i);
    if (auto it = startErr_.find(i); it != startErr_.end() && it->second) return it->second;
    if (i < 0 || i >= static_cast<int>(mons_.size())) return ErrUnavailable;
    cur_ = i;
    return {};
  }
  base::Error Stop() override {
    std::lock_guard l(mu_);
    ++stops_;
    return {};
  }
  base::Result<FramePtr> Next(const base::Context& ctx, base::Duration timeout) override {
    auto timedOut = std::make_shared<std::atomic<bool>>(false);
    auto timer = clock_->AfterFunc(timeout, [this, timedOut] {
      *timedOut = true;
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    base::OnDoneGuard g(ctx, [this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock l(mu_);
    ++waiting_;
    cv_.wait(l, [&] { return !shots_.empty() || ctx.Done() || *timedOut; });
    --waiting_;
    timer->Stop();
    if (shots_.empty()) {
      if (ctx.Done()) return base::Fail(ctx.Err());
      return base::Fail(ErrNoChange);
    }
    FakeShot s = std::move(shots_.front());
    shots_.pop_front();
    const Monitor m = mons_[static_cast<size_t>(cur_)];
    l.unlock();
    if (s.during) s.during();
    if (s.err) return base::Fail(s.err);
    auto f = std::make_unique<Frame>(s.w ? s.w : m.W, s.h ? s.h : m.H, 8);
    std::memset(f->Pix.data(), s.fill, f->Pix.size());
    if (s.badStride) f->Stride = 1;
    f->CapturedAt = clock_->Now();
    return FramePtr(std::move(f));
  }

 private:
  base::Clock* clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Monitor> mons_;
  std::map<int, base::Error> startErr_;
  std::deque<FakeShot> shots_;
  std::vector<int> starts_;
  int stops_ = 0, waiting_ = 0, cur_ = 0;
};

}  // namespace kestrova::capture
