// The controller's test rig: a recording page emitter, a scriptable guard, viewer requests
// that record their answers, an audit log that records its writes, fake encoder factories, and
// a fixture that builds a controller over the real session host (with its encoder warm-up and
// session runner replaced) and the real consent windows on fake windows.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/audit/events.h"
#include "agent/encode/fake_test.h"
#include "agent/session/host_test_util.h"
#include "agent/session/session.h"
#include "base/json.h"
#include "desktop/consentwin/fake.h"
#include "desktop/host/controller.h"
#include "desktop/host/controller_internal.h"
#include "testing/error_matchers.h"
#include "testing/test_clock.h"

namespace kestrova::host::internal {
namespace {

// Waits (real time, bounded) until another thread has brought about pred.
template <class Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 10000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

class fakeEmitter final : public Emitter {
 public:
  void Emit(std::string_view name, std::string_view payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(name), std::string(payload));
  }
  std::vector<std::pair<std::string, std::string>> All() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The payloads of the events called name.
  std::vector<std::string> Of(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, p] : All()) {
      if (n == name) out.push_back(p);
    }
    return out;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : All()) out.push_back(e.first);
    return out;
  }
  std::vector<std::string> Notices() const { return Of(kEventNotice); }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
};

inline std::string NoticeJSON(std::string_view code, std::string_view peer = {}) {
  return NoticeEvent{std::string(code), std::string(peer)}.JSON();
}

class fakeGuard final : public Guard {
 public:
  consentwin::Shield& Shield() override { return shield; }
  base::Queue<guard::EmergencyEvent>& Emergency() override { return emergency; }
  base::Queue<base::Error>& Errors() override { return errors; }
  void Close() override {
    closes.fetch_add(1);
    emergency.Close();
    errors.Close();
  }
  consentwin::FakeShield shield;
  base::Queue<guard::EmergencyEvent> emergency{1};
  base::Queue<base::Error> errors{1};
  std::atomic<int> closes{0};
};

struct nopInjector final : input::Injector {
  base::Error Key(uint16_t, bool, bool) override { return {}; }
  base::Error MouseButton(uint8_t, bool) override { return {}; }
  base::Error MouseMove(const input::Monitor&, uint16_t, uint16_t) override { return {}; }
  base::Error ReleaseAll() override { return {}; }
  base::Error Text(std::string_view) override { return {}; }
  base::Error Wheel(int16_t, int16_t) override { return {}; }
};

class fakeIncoming final : public session::Incoming {
 public:
  explicit fakeIncoming(std::string peerID, uint8_t n = 1,
                        std::vector<kep::Cap> caps = {kep::CapScreenView})
      : caps_(std::move(caps)) {
    sid_[0] = n;
    sid_[15] = 0x5a;
    peer_.ID = std::move(peerID);
    peer_.Fingerprint = "ABCD-EFGH-" + peer_.ID;
    peer_.Key.fill(7);
    peer_.Pin = signalclient::PinMatch;
    std::tie(done_, close_) = base::WithCancel(base::Context::Background());
  }
  kep::SessionID SID() const override { return sid_; }
  signalclient::Peer Peer() const override { return peer_; }
  std::string ViewerName() const override { return "Viewer"; }
  std::string SAS() const override { return "1234"; }
  std::vector<kep::Cap> Caps() const override { return caps_; }
  std::string Reason() const override { return "help"; }
  base::Error Accept(const base::Context&, std::vector<kep::Cap>,
                     std::string_view hostName) override {
    std::lock_guard lock(mu_);
    hostNames_.emplace_back(hostName);
    return {};
  }
  base::Error Reject(const base::Context&, std::string_view reason) override {
    std::lock_guard lock(mu_);
    rejects_.emplace_back(reason);
    return {};
  }
  base::Error Send(const base::Context&, std::string_view, std::string_view) override { return {}; }
  base::Queue<signalclient::Message>& Messages() override { return msgs_; }
  const base::Context& Done() const override { return done_; }
  base::Error Err() const override { return {}; }
  base::Error End(const base::Context&, std::string_view reason) override {
    std::lock_guard lock(mu_);
    ends_.emplace_back(reason);
    return {};
  }

  void Leave() { close_(); }
  std::vector<std::string> Rejects() const {
    std::lock_guard lock(mu_);
    return rejects_;
  }
  std::vector<std::string> HostNames() const {
    std::lock_guard lock(mu_);
    return hostNames_;
  }
  std::vector<std::string> Ends() const {
    std::lock_guard lock(mu_);
    return ends_;
  }

 private:
  std::vector<kep::Cap> caps_;
  kep::SessionID sid_{};
  signalclient::Peer peer_;
  base::Context done_;
  base::CancelFunc close_;
  base::Queue<signalclient::Message> msgs_{8};
  mutable std::mutex mu_;
  std::vector<std::string> rejects_, hostNames_, ends_;
};

// Records every write; fails them all while fail is set.
class fakeAudit final : public AuditLog {
 public:
  struct write {
    std::string event;
    std::string peerID, peerKey;
    uint64_t suppressed = 0;
    std::string by;
  };
  base::Error Write(const base::Context&, const audit::Subject& subject,
                    const audit::Event& event) override {
    write w{std::string(event.EventName()), subject.PeerID.value, subject.PeerKey.value};
    if (const auto* p = dynamic_cast<const audit::RequestPaused*>(&event)) {
      w.suppressed = p->Suppressed;
      w.by = p->By.value;
    }
    std::lock_guard lock(mu_);
    writes_.push_back(w);
    return fail ? base::Error::New("disk full") : base::Error();
  }
  base::Result<std::vector<audit::Entry>> Entries(const base::Context&) override {
    std::lock_guard lock(mu_);
    if (readFails) return base::Fail(base::Error::New("unreadable"));
    return entries;
  }
  // What Entries answers (guarded by the fake's lock once the controller runs).
  void SetEntries(std::vector<audit::Entry> e) {
    std::lock_guard lock(mu_);
    entries = std::move(e);
  }
  std::vector<write> Of(std::string_view event) const {
    std::lock_guard lock(mu_);
    std::vector<write> out;
    for (const auto& w : writes_) {
      if (w.event == event) out.push_back(w);
    }
    return out;
  }
  std::atomic<bool> fail{false};
  std::atomic<bool> readFails{false};

 private:
  mutable std::mutex mu_;
  std::vector<write> writes_;
  std::vector<audit::Entry> entries;
};

// The session events the shell would see.
class eventLog {
 public:
  void Add(const session::Event& ev) {
    std::lock_guard lock(mu_);
    events_.push_back(ev);
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  std::vector<session::Event> Of(const session::EventKind& kind) const {
    std::lock_guard lock(mu_);
    std::vector<session::Event> out;
    for (const auto& ev : events_) {
      if (ev.Kind == kind) out.push_back(ev);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<session::Event> events_;
};

class ControllerTest : public ::testing::Test, public Desktop {
 protected:
  ControllerTest() {
    hw.name = "mf-h264";
    hw.priority = kHardwarePriority;
    sw.name = "openh264";
    sw.priority = 1000;
  }
  ~ControllerTest() override {
    if (ctl) ctl->Close();
    for (auto& f : handles) f.wait();
    releaseWarm();
    ctl.reset();
  }

  // The desktop: the fake guards, no screen, and the two fake H.264 encoders.
  base::Result<std::shared_ptr<host::Guard>> StartGuard(const base::Context&,
                                                        guard::RectSink&) override {
    if (startGuardErr) return base::Fail(startGuardErr);
    auto g = std::make_shared<fakeGuard>();
    std::lock_guard lock(mu);
    guards.push_back(g);
    return std::shared_ptr<host::Guard>(g);
  }
  base::Result<std::unique_ptr<capture::Capturer>> Capture() override {
    if (capture) return capture();
    return base::Fail(base::Error::New("no screen in this test"));
  }
  base::Result<Encoders> NewEncoders(openh264::ConsentFunc ask) override {
    if (newEncodersErr) return base::Fail(newEncodersErr);
    consent = std::move(ask);
    Encoders e;
    e.Registry = encode::NewRegistry();
    EXPECT_OK(e.Registry->Register(sw.Make()));
    if (withHardware) {
      EXPECT_OK(e.Registry->Register(hw.Make()));
    }
    e.Ensure = [this](const base::Context& ctx) {
      ensures.fetch_add(1);
      return ensure ? ensure(ctx) : base::Error();
    };
    return e;
  }

  // What New cannot do without, over the fakes.
  Required Parts() { return Required{emitter, windows, *this}; }
  Config BaseConfig() {
    Config c;
    c.Logger = base::Logger();
    c.OnSessionEvent = [this](const session::Event& ev) { events.Add(ev); };
    return c;
  }

  void Make(const std::function<void(Config&)>& edit = nullptr) {
    Config c = BaseConfig();
    if (edit) edit(c);
    auto got = newController(
        base::Context::Background(), Parts(), std::move(c), clock, [this](session::Config sc) {
          session::internal::hooks h;
          h.warm = [this](const base::Context& ctx) { return warm(ctx); };
          h.run = [](session::internal::sess& s) { session::internal::holdSession(s); };
          return session::internal::newHost(std::move(sc), std::move(h));
        });
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    ctl = std::move(*got);
  }

  // The host loop's encoder check: fails with warmErr, or waits while holdWarm is set.
  base::Error warm(const base::Context& ctx) {
    if (holdWarm.load()) {
      // Released (the gate closed): the check goes on as if it had never waited.
      auto got = warmGate.Recv(ctx);
      if (!got && !base::Is(got.error(), base::ErrQueueClosed)) return got.error();
    }
    std::lock_guard lock(mu);
    return warmErr;
  }
  void releaseWarm() {
    holdWarm.store(false);
    warmGate.Close();
  }

  // Closes the controller and forgets what the fakes saw, for the next round of a table.
  void Reset() {
    if (ctl) ctl->Close();
    JoinHandles();
    ctl.reset();
    emitter.Clear();
    events.Clear();
    std::lock_guard lock(mu);
    guards.clear();
  }

  // Handles in on a task of its own.
  void HandleAsync(std::shared_ptr<fakeIncoming> in) {
    handles.push_back(std::async(std::launch::async,
                                 [this, in] { ctl->Handle(base::Context::Background(), in); }));
  }
  void JoinHandles() {
    for (auto& f : handles) f.wait();
    handles.clear();
  }

  // Hands in over and answers its consent window allowing the session with the capabilities of
  // capsJSON; waits until accepted.
  void Admit(const std::shared_ptr<fakeIncoming>& in,
             std::string_view capsJSON = R"({"caps":["screen.view"]})") {
    const size_t before = windows.Windows().size();
    const size_t accepted = events.Of(session::EventAccepted).size();
    HandleAsync(in);
    ASSERT_TRUE(Eventually([&] { return windows.Windows().size() > before; }));
    AllowLastWindow(accepted, capsJSON);
  }
  // Answers the newest consent window allowing the session; waits until one more session than
  // accepted was accepted.
  void AllowLastWindow(size_t accepted, std::string_view capsJSON) {
    auto win = windows.Windows().back();
    win->FireShown();
    win->FireFocused();
    ASSERT_TRUE(Eventually([&] {
      auto v = ctl->Prompter().GetPrompt(consent::PromptID(win->Spec().PromptID));
      return v.has_value();
    }));
    // The engine's decision delay runs on the fake clock; the window's marks reach the engine
    // on the prompter's task, so step the clock until the answer is taken. That task may wait
    // long for a core on a busy machine: the real pauses between steps grow (about 15 s in all)
    // while the fake time stays 40 s, short of the prompt's own time-out.
    bool answered = false;
    auto pause = std::chrono::milliseconds(20);
    for (int i = 0; i < 20 && !answered; ++i) {
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(1000));
      clock.Advance(std::chrono::seconds(2));
      answered = !ctl->Prompter().Answer(consent::PromptID(win->Spec().PromptID), "allow_session",
                                         capsJSON);
    }
    ASSERT_TRUE(answered);
    ASSERT_TRUE(Eventually([&] { return events.Of(session::EventAccepted).size() > accepted; }));
  }

  std::shared_ptr<fakeGuard> GuardAt(size_t i = 0) {
    std::lock_guard lock(mu);
    return i < guards.size() ? guards[i] : nullptr;
  }
  size_t Guards() {
    std::lock_guard lock(mu);
    return guards.size();
  }

  base::FakeClock clock;
  fakeEmitter emitter;
  consentwin::FakeWindowFactory windows;
  eventLog events;
  encode::testing::FakeFactory hw, sw;
  bool withHardware = true;
  openh264::ConsentFunc consent;
  std::function<base::Error(const base::Context&)> ensure;
  std::atomic<int> ensures{0};
  base::Error startGuardErr;
  base::Error newEncodersErr;  // NewEncoders fails with it
  // What Capture answers; empty: no screen.
  std::function<base::Result<std::unique_ptr<capture::Capturer>>()> capture;
  std::mutex mu;
  std::vector<std::shared_ptr<fakeGuard>> guards;
  base::Error warmErr;
  std::atomic<bool> holdWarm{false};
  base::Queue<bool> warmGate{1};
  std::unique_ptr<Controller> ctl;
  std::vector<std::future<void>> handles;
};

}  // namespace
}  // namespace kestrova::host::internal
