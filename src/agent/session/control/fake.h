// Fakes of the handler's collaborators: a policy whose requests wait until the test answers
// them and whose events the test emits, recording screens, video, chat, overlay, files and
// audit sinks, and a channel writer that keeps what was sent.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/consent/engine.h"
#include "agent/session/control/control.h"
#include "base/format.h"

namespace kestrova::control {

// Grants and states come from a real engine (so grants are real and revocable); requests,
// events and the suspension are the test's.
class FakePolicy final : public Policy {
 public:
  explicit FakePolicy(consent::Engine& engine) : engine_(engine) {}

  base::Result<consent::Grant> Check(const SessionID& sid, const consent::Action& a) override {
    return engine_.Check(sid, a);
  }
  base::Result<consent::PermState> State(const SessionID& sid) override {
    {
      std::lock_guard lock(mu_);
      if (stateErr) return base::Fail(stateErr);
    }
    return engine_.State(sid);
  }
  // Waits until Answer names the request's rid or ctx ends.
  std::pair<consent::PermResult, base::Error> Request(const base::Context& ctx, const SessionID&,
                                                      const consent::PermRequest& req) override {
    auto reg = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    asked_.push_back(req);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return answers_.contains(req.RID) || ctx.Done(); });
    --waiting_;
    cv_.notify_all();
    if (auto it = answers_.find(req.RID); it != answers_.end()) {
      auto out = it->second;
      answers_.erase(it);
      return out;
    }
    return {{}, base::Errorf("perm.request %d: %w", req.RID, ctx.Err())};
  }
  std::function<void()> Subscribe(std::function<void(const consent::Event&)> fn) override {
    std::lock_guard lock(mu_);
    subscriber_ = std::move(fn);
    return [this] {
      std::lock_guard lock(mu_);
      subscriber_ = nullptr;
    };
  }
  consent::SuspendState Suspension() override {
    std::lock_guard lock(mu_);
    return suspension;
  }

  // Releases the waiting (or next) request with rid.
  void Answer(int64_t rid, consent::PermResult res, base::Error err = {}) {
    std::lock_guard lock(mu_);
    answers_[rid] = {std::move(res), std::move(err)};
    cv_.notify_all();
  }
  // Waits (real time, bounded) until n requests are waiting.
  bool WaitWaiting(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ == n; });
  }
  std::vector<consent::PermRequest> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  // Delivers ev as the engine's delivery task would.
  void Emit(const consent::Event& ev) {
    std::function<void(const consent::Event&)> fn;
    {
      std::lock_guard lock(mu_);
      fn = subscriber_;
    }
    if (fn) fn(ev);
  }
  void SetSuspension(consent::SuspendState s) {
    std::lock_guard lock(mu_);
    suspension = std::move(s);
  }
  void SetStateErr(base::Error err) {
    std::lock_guard lock(mu_);
    stateErr = std::move(err);
  }

 private:
  consent::Engine& engine_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int64_t, std::pair<consent::PermResult, base::Error>> answers_;
  std::vector<consent::PermRequest> asked_;
  int waiting_ = 0;
  std::function<void(const consent::Event&)> subscriber_;
  consent::SuspendState suspension;
  base::Error stateErr;
};

class FakeScreens final : public Screens {
 public:
  base::Result<kep::CtlScreenInfo> Info(const base::Context&) override {
    std::lock_guard lock(mu);
    if (infoErr) return base::Fail(infoErr);
    return info;
  }
  base::Error Select(const base::Context&, const consent::Grant&, int64_t index) override {
    std::lock_guard lock(mu);
    selected.push_back(index);
    return selectErr;
  }
  std::mutex mu;
  kep::CtlScreenInfo info;
  base::Error infoErr, selectErr;
  std::vector<int64_t> selected;
};

class FakeVideo final : public Video {
 public:
  void RequestKeyframe(const base::Context&, const consent::Grant&) override {
    std::lock_guard lock(mu);
    ++keyframes;
  }
  base::Error SetSettings(const base::Context&, const consent::Grant&,
                          const VideoSettings& s) override {
    std::lock_guard lock(mu);
    settings.push_back(s);
    return settingsErr;
  }
  std::mutex mu;
  int keyframes = 0;
  std::vector<VideoSettings> settings;
  base::Error settingsErr;
};

class FakeChat final : public Chat {
 public:
  void OnChat(const base::Context& ctx, const ChatMessage& m) override {
    std::function<void(const base::Context&)> hook;
    {
      std::lock_guard lock(mu);
      got.push_back(m);
      hook = onChat;
    }
    if (hook) hook(ctx);
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return got.size();
  }
  std::mutex mu;
  std::vector<ChatMessage> got;
  std::function<void(const base::Context&)> onChat;  // runs inside OnChat with its context
};

class FakeOverlay final : public Overlay {
 public:
  bool Enabled() override { return enabled; }
  void OnOverlay(const base::Context&, const kep::ControlMessage& m) override {
    std::lock_guard lock(mu);
    got.emplace_back(m.ControlType());
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return got.size();
  }
  std::atomic<bool> enabled{false};
  std::mutex mu;
  std::vector<std::string> got;
};

class FakeFiles final : public Files {
 public:
  base::Result<Browse> BrowseScope(const base::Context&,
                                   const std::optional<kep::Scope>& scope) override {
    std::lock_guard lock(mu);
    if (browseErr) return base::Fail(browseErr);
    Browse b;
    if (scope) {
      b.scope.Path = scope->path;
      b.scope.Recursive = scope->recursive;
      b.scope.Roots = scope->roots;
    } else {
      b.scope.Roots = true;
    }
    return b;
  }
  void Handle(const kep::ControlMessage& m) override {
    std::lock_guard lock(mu);
    got.emplace_back(m.ControlType());
  }
  std::mutex mu;
  base::Error browseErr;
  std::vector<std::string> got;
};

class RecordingAudit final : public AuditSink {
 public:
  void Record(const AuditEvent& ev) override {
    std::lock_guard lock(mu);
    events.push_back(ev);
  }
  std::vector<AuditEvent> Events() {
    std::lock_guard lock(mu);
    return events;
  }
  std::mutex mu;
  std::vector<AuditEvent> events;
};

// The channel: keeps every message written, can fail, and can run a hook inside Send.
class FakeSender {
 public:
  std::function<base::Error(const base::Context&, std::string_view)> Func() {
    return [this](const base::Context& ctx, std::string_view b) -> base::Error {
      std::function<void(const base::Context&)> hook;
      {
        std::lock_guard lock(mu);
        if (failAll) return base::Error::New("channel closed");
        sent.emplace_back(b);
        cv.notify_all();
        hook = std::exchange(onSend, nullptr);
      }
      if (hook) hook(ctx);
      return {};
    };
  }
  std::vector<std::string> Sent() {
    std::lock_guard lock(mu);
    return sent;
  }
  // Messages sent since the last Take.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    std::vector<std::string> out(sent.begin() + taken, sent.end());
    taken = sent.size();
    return out;
  }
  // Waits (real time, bounded) until n messages were sent since the last Take.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return sent.size() - taken >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> sent;
  size_t taken = 0;
  bool failAll = false;
  std::function<void(const base::Context&)> onSend;  // once, inside the next Send
};

}  // namespace kestrova::control
