#include <gtest/gtest.h>

#include "agent/consent/engine.h"
#include "agent/consent/engine_internal.h"
#include "agent/consent/fixture_test.h"

namespace kestrova::consent {
namespace {

using internal::EngineTest;
using kestrova::testing::IsError;
using namespace testutil;
using std::chrono::milliseconds;
using std::chrono::seconds;

class PromptTest : public ConsentFixture {};

// How long an allowing answer must wait after shown and focused, per engine platform and
// peer status: the answer just before is too early, the one at the delay is taken.
TEST_F(PromptTest, DecisionDelayBoundaries) {
  struct Case {
    Platform platform;
    PeerStatus status;
    base::Duration delay;
  } cases[] = {
      {Platform{}, PeerNew, milliseconds(1500)},        {Platform{}, PeerKnown, milliseconds(1500)},
      {PlatformWindows, PeerKnown, milliseconds(1500)}, {PlatformWindows, PeerNew, seconds(5)},
      {PlatformWindows, PeerKeyChanged, seconds(5)},
  };
  uint8_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << int(n));
    Make(Config{.platform = c.platform});
    auto fut = AskSession(SessionAsk(++n, {kep::CapScreenView}, c.status));
    const Prompt p = prompter.WaitOpened(n);
    ASSERT_EQ(p.Kind, PromptSession);
    ShowFocus(p.ID);
    clock.Advance(c.delay - milliseconds(100));
    EXPECT_THAT(Answer(p.ID, kep::DecisionAllowSession, Ticked({"screen.view"})),
                IsError(ErrDecisionTooEarly));
    clock.Advance(milliseconds(100));
    ASSERT_OK(Answer(p.ID, kep::DecisionAllowSession, Ticked({"screen.view"})));
    auto [res, err] = fut.get();
    EXPECT_OK(err);
    EXPECT_TRUE(res.Accepted);
    EXPECT_EQ(res.Granted, std::vector<Cap>{kep::CapScreenView});
    const auto rejected = AuditsOf(AuditReplyRejected);
    ASSERT_FALSE(rejected.empty());
    EXPECT_EQ(rejected.back().violation, ViolationTooEarly);
  }
}

TEST_F(PromptTest, FocusLostAndRegainedCountsAgain) {
  auto fut = AskSession(SessionAsk(1, {kep::CapScreenView}));
  const Prompt p = prompter.WaitOpened(1);
  ShowFocus(p.ID);
  clock.Advance(seconds(1));
  ASSERT_OK(engine->MarkFocusLost(p.ID));
  clock.Advance(seconds(2));
  EXPECT_THAT(Answer(p.ID, kep::DecisionAllowSession, Ticked({"screen.view"})),
              IsError(ErrDecisionTooEarly));  // not focused now
  ASSERT_OK(engine->MarkFocused(p.ID));
  clock.Advance(seconds(1));
  EXPECT_THAT(Answer(p.ID, kep::DecisionAllowSession, Ticked({"screen.view"})),
              IsError(ErrDecisionTooEarly));  // counts from the new focus
  clock.Advance(milliseconds(500));
  ASSERT_OK(Answer(p.ID, kep::DecisionAllowSession, Ticked({"screen.view"})));
  EXPECT_TRUE(fut.get().first.Accepted);
}

// The delay is measured on the monotonic clock: stepping the wall clock forward (a time
// change on the host) does not make an early answer count.
TEST_F(PromptTest, WallClockStepDoesNotShortenTheDelay) {
  auto fut = AskSession(SessionAsk(1, {kep::CapScreenView}));
  const Prompt p = prompter.WaitOpened(1);
  ShowFocus(p.ID);
  clock.SetWall(clock.Now() + std::chrono::hours(1));
  EXPECT_THAT(Answer(p.ID, kep::DecisionAllowSession, Ticked({"screen.view"})),
              IsError(ErrDecisionTooEarly));
  clock.Advance(milliseconds(1500));
  ASSERT_OK(Answer(p.ID, kep::DecisionAllowSession, Ticked({"screen.view"})));
  EXPECT_TRUE(fut.get().first.Accepted);
}

TEST_F(PromptTest, ShownNeverFocusedAllowsOnlyDeny) {
  auto fut = AskSession(SessionAsk(1, {kep::CapScreenView}));
  const Prompt p = prompter.WaitOpened(1);
  ASSERT_OK(engine->MarkShown(p.ID));
  clock.Advance(seconds(30));
  EXPECT_THAT(Answer(p.ID, kep::DecisionAllowSession, Ticked({"screen.view"})),
              IsError(ErrDecisionTooEarly));
  ASSERT_OK(Answer(p.ID, kep::DecisionDeny));
  auto [res, err] = fut.get();
  EXPECT_OK(err);
  EXPECT_FALSE(res.Accepted);
  EXPECT_EQ(res.Reject, kep::RejectDenied);
  const auto decided = AuditsOf(AuditSessionDecision);
  ASSERT_EQ(decided.size(), 1u);
  EXPECT_EQ(decided[0].decision, kep::DecisionDeny);
  EXPECT_EQ(decided[0].By, ByUser);
}

// Replies that fail a check leave the prompt open and are audited with their violation.
TEST_F(PromptTest, SessionReplyViolationsKeepThePromptOpen) {
  auto fut = AskSession(SessionAsk(1, {kep::CapScreenView, kep::CapAudioListen}));
  const Prompt p = prompter.WaitOpened(1);
  EXPECT_EQ(p.Decisions, (std::vector<Decision>{kep::DecisionDeny, kep::DecisionAllowSession}));
  EXPECT_EQ(p.Initial, std::vector<Cap>{kep::CapScreenView});
  ShowFocus(p.ID);
  clock.Advance(seconds(2));
  ScopeChoice withPath = Ticked({"screen.view"});
  withPath.scope.Path = "/srv";
  struct Case {
    Decision d;
    std::optional<ScopeChoice> choice;
    Violation v;
  } cases[] = {
      {kep::DecisionAllowOnce, Ticked({"screen.view"}), ViolationDecision},
      {kep::DecisionTimeout, std::nullopt, ViolationDecision},
      {kep::DecisionAllowSession, std::nullopt, ViolationScope},
      {kep::DecisionAllowSession, Ticked({}), ViolationScope},
      {kep::DecisionAllowSession, Ticked({"audio.listen"}), ViolationScope},
      {kep::DecisionAllowSession, Ticked({"screen.view", "input.control"}), ViolationScope},
      {kep::DecisionAllowSession, withPath, ViolationScope},
  };
  for (const Case& c : cases) {
    const base::Error err = Answer(p.ID, c.d, c.choice);
    EXPECT_THAT(err, IsError(ErrBadPromptReply));
    EXPECT_EQ(err.Text(), "reply: consent: bad prompt reply");
    const AuditEvent last = audit.records().back();
    EXPECT_EQ(last.Kind, AuditReplyRejected);
    EXPECT_EQ(last.violation, c.v);
    EXPECT_EQ(last.decision, c.d);
    EXPECT_EQ(last.PeerID, "123456789");
  }
  ASSERT_OK(Answer(p.ID, kep::DecisionAllowSession, Ticked({"audio.listen", "screen.view"})));
  auto [res, err] = fut.get();
  EXPECT_EQ(res.Granted, (std::vector<Cap>{kep::CapScreenView, kep::CapAudioListen}));

  // The second reply finds no visible prompt.
  EXPECT_THAT(Answer(p.ID, kep::DecisionDeny), IsError(ErrUnknownPrompt));
  const AuditEvent last = audit.records().back();
  EXPECT_EQ(last.violation, ViolationUnknownPrompt);
  EXPECT_TRUE(last.PeerID.empty());
  EXPECT_EQ(engine->MarkShown(p.ID).Text(), "mark prompt: consent: unknown prompt");
}

TEST_F(PromptTest, DestinationOnASessionPromptDeniesIt) {
  auto fut = AskSession(SessionAsk(1, {kep::CapScreenView}));
  const Prompt p = prompter.WaitOpened(1);
  ShowFocus(p.ID);
  clock.Advance(seconds(2));
  ScopeChoice c = Ticked({"screen.view"});
  c.Dest = "/srv/in";
  const base::Error err = Answer(p.ID, kep::DecisionAllowSession, c);
  EXPECT_EQ(err.Text(), "reply: destination folder refused: consent: bad prompt reply");
  auto [res, rerr] = fut.get();
  EXPECT_FALSE(res.Accepted);
  const auto decided = AuditsOf(AuditSessionDecision);
  ASSERT_EQ(decided.size(), 1u);
  EXPECT_EQ(decided[0].Rule, RuleDestRefused);
  EXPECT_EQ(AuditsOf(AuditReplyRejected).at(0).violation, ViolationDest);
}

TEST_F(PromptTest, DeadlineTimesOutAndFailedWindowDenies) {
  auto fut = AskSession(SessionAsk(1, {kep::CapScreenView}));
  const Prompt p = prompter.WaitOpened(1);
  EXPECT_EQ(p.Deadline, clock.Now() + seconds(60));
  clock.Advance(seconds(59));
  EXPECT_EQ(fut.wait_for(milliseconds(0)), std::future_status::timeout);
  clock.Advance(seconds(1));
  auto [res, err] = fut.get();
  EXPECT_OK(err);
  EXPECT_EQ(res.Reject, kep::RejectTimeout);
  EXPECT_EQ(AuditsOf(AuditSessionDecision).at(0).Rule, RuleTimeout);
  ASSERT_TRUE(prompter.WaitClosed(1));

  prompter.openErr = base::Error::New("no display");
  auto [res2, err2] = engine->RequestSession(base::Context(), SessionAsk(2, {kep::CapScreenView}));
  EXPECT_OK(err2);
  EXPECT_EQ(res2.Reject, kep::RejectDenied);
  EXPECT_EQ(AuditsOf(AuditSessionDecision).at(1).Rule, RulePromptFailed);
  EXPECT_EQ(EngineTest::VisibleCount(*engine), 0);
  EXPECT_FALSE(engine->InputSuspended());
}

// A prompt resolved while its window is opening: the opener closes the window once Open
// returns, exactly once, and counts it off screen exactly once.
TEST_F(PromptTest, ResolvedWhileOpeningClosesOnce) {
  for (int variant = 0; variant < 2; ++variant) {
    SCOPED_TRACE(variant == 0 ? "deadline" : "engine closed");
    Make();
    prompter.hold = true;
    prompter.closed.clear();
    prompter.opened.clear();
    auto fut = AskSession(SessionAsk(1, {kep::CapScreenView}));
    const Prompt p = prompter.WaitOpened(1);
    EXPECT_TRUE(engine->InputSuspended());
    if (variant == 0) {
      clock.Advance(seconds(60));
    } else {
      ASSERT_OK(engine->Close());
    }
    EXPECT_EQ(EngineTest::Starting(*engine), 0u);
    EXPECT_TRUE(prompter.Closed().empty());  // still opening: the opener owns the close
    EXPECT_EQ(EngineTest::VisibleCount(*engine), 1);
    prompter.Unhold();
    auto [res, err] = fut.get();  // the requester opened the window itself
    EXPECT_EQ(res.Reject, variant == 0 ? kep::RejectTimeout : kep::RejectDenied);
    if (variant == 1) {
      EXPECT_THAT(err, IsError(ErrEngineClosed));
    }
    EXPECT_EQ(EngineTest::VisibleCount(*engine), 0);
    EXPECT_FALSE(engine->InputSuspended());
    EXPECT_EQ(prompter.Closed(), std::vector<PromptID>{p.ID});
    const auto decided = AuditsOf(AuditSessionDecision);
    ASSERT_FALSE(decided.empty());
    EXPECT_EQ(decided.back().Rule, variant == 0 ? RuleTimeout : RuleRevoked);
  }
}

// ---- permission prompts ----

TEST_F(PromptTest, BrowseNarrowedToTheFolderAlone) {
  const SessionID sid = SidOf(1);
  EngineTest::Admit(*engine, sid, PeerOf(PeerKnown), {kep::CapScreenView});
  auto fut = Ask(sid, PermAsk(1, kep::CapFsBrowse, Folder("/srv/data", true)));
  const Prompt p = prompter.WaitOpened(1);
  EXPECT_EQ(p.Kind, PromptPermission);
  EXPECT_EQ(p.Decisions, (std::vector<Decision>{kep::DecisionDeny, kep::DecisionAllowOnce,
                                                kep::DecisionAllowSession}));
  ShowFocus(p.ID);
  clock.Advance(seconds(2));
  ScopeChoice other;
  other.scope = Folder("/srv", false);
  EXPECT_THAT(Answer(p.ID, kep::DecisionAllowSession, other), IsError(ErrBadPromptReply));
  ScopeChoice caps = Ticked({"fs.browse"});
  EXPECT_THAT(Answer(p.ID, kep::DecisionAllowSession, caps), IsError(ErrBadPromptReply));
  ScopeChoice narrow;
  narrow.scope = Folder("/srv/data", false);
  ASSERT_OK(Answer(p.ID, kep::DecisionAllowSession, narrow));
  auto [res, err] = fut.get();
  EXPECT_EQ(res, (PermResult{kep::DecisionAllowSession, kep::PermReasonUser}));
  auto st = engine->State(sid);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Granted.back(),
            (GrantInfo{kep::CapFsBrowse, Folder("/srv/data", false), kep::PermModeSession}));
}

TEST_F(PromptTest, UploadDestinationNeedsTheCheck) {
  std::vector<std::string> checked;
  Make(Config{.ValidDest = [&](std::string_view d) -> base::Error {
    checked.emplace_back(d);
    if (d == "/srv/in") return {};
    return base::Error::New("not writable");
  }});
  const SessionID sid = SidOf(1);
  EngineTest::Admit(*engine, sid, PeerOf(PeerKnown), {kep::CapScreenView});
  const Scope file{.Name = "a.txt", .Size = 3};

  auto fut = Ask(sid, PermAsk(1, kep::CapFileUpload, file));
  Prompt p = prompter.WaitOpened(1);
  ScopeChoice c;
  c.Dest = "/srv/in";
  Decide(p.ID, kep::DecisionAllowOnce, c);
  EXPECT_EQ(fut.get().first.decision, kep::DecisionAllowOnce);
  auto g = engine->Check(sid, Action{kep::CapFileUpload, file});
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->Dest(), "/srv/in");

  auto fut2 = Ask(sid, PermAsk(2, kep::CapFileUpload, file));
  p = prompter.WaitOpened(2);
  ShowFocus(p.ID);
  clock.Advance(seconds(2));
  c.Dest = "/etc";
  EXPECT_EQ(Answer(p.ID, kep::DecisionAllowOnce, c).Text(),
            "reply: destination folder refused: consent: bad prompt reply");
  EXPECT_EQ(fut2.get().first, (PermResult{kep::DecisionDeny, {}}));
  EXPECT_EQ(AuditsOf(AuditReplyRejected).back().Dest, "/etc");
  EXPECT_EQ(AuditsOf(AuditPermDecision).back().Rule, RuleDestRefused);
  EXPECT_EQ(checked, (std::vector<std::string>{"/srv/in", "/etc"}));
}

TEST_F(PromptTest, ClipboardAndInputRulesAtReplyTime) {
  const SessionID sid = SidOf(1);
  EngineTest::Admit(*engine, sid, PeerOf(PeerKnown), {kep::CapScreenView});
  auto fut = Ask(sid, PermAsk(1, kep::CapClipboardRead));
  Prompt p = prompter.WaitOpened(1);
  engine->SetClipboardAllowed([] { return false; });
  Decide(p.ID, kep::DecisionAllowSession);
  EXPECT_EQ(fut.get().first, (PermResult{kep::DecisionDeny, {}}));
  EXPECT_EQ(AuditsOf(AuditPermDecision).back().Rule, RuleClipboardOff);

  auto fut2 = Ask(sid, PermAsk(2, kep::CapInputControl));
  p = prompter.WaitOpened(2);
  engine->SetInputAvailable(false);
  Decide(p.ID, kep::DecisionAllowSession);
  EXPECT_EQ(fut2.get().first, (PermResult{kep::DecisionDeny, {}}));
  EXPECT_EQ(AuditsOf(AuditPermDecision).back().Rule, RuleInputUnavailable);
  EXPECT_FALSE(engine->InputControlActive());
}

// ---- extra trust ----

class FakeTrust final : public TrustSource {
 public:
  TrustDecision Trust(std::string_view, crypto::ByteView key, base::Time) override {
    std::lock_guard lock(mu);
    ++calls;
    lastKeySize = key.size();
    return answer;
  }
  void Refused(std::string_view peer, TrustState s) override {
    std::lock_guard lock(mu);
    refused.emplace_back(std::string(peer), s);
  }
  void Set(TrustDecision d) {
    std::lock_guard lock(mu);
    answer = std::move(d);
  }
  std::mutex mu;
  TrustDecision answer;
  int calls = 0;
  size_t lastKeySize = 0;
  std::vector<std::pair<std::string, TrustState>> refused;
};

class ExtraTrustTest : public ConsentFixture {
 protected:
  void SetUp() override {
    trust.Set(TrustDecision{TrustBound,
                            {kep::CapScreenView, kep::CapInputControl, kep::CapAudioSpeak,
                             kep::CapFsBrowse, kep::CapFileDownload, kep::CapFileUpload}});
    Make(Config{.ExtraSensitive = [](std::string_view p) { return p.starts_with("/srv/secret"); },
                .Network = [](std::string_view p) { return p.starts_with("/net/"); },
                .trust = &trust,
                .Revoked = [this](const SessionID&) { return revoked; }});
  }
  // A request that must reach the user: its prompt opens and the requester is withdrawn.
  void ExpectPrompted(PermRequest req) {
    clock.Advance(seconds(10));  // stays clear of the request rate limit
    const size_t n = prompter.Opened();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto fut = Ask(sid, std::move(req), ctx);
    EXPECT_EQ(prompter.WaitOpened(n + 1).Kind, PromptPermission);
    cancel();
    EXPECT_THAT(fut.get().second, IsError(base::Canceled));
  }

  FakeTrust trust;
  std::pair<bool, bool> revoked{false, false};
  const SessionID sid = SidOf(1);
};

TEST_F(ExtraTrustTest, AdmitsWithTheEligibleOfferedRightsOnly) {
  auto [res, err] = engine->RequestSession(
      base::Context(), SessionAsk(1, {kep::CapScreenView, kep::CapInputControl, kep::CapAudioSpeak,
                                      kep::CapClipboardRead, kep::CapScreenView}));
  ASSERT_OK(err);
  EXPECT_TRUE(res.ExtraTrust);
  EXPECT_TRUE(res.Accepted);
  EXPECT_EQ(res.Granted, (std::vector<Cap>{kep::CapScreenView, kep::CapInputControl}));
  EXPECT_EQ(prompter.Opened(), 0u);
  EXPECT_TRUE(engine->IsExtraTrust(sid));
  EXPECT_FALSE(engine->IsExtraTrust(SidOf(9)));
  const auto decided = AuditsOf(AuditSessionDecision);
  ASSERT_EQ(decided.size(), 1u);
  EXPECT_EQ(decided[0].Rule, RuleExtraTrust);
  EXPECT_EQ(decided[0].By, ByAuto);
  EXPECT_EQ(decided[0].Caps, res.Granted);
  EXPECT_EQ(decided[0].Trust, TrustNone);
}

TEST_F(ExtraTrustTest, NoScreenViewInTheBindingMeansAPrompt) {
  trust.Set(TrustDecision{TrustBound, {kep::CapInputControl}});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto fut = AskSession(SessionAsk(1, {kep::CapScreenView, kep::CapInputControl}), ctx);
  EXPECT_EQ(prompter.WaitOpened(1).Kind, PromptSession);
  // While it is being decided, an extra-trusted request of another session is busy.
  trust.Set(TrustDecision{TrustBound, {kep::CapScreenView}});
  auto [res, err] = engine->RequestSession(base::Context(), SessionAsk(2, {kep::CapScreenView}));
  EXPECT_THAT(err, IsError(ErrBusy));
  EXPECT_EQ(res.Reject, kep::RejectBusy);
  cancel();
  (void)fut.get();  // withdrawn
}

// The five conditions of an automatic answer, each broken once.
TEST_F(ExtraTrustTest, AutomaticAnswersAndTheirConditions) {
  ASSERT_OK(engine->RequestSession(base::Context(), SessionAsk(1, {kep::CapScreenView})).second);
  const Scope file{.Path = "/srv/data/a.txt", .Size = 3};

  EXPECT_EQ(AskNow(sid, PermAsk(1, kep::CapFsBrowse, Folder("/srv/data"))).first,
            (PermResult{kep::DecisionAllowSession, {}}));
  EXPECT_EQ(AskNow(sid, PermAsk(2, kep::CapFsBrowse, Scope{.Roots = true})).first,
            (PermResult{kep::DecisionAllowSession, {}}));
  EXPECT_EQ(AskNow(sid, PermAsk(3, kep::CapFileDownload, file)).first,
            (PermResult{kep::DecisionAllowOnce, {}}));
  EXPECT_EQ(AuditsOf(AuditPermDecision).back().Rule, RuleExtraTrust);

  // 1: not in the session's rights (the binding never allowed clipboard.read).
  ExpectPrompted(PermAsk(10, kep::CapClipboardRead));
  // 3: a network location; 4: a sensitive one; 5: an executable or macro file.
  ExpectPrompted(PermAsk(11, kep::CapFsBrowse, Folder("/net/share")));
  ExpectPrompted(PermAsk(12, kep::CapFsBrowse, Folder("/srv/secret/keys")));
  PermRequest exe = PermAsk(13, kep::CapFileUpload, Scope{.Name = "x.exe", .Size = 1});
  exe.fileClass = FileClass("executable");
  ExpectPrompted(exe);
  PermRequest macro = PermAsk(14, kep::CapFileDownload, file);
  macro.fileClass = FileClass("macro");
  ExpectPrompted(macro);
  // 2: the binding's current rights narrow the automatic ones...
  trust.Set(TrustDecision{TrustBound, {kep::CapScreenView}});
  ExpectPrompted(PermAsk(15, kep::CapFsBrowse, Folder("/srv/other")));
  // ... and an expired binding or an unknown revocation state ends them.
  trust.Set(TrustDecision{TrustExpired, {kep::CapFsBrowse}});
  ExpectPrompted(PermAsk(16, kep::CapFsBrowse, Folder("/srv/other2")));
  trust.Set(TrustDecision{TrustBound, {kep::CapFsBrowse}});
  revoked = {false, true};
  ExpectPrompted(PermAsk(17, kep::CapFsBrowse, Folder("/srv/other3")));
  revoked = {false, false};
  EXPECT_EQ(AskNow(sid, PermAsk(18, kep::CapFsBrowse, Folder("/srv/other4"))).first,
            (PermResult{kep::DecisionAllowSession, {}}));
  // The grants made at admission stay in force meanwhile.
  EXPECT_TRUE(engine->Check(sid, Action{kep::CapScreenView, {}}).has_value());
}

TEST_F(ExtraTrustTest, RepeatedAutomaticAnswerAddsNoSecondGrant) {
  ASSERT_OK(engine->RequestSession(base::Context(), SessionAsk(1, {kep::CapScreenView})).second);
  for (int64_t rid = 1; rid <= 2; ++rid) {
    EXPECT_EQ(AskNow(sid, PermAsk(rid, kep::CapFsBrowse, Folder("/srv/data"))).first.decision,
              kep::DecisionAllowSession);
  }
  auto st = engine->State(sid);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(std::count_if(st->Granted.begin(), st->Granted.end(),
                          [](const GrantInfo& g) { return g.cap == kep::CapFsBrowse; }),
            1);
  EXPECT_EQ(AuditsOf(AuditPermDecision).size(), 2u);
  EXPECT_EQ(EventsOf(EventState).size(), 1u);
}

}  // namespace
}  // namespace kestrova::consent
