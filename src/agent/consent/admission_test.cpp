#include <gtest/gtest.h>

#include "agent/consent/engine.h"
#include "agent/consent/engine_internal.h"
#include "agent/consent/fixture_test.h"
#include "testing/scoped_env.h"

namespace kestrova::consent {
namespace {

using internal::EngineTest;
using kestrova::testing::IsError;
using namespace testutil;
using std::chrono::seconds;

class AdmissionTest : public ConsentFixture {};

// What a session prompt offers, on each platform's rules.
TEST_F(AdmissionTest, OfferedCapabilities) {
  const std::vector<Cap> all(capOrder.begin(), capOrder.end());
  struct Case {
    Platform platform;
    PeerStatus status;
    bool inputUnavailable;
    bool clipboardOff;
    std::vector<Cap> asked;
    std::vector<Cap> offered;
    bool wantsFiles;
  } cases[] = {
      {Platform{},
       PeerNew,
       false,
       false,
       {kep::CapScreenView, kep::CapScreenView, kep::CapAudioListen},
       {kep::CapScreenView, kep::CapAudioListen},
       false},
      {Platform{},
       PeerNew,
       false,
       false,
       {kep::CapAudioListen, kep::CapScreenView},
       {kep::CapScreenView, kep::CapAudioListen},
       false},
      {Platform{},
       PeerNew,
       false,
       false,
       {kep::CapScreenView, kep::CapFsBrowse},
       {kep::CapScreenView},
       true},
      {Platform{},
       PeerNew,
       false,
       false,
       all,
       {kep::CapScreenView, kep::CapInputControl, kep::CapClipboardRead, kep::CapClipboardWrite,
        kep::CapAudioListen, kep::CapAudioSpeak, kep::CapSessionRecord},
       true},
      {Platform{},
       PeerKnown,
       true,
       true,
       all,
       {kep::CapScreenView, kep::CapAudioListen, kep::CapAudioSpeak, kep::CapSessionRecord},
       true},
      {PlatformWindows, PeerNew, false, false, all, {kep::CapScreenView}, true},
      {PlatformWindows, PeerKeyChanged, false, false, all, {kep::CapScreenView}, true},
      {PlatformWindows,
       PeerKnown,
       false,
       false,
       {kep::CapScreenView, kep::CapInputControl},
       {kep::CapScreenView},
       false},
      {PlatformWindows,
       PeerKnown,
       false,
       false,
       all,
       {kep::CapScreenView, kep::CapClipboardRead, kep::CapClipboardWrite, kep::CapAudioListen,
        kep::CapAudioSpeak, kep::CapSessionRecord},
       true},
  };
  uint8_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << int(n));
    Make(Config{.platform = c.platform});
    if (c.inputUnavailable) engine->SetInputAvailable(false);
    if (c.clipboardOff) engine->SetClipboardAllowed([]() -> bool { throw 1; });
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto fut = AskSession(SessionAsk(++n, c.asked, c.status), ctx);
    const Prompt p = prompter.WaitOpened(n);
    EXPECT_EQ(p.Offered, c.offered);
    EXPECT_EQ(p.WantsFiles, c.wantsFiles);
    EXPECT_TRUE(p.cap.empty());
    cancel();
    (void)fut.get();  // withdrawn
  }
}

TEST_F(AdmissionTest, RefusedRequests) {
  auto ask = [&](SessionRequest r) { return engine->RequestSession(base::Context(), r); };
  SessionRequest noPeer = SessionAsk(1, {kep::CapScreenView});
  noPeer.Peer.PeerID.clear();
  auto [r1, e1] = ask(noPeer);
  EXPECT_EQ(e1.Text(), "session request: empty peer ID: consent: bad request");
  EXPECT_EQ(r1.Reject, kep::RejectDenied);
  auto [r2, e2] = ask(SessionAsk(1, {kep::CapScreenView, Cap("screen.viewx")}));
  EXPECT_EQ(e2.Text(),
            "session request: unknown capability \"screen.viewx\": consent: bad request");
  EXPECT_EQ(r2.Reject, kep::RejectDenied);
  auto [r3, e3] = ask(SessionAsk(1, {kep::CapFsBrowse}));
  EXPECT_EQ(e3.Text(), "session request: caps lack screen.view: consent: bad request");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto [r4, e4] = engine->RequestSession(ctx, SessionAsk(1, {kep::CapScreenView}));
  EXPECT_THAT(e4, IsError(base::Canceled));
  EXPECT_TRUE(r4.Reject.empty());
  EXPECT_EQ(prompter.Opened(), 0u);
  EXPECT_TRUE(audit.records().empty());
  ASSERT_OK(engine->Close());
  auto [r5, e5] = ask(SessionAsk(1, {kep::CapScreenView}));
  EXPECT_EQ(e5.Text(), "session request: consent: engine closed");
  EXPECT_TRUE(r5.Reject.empty());
}

// One session prompt in the whole engine; a cancelled one makes room at once.
TEST_F(AdmissionTest, OneSessionPromptEngineWide) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto first = AskSession(SessionAsk(1, {kep::CapScreenView}), ctx);
  const Prompt p = prompter.WaitOpened(1);
  for (uint8_t sid : {1, 2}) {
    SessionRequest other = SessionAsk(sid, {kep::CapScreenView});
    other.Peer.PeerID = "987654321";
    auto [res, err] = engine->RequestSession(base::Context(), other);
    EXPECT_EQ(err.Text(), "session request: consent: busy");
    EXPECT_EQ(res.Reject, kep::RejectBusy);
  }
  cancel();
  EXPECT_THAT(first.get().second, IsError(base::Canceled));
  EXPECT_TRUE(prompter.WaitClosed(1));
  EXPECT_TRUE(audit.records().empty());

  auto second = AskSession(SessionAsk(1, {kep::CapScreenView}));
  Decide(prompter.WaitOpened(2).ID, kep::DecisionAllowSession, Ticked({"screen.view"}));
  ASSERT_TRUE(second.get().first.Accepted);
  EXPECT_EQ(engine->Sessions(), std::vector<SessionID>{SidOf(1)});
  // The SID is now a session: busy again.
  auto [res, err] = engine->RequestSession(base::Context(), SessionAsk(1, {kep::CapScreenView}));
  EXPECT_THAT(err, IsError(ErrBusy));
}

TEST_F(AdmissionTest, CloseDeniesTheOpenPrompt) {
  auto fut = AskSession(SessionAsk(1, {kep::CapScreenView}));
  (void)prompter.WaitOpened(1);
  ASSERT_OK(engine->Close());
  auto [res, err] = fut.get();
  EXPECT_THAT(err, IsError(ErrEngineClosed));
  EXPECT_EQ(res.Reject, kep::RejectDenied);
  const auto decided = AuditsOf(AuditSessionDecision);
  ASSERT_EQ(decided.size(), 1u);
  EXPECT_EQ(decided[0].Rule, RuleRevoked);
  EXPECT_EQ(decided[0].decision, kep::DecisionDeny);
}

class TrustStub final : public TrustSource {
 public:
  TrustDecision Trust(std::string_view, crypto::ByteView, base::Time) override { return answer; }
  void Refused(std::string_view peer, TrustState s) override {
    refused.emplace_back(std::string(peer), s);
  }
  TrustDecision answer;
  std::vector<std::pair<std::string, TrustState>> refused;
};

TEST_F(AdmissionTest, TrustRefusals) {
  TrustStub trust;
  Make(Config{.trust = &trust});
  struct Case {
    TrustState state;
    PeerStatus status;
    size_t keySize;
    std::string text;
    TrustState told;
  } cases[] = {
      {TrustBound, PeerKeyChanged, 32,
       "session request: key: consent: request refused by the extra-trusted binding",
       TrustKeyChanged},
      {TrustBound, PeerKnown, 31,
       "session request: key: consent: request refused by the extra-trusted binding",
       TrustKeyChanged},
      {TrustKeyChanged, PeerKnown, 32,
       "session request: key_changed: consent: request refused by the extra-trusted binding",
       TrustKeyChanged},
      {TrustExpired, PeerKnown, 32,
       "session request: expired: consent: request refused by the extra-trusted binding",
       TrustExpired},
  };
  for (const Case& c : cases) {
    trust.answer = TrustDecision{c.state, {kep::CapScreenView}};
    trust.refused.clear();
    SessionRequest req = SessionAsk(1, {kep::CapScreenView}, c.status);
    req.Key.resize(c.keySize);
    auto [res, err] = engine->RequestSession(base::Context(), req);
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_THAT(err, IsError(ErrExtraTrustRefused));
    EXPECT_EQ(res.Reject, kep::RejectDenied);
    ASSERT_EQ(trust.refused.size(), 1u);
    EXPECT_EQ(trust.refused[0], (std::pair<std::string, TrustState>{"123456789", c.told}));
    const AuditEvent rec = audit.records().back();
    EXPECT_EQ(rec.Kind, AuditSessionDecision);
    EXPECT_EQ(rec.Trust, c.told);
    EXPECT_EQ(rec.Rule, RuleExtraTrust);
    EXPECT_EQ(rec.decision, kep::DecisionDeny);
  }
  EXPECT_EQ(prompter.Opened(), 0u);

  // Bound, but the revocation state is unknown: a normal prompt.
  trust.answer = TrustDecision{TrustBound, {kep::CapScreenView}};
  SessionRequest unchecked = SessionAsk(1, {kep::CapScreenView});
  unchecked.Peer.RevocationUnchecked = true;
  auto fut = AskSession(unchecked);
  Decide(prompter.WaitOpened(1).ID, kep::DecisionDeny);
  EXPECT_EQ(fut.get().first.Reject, kep::RejectDenied);
  EXPECT_FALSE(engine->IsExtraTrust(SidOf(1)));
}

// ---- permission requests ----

class RequestTest : public ConsentFixture {
 protected:
  void SetUp() override {
    ConsentFixture::SetUp();
    EngineTest::Admit(*engine, sid, PeerOf(PeerKnown), {kep::CapScreenView, kep::CapAudioListen});
  }
  // Answers the newest prompt with deny and returns the requester's answer.
  PermAnswer DenyNext(std::future<PermAnswer>& fut, size_t n) {
    const Prompt p = prompter.WaitOpened(n);
    EXPECT_OK(Answer(p.ID, kep::DecisionDeny));
    return fut.get();
  }
  const SessionID sid = SidOf(1);
};

TEST_F(RequestTest, RateLimitWithOneNotice) {
  for (int64_t rid = 1; rid <= 10; ++rid) {
    EXPECT_EQ(AskNow(sid, PermAsk(rid, kep::CapAudioListen)).first,
              (PermResult{kep::DecisionAllowSession, {}}));  // covered
  }
  EXPECT_EQ(AuditsOf(AuditPermDecision).back().Rule, RuleCovered);
  for (int64_t rid = 11; rid <= 12; ++rid) {
    auto [res, err] = AskNow(sid, PermAsk(rid, kep::CapAudioListen));
    EXPECT_OK(err);
    EXPECT_EQ(res, (PermResult{kep::DecisionDeny, kep::PermReasonRateLimited}));
    EXPECT_EQ(AuditsOf(AuditPermDecision).back().Rule, RuleRateLimited);
  }
  clock.Advance(seconds(60));
  EXPECT_EQ(AskNow(sid, PermAsk(13, kep::CapAudioListen)).first.decision,
            kep::DecisionAllowSession);
  const auto notices = EventsOf(EventNotice);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].Notice, NoticeRateLimited);
  EXPECT_EQ(notices[0].cap, kep::CapAudioListen);
}

TEST_F(RequestTest, ThreeDenialsBlockAndRecentDenialsDoNotCount) {
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    auto fut = Ask(sid, PermAsk(round, kep::CapClipboardRead));
    EXPECT_EQ(DenyNext(fut, round).first, (PermResult{kep::DecisionDeny, kep::PermReasonUser}));
    if (round < 3) {
      // Asked again within 30 s: refused without a prompt, and not counted.
      clock.Advance(seconds(29));
      EXPECT_EQ(AskNow(sid, PermAsk(100 + round, kep::CapClipboardRead)).first,
                (PermResult{kep::DecisionDeny, kep::PermReasonRateLimited}));
      EXPECT_EQ(AuditsOf(AuditPermDecision).back().Rule, RuleRecentDeny);
      EXPECT_EQ(EngineTest::Denials(*engine, sid, kep::CapClipboardRead), round);
      EXPECT_FALSE(EngineTest::Blocked(*engine, sid, kep::CapClipboardRead));
      clock.Advance(seconds(1));
    }
  }
  EXPECT_TRUE(EngineTest::Blocked(*engine, sid, kep::CapClipboardRead));
  clock.Advance(seconds(30));
  EXPECT_EQ(AskNow(sid, PermAsk(9, kep::CapClipboardRead)).first,
            (PermResult{kep::DecisionDeny, {}}));
  EXPECT_EQ(AuditsOf(AuditPermDecision).back().Rule, RuleBlocked);
  const auto blocked = AuditsOf(AuditCapBlocked);
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0].By, ByAuto);
  const auto notices = EventsOf(EventNotice);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].Notice, NoticeCapBlocked);
}

TEST_F(RequestTest, AnAllowResetsTheDenialCount) {
  const Decision order[] = {kep::DecisionDeny, kep::DecisionDeny, kep::DecisionAllowSession,
                            kep::DecisionDeny, kep::DecisionDeny};
  size_t n = 0;
  for (const Decision& d : order) {
    auto fut = Ask(sid, PermAsk(int64_t(n), kep::CapClipboardWrite));
    Decide(prompter.WaitOpened(++n).ID, d);
    (void)fut.get();
    if (d.Allowed()) {
      ASSERT_OK(engine->Revoke(sid, kep::CapClipboardWrite));
    }
    clock.Advance(seconds(30));
  }
  EXPECT_EQ(EngineTest::Denials(*engine, sid, kep::CapClipboardWrite), 2);
  EXPECT_FALSE(EngineTest::Blocked(*engine, sid, kep::CapClipboardWrite));
}

TEST_F(RequestTest, QueueOfThreeAndJoiningEqualRequests) {
  std::vector<std::future<PermAnswer>> futs;
  for (int i = 0; i < 3; ++i) {
    futs.push_back(Ask(sid, PermAsk(i + 1, kep::CapFsBrowse, Folder("/srv/" + std::to_string(i)))));
    ASSERT_TRUE(Eventually([&] { return EngineTest::Queued(*engine, sid) == size_t(i + 1); }));
  }
  EXPECT_EQ(prompter.WaitOpened(1).scope, Folder("/srv/0"));
  EXPECT_EQ(AskNow(sid, PermAsk(4, kep::CapFsBrowse, Folder("/srv/9"))).first,
            (PermResult{kep::DecisionDeny, kep::PermReasonQueueFull}));
  // Three IDs already wait: a fourth joining an equal prompt is refused too.
  EXPECT_EQ(AskNow(sid, PermAsk(5, kep::CapFsBrowse, Folder("/srv/1"))).first,
            (PermResult{kep::DecisionDeny, kep::PermReasonQueueFull}));
  EXPECT_EQ(AuditsOf(AuditPermDecision).back().Rule, RuleQueueFull);
  // Deciding the head shows the next one with a fresh deadline.
  Decide(prompter.WaitOpened(1).ID, kep::DecisionDeny);
  EXPECT_EQ(futs[0].get().first.decision, kep::DecisionDeny);
  Prompt next = prompter.WaitOpened(2);
  EXPECT_EQ(next.scope, Folder("/srv/1"));
  EXPECT_EQ(next.Deadline, clock.Now() + seconds(60));
  // An equal request joins the shown prompt: one prompt, two outcomes, two audit records.
  auto joined = Ask(sid, PermAsk(6, kep::CapFsBrowse, Folder("/srv/1")));
  ASSERT_TRUE(Eventually([&] { return EngineTest::PendingRIDs(*engine, sid) == 3u; }));
  Decide(next.ID, kep::DecisionAllowOnce);
  EXPECT_EQ(futs[1].get().first, (PermResult{kep::DecisionAllowOnce, kep::PermReasonUser}));
  EXPECT_EQ(joined.get().first, (PermResult{kep::DecisionAllowOnce, kep::PermReasonUser}));
  std::vector<int64_t> rids;
  for (const AuditEvent& ev : AuditsOf(AuditPermDecision)) {
    if (ev.decision == kep::DecisionAllowOnce) rids.push_back(ev.RID);
  }
  std::sort(rids.begin(), rids.end());
  EXPECT_EQ(rids, (std::vector<int64_t>{2, 6}));
  // The third is shown now; the end of the session denies it with the session's error.
  (void)prompter.WaitOpened(3);
  ASSERT_OK(engine->EndSession(sid, kep::EndUser));
  auto [res, err] = futs[2].get();
  EXPECT_EQ(res, (PermResult{kep::DecisionDeny, kep::PermReasonRevoked}));
  EXPECT_EQ(err.Text(), "perm.request 3: consent: session ended");
}

TEST_F(RequestTest, FailedWindowShowsTheNextAndDoesNotCount) {
  prompter.hold = true;
  auto first = Ask(sid, PermAsk(1, kep::CapClipboardRead));
  (void)prompter.WaitOpened(1);
  auto second = Ask(sid, PermAsk(2, kep::CapClipboardWrite));
  ASSERT_TRUE(Eventually([&] { return EngineTest::Queued(*engine, sid) == 2u; }));
  prompter.openErr = base::Error::New("no display");
  prompter.Unhold();
  EXPECT_EQ(first.get().first, (PermResult{kep::DecisionDeny, {}}));
  EXPECT_EQ(second.get().first, (PermResult{kep::DecisionDeny, {}}));
  EXPECT_EQ(prompter.Opened(), 2u);
  EXPECT_EQ(EngineTest::Denials(*engine, sid, kep::CapClipboardRead), 0);
  EXPECT_EQ(AuditsOf(AuditPermDecision).back().Rule, RulePromptFailed);
  // No 30 s pause either: the same request prompts again at once.
  prompter.openErr = {};
  auto again = Ask(sid, PermAsk(3, kep::CapClipboardRead));
  EXPECT_EQ(DenyNext(again, 3).first.decision, kep::DecisionDeny);
}

TEST_F(RequestTest, RevokeDeniesWaitingPromptsOfTheCapability) {
  auto fut = Ask(sid, PermAsk(1, kep::CapAudioSpeak));
  (void)prompter.WaitOpened(1);
  ASSERT_OK(engine->Revoke(sid, kep::CapAudioSpeak));
  auto [res, err] = fut.get();
  EXPECT_OK(err);
  EXPECT_EQ(res, (PermResult{kep::DecisionDeny, kep::PermReasonRevoked}));
  EXPECT_EQ(AuditsOf(AuditPermDecision).back().Rule, RuleRevoked);
  EXPECT_EQ(EngineTest::Denials(*engine, sid, kep::CapAudioSpeak), 0);
  ASSERT_TRUE(prompter.WaitClosed(1));
}

TEST_F(RequestTest, Validation) {
  const std::string r200 = std::string(199, 'a') + "\xc3\xa9";  // 200 characters, 201 bytes
  struct Case {
    PermRequest req;
    std::string text;  // empty: accepted
  } cases[] = {
      {[&] {
         auto r = PermAsk(1, kep::CapAudioSpeak);
         r.Reason = r200;
         return r;
       }(),
       ""},
      {[&] {
         auto r = PermAsk(2, kep::CapAudioSpeak);
         r.Reason = r200 + "b";
         return r;
       }(),
       "perm.request 2: reason must be valid UTF-8 up to 200 characters: consent: bad request"},
      {[&] {
         auto r = PermAsk(3, kep::CapAudioSpeak);
         r.Reason = "a\u202eb";
         return r;
       }(),
       "perm.request 3: reason has a control or bidi formatting character: consent: bad request"},
      {[&] {
         auto r = PermAsk(4, kep::CapAudioSpeak);
         r.Reason = "a\nb";
         return r;
       }(),
       "perm.request 4: reason has a control or bidi formatting character: consent: bad request"},
      {[&] {
         auto r = PermAsk(5, kep::CapAudioSpeak);
         r.Reason = "\xff";
         return r;
       }(),
       "perm.request 5: reason must be valid UTF-8 up to 200 characters: consent: bad request"},
      {[&] {
         auto r = PermAsk(6, kep::CapFileUpload, Scope{.Name = "a", .Size = 1});
         r.Network = true;
         return r;
       }(),
       "perm.request 6: file.upload: network mark without a folder or file path: consent: bad "
       "request"},
      {[&] {
         auto r = PermAsk(7, kep::CapFsBrowse, Scope{.Roots = true});
         r.Network = true;
         return r;
       }(),
       "perm.request 7: fs.browse: network mark without a folder or file path: consent: bad "
       "request"},
      {[&] {
         auto r = PermAsk(8, kep::CapClipboardRead);
         r.fileClass = FileClass("other");
         return r;
       }(),
       "perm.request 8: clipboard.read: file class on a capability without files: consent: bad "
       "request"},
      {[&] {
         auto r = PermAsk(9, kep::CapFileUpload, Scope{.Name = "a", .Size = 1});
         r.fileClass = FileClass("Executable");
         return r;
       }(),
       "perm.request 9: unknown file class \"Executable\": consent: bad request"},
      {PermAsk(10, Cap("nope")),
       "perm.request 10: unknown capability \"nope\": consent: bad request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.req.RID);
    if (c.text.empty()) {
      auto [ctx, cancel] = base::WithCancel(base::Context::Background());
      auto fut = Ask(sid, c.req, ctx);
      EXPECT_EQ(prompter.WaitOpened(1).Reason, r200);
      cancel();
      (void)fut.get();  // withdrawn
      continue;
    }
    auto [res, err] = engine->Request(base::Context(), sid, c.req);
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_EQ(res, PermResult{});
    const AuditEvent rec = audit.records().back();
    EXPECT_EQ(rec.Kind, AuditBadRequest);
    EXPECT_EQ(rec.RID, c.req.RID);
    EXPECT_EQ(rec.SID, sid);
  }
  auto [res, err] = engine->Request(base::Context(), SidOf(9), PermAsk(11, kep::CapAudioSpeak));
  EXPECT_EQ(err.Text(), "perm.request 11: consent: unknown session");
}

TEST_F(RequestTest, OfferedDecisions) {
  const Scope file{.Path = "/srv/a", .Size = 1};
  struct Case {
    Platform platform;
    PermRequest req;
    std::vector<Decision> want;
  } cases[] = {
      {Platform{},
       PermAsk(1, kep::CapInputControl),
       {kep::DecisionDeny, kep::DecisionAllowSession}},
      {PlatformWindows,
       PermAsk(1, kep::CapInputControl),
       {kep::DecisionDeny, kep::DecisionAllowOnce}},
      {Platform{},
       PermAsk(1, kep::CapFsBrowse, Folder("/srv")),
       {kep::DecisionDeny, kep::DecisionAllowOnce, kep::DecisionAllowSession}},
      {Platform{},
       PermAsk(1, kep::CapFsBrowse, Folder("/srv/secret")),
       {kep::DecisionDeny, kep::DecisionAllowOnce}},
      {Platform{},
       PermAsk(1, kep::CapFsBrowse, Folder("/net/x")),
       {kep::DecisionDeny, kep::DecisionAllowOnce}},
      {PlatformWindows,
       PermAsk(1, kep::CapFileDownload, file),
       {kep::DecisionDeny, kep::DecisionAllowOnce}},
      {Platform{},
       PermAsk(1, kep::CapSessionRecord),
       {kep::DecisionDeny, kep::DecisionAllowSession}},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    Make(Config{.ExtraSensitive = [](std::string_view p) { return p == "/srv/secret"; },
                .platform = c.platform,
                .Network = [](std::string_view p) { return p.starts_with("/net/"); }});
    EngineTest::Admit(*engine, sid, PeerOf(PeerKnown), {kep::CapScreenView});
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto fut = Ask(sid, c.req, ctx);
    const Prompt p = prompter.WaitOpened(++n);
    EXPECT_EQ(p.Decisions, c.want);
    cancel();
    (void)fut.get();  // withdrawn
  }
}

// What "allow for this session" on a browse prompt goes on to cover: the folders below what
// was allowed (below the drive list: every folder), never a sensitive location nor one on the
// network, and nothing beyond the one listing when allowed once.
TEST_F(RequestTest, BrowseGrantCoversTheFoldersBelowButNoSensitiveOne) {
  kestrova::testing::ScopedEnv env(
      {{"HOME", "/home/bob"}, {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}});
  const Scope drives{.Roots = true};
  const Scope home = Folder("/home/bob", true);
  struct Probe {
    Scope scope;
    bool covered;
  };
  struct Case {
    std::string name;
    Scope asked;
    Decision decision;
    std::vector<Probe> probes;
  };
  const std::vector<Case> cases = {
      {"drives once",
       drives,
       kep::DecisionAllowOnce,
       {{home, false}, {Folder("/home/bob/Documents"), false}}},
      {"home for the session",
       home,
       kep::DecisionAllowSession,
       {{home, true},
        {Folder("/home/bob/Documents"), true},
        {Folder("/home/bob/Documents/a", true), true},
        {Folder("/home/bob/.ssh"), false},
        {Folder("/home/bob/.gnupg", true), false},
        {Folder("/srv/data"), false},
        {drives, false}}},
      {"drives for the session",
       drives,
       kep::DecisionAllowSession,
       {{drives, true},
        {home, true},  // opening "~"
        {Folder("/home/bob/Documents"), true},
        {Folder("/srv/data", true), true},
        {Folder("/home/bob/.ssh"), false},
        {Folder("/home/bob/.config/mozilla/x", true), false},
        {Folder("/net/share"), false}}},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(Config{.Network = [](std::string_view p) { return p.starts_with("/net/"); }});
    EngineTest::Admit(*engine, sid, PeerOf(PeerKnown), {kep::CapScreenView});
    auto fut = Ask(sid, PermAsk(1, kep::CapFsBrowse, c.asked));
    const Prompt p = prompter.WaitOpened(++n);
    EXPECT_EQ(p.scope, c.asked);
    Decide(p.ID, c.decision);
    ASSERT_EQ(fut.get().first.decision, c.decision);
    int64_t rid = 10;
    for (const Probe& probe : c.probes) {
      SCOPED_TRACE(probe.scope.Roots ? "the drives" : probe.scope.Path);
      const bool network = probe.scope.Path.starts_with("/net/");
      auto g = engine->Check(sid, Action{kep::CapFsBrowse, probe.scope, network});
      if (!probe.covered) {
        EXPECT_THAT(g, IsError(ErrPermissionDenied));
        continue;
      }
      EXPECT_OK(g);
      // The viewer asking for it is answered at once, from the grant, without a prompt.
      const size_t before = prompter.Opened();
      auto [ctx, cancel] = base::WithCancel(base::Context::Background());
      auto asked = Ask(sid, PermAsk(++rid, kep::CapFsBrowse, probe.scope), ctx);
      ASSERT_TRUE(Eventually([&] {
        return asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
               prompter.Opened() > before;
      }));
      if (prompter.Opened() > before) {
        ADD_FAILURE() << "the user was asked again";
        ++n;
        cancel();
        (void)asked.get();  // withdrawn
        continue;
      }
      auto [res, err] = asked.get();
      EXPECT_OK(err);
      EXPECT_EQ(res, (PermResult{kep::DecisionAllowSession, {}}));
      EXPECT_EQ(AuditsOf(AuditPermDecision).back().Rule, RuleCovered);
    }
  }
  // After the drives for the session, a sensitive folder is still asked for, as sensitive, and
  // never for the whole session.
  auto fut = Ask(sid, PermAsk(99, kep::CapFsBrowse, Folder("/home/bob/.ssh", true)));
  const Prompt p = prompter.WaitOpened(++n);
  EXPECT_TRUE(p.Sensitive);
  EXPECT_EQ(p.Decisions, (std::vector<Decision>{kep::DecisionDeny, kep::DecisionAllowOnce}));
  EXPECT_OK(Answer(p.ID, kep::DecisionDeny));
  EXPECT_EQ(fut.get().first.decision, kep::DecisionDeny);
}

TEST_F(RequestTest, InputControlRules) {
  engine->SetInputAvailable(false);
  auto [res, err] = AskNow(sid, PermAsk(1, kep::CapInputControl));
  EXPECT_EQ(res, (PermResult{kep::DecisionDeny, {}}));
  EXPECT_EQ(err.Text(), "perm.request 1: consent: input control unavailable");
  EXPECT_THAT(err, IsError(ErrInputControlUnavailable));
  EXPECT_EQ(AuditsOf(AuditPermDecision).back().Rule, RuleInputUnavailable);
}

// Windows: control is granted once, a new decision ends the previous control, and an earlier
// once grant never covers a later request.
TEST_F(RequestTest, WindowsControlGrantEndsWithTheNextDecision) {
  Make(Config{.platform = PlatformWindows});
  EngineTest::Admit(*engine, sid, PeerOf(PeerKnown), {kep::CapScreenView});
  auto fut = Ask(sid, PermAsk(1, kep::CapInputControl));
  Decide(prompter.WaitOpened(1).ID, kep::DecisionAllowOnce);
  ASSERT_EQ(fut.get().first.decision, kep::DecisionAllowOnce);
  auto g = engine->Check(sid, Action{kep::CapInputControl, {}});
  ASSERT_TRUE(g.has_value());
  auto fut2 = Ask(sid, PermAsk(2, kep::CapInputControl));
  Decide(prompter.WaitOpened(2).ID, kep::DecisionDeny);
  EXPECT_EQ(fut2.get().first.decision, kep::DecisionDeny);
  EXPECT_FALSE(g->Valid());
  EXPECT_FALSE(engine->InputControlActive());
}

}  // namespace
}  // namespace kestrova::consent
