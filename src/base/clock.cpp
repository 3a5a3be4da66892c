#include "base/clock.h"

#include <time.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace kestrova::base {

Error Clock::Sleep(const Context& ctx, Duration d) {
  if (Error err = ctx.Err()) return err;
  if (d <= Duration::zero()) return Error();
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
    bool ended = false;
  };
  auto w = std::make_shared<Wait>();
  // Listen for the end first and arm no timer once it has come: a timer armed only to be
  // stopped again is a wait a driving test would see and advance the clock for.
  auto reg = ctx.OnDone([w] {
    std::lock_guard lock(w->mu);
    w->ended = true;
    w->cv.notify_all();
  });
  {
    std::lock_guard lock(w->mu);
    if (w->ended) return ctx.Err();
  }
  TimerPtr timer = AfterFunc(d, [w] {
    std::lock_guard lock(w->mu);
    w->fired = true;
    w->cv.notify_all();
  });
  std::unique_lock lock(w->mu);
  w->cv.wait(lock, [&] { return w->fired || w->ended; });
  bool fired = w->fired;
  lock.unlock();
  timer->Stop();
  return fired ? Error() : ctx.Err();
}

// ---- SystemClock ----

namespace {

using Steady = std::chrono::steady_clock;

class TimerService;

class SysTimer final : public Timer, public std::enable_shared_from_this<SysTimer> {
 public:
  SysTimer(TimerService* svc, std::function<void()> fn) : svc_(svc), fn_(std::move(fn)) {}
  bool Stop() override;
  bool Reset(Duration d) override;

  TimerService* svc_;
  std::function<void()> fn_;
  // Guarded by the service's mutex.
  bool armed_ = false;
  std::pair<Steady::time_point, uint64_t> key_;
};

class TimerService {
 public:
  TimerService() : thread_([this](std::stop_token st) { Run(st); }) {}
  ~TimerService() {
    thread_.request_stop();
    {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    }
    thread_.join();
  }

  bool Arm(const std::shared_ptr<SysTimer>& t, Duration d) {
    std::lock_guard lock(mu_);
    bool was = DisarmLocked(t.get());
    if (d < Duration::zero()) d = Duration::zero();
    t->key_ = {Steady::now() + d, ++seq_};
    t->armed_ = true;
    queue_[t->key_] = t;
    cv_.notify_all();
    return was;
  }
  bool Disarm(SysTimer* t) {
    std::lock_guard lock(mu_);
    return DisarmLocked(t);
  }

 private:
  bool DisarmLocked(SysTimer* t) {
    if (!t->armed_) return false;
    queue_.erase(t->key_);
    t->armed_ = false;
    return true;
  }

  void Run(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      if (it->first.first > Steady::now()) {
        // A copy: the timer may be stopped (its entry freed) while we wait.
        const Steady::time_point when = it->first.first;
        cv_.wait_until(lock, when);
        continue;
      }
      std::shared_ptr<SysTimer> t = it->second;
      queue_.erase(it);
      t->armed_ = false;
      std::function<void()> fn = t->fn_;
      lock.unlock();
      try {
        fn();
      } catch (...) {
        // A timer callback must not take the timer thread down with it.
      }
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t seq_ = 0;
  std::map<std::pair<Steady::time_point, uint64_t>, std::shared_ptr<SysTimer>> queue_;
  std::jthread thread_;
};

bool SysTimer::Stop() { return svc_->Disarm(this); }

class RealClock final : public Clock {
 public:
  Time Now() override {
    return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
  }
  Duration Monotonic() override { return Steady::now().time_since_epoch(); }
  Duration Elapsed() override {
    // The boot-time clock is the monotonic one plus the time spent suspended. It exists on
    // every kernel this runs on, so its result is not checked.
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec);
  }
  TimerPtr AfterFunc(Duration d, std::function<void()> fn) override {
    auto t = std::make_shared<SysTimer>(&service_, std::move(fn));
    service_.Arm(t, d);
    return t;
  }

 private:
  TimerService service_;
};

}  // namespace

bool SysTimer::Reset(Duration d) { return svc_->Arm(shared_from_this(), d); }

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

// ---- FakeClock ----

class FakeTimerImpl;

struct FakeClock::Core {
  std::mutex mu;
  std::condition_variable cv;
  Time wall;
  Duration mono{0};
  uint64_t seq = 0;
  std::map<std::pair<Duration, uint64_t>, std::shared_ptr<FakeTimerImpl>> timers;
};

class FakeTimerImpl final : public Timer, public std::enable_shared_from_this<FakeTimerImpl> {
 public:
  FakeTimerImpl(std::shared_ptr<FakeClock::Core> core, std::function<void()> fn)
      : core_(std::move(core)), fn_(std::move(fn)) {}

  bool Stop() override {
    std::lock_guard lock(core_->mu);
    return DisarmLocked();
  }
  bool Reset(Duration d) override {
    std::lock_guard lock(core_->mu);
    bool was = DisarmLocked();
    ArmLocked(d);
    return was;
  }

  void ArmLocked(Duration d) {
    if (d < Duration::zero()) d = Duration::zero();
    key_ = {core_->mono + d, ++core_->seq};
    armed_ = true;
    armed_by_ = std::this_thread::get_id();
    core_->timers[key_] = shared_from_this();
    core_->cv.notify_all();
  }
  bool DisarmLocked() {
    if (!armed_) return false;
    core_->timers.erase(key_);
    armed_ = false;
    return true;
  }

  std::shared_ptr<FakeClock::Core> core_;
  std::function<void()> fn_;
  bool armed_ = false;
  std::pair<Duration, uint64_t> key_;
  std::thread::id armed_by_;
};

FakeClock::FakeClock(Time start) : core_(std::make_shared<Core>()) { core_->wall = start; }

FakeClock::~FakeClock() {
  std::lock_guard lock(core_->mu);
  for (auto& [key, t] : core_->timers) t->armed_ = false;
  core_->timers.clear();
}

Time FakeClock::Now() {
  std::lock_guard lock(core_->mu);
  return core_->wall;
}

Duration FakeClock::Monotonic() {
  std::lock_guard lock(core_->mu);
  return core_->mono;
}

TimerPtr FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  auto t = std::make_shared<FakeTimerImpl>(core_, std::move(fn));
  std::lock_guard lock(core_->mu);
  t->ArmLocked(d);
  return t;
}

void FakeClock::Advance(Duration d) {
  std::unique_lock lock(core_->mu);
  const Duration target = core_->mono + (d < Duration::zero() ? Duration::zero() : d);
  for (;;) {
    auto it = core_->timers.begin();
    if (it == core_->timers.end() || it->first.first > target) break;
    // Time moves to the timer's deadline before it fires, so callbacks see their own time.
    Duration step = it->first.first - core_->mono;
    if (step > Duration::zero()) {
      core_->mono += step;
      core_->wall += step;
    }
    std::shared_ptr<FakeTimerImpl> t = it->second;
    core_->timers.erase(it);
    t->armed_ = false;
    std::function<void()> fn = t->fn_;
    core_->cv.notify_all();
    lock.unlock();
    fn();
    lock.lock();
  }
  Duration rest = target - core_->mono;
  core_->mono += rest;
  core_->wall += rest;
  core_->cv.notify_all();
}

void FakeClock::SetWall(Time t) {
  std::lock_guard lock(core_->mu);
  core_->wall = t;
}

size_t FakeClock::Pending() const {
  std::lock_guard lock(core_->mu);
  return core_->timers.size();
}

bool FakeClock::WaitForPendingFrom(std::thread::id thread, size_t n, Duration timeout) const {
  std::unique_lock lock(core_->mu);
  return core_->cv.wait_for(lock, timeout, [&] {
    size_t count = 0;
    for (const auto& [key, t] : core_->timers) {
      if (t->armed_by_ == thread) ++count;
    }
    return count >= n;
  });
}

bool FakeClock::WaitForPending(size_t n, Duration timeout) const {
  std::unique_lock lock(core_->mu);
  return core_->cv.wait_for(lock, timeout, [&] { return core_->timers.size() >= n; });
}

}  // namespace kestrova::base
