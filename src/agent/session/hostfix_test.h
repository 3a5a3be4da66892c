// The session host's test rig: fakes of the signalling side, the real audit log behind a
// writer that fails on demand, a scripted consent prompter, a recorder of session events, and
// a fixture that builds and runs a host with them.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/audio/opuscodec/opuscodec.h"
#include "agent/audio/wasapi/wasapi.h"
#include "agent/audit/fake.h"
#include "agent/session/control/fake.h"
#include "agent/session/host_internal.h"
#include "agent/session/session.h"
#include "agent/session/video.h"
#include "kep/b64u.h"
#include "kep/session.h"
#include "signalclient/errors.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"
#include "testing/test_clock.h"

namespace kestrova::session::internal {

// How long the fixture waits for what the host's tasks do: a bound, not the synchronisation,
// and generous, since a sanitizer build beside seven other tests can take many seconds to warm
// an encoder and make an offer.
inline constexpr auto kFixtureWait = std::chrono::seconds(30);

namespace {

using kestrova::testing::IsError;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kPeerID = "123456789";
constexpr const char* kPeerKey = "ABCD-EFGH-IJKL-MNOP";

// Waits (real time, bounded) until another thread has brought about pred.
template <class Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 10000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

kep::SessionID SidOf(uint8_t n) {
  kep::SessionID s{};
  s[0] = n;
  s[15] = 0x5a;
  return s;
}

// ---- fakes of the signalling side

class fakeIncoming final : public Incoming {
 public:
  explicit fakeIncoming(uint8_t n, std::vector<kep::Cap> caps = {kep::CapScreenView})
      : sid_(SidOf(n)), caps_(std::move(caps)) {
    peer_.ID = kPeerID;
    peer_.Fingerprint = kPeerKey;
    peer_.Key.fill(9);
    peer_.Pin = signalclient::PinMatch;
    auto [d, cancel] = base::WithCancel(base::Context::Background());
    done_ = d;
    close_ = cancel;
  }

  kep::SessionID SID() const override { return sid_; }
  signalclient::Peer Peer() const override { return peer_; }
  std::string ViewerName() const override { return "Viewer"; }
  std::string SAS() const override { return "1234"; }
  std::vector<kep::Cap> Caps() const override { return caps_; }
  std::string Reason() const override { return "help"; }
  base::Error Accept(const base::Context&, std::vector<kep::Cap> granted,
                     std::string_view host) override {
    std::lock_guard lock(mu);
    accepted.push_back(granted);
    hostName = host;
    return acceptErr;
  }
  base::Error Reject(const base::Context&, std::string_view reason) override {
    std::lock_guard lock(mu);
    rejects.emplace_back(reason);
    return rejectErr;
  }
  base::Error Send(const base::Context&, std::string_view type, std::string_view body) override {
    std::function<void(const std::string&, const std::string&)> hook;
    {
      std::lock_guard lock(mu);
      sent.emplace_back(std::string(type), std::string(body));
      cv.notify_all();
      if (auto it = sendErr.find(std::string(type)); it != sendErr.end()) return it->second;
      hook = onSend;
    }
    if (hook) hook(std::string(type), std::string(body));
    return {};
  }
  base::Queue<signalclient::Message>& Messages() override { return msgs_; }
  const base::Context& Done() const override { return done_; }
  base::Error Err() const override {
    std::lock_guard lock(mu);
    return err_;
  }
  base::Error End(const base::Context&, std::string_view reason) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu);
      ends.emplace_back(reason);
      hook = onEnd;
    }
    if (hook) hook();
    std::lock_guard lock(mu);
    return endErr;
  }

  // The viewer goes away with err (none: it ended the session itself).
  void Leave(base::Error err = {}) {
    {
      std::lock_guard lock(mu);
      err_ = std::move(err);
    }
    close_();
  }
  std::vector<std::string> Rejects() {
    std::lock_guard lock(mu);
    return rejects;
  }
  std::vector<std::string> Ends() {
    std::lock_guard lock(mu);
    return ends;
  }
  size_t Accepts() {
    std::lock_guard lock(mu);
    return accepted.size();
  }

  // The signalling messages sent, as (type, body).
  std::vector<std::pair<std::string, std::string>> Sent() {
    std::lock_guard lock(mu);
    return sent;
  }
  // Waits (real time, bounded) until n messages of type were sent; returns their bodies.
  std::vector<std::string> WaitSent(std::string_view type, size_t n = 1) {
    std::unique_lock lock(mu);
    std::vector<std::string> out;
    cv.wait_for(lock, kFixtureWait, [&] {
      out.clear();
      for (const auto& [t, b] : sent) {
        if (t == type) out.push_back(b);
      }
      return out.size() >= n;
    });
    return out;
  }
  // The viewer relays a message (the body parsed as the signalling client would).
  void Relay(const kep::SessionBody& body) {
    auto text = kep::MarshalSessionBody(body);
    ASSERT_TRUE(text.has_value()) << text.error().Text();
    auto parsed = kep::ParseSessionBody(body.SessionType(), *text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
    signalclient::Message m;
    m.Type = std::string(body.SessionType());
    m.Body = *text;
    m.Parsed = std::shared_ptr<const kep::SessionBody>(std::move(*parsed));
    ASSERT_OK(msgs_.Send(base::Context::Background(), std::move(m)));
  }

  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> sent;
  std::map<std::string, base::Error> sendErr;  // by message type
  base::Error endErr;
  std::function<void()> onEnd;  // runs inside End, before it returns
  // Runs inside Send after a message was taken (set before the session starts).
  std::function<void(const std::string& type, const std::string& body)> onSend;
  std::vector<std::vector<kep::Cap>> accepted;
  std::string hostName;
  std::vector<std::string> rejects, ends;
  base::Error acceptErr, rejectErr;
  signalclient::Peer peer_;

 private:
  kep::SessionID sid_;
  std::vector<kep::Cap> caps_;
  base::Context done_;
  base::CancelFunc close_;
  base::Error err_;
  base::Queue<signalclient::Message> msgs_{8};
};

class fakeSignal final : public Signal {
 public:
  std::shared_ptr<base::Queue<std::shared_ptr<session::Incoming>>> Incoming(
      const base::Context&) override {
    std::lock_guard lock(mu_);
    q_ = std::make_shared<base::Queue<std::shared_ptr<session::Incoming>>>(4);
    return q_;
  }
  std::optional<kep::TURNInfo> TURN() override { return std::nullopt; }

  // Waits (real time, bounded) for Run to take the queue, then offers in.
  void Offer(std::shared_ptr<session::Incoming> in) {
    ASSERT_TRUE(Eventually([&] { return queue() != nullptr; }));
    ASSERT_OK(queue()->Send(base::Context::Background(), std::move(in)));
  }
  void Close() {
    ASSERT_TRUE(Eventually([&] { return queue() != nullptr; }));
    queue()->Close();
  }
  std::shared_ptr<base::Queue<std::shared_ptr<session::Incoming>>> queue() {
    std::lock_guard lock(mu_);
    return q_;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<base::Queue<std::shared_ptr<session::Incoming>>> q_;
};

// ---- the audit log, real, behind a writer that fails on demand

const base::Error errDiskFull = base::Error::New("disk full");

class failingWriter final : public AuditWriter {
 public:
  explicit failingWriter(AuditWriter& w) : w_(w) {}
  base::Error Write(const base::Context& ctx, const audit::Subject& subject,
                    const audit::Event& ev) override {
    if (fail.load() || (!failOnly.empty() && ev.EventName() == failOnly)) return errDiskFull;
    return w_.Write(ctx, subject, ev);
  }
  std::atomic<bool> fail{false};
  std::string failOnly;  // an event name that always fails; set before the host runs

 private:
  AuditWriter& w_;
};

// ---- the consent windows: each prompt is answered as the test scripted it

class scriptedPrompter final : public consent::Prompter {
 public:
  // Called inside Open with the prompt; empty: the window stays open unanswered.
  using action = std::function<void(const consent::Prompt&)>;

  base::Error Open(const consent::Prompt& p) override {
    action act;
    {
      std::lock_guard lock(mu_);
      opened_.push_back(p);
      act = next;
      cv_.notify_all();
    }
    if (act) act(p);
    return {};
  }
  void Close(const consent::PromptID&) override {}
  bool WaitOpened(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kFixtureWait, [&] { return opened_.size() >= n; });
  }
  void Set(action a) {
    std::lock_guard lock(mu_);
    next = std::move(a);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<consent::Prompt> opened_;
  action next;
};

class eventLog {
 public:
  std::function<void(const Event&)> Sink() {
    return [this](const Event& ev) {
      std::lock_guard lock(mu_);
      events_.push_back(ev);
      cv_.notify_all();
    };
  }
  std::vector<Event> All() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Kinds() {
    std::vector<std::string> out;
    for (const auto& ev : All()) out.push_back(ev.Kind.String());
    return out;
  }
  // Waits (real time, at most limit) for the n-th event of kind.
  std::optional<Event> Wait(const EventKind& kind, size_t n = 1,
                            std::chrono::nanoseconds limit = kFixtureWait) {
    std::unique_lock lock(mu_);
    std::optional<Event> out;
    cv_.wait_for(lock, limit, [&] {
      size_t seen = 0;
      for (const auto& ev : events_) {
        if (ev.Kind == kind && ++seen == n) {
          out = ev;
          return true;
        }
      }
      return false;
    });
    return out;
  }
  std::vector<Event> Of(const EventKind& kind) {
    std::vector<Event> out;
    for (const auto& ev : All()) {
      if (ev.Kind == kind) out.push_back(ev);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

[[maybe_unused]] std::vector<kep::Feature> F(std::initializer_list<const char*> names) {
  std::vector<kep::Feature> out;
  for (const char* n : names) out.emplace_back(n);
  return out;
}

class HostFixture : public ::testing::Test {
 protected:
  HostFixture() {
    audit::Options o;
    o.KeyNotFound = audit::ErrFakeKeyNotFound;
    o.Now = &clock;
    auto l = audit::Log::Open(dir / "audit", &store, o);
    EXPECT_TRUE(l.has_value()) << l.error().Text();
    log = std::move(*l);
    logWriter = std::make_unique<LogWriter>(*log);
    writer = std::make_unique<failingWriter>(*logWriter);
    registry = encode::NewRegistry();
    prompter.Set([this](const consent::Prompt& p) { Allow(p, p.Offered); });
  }
  ~HostFixture() override {
    base::IgnoreError(Stop(), "a test that cares checks Run's result itself");
    host.reset();
    base::IgnoreError(log->Close(), "test teardown");
  }

  Config BaseConfig() {
    Config c(Required{signal, prompter,
                      VideoSource::Screen(
                          [] {
                            return base::Result<std::unique_ptr<capture::Capturer>>(
                                base::Fail(errDiskFull));
                          },
                          *registry)});
    c.Audit = writer.get();
    c.Clock = &clock;
    c.OnEvent = events.Sink();
    return c;
  }
  void Make(std::function<void(Config&)> edit = nullptr, hooks hk = {}) {
    Config c = BaseConfig();
    if (edit) edit(c);
    if (!hk.warm) hk.warm = [](const base::Context&) { return base::Error(); };
    if (!hk.run) {
      // Counts the sessions that got past admission, then runs them as the host would.
      hk.run = [this](sess& s) {
        ++runs;
        holdSession(s);
      };
    }
    auto h = newHost(std::move(c), std::move(hk));
    ASSERT_TRUE(h.has_value()) << h.error().Text();
    host = std::move(*h);
  }
  void Start() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    runCancel = cancel;
    running = std::async(std::launch::async, [this, ctx] { return host->Run(ctx); });
  }
  // Cancels Run and returns its result.
  base::Error Stop() {
    if (!running.valid()) return {};
    runCancel();
    return running.get();
  }
  // Answers the prompt allowing caps, as a window the user looked at long enough.
  void Allow(const consent::Prompt& p, const std::vector<kep::Cap>& caps) {
    consent::Engine& e = host->Engine();
    EXPECT_OK(e.MarkShown(p.ID));
    EXPECT_OK(e.MarkFocused(p.ID));
    clock.Advance(consent::kDecisionDelayStrict);
    consent::ScopeChoice choice;
    for (const auto& c : caps) choice.Caps.push_back(c.String());
    EXPECT_OK(e.Reply(consent::PromptReply{p.ID, kep::DecisionAllowSession, choice}));
  }
  // Offers a request and waits until it is accepted and running.
  std::shared_ptr<sess> Admit(const std::shared_ptr<fakeIncoming>& in, size_t nth = 1) {
    signal.Offer(in);
    EXPECT_TRUE(events.Wait(EventAccepted, nth).has_value());
    EXPECT_TRUE(Eventually([&] { return runs.load() >= static_cast<int>(nth); }));
    std::shared_ptr<sess> s;
    EXPECT_TRUE(Eventually([&] { return (s = hostAccess::find(*host, in->SID())) != nullptr; }));
    return s;
  }
  // Writes a record through the host; true when the write failed.
  bool RecordEnvelope() { return static_cast<bool>(host->RecordEnvelopeRejected("bad_sig")); }
  std::vector<audit::Entry> Entries() {
    EXPECT_OK(log->Sync(base::Context::Background()));
    auto got = log->Entries(base::Context::Background());
    EXPECT_TRUE(got.has_value());
    return got.has_value() ? *got : std::vector<audit::Entry>{};
  }
  std::vector<std::string> EntryNames() {
    std::vector<std::string> out;
    for (const auto& e : Entries()) out.push_back(e.Event);
    return out;
  }

  testing::TempDir dir;
  audit::FakeKeyStore store;
  base::FakeClock clock;
  std::unique_ptr<audit::Log> log;
  std::unique_ptr<LogWriter> logWriter;
  std::unique_ptr<failingWriter> writer;
  std::unique_ptr<encode::Registry> registry;
  fakeSignal signal;
  scriptedPrompter prompter;
  eventLog events;
  std::unique_ptr<Host> host;
  base::CancelFunc runCancel;
  std::future<base::Error> running;
  std::atomic<int> runs{0};
};

}  // namespace
}  // namespace kestrova::session::internal
