#include "agent/session/inputgate/inputgate.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "agent/consent/engine_test_util.h"
#include "agent/input/fake_injector.h"
#include "testing/error_matchers.h"

namespace kestrova::inputgate {
namespace {

using consent::internal::EngineTest;
using std::chrono::milliseconds;
using std::chrono::seconds;

using Bytes = std::vector<uint8_t>;

void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
Bytes Move(uint8_t monitor, uint16_t x, uint16_t y) {
  Bytes b{1, monitor};
  put16(b, x);
  put16(b, y);
  return b;
}
Bytes Button(uint8_t button, bool down) { return {2, button, static_cast<uint8_t>(down)}; }
Bytes Key(uint16_t usage, uint8_t flags) {
  Bytes b{4};
  put16(b, usage);
  b.push_back(flags);
  return b;
}
Bytes Text(const std::string& s) {
  Bytes b{5};
  put16(b, static_cast<uint16_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
  return b;
}
Bytes ReleaseAllEv() { return {6}; }
Bytes Touch(uint8_t action) {
  Bytes b{7, action, 0};
  put16(b, 1);
  put16(b, 2);
  return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Repeat(const Bytes& ev, size_t n) {
  Bytes out;
  for (size_t i = 0; i < n; ++i) out.insert(out.end(), ev.begin(), ev.end());
  return out;
}

class NopPrompter final : public consent::Prompter {
 public:
  base::Error Open(const consent::Prompt&) override { return base::Error::New("no window"); }
  void Close(const consent::PromptID&) override {}
};

class RecordingSink final : public AuditSink {
 public:
  void InputDropped(const Drop& d) override {
    std::lock_guard lock(mu);
    drops.push_back(d);
  }
  std::vector<Drop> Drops() {
    std::lock_guard lock(mu);
    return drops;
  }
  std::mutex mu;
  std::vector<Drop> drops;
};

// A policy that lets a test act while a message is on its way: at the arrival's suspension
// query or at the grant lookup, both before the gate's lock.
class HookedPolicy final : public Policy {
 public:
  explicit HookedPolicy(Policy& inner) : inner_(inner) {}
  base::Result<consent::Grant> Check(const SessionID& sid, const consent::Action& a) override {
    if (onCheck) std::exchange(onCheck, nullptr)();
    return inner_.Check(sid, a);
  }
  bool InputSuspended() override {
    if (onQuery) std::exchange(onQuery, nullptr)();
    return inner_.InputSuspended();
  }
  std::function<void()> OnRevoke(
      std::function<void(const SessionID&, const consent::Cap&)> fn) override {
    return inner_.OnRevoke(std::move(fn));
  }
  std::function<void()> OnSuspend(std::function<void()> fn) override {
    return inner_.OnSuspend(std::move(fn));
  }
  std::function<void()> onCheck;  // once, at the next grant lookup
  std::function<void()> onQuery;  // once, at the next suspension query (the arrival's)

 private:
  Policy& inner_;
};

class GateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = consent::Engine::New(consent::Config{.prompter = &prompter, .clock = &clock});
    ASSERT_TRUE(e.has_value());
    engine = std::move(*e);
    policy = std::make_unique<EnginePolicy>(*engine);
    hooked = std::make_unique<HookedPolicy>(*policy);
    EngineTest::Admit(*engine, sid, consent::PeerInfo{.PeerID = "1"},
                      {kep::CapScreenView, kep::CapInputControl});
    EngineTest::Admit(*engine, other, consent::PeerInfo{.PeerID = "2"},
                      {kep::CapScreenView, kep::CapInputControl});
  }
  void TearDown() override {
    if (gate) gate->Close();
    gate.reset();
  }
  // Builds an active gate with one monitor (index 0) and the features given.
  void MakeGate(std::set<std::string> features, input::Injector* inj = nullptr,
                bool activate = true) {
    negotiatedSet = std::move(features);
    Config cfg;
    cfg.SID = sid;
    cfg.policy = hooked.get();
    cfg.injector = inj ? inj : &injector;
    cfg.audit = &sink;
    cfg.clock = &clock;
    cfg.AuditInterval = seconds(10);
    cfg.OnBadRequest = [this] { ++badRequests; };
    cfg.OnMalformed = [this](const base::Error&) { ++malformed; };
    cfg.Negotiated = [this](const kep::Feature& f) { return negotiatedSet.contains(f.String()); };
    cfg.OnError = [this](const base::Error& err) { errors.push_back(err.Text()); };
    auto g = Gate::New(std::move(cfg));
    ASSERT_TRUE(g.has_value()) << g.error().Text();
    gate = *g;
    gate->SetMonitors({capture::Monitor{.Index = 0, .W = 100, .H = 100}});
    if (activate) gate->SetActive(true);
  }
  Result Send(const Bytes& b) { return gate->Handle(b); }

  NopPrompter prompter;
  base::FakeClock clock;
  std::unique_ptr<consent::Engine> engine;
  std::unique_ptr<EnginePolicy> policy;
  std::unique_ptr<HookedPolicy> hooked;
  input::FakeInjector injector;
  input::FakeTouchInjector full;
  RecordingSink sink;
  std::shared_ptr<Gate> gate;
  std::set<std::string> negotiatedSet;
  int badRequests = 0;
  int malformed = 0;
  std::vector<std::string> errors;
  const SessionID sid = [] {
    SessionID s;
    s.bytes[0] = 1;
    return s;
  }();
  const SessionID other = [] {
    SessionID s;
    s.bytes[0] = 2;
    return s;
  }();
};

TEST_F(GateTest, NewNeedsPolicyAndInjector) {
  EXPECT_EQ(Gate::New(Config{}).error().Text(), "inputgate: Config.Policy is required");
  EXPECT_EQ(Gate::New(Config{.policy = policy.get()}).error().Text(),
            "inputgate: Config.Injector is required");
}

TEST_F(GateTest, EventBudgetPerSecond) {
  MakeGate({"input.v1"});
  const Bytes hundred = Repeat(Move(0, 1, 2), 100);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Send(hundred), (Result{100, 0, {}}));
  EXPECT_EQ(Send(Move(0, 5, 5)), (Result{0, 1, ReasonRateLimited}));
  clock.Advance(milliseconds(999));
  EXPECT_EQ(Send(Move(0, 5, 5)), (Result{0, 1, ReasonRateLimited}));
  clock.Advance(milliseconds(1));
  EXPECT_EQ(Send(Move(0, 5, 5)), (Result{1, 0, {}}));
  EXPECT_EQ(injector.Count("move"), 1001u);
  gate->Close();
  EXPECT_EQ(sink.Drops(), (std::vector<Drop>{{sid, ReasonRateLimited, 2, seconds(1)}}));
}

TEST_F(GateTest, TextBudgetPerSecond) {
  MakeGate({"input.text"});
  const Bytes text = Text(std::string(512, 'a'));
  for (int i = 0; i < 128; ++i) ASSERT_EQ(Send(text), (Result{1, 0, {}})) << i;
  EXPECT_EQ(Send(text), (Result{0, 1, ReasonRateLimited}));
  // An empty text is neither injected nor dropped.
  EXPECT_EQ(Send(Text("")), (Result{0, 0, {}}));
  clock.Advance(seconds(1));
  EXPECT_EQ(Send(text), (Result{1, 0, {}}));
}

TEST_F(GateTest, RateLimitedReleaseIsReplayed) {
  MakeGate({"input.v1"});
  const Bytes hundred = Repeat(Move(0, 1, 2), 100);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Send(hundred).Injected, 100);
  // A key release and a button release that find no room.
  EXPECT_EQ(Send(Cat({Key(0x04, 0), Button(0, false)})), (Result{0, 2, ReasonRateLimited}));
  injector.Clear();
  clock.Advance(seconds(1));
  EXPECT_EQ(Send(Move(0, 3, 4)), (Result{2, 0, {}}));
  EXPECT_EQ(injector.Calls(), (std::vector<std::string>{"release", "move 0 3 4"}));
  injector.Clear();
  EXPECT_EQ(Send(Move(0, 3, 4)), (Result{1, 0, {}}));  // replayed once only
  EXPECT_EQ(injector.Calls(), (std::vector<std::string>{"move 0 3 4"}));
}

TEST_F(GateTest, FeatureGating) {
  MakeGate({"input.keys.basic"});
  // Enter passes, a letter is skipped without an audit, a move is ignored as well.
  EXPECT_EQ(Send(Cat({Key(0x28, 1), Key(0x04, 1), Move(7, 0, 0), Key(0x28, 0)})),
            (Result{2, 2, ReasonInvalid}));
  EXPECT_EQ(injector.Calls(),
            (std::vector<std::string>{"key 0x0028 true false", "key 0x0028 false false"}));
  // Touch without its feature (and without a touch face) drops the whole message.
  EXPECT_EQ(Send(Cat({Key(0x28, 1), Touch(0)})), (Result{0, 1, ReasonInvalid}));
  gate->Close();
  EXPECT_EQ(sink.Drops(), (std::vector<Drop>{{sid, ReasonInvalid, 1, {}}}));
}

TEST_F(GateTest, MonitorsAndFullFeatures) {
  MakeGate({"input.v1", "input.touch", "input.sysaction"}, &full);
  EXPECT_EQ(Send(Move(3, 0, 0)), (Result{0, 1, ReasonInvalid}));  // never listed
  EXPECT_EQ(Send(Cat({Key(0x28, 1), Key(0x03, 1)})), (Result{0, 1, ReasonInvalid}));  // no row
  EXPECT_EQ(Send(Cat({Move(0, 9, 8), Touch(1), Bytes{8, 7}, Key(0x04, 3), ReleaseAllEv()})),
            (Result{5, 0, {}}));
  EXPECT_EQ(full.Calls(), (std::vector<std::string>{"move 0 9 8", "touch 1 0 1 2", "sysaction 7",
                                                    "key 0x0004 true true", "release"}));
  // Without input.v1 the same unknown monitor is only skipped.
  negotiatedSet.erase("input.v1");
  EXPECT_EQ(Send(Move(3, 0, 0)), (Result{0, 1, ReasonInvalid}));
  EXPECT_EQ(Send(Cat({Move(3, 0, 0), Touch(2)})), (Result{1, 1, ReasonInvalid}));
}

TEST_F(GateTest, RefusalsBeforeInjection) {
  MakeGate({"input.v1"}, nullptr, /*activate=*/false);
  // Activated while the message was on its way: it still counts as arrived before.
  hooked->onCheck = [&] { gate->SetActive(true); };
  EXPECT_EQ(Send(Move(0, 1, 1)), (Result{0, 1, ReasonNotActive}));
  EXPECT_EQ(Send(Move(0, 1, 1)), (Result{1, 0, {}}));
  // Deactivated and activated again in between: still not active.
  hooked->onQuery = [&] {
    gate->SetActive(false);
    gate->SetActive(true);
  };
  EXPECT_EQ(Send(Move(0, 1, 1)), (Result{0, 1, ReasonNotActive}));
  // Suspended, and suspended in between.
  engine->SetHostPaused(true);
  EXPECT_EQ(Send(Move(0, 1, 1)), (Result{0, 1, ReasonSuspended}));
  engine->SetHostPaused(false);
  hooked->onQuery = [&] {
    engine->SetHostPaused(true);
    engine->SetHostPaused(false);
  };
  EXPECT_EQ(Send(Move(0, 1, 1)), (Result{0, 1, ReasonSuspended}));
  EXPECT_EQ(Send(Move(0, 1, 1)), (Result{1, 0, {}}));
  gate->Close();
  EXPECT_EQ(Send(Move(0, 1, 1)), (Result{0, 1, ReasonNotActive}));
  // Sorted by reason; not_active counts under invalid; nothing after the close.
  EXPECT_EQ(sink.Drops(),
            (std::vector<Drop>{{sid, ReasonInvalid, 2, {}}, {sid, ReasonSuspended, 2, {}}}));
}

TEST_F(GateTest, ReleasesOnEveryStop) {
  MakeGate({"input.v1"});
  auto releases = [&] { return injector.Count("release"); };
  engine->SetHostPaused(true);  // suspension
  EXPECT_EQ(releases(), 1u);
  engine->SetHostPaused(false);
  gate->Interrupt(InterruptICERestart);
  EXPECT_EQ(releases(), 2u);
  ASSERT_OK(engine->Revoke(other, kep::CapInputControl));  // another session's: ignored
  EXPECT_EQ(releases(), 2u);
  ASSERT_OK(engine->Revoke(sid, kep::CapAudioListen));  // another capability: ignored
  EXPECT_EQ(releases(), 2u);
  gate->SetActive(false);
  EXPECT_EQ(releases(), 3u);
  gate->SetActive(true);
  ASSERT_OK(engine->Revoke(sid, kep::CapScreenView));  // ends the session
  EXPECT_EQ(releases(), 5u);                           // for screen.view and for input.control
  EXPECT_EQ(Send(Move(0, 1, 1)), (Result{0, 1, ReasonNoPermission}));
  gate->Close();
  EXPECT_EQ(releases(), 6u);
  gate->Close();
  gate->Interrupt(InterruptChannelClosed);
  engine->SetHostPaused(true);  // unregistered
  EXPECT_EQ(releases(), 6u);
}

// An injector that has the session's control revoked, from another task, in the middle of a
// message, the way the local user would.
class RevokingInjector final : public input::FakeInjector {
 public:
  base::Error MouseMove(const capture::Monitor& m, uint16_t x, uint16_t y) override {
    if (++moves == 3) {
      revoker = std::thread([this] { (void)engine->Revoke(sid, kep::CapInputControl); });
      // The revocation takes effect (the epoch moves) before its hooks run.
      while (watch.Valid()) std::this_thread::yield();
    }
    return FakeInjector::MouseMove(m, x, y);
  }
  consent::Engine* engine = nullptr;
  SessionID sid;
  consent::Grant watch;
  int moves = 0;
  std::thread revoker;
};

TEST_F(GateTest, RevocationInTheMiddleOfAMessage) {
  RevokingInjector inj;
  inj.engine = engine.get();
  inj.sid = sid;
  inj.watch = *engine->Check(sid, consent::Action{kep::CapInputControl, {}});
  MakeGate({"input.v1"}, &inj);
  EXPECT_EQ(Send(Repeat(Move(0, 1, 1), 10)), (Result{3, 7, ReasonNoPermission}));
  inj.revoker.join();
  EXPECT_EQ(inj.Count("move"), 3u);
  EXPECT_EQ(inj.Count("release"), 1u);  // the revoke hook, once the message was done
  EXPECT_EQ(Send(Move(0, 1, 1)), (Result{0, 1, ReasonNoPermission}));
  gate->Close();
  EXPECT_EQ(sink.Drops(), (std::vector<Drop>{{sid, ReasonNoPermission, 2, {}}}));
}

TEST_F(GateTest, UndecodableMessages) {
  MakeGate({"input.v1"});
  const Bytes bad{9};
  EXPECT_EQ(Send(bad), (Result{0, 1, ReasonInvalid}));
  EXPECT_EQ(Send(bad).reason, ReasonInvalid);
  EXPECT_EQ(Send(Move(0, 1, 1)).Injected, 1);  // resets the count
  EXPECT_EQ(Send(Bytes{}).reason, ReasonInvalid);
  EXPECT_EQ(badRequests, 0);
  (void)Send(bad);
  (void)Send(Bytes(1025, 6));
  EXPECT_EQ(malformed, 5);
  EXPECT_EQ(badRequests, 1);
}

TEST_F(GateTest, AggregatesPerReasonAndInterval) {
  MakeGate({"input.v1"});
  (void)Send(Bytes{9});
  clock.Advance(seconds(4));
  (void)Send(Bytes{9});
  engine->SetHostPaused(true);
  (void)Send(Move(0, 1, 1));
  engine->SetHostPaused(false);
  clock.Advance(seconds(6));  // the first invalid drop's interval ends
  EXPECT_EQ(sink.Drops(), (std::vector<Drop>{{sid, ReasonInvalid, 2, seconds(10)}}));
  (void)Send(Bytes{9});  // opens a new aggregate
  clock.Advance(seconds(4));
  EXPECT_EQ(sink.Drops().size(), 2u);
  EXPECT_EQ(sink.Drops()[1], (Drop{sid, ReasonSuspended, 1, seconds(10)}));
  gate->Close();
  EXPECT_EQ(sink.Drops().back(), (Drop{sid, ReasonInvalid, 1, seconds(4)}));
  clock.Advance(seconds(30));
  EXPECT_EQ(sink.Drops().size(), 3u);  // stopped timers stay quiet
}

TEST_F(GateTest, InjectorErrorsGoToOnError) {
  MakeGate({"input.v1"});
  injector.FailOn("button", base::Error::New("boom"));
  EXPECT_EQ(Send(Cat({Button(1, true), Move(0, 1, 1)})), (Result{2, 0, {}}));
  injector.FailOn("release", base::Error::New("stuck"));
  gate->Interrupt(InterruptSecureDesktop);
  EXPECT_EQ(errors, (std::vector<std::string>{"inputgate: inject event 0x02: boom",
                                              "inputgate: release all: stuck"}));
}

TEST(WindowTest, SlidesCompactsAndSurvivesClockSteps) {
  internal::window w(5);
  w.advance(seconds(100));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(w.fits(1));
    w.add(1);
  }
  EXPECT_FALSE(w.fits(1));
  EXPECT_EQ(w.q.size(), 1u);  // one stamp per instant
  w.advance(seconds(100) + milliseconds(999));
  EXPECT_FALSE(w.fits(1));
  w.advance(seconds(101));
  EXPECT_TRUE(w.fits(5));
  EXPECT_TRUE(w.q.empty());
  // The clock goes back: live stamps move back with it and still expire a second later.
  w.add(5);
  w.advance(seconds(50));
  EXPECT_FALSE(w.fits(1));
  w.advance(seconds(51));
  EXPECT_TRUE(w.fits(5));
  // Extremes saturate instead of overflowing.
  w.add(1);
  w.advance(base::Duration::min());
  w.advance(base::Duration::max());
  EXPECT_TRUE(w.fits(5));
  // Dead stamps are moved out once there are many of them.
  internal::window big(1'000'000);
  for (int i = 0; i < 200; ++i) {
    big.advance(milliseconds(10 * i));
    big.add(1);
  }
  EXPECT_LT(big.q.size(), 200u);
  EXPECT_EQ(big.sum, 100);
}

}  // namespace
}  // namespace kestrova::inputgate
