// Fakes shared by the consent tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/consent/engine.h"

namespace kestrova::consent::testutil {

// Records the windows it is asked to open and close. With hold set, Open waits until Unhold
// (so a test can act while a window is still opening).
class FakePrompter final : public Prompter {
 public:
  base::Error Open(const Prompt& p) override {
    std::unique_lock lock(mu);
    opened.push_back(p);
    cv.notify_all();
    cv.wait(lock, [&] { return !hold; });
    return openErr;
  }
  void Close(const PromptID& id) override {
    std::lock_guard lock(mu);
    closed.push_back(id);
    cv.notify_all();
  }
  // Waits (real time, bounded) until n windows were asked to open; returns the nth.
  Prompt WaitOpened(size_t n) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return opened.size() >= n; })) {
      return Prompt{};
    }
    return opened[n - 1];
  }
  bool WaitClosed(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return closed.size() >= n; });
  }
  size_t Opened() {
    std::lock_guard lock(mu);
    return opened.size();
  }
  std::vector<PromptID> Closed() {
    std::lock_guard lock(mu);
    return closed;
  }
  void Unhold() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Prompt> opened;
  std::vector<PromptID> closed;
  base::Error openErr;
  bool hold = false;
};

// Waits (real time, bounded) until another thread has brought about pred.
template <class Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 10000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

class RecordingAudit final : public AuditSink {
 public:
  void Record(const AuditEvent& ev) override {
    std::lock_guard lock(mu_);
    records_.push_back(ev);
  }
  std::vector<AuditEvent> records() {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  std::mutex mu_;
  std::vector<AuditEvent> records_;
};

// Collects delivered events; WaitFor blocks (real time, bounded) until n have arrived, since
// delivery runs on the dispatcher's own task.
class EventLog {
 public:
  void Add(const Event& ev) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(ev);
    }
    cv_.notify_all();
  }
  std::function<void(const Event&)> Sink() {
    return [this](const Event& ev) { Add(ev); };
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return events_.size() >= n; });
  }
  std::vector<Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

}  // namespace kestrova::consent::testutil
