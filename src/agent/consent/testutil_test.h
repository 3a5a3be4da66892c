// Fakes shared by the consent tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "agent/consent/engine.h"

namespace kestrova::consent::testutil {

class FakePrompter final : public Prompter {
 public:
  base::Error Open(const Prompt& p) override {
    std::lock_guard lock(mu);
    opened.push_back(p);
    return openErr;
  }
  void Close(const PromptID& id) override {
    std::lock_guard lock(mu);
    closed.push_back(id);
  }
  std::mutex mu;
  std::vector<Prompt> opened;
  std::vector<PromptID> closed;
  base::Error openErr;
};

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
