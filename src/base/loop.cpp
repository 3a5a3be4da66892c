#include "base/loop.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace kestrova::base {

struct Loop::Impl {
  Impl(Clock& c, size_t cap) : clock(c), capacity(cap == 0 ? 1 : cap) {}
  ~Impl() {
    // The last reference can be the loop thread's own (a Loop destroyed by one of its
    // closures); the thread is then finishing and cannot join itself.
    if (thread.joinable() && thread.get_id() == std::this_thread::get_id()) thread.detach();
  }

  struct Entry {
    std::function<void()> fn;
    bool counted;  // queued by Post, so it counts against the capacity
  };

  Clock& clock;
  const size_t capacity;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Entry> queue;
  size_t counted = 0;
  bool started = false;
  bool stopping = false;
  // The first Stop off the loop thread takes the thread and joins it; later ones wait for
  // joined, so that no caller returns while queued closures still run.
  bool joining = false;
  bool joined = false;
  std::condition_variable joined_cv;
  std::function<void(const Error&)> on_panic;
  std::atomic<std::thread::id> loop_thread{};
  std::jthread thread;
  // Armed PostAfter timers, kept alive here so that dropping the TimerPtr does not cancel
  // them, and stopped with the loop.
  std::map<Timer*, std::shared_ptr<Timer>> timers;

  bool AddTimer(std::shared_ptr<Timer> t) {
    std::lock_guard lock(mu);
    if (stopping) return false;
    Timer* key = t.get();
    timers.emplace(key, std::move(t));
    return true;
  }
  void RemoveTimer(Timer* t) {
    std::shared_ptr<Timer> keep;  // released outside the lock
    std::lock_guard lock(mu);
    auto it = timers.find(t);
    if (it == timers.end()) return;
    keep = std::move(it->second);
    timers.erase(it);
  }

  bool Enqueue(std::function<void()> fn, bool count) {
    std::lock_guard lock(mu);
    if (stopping) return false;
    if (count && counted >= capacity) return false;
    queue.push_back({std::move(fn), count});
    if (count) ++counted;
    cv.notify_one();
    return true;
  }

  void Run() {
    loop_thread.store(std::this_thread::get_id());
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return !queue.empty() || stopping; });
      if (queue.empty()) {  // stopping and drained
        // Thread ids are reused after a thread ends; this one must not pass for the loop.
        loop_thread.store(std::thread::id());
        break;
      }
      Entry e = std::move(queue.front());
      queue.pop_front();
      if (e.counted) --counted;
      lock.unlock();
      Error err = CatchPanicVoid(e.fn);
      e.fn = nullptr;  // destroy captures outside the lock, on the loop thread
      if (err) Panic(err);
      lock.lock();
    }
  }

  void Panic(const Error& err) {
    std::function<void(const Error&)> handler;
    {
      std::lock_guard lock(mu);
      handler = on_panic;
    }
    if (handler) {
      handler(err);
    } else {
      std::fprintf(stderr, "loop: %s\n", err.Text().c_str());
    }
  }
};

Loop::Loop(Clock& clock, size_t queue_capacity)
    : impl_(std::make_shared<Impl>(clock, queue_capacity)) {}

Loop::~Loop() { Stop(); }

void Loop::Start() {
  std::lock_guard lock(impl_->mu);
  if (impl_->started || impl_->stopping) return;
  impl_->started = true;
  impl_->thread = std::jthread([impl = impl_] { impl->Run(); });
}

void Loop::Stop() {
  std::deque<Impl::Entry> dropped;
  std::map<Timer*, std::shared_ptr<Timer>> timers;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    impl_->cv.notify_all();
    if (!impl_->started) {
      dropped.swap(impl_->queue);
      impl_->counted = 0;
    }
    timers.swap(impl_->timers);
  }
  for (auto& [key, t] : timers) t->Stop();
  timers.clear();
  dropped.clear();  // wakes the Calls whose closures never ran
  if (OnLoopThread()) return;
  std::jthread t;
  {
    std::unique_lock lock(impl_->mu);
    if (impl_->joining) {
      impl_->joined_cv.wait(lock, [&] { return impl_->joined; });
      return;
    }
    impl_->joining = true;
    t = std::move(impl_->thread);
  }
  if (t.joinable()) t.join();
  {
    std::lock_guard lock(impl_->mu);
    impl_->joined = true;
  }
  impl_->joined_cv.notify_all();
}

bool Loop::Post(std::function<void()> fn) {
  if (!fn) return false;
  return impl_->Enqueue(std::move(fn), true);
}

bool Loop::OnLoopThread() const { return impl_->loop_thread.load() == std::this_thread::get_id(); }

Clock& Loop::clock() const { return impl_->clock; }

void Loop::SetPanicHandler(std::function<void(const Error&)> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->on_panic = std::move(handler);
}

namespace {

// The meeting point of a Call and its closure.
struct CallState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;

  void Finish(Error e) {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    err = std::move(e);
    cv.notify_all();
  }
};

}  // namespace

Error Loop::CallErased(const Context& ctx, std::function<Error()> fn) {
  if (OnLoopThread()) return CatchPanic(fn);
  if (Error err = ctx.Err()) return err;
  auto st = std::make_shared<CallState>();
  // Runs when the last copy of the closure goes away: reports a closure that was dropped
  // without running (a loop stopped before it started).
  std::shared_ptr<void> guard(nullptr, [st](void*) { st->Finish(ErrLoopStopped); });
  bool queued =
      impl_->Enqueue([st, guard, fn = std::move(fn)] { st->Finish(CatchPanic(fn)); }, false);
  guard.reset();
  if (!queued) return ErrLoopStopped;
  auto reg = ctx.OnDone([st] {
    std::lock_guard lock(st->mu);
    st->cv.notify_all();
  });
  std::unique_lock lock(st->mu);
  for (;;) {
    if (st->done) return st->err;
    if (Error err = ctx.Err()) return err;
    st->cv.wait(lock);
  }
}

namespace {

// A timer whose firing is a closure queued on a loop. Stop and Reset invalidate a firing
// that is queued but has not run yet, through the generation number. While armed or queued
// the loop holds it (and it holds the loop only weakly), so there is no ownership cycle.
class LoopTimer final : public Timer, public std::enable_shared_from_this<LoopTimer> {
 public:
  LoopTimer(std::weak_ptr<Loop::Impl> loop, Clock& clock, std::function<void()> fn)
      : loop_(std::move(loop)), clock_(clock), fn_(std::move(fn)) {}

  void Arm(Duration d) {
    std::lock_guard lock(mu_);
    ArmLocked(d);
  }

  bool Stop() override {
    bool was;
    {
      std::lock_guard lock(mu_);
      was = DisarmLocked();
    }
    if (auto loop = loop_.lock()) loop->RemoveTimer(this);
    return was;
  }

  bool Reset(Duration d) override {
    std::lock_guard lock(mu_);
    bool was = DisarmLocked();
    ArmLocked(d);
    return was;
  }

 private:
  void ArmLocked(Duration d) {
    uint64_t gen = ++gen_;
    auto loop = loop_.lock();
    if (!loop || !loop->AddTimer(shared_from_this())) return;  // stopped: never fires
    std::weak_ptr<LoopTimer> weak = weak_from_this();
    inner_ = clock_.AfterFunc(d, [weak, gen] {
      if (auto self = weak.lock()) self->Fire(gen);
    });
  }

  bool DisarmLocked() {
    bool was = inner_ && inner_->Stop();
    inner_.reset();
    was = was || queued_;
    queued_ = false;
    ++gen_;
    return was;
  }

  void Fire(uint64_t gen) {
    auto loop = loop_.lock();
    if (!loop) return;
    {
      std::lock_guard lock(mu_);
      if (gen != gen_) return;
      queued_ = true;
    }
    if (!loop->Enqueue([self = shared_from_this(), gen] { self->RunOnLoop(gen); }, false)) {
      loop->RemoveTimer(this);
    }
  }

  void RunOnLoop(uint64_t gen) {
    {
      std::lock_guard lock(mu_);
      if (gen != gen_ || !queued_) return;
      queued_ = false;
    }
    if (auto loop = loop_.lock()) loop->RemoveTimer(this);
    fn_();
  }

  std::weak_ptr<Loop::Impl> loop_;
  Clock& clock_;
  std::function<void()> fn_;
  std::mutex mu_;
  uint64_t gen_ = 0;
  bool queued_ = false;
  TimerPtr inner_;
};

}  // namespace

TimerPtr Loop::PostAfter(Duration d, std::function<void()> fn) {
  auto t = std::make_shared<LoopTimer>(impl_, impl_->clock, std::move(fn));
  t->Arm(d);
  return t;
}

}  // namespace kestrova::base
