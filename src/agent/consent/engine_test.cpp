#include "agent/consent/engine.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/consent/engine_internal.h"
#include "agent/consent/testutil_test.h"

namespace kestrova::consent {
namespace {

using internal::EngineTest;
using testutil::EventLog;

SessionID sidOf(uint8_t n) {
  SessionID s;
  s.bytes[0] = n;
  return s;
}

PeerInfo peer(PeerStatus status = PeerKnown) {
  PeerInfo p;
  p.PeerID = "123456789";
  p.PeerKey = "SHA256:abc";
  p.Status = status;
  return p;
}

class EngineFixture : public ::testing::Test {
 protected:
  void Make(Config cfg = {}) {
    cfg.prompter = &prompter;
    cfg.audit = &audit;
    cfg.clock = &clock;
    auto e = Engine::New(std::move(cfg));
    ASSERT_TRUE(e.has_value());
    engine = std::move(*e);
    unsub = engine->Subscribe(log.Sink());
  }
  void SetUp() override { Make(); }
  // Waits until everything posted so far has been delivered.
  std::vector<Event> Events() {
    EXPECT_FALSE(engine->Close());
    return log.events();
  }
  std::vector<Event> OfKind(EventKind k) {
    std::vector<Event> out;
    for (const Event& ev : log.events()) {
      if (ev.Kind == k) out.push_back(ev);
    }
    return out;
  }

  testutil::FakePrompter prompter;
  testutil::RecordingAudit audit;
  base::FakeClock clock;
  EventLog log;
  std::unique_ptr<Engine> engine;
  std::function<void()> unsub;
};

TEST(EngineNewTest, RequiresPrompter) {
  auto e = Engine::New(Config{});
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Text(), "consent: Config.Prompter is required");
}

TEST_F(EngineFixture, ZeroGrantAllowsNothing) {
  Grant g;
  EXPECT_FALSE(g.Valid());
  EXPECT_FALSE(g.Allows(kep::CapScreenView));
  EXPECT_FALSE(g.Allows(Cap()));
}

TEST_F(EngineFixture, RevokeInvalidatesEarlierGrantsOnly) {
  const SessionID sid = sidOf(1);
  EngineTest::Admit(*engine, sid, peer(), {kep::CapScreenView, kep::CapClipboardRead});
  std::vector<std::pair<SessionID, Cap>> hooked;
  std::mutex hookMu;
  auto unhook = engine->OnRevoke([&](const SessionID& s, const Cap& c) {
    std::lock_guard lock(hookMu);
    hooked.emplace_back(s, c);
  });
  auto before = engine->Check(sid, {kep::CapClipboardRead, {}});
  ASSERT_TRUE(before.has_value()) << before.error().Text();
  EXPECT_TRUE(before->Allows(kep::CapClipboardRead));
  EXPECT_FALSE(before->Allows(kep::CapClipboardWrite));

  ASSERT_FALSE(engine->Revoke(sid, kep::CapClipboardRead));
  EXPECT_FALSE(before->Valid());
  auto denied = engine->Check(sid, {kep::CapClipboardRead, {}});
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().Text(), "check clipboard.read: consent: permission denied");

  EngineTest::AddGrant(*engine, sid, {kep::CapClipboardRead, {}, kep::PermModeSession}, false, "");
  auto after = engine->Check(sid, {kep::CapClipboardRead, {}});
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->Valid());
  EXPECT_FALSE(before->Valid());

  ASSERT_EQ(hooked.size(), 1u);
  EXPECT_EQ(hooked[0], std::make_pair(sid, kep::CapClipboardRead));
  const auto recs = audit.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Kind, AuditPermRevoked);
  EXPECT_EQ(recs[0].By, ByUser);
  EXPECT_EQ(recs[0].Rule, RuleNone);
  EXPECT_EQ(recs[0].cap, kep::CapClipboardRead);
  EXPECT_EQ(recs[0].PeerID, "123456789");

  const auto evs = Events();
  ASSERT_GE(evs.size(), 2u);
  EXPECT_EQ(evs[0].Kind, EventRevoked);
  EXPECT_EQ(evs[0].cap, kep::CapClipboardRead);
  EXPECT_EQ(evs[1].Kind, EventState);
  EXPECT_EQ(evs[1].State.Granted,
            (std::vector<GrantInfo>{{kep::CapScreenView, {}, kep::PermModeSession}}));
}

TEST_F(EngineFixture, RevokeOfCapabilityNeverHeldStillAnnounces) {
  const SessionID sid = sidOf(1);
  EngineTest::Admit(*engine, sid, peer(), {kep::CapScreenView});
  ASSERT_FALSE(engine->Revoke(sid, kep::CapAudioSpeak));
  EXPECT_EQ(audit.records().size(), 1u);
  const auto evs = Events();
  ASSERT_GE(evs.size(), 2u);
  EXPECT_EQ(evs[0].Kind, EventRevoked);
  EXPECT_EQ(evs[1].Kind, EventState);

  base::Error bad = engine->Revoke(sid, Cap("chat"));
  EXPECT_EQ(bad.Text(), "revoke \"chat\": consent: bad request");
  EXPECT_TRUE(base::Is(bad, ErrBadRequest));
}

TEST_F(EngineFixture, OnceGrantIsConsumedOnce) {
  const SessionID sid = sidOf(2);
  EngineTest::Admit(*engine, sid, peer(), {kep::CapScreenView});
  const Scope file{.Path = "/srv/a.txt", .Size = 4, .MTime = 9};
  EngineTest::AddGrant(*engine, sid, {kep::CapFileDownload, file, kep::PermModeOnce}, false, "");
  auto first = engine->Check(sid, {kep::CapFileDownload, file});
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  auto second = engine->Check(sid, {kep::CapFileDownload, file});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Text(), "check file.download: consent: permission denied");
  EXPECT_TRUE(first->Valid());  // consumption does not revoke

  // The session's grants list shrank, and one state event told so.
  const auto evs = Events();
  ASSERT_EQ(evs.size(), 2u);  // the state event, then the end by Close
  EXPECT_EQ(evs[0].Kind, EventState);
  EXPECT_EQ(evs[0].State.Granted.size(), 1u);
  EXPECT_FALSE(first->Valid());  // Close ended the session
}

TEST_F(EngineFixture, UploadOnceGrantHandsOverItsDestination) {
  const SessionID sid = sidOf(2);
  EngineTest::Admit(*engine, sid, peer(), {kep::CapScreenView});
  const Scope up{.Name = "a.txt", .Size = 3};
  EngineTest::AddGrant(*engine, sid, {kep::CapFileUpload, up, kep::PermModeOnce}, false, "/srv/in");
  auto g = engine->Check(sid, {kep::CapFileUpload, up});
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->Dest(), "/srv/in");
}

TEST(EngineWindowsTest, OnceInputControlLastsTheSession) {
  testutil::FakePrompter prompter;
  base::FakeClock clock;
  EventLog log;
  Config cfg;
  cfg.prompter = &prompter;
  cfg.clock = &clock;
  cfg.platform = PlatformWindows;
  auto e = Engine::New(cfg);
  ASSERT_TRUE(e.has_value());
  auto& engine = **e;
  auto unsub = engine.Subscribe(log.Sink());
  const SessionID sid = sidOf(3);
  EngineTest::Admit(engine, sid, peer(), {kep::CapScreenView});
  EngineTest::AddGrant(engine, sid, {kep::CapInputControl, {}, kep::PermModeOnce}, false, "");
  EXPECT_TRUE(engine.InputControlActive());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(engine.Check(sid, {kep::CapInputControl, {}}).has_value());
  }
  EXPECT_FALSE(engine.Close());
  for (const Event& ev : log.events()) EXPECT_NE(ev.Kind, EventState);
  EXPECT_FALSE(engine.InputControlActive());
}

TEST_F(EngineFixture, CheckRefusals) {
  const SessionID sid = sidOf(4);
  EngineTest::Admit(*engine, sid, peer(), {kep::CapScreenView, kep::CapInputControl});
  auto scoped = engine->Check(sid, {kep::CapInputControl, {.Path = "/x"}});
  ASSERT_FALSE(scoped.has_value());
  EXPECT_EQ(scoped.error().Text(),
            "check input.control: consent: permission denied: input.control: session capability "
            "takes no scope: consent: bad scope");
  EXPECT_TRUE(base::Is(scoped.error(), ErrPermissionDenied));
  EXPECT_TRUE(base::Is(scoped.error(), ErrBadScope));

  auto unknown = engine->Check(sidOf(99), {kep::CapScreenView, {}});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(),
            "check screen.view: consent: permission denied: consent: unknown session");

  // Network and local grants do not stand in for each other.
  const Scope dir{.Path = "/srv/share"};
  EngineTest::AddGrant(*engine, sid, {kep::CapFsBrowse, dir, kep::PermModeSession}, true, "");
  EXPECT_FALSE(engine->Check(sid, {kep::CapFsBrowse, dir}).has_value());
  EXPECT_TRUE(engine->Check(sid, {kep::CapFsBrowse, dir, true}).has_value());
  // An admission-time zero grant of a per-item capability covers nothing.
  EngineTest::AddGrant(*engine, sid, {kep::CapFsBrowse, {}, kep::PermModeSession}, false, "");
  EXPECT_FALSE(engine->Check(sid, {kep::CapFsBrowse, {.Path = "/srv"}}).has_value());

  EXPECT_FALSE(engine->Close());
  auto closed = engine->Check(sid, {kep::CapScreenView, {}});
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(base::Is(closed.error(), ErrUnknownSession));
}

TEST_F(EngineFixture, ThrowingPredicatesFailClosed) {
  EXPECT_FALSE(engine->Close());
  Config cfg;
  cfg.Network = [](std::string_view p) -> bool {
    if (p == "/boom") throw std::runtime_error("no answer");
    return false;
  };
  Make(cfg);
  const SessionID sid = sidOf(5);
  EngineTest::Admit(*engine, sid, peer(), {kep::CapScreenView});
  EngineTest::AddGrant(*engine, sid, {kep::CapFsBrowse, {.Path = "/boom"}, kep::PermModeSession},
                       false, "");
  EngineTest::AddGrant(*engine, sid, {kep::CapFsBrowse, {.Path = "/ok"}, kep::PermModeSession},
                       false, "");
  EXPECT_FALSE(engine->Check(sid, {kep::CapFsBrowse, {.Path = "/boom"}}).has_value());
  EXPECT_TRUE(engine->Check(sid, {kep::CapFsBrowse, {.Path = "/ok"}}).has_value());

  EXPECT_FALSE(EngineTest::ClipboardOff(*engine));
  engine->SetClipboardAllowed([]() -> bool { throw std::runtime_error("no answer"); });
  EXPECT_TRUE(EngineTest::ClipboardOff(*engine));
  engine->SetClipboardAllowed([] { return true; });
  EXPECT_FALSE(EngineTest::ClipboardOff(*engine));
  engine->SetClipboardAllowed(nullptr);
  EXPECT_FALSE(EngineTest::ClipboardOff(*engine));
}

TEST_F(EngineFixture, RevokingScreenViewEndsTheSession) {
  const SessionID sid = sidOf(6);
  EngineTest::Admit(*engine, sid, peer(), {kep::CapScreenView, kep::CapInputControl});
  ASSERT_TRUE(engine->Check(sid, {kep::CapScreenView, {}}).has_value());
  EXPECT_FALSE(engine->Check(sid, {kep::CapAudioListen, {}}).has_value());  // no slot made
  ASSERT_FALSE(engine->Revoke(sid, kep::CapClipboardWrite));                // makes a slot
  auto view = engine->Check(sid, {kep::CapScreenView, {}});
  ASSERT_TRUE(view.has_value());
  std::vector<Cap> hooked;
  auto unhook = engine->OnRevoke([&](const SessionID&, const Cap& c) { hooked.push_back(c); });

  ASSERT_FALSE(engine->Revoke(sid, kep::CapScreenView));
  EXPECT_FALSE(view->Valid());
  EXPECT_EQ(hooked,
            (std::vector<Cap>{kep::CapScreenView, kep::CapInputControl, kep::CapClipboardWrite}));
  EXPECT_FALSE(engine->InputControlActive());
  EXPECT_TRUE(engine->Sessions().empty());
  const auto recs = audit.records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].Kind, AuditSessionEnd);
  EXPECT_EQ(recs[1].endReason, kep::EndRevoked);
  Events();
  const auto ended = OfKind(EventEnded);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].endReason, kep::EndRevoked);
  EXPECT_TRUE(base::Is(engine->Revoke(sid, kep::CapScreenView), ErrUnknownSession));
  EXPECT_EQ(engine->Revoke(sid, kep::CapAudioSpeak).Text(),
            "revoke audio.speak: consent: unknown session");
}

TEST_F(EngineFixture, CloseTwiceEndsEverything) {
  EngineTest::Admit(*engine, sidOf(7), peer(), {kep::CapScreenView});
  EngineTest::Admit(*engine, sidOf(8), peer(), {kep::CapScreenView});
  auto g = engine->Check(sidOf(7), {kep::CapScreenView, {}});
  ASSERT_TRUE(g.has_value());
  EXPECT_FALSE(engine->Close());
  EXPECT_FALSE(engine->Close());
  EXPECT_FALSE(g->Valid());
  EXPECT_TRUE(engine->Sessions().empty());
  // Both session ends were delivered before Close returned.
  EXPECT_EQ(OfKind(EventEnded).size(), 2u);
  for (const Event& ev : OfKind(EventEnded)) EXPECT_EQ(ev.endReason, kep::EndHostClosed);
  EXPECT_EQ(audit.records().size(), 2u);
  EXPECT_EQ(engine->EndSession(sidOf(7), kep::EndUser).Text(),
            "end session: consent: unknown session");
  EXPECT_EQ(engine->State(sidOf(7)).error().Text(), "state: consent: unknown session");
}

TEST_F(EngineFixture, CloseFromSubscriberDoesNotWaitForItself) {
  EngineTest::Admit(*engine, sidOf(9), peer(), {kep::CapScreenView});
  std::atomic<bool> closed{false};
  auto u = engine->Subscribe([&](const Event& ev) {
    if (ev.Kind == EventRevoked) {
      EXPECT_FALSE(engine->Close());
      closed = true;
    }
  });
  ASSERT_FALSE(engine->Revoke(sidOf(9), kep::CapAudioListen));
  // The end posted by Close is delivered after the close, from the same task.
  ASSERT_TRUE(log.WaitFor(3));
  EXPECT_TRUE(closed);
  EXPECT_EQ(log.events()[2].Kind, EventEnded);
}

TEST_F(EngineFixture, BlockLeavesGrantsAndUnblockResetsDenials) {
  const SessionID sid = sidOf(10);
  EngineTest::Admit(*engine, sid, peer(), {kep::CapScreenView, kep::CapClipboardRead});
  auto g = engine->Check(sid, {kep::CapClipboardRead, {}});
  ASSERT_TRUE(g.has_value());
  EngineTest::SetDenials(*engine, sid, kep::CapClipboardRead, 3);
  ASSERT_FALSE(engine->BlockCap(sid, kep::CapClipboardRead));
  EXPECT_TRUE(EngineTest::Blocked(*engine, sid, kep::CapClipboardRead));
  EXPECT_TRUE(g->Valid());
  ASSERT_FALSE(engine->UnblockCap(sid, kep::CapClipboardRead));
  EXPECT_FALSE(EngineTest::Blocked(*engine, sid, kep::CapClipboardRead));
  EXPECT_EQ(EngineTest::Denials(*engine, sid, kep::CapClipboardRead), 0);
  const auto recs = audit.records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].Kind, AuditCapBlocked);
  EXPECT_EQ(recs[0].decision, kep::DecisionDeny);
  EXPECT_EQ(recs[1].decision, kep::DecisionAllowSession);
  EXPECT_EQ(recs[1].By, ByUser);
  EXPECT_EQ(engine->BlockCap(sid, Cap("x")).Text(), "block \"x\": consent: bad request");
  EXPECT_EQ(engine->UnblockCap(sidOf(77), kep::CapFsBrowse).Text(),
            "block fs.browse: consent: unknown session");
  EXPECT_EQ(Events().size(), 1u);  // only the end by Close: blocking announces nothing
}

TEST_F(EngineFixture, RateRing) {
  const SessionID sid = sidOf(11);
  EngineTest::Admit(*engine, sid, peer(), {kep::CapScreenView});
  const base::Time t0 = clock.Now();
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(EngineTest::RateExceeded(*engine, sid, t0 + std::chrono::seconds(i)));
  }
  // The 11th within 60 s of the oldest of the last ten is over, and is recorded too.
  EXPECT_TRUE(EngineTest::RateExceeded(*engine, sid, t0 + std::chrono::seconds(59)));
  EXPECT_TRUE(EngineTest::RateExceeded(*engine, sid, t0 + std::chrono::seconds(60)));
  // Oldest is now t0+2s; 62 s is 60 s after it.
  EXPECT_FALSE(EngineTest::RateExceeded(*engine, sid, t0 + std::chrono::seconds(62)));
}

TEST_F(EngineFixture, SensitivePathTreatsUnusablePathsAsSensitive) {
  EXPECT_TRUE(engine->SensitivePath(""));
  EXPECT_TRUE(engine->SensitivePath("relative"));
  EXPECT_TRUE(engine->SensitivePath("/a/../b"));
  EXPECT_FALSE(engine->SensitivePath("/definitely/not/sensitive"));
}

// ---- input suspension ----

struct HookCounter {
  std::atomic<int> runs{0};
  std::function<void()> fn() {
    return [this] { runs++; };
  }
};

TEST_F(EngineFixture, SuspensionPrecedenceAndAnnouncements) {
  HookCounter hooks;
  auto unhook = engine->OnSuspend(hooks.fn());
  engine->SetHostPaused(true);
  engine->SetHostPaused(true);
  EXPECT_EQ(hooks.runs, 1);
  engine->SetSecureDesktop(true);
  EXPECT_EQ(engine->Suspension(), (SuspendState{true, kep::SuspendSecureDesktop}));
  engine->SetSecureDesktop(false);
  EXPECT_EQ(hooks.runs, 1);  // a change of reason runs no hook
  EXPECT_EQ(engine->Suspension(), (SuspendState{true, kep::SuspendHostPaused}));
  engine->SetHostPaused(false);
  EXPECT_FALSE(engine->InputSuspended());
  Events();
  const auto susp = OfKind(EventSuspension);
  std::vector<std::string> reasons;
  for (const Event& ev : susp) reasons.push_back(ev.Suspend.Reason.String());
  EXPECT_EQ(reasons,
            (std::vector<std::string>{"host_paused", "secure_desktop", "host_paused", ""}));
}

TEST_F(EngineFixture, PromptOverPromptRunsHooksAgainWithoutEvent) {
  HookCounter hooks;
  auto unhook = engine->OnSuspend(hooks.fn());
  EngineTest::SetVisibleCount(*engine, 1);
  engine->updateSuspension(true);
  EXPECT_EQ(hooks.runs, 1);
  EngineTest::SetVisibleCount(*engine, 2);
  engine->updateSuspension(true);
  EXPECT_EQ(hooks.runs, 2);
  engine->SetSecureApproval(true);
  EXPECT_EQ(engine->Suspension().Reason, kep::SuspendSecureApproval);
  Events();
  EXPECT_EQ(OfKind(EventSuspension).size(), 2u);  // consent_prompt, secure_approval
}

TEST_F(EngineFixture, SensitiveAppLiftNeedsKnownPeers) {
  engine->SetSensitiveApp(true, true);
  EXPECT_EQ(engine->Suspension().Reason, kep::SuspendSensitiveApp);  // no session: no lift
  EngineTest::Admit(*engine, sidOf(12), peer(PeerKnown), {kep::CapScreenView});
  EXPECT_FALSE(engine->InputSuspended());
  EngineTest::Admit(*engine, sidOf(13), peer(PeerNew), {kep::CapScreenView});
  EXPECT_TRUE(engine->InputSuspended());
  ASSERT_FALSE(engine->EndSession(sidOf(13), kep::EndUser));
  EXPECT_FALSE(engine->InputSuspended());
  engine->SetSensitiveApp(true, false);
  EXPECT_TRUE(engine->InputSuspended());
  engine->SetSensitiveApp(false, false);
  EXPECT_FALSE(engine->InputSuspended());
}

TEST_F(EngineFixture, HooksRunInRegistrationOrder) {
  std::vector<char> order;
  auto a = engine->OnSuspend([&] { order.push_back('A'); });
  auto b = engine->OnSuspend([&] { order.push_back('B'); });
  auto c = engine->OnSuspend([&] { order.push_back('C'); });
  engine->SetHostPaused(true);
  b();
  b();
  auto d = engine->OnSuspend([&] { order.push_back('D'); });
  engine->SetHostPaused(false);
  engine->SetHostPaused(true);
  EXPECT_EQ(std::string(order.begin(), order.end()), "ABCACD");
}

TEST_F(EngineFixture, LosingInputOnOtherPlatformsOnlySetsTheFlag) {
  EngineTest::Admit(*engine, sidOf(14), peer(), {kep::CapScreenView, kep::CapInputControl});
  engine->SetInputAvailable(false);
  EXPECT_TRUE(engine->InputControlActive());
  EXPECT_TRUE(audit.records().empty());
}

TEST(EngineWindowsTest, LosingInputRevokesControlAsAutomaticDecision) {
  testutil::FakePrompter prompter;
  testutil::RecordingAudit audit;
  base::FakeClock clock;
  EventLog log;
  Config cfg;
  cfg.prompter = &prompter;
  cfg.audit = &audit;
  cfg.clock = &clock;
  cfg.platform = PlatformWindows;
  auto e = Engine::New(cfg);
  ASSERT_TRUE(e.has_value());
  Engine& engine = **e;
  auto unsub = engine.Subscribe(log.Sink());
  EngineTest::Admit(engine, sidOf(1), peer(), {kep::CapScreenView, kep::CapInputControl});
  EngineTest::Admit(engine, sidOf(2), peer(), {kep::CapScreenView});
  auto g = engine.Check(sidOf(1), {kep::CapInputControl, {}});
  ASSERT_TRUE(g.has_value());
  std::vector<std::pair<SessionID, Cap>> hooked;
  auto unhook =
      engine.OnRevoke([&](const SessionID& s, const Cap& c) { hooked.emplace_back(s, c); });

  engine.SetInputAvailable(false);
  EXPECT_FALSE(g->Valid());
  EXPECT_FALSE(engine.InputControlActive());
  EXPECT_FALSE(engine.InputSuspended());
  EXPECT_EQ(hooked, (std::vector<std::pair<SessionID, Cap>>{{sidOf(1), kep::CapInputControl}}));
  const auto recs = audit.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Kind, AuditPermRevoked);
  EXPECT_EQ(recs[0].SID, sidOf(1));
  EXPECT_EQ(recs[0].By, ByAuto);
  EXPECT_EQ(recs[0].Rule, RuleInputUnavailable);
  EXPECT_FALSE(engine.Close());
  std::vector<EventKind> kinds;
  for (const Event& ev : log.events()) kinds.push_back(ev.Kind);
  EXPECT_EQ(kinds, (std::vector<EventKind>{EventRevoked, EventState, EventEnded, EventEnded}));
}

TEST_F(EngineFixture, ConcurrentChecksAndRevocations) {
  const SessionID sid = sidOf(20);
  EngineTest::Admit(*engine, sid, peer(), {kep::CapScreenView, kep::CapClipboardRead});
  std::atomic<bool> stop{false};
  std::jthread checker([&] {
    while (!stop) {
      auto g = engine->Check(sid, {kep::CapClipboardRead, {}});
      if (g) (void)g->Valid();
      (void)engine->InputSuspended();
    }
  });
  std::jthread pauser([&] {
    for (int i = 0; i < 200; ++i) engine->SetHostPaused(i % 2 == 0);
  });
  for (int i = 0; i < 200; ++i) {
    ASSERT_FALSE(engine->Revoke(sid, kep::CapClipboardRead));
    EngineTest::AddGrant(*engine, sid, {kep::CapClipboardRead, {}, kep::PermModeSession}, false,
                         "");
  }
  pauser.join();
  stop = true;
  checker.join();
  EXPECT_FALSE(engine->Close());
}

}  // namespace
}  // namespace kestrova::consent
