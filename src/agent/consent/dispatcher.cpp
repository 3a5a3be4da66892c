#include "agent/consent/dispatcher.h"

#include <utility>

namespace kestrova::consent::internal {

dispatcher::dispatcher() {
  tasks_.Go([this](const base::Context&) {
    loop();
    return base::Error();
  });
}

dispatcher::~dispatcher() {
  close();
  base::IgnoreError(tasks_.Wait(), "the task never fails");
}

void dispatcher::post(std::vector<Event> events) {
  if (events.empty()) return;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    for (Event& ev : events) queue_.push_back(std::move(ev));
  }
  {
    std::lock_guard lock(sigMu_);
    wake_ = true;
  }
  sigCv_.notify_one();
}

std::function<void()> dispatcher::subscribe(std::function<void(const Event&)> fn) {
  auto sub = std::make_shared<subscriber>();
  sub->fn = std::move(fn);
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = next_++;
    subs_[id] = sub;
  }
  auto once = std::make_shared<std::once_flag>();
  return [this, sub, id, once] {
    std::call_once(*once, [&] {
      sub->cancelled.store(true);
      std::lock_guard lock(mu_);
      subs_.erase(id);
    });
  };
}

void dispatcher::close() {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    if (!stopped_) {
      stopped_ = true;
      first = true;
    }
  }
  std::unique_lock lock(sigMu_);
  if (first) {
    stop_ = true;
    sigCv_.notify_all();
  }
  if (onLoop()) return;
  sigCv_.wait(lock, [this] { return done_; });
}

bool dispatcher::onLoop() const {
  const std::thread::id id = gid_.load();
  return id != std::thread::id() && id == std::this_thread::get_id();
}

void dispatcher::loop() {
  gid_.store(std::this_thread::get_id());
  for (;;) {
    bool stop;
    {
      std::unique_lock lock(sigMu_);
      sigCv_.wait(lock, [this] { return wake_ || stop_; });
      stop = stop_;
      wake_ = false;
    }
    if (stop) break;
    drain();
  }
  drain();
  {
    std::lock_guard lock(sigMu_);
    done_ = true;
  }
  sigCv_.notify_all();
}

void dispatcher::drain() {
  for (;;) {
    Event ev;
    std::vector<std::shared_ptr<subscriber>> snapshot;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) return;
      ev = std::move(queue_.front());
      queue_.pop_front();
      snapshot.reserve(subs_.size());
      for (const auto& [id, sub] : subs_) snapshot.push_back(sub);
    }
    for (const auto& sub : snapshot) {
      if (sub->cancelled.load()) continue;
      base::IgnoreError(base::CatchPanicVoid([&] { sub->fn(ev); }),
                        "a failing subscriber harms no other");
    }
  }
}

}  // namespace kestrova::consent::internal
