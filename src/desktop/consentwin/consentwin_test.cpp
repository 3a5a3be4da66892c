#include "desktop/consentwin/consentwin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "desktop/consentwin/consentwin_internal.h"
#include "desktop/consentwin/fake.h"
#include "testing/error_matchers.h"

namespace kestrova::consentwin {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

consent::Prompt sessionPrompt(std::string id = "p1") {
  consent::Prompt p;
  p.ID = std::move(id);
  p.Kind = consent::PromptSession;
  p.Peer.PeerID = "123456789";
  p.Deadline = base::FromUnixMilli(1'700'000'060'000);
  p.Decisions = {consent::Decision("deny"), consent::Decision("allow_session")};
  p.Offered = {kep::Cap("screen.view"), kep::Cap("input.control")};
  return p;
}

consent::Prompt permissionPrompt(std::string id = "q1") {
  consent::Prompt p;
  p.ID = std::move(id);
  p.Kind = consent::PromptPermission;
  p.Peer.PeerID = "123456789";
  p.Decisions = {consent::Decision("deny"), consent::Decision("allow_once")};
  p.cap = kep::Cap("file.upload");
  return p;
}

struct Fixture : ::testing::Test {
  FakeWindowFactory windows;
  FakeShield shield;
  base::FakeClock clock;
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::shared_ptr<base::MemorySink> logs = std::make_shared<base::MemorySink>();
  std::vector<std::string> blocked;
  std::mutex blocked_mu;

  Config config(bool block = true) {
    Config c;
    c.Windows = &windows;
    c.Shield = &shield;
    c.Clock = &clock;
    c.Exclude = [](Handle) {
      return std::pair{guard::AffinityResult::kAffinityUnsupported,
                       base::Error::New("no affinity")};
    };
    c.Log = base::Logger(logs, clock);
    if (block)
      c.OnBlock = [this](const std::string& peer) {
        std::lock_guard lock(blocked_mu);
        blocked.push_back(peer);
      };
    return c;
  }
  std::unique_ptr<Prompter> make(Config c) {
    auto p = Prompter::New(std::move(c));
    EXPECT_OK(p);
    EXPECT_OK((*p)->Bind(engine));
    return std::move(*p);
  }
  bool logged(std::string_view text) {
    for (const auto& l : logs->Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST_F(Fixture, NewAndBindCheckTheirInputs) {
  Config c;
  EXPECT_THAT(Prompter::New(c), testing::IsError(ErrNoWindows));
  c.Windows = &windows;
  EXPECT_THAT(Prompter::New(c), testing::IsError(ErrNoShield));
  c.Shield = &shield;
  auto p = Prompter::New(c);
  ASSERT_OK(p);
  EXPECT_THAT((*p)->Open(sessionPrompt()), testing::IsError(ErrNotBound));
  EXPECT_THAT((*p)->Bind(nullptr), testing::IsError(ErrNilEngine));
  EXPECT_OK((*p)->Bind(engine));
  EXPECT_THAT((*p)->Bind(engine), testing::IsError(ErrAlreadyBound));
  consent::Prompt noID = sessionPrompt("");
  EXPECT_THAT((*p)->Open(noID), testing::IsError(ErrNoID));
}

TEST_F(Fixture, OpenShowsAProtectedCentredWindowAndForwardsItsEventsInOrder) {
  Config c = config();
  c.Flash = [] { return true; };
  c.Sound = [] { return false; };
  auto p = make(std::move(c));
  windows.SetWorkArea(Rect{100, 50, 1100, 1050});
  ASSERT_OK(p->Open(sessionPrompt()));
  auto wins = windows.Windows();
  ASSERT_EQ(wins.size(), 1u);
  auto w = wins[0];
  EXPECT_EQ(w->Spec(), (WindowSpec{"p1", "consent.html?prompt=p1", "Kestrova", 520, 720, true}));
  EXPECT_THAT(w->Calls(), ElementsAre("bounds (340,190)-(860,910)", "show", "focus", "flash"));
  EXPECT_THAT(shield.Calls(), ElementsAre(std::pair<Handle, guard::Kind>{w->HWND(), "consent"}));
  EXPECT_TRUE(logged("consentwin: display affinity not applied; in-frame redaction stays on"));
  EXPECT_TRUE(logged("\"result\":\"unsupported\""));

  w->FireShown();
  w->FireFocused();
  w->FireFocusLost();
  ASSERT_TRUE(engine->WaitCalls(3));
  EXPECT_THAT(engine->Calls(), ElementsAre("shown p1", "focused p1", "focus lost p1"));

  p->Close("p1");
  EXPECT_TRUE(w->Closed());
  EXPECT_TRUE(shield.Protections()[0]->Ended());
  p->Close("p1");  // already gone
  p->Close("nope");
  EXPECT_THAT(p->GetPrompt("p1"), testing::IsError(ErrNoPrompt));
}

TEST_F(Fixture, UnknownWorkAreaLeavesTheWindowWhereItIs) {
  auto p = make(config());
  windows.SetWorkArea(base::Fail(base::Error::New("no monitors")));
  ASSERT_OK(p->Open(sessionPrompt()));
  EXPECT_THAT(windows.Windows()[0]->Calls(), ElementsAre("show", "focus"));
  EXPECT_TRUE(logged("consentwin: work area unknown, window keeps the default position"));
}

TEST_F(Fixture, DuplicateIDFailsAndTheFirstWindowStays) {
  auto p = make(config());
  ASSERT_OK(p->Open(sessionPrompt()));
  EXPECT_THAT(p->Open(sessionPrompt()), testing::IsError(ErrDuplicate));
  ASSERT_EQ(windows.Windows().size(), 1u);
  EXPECT_FALSE(windows.Windows()[0]->Closed());
  EXPECT_OK(p->GetPrompt("p1"));
}

TEST_F(Fixture, APageThatNeverAttachesIsDeniedAtTheDeadline) {
  auto p = make(config());
  ASSERT_OK(p->Open(sessionPrompt("late")));
  ASSERT_OK(p->Open(sessionPrompt("attached")));
  ASSERT_OK(p->GetPrompt("attached"));
  clock.Advance(std::chrono::milliseconds(2999));
  EXPECT_TRUE(engine->Calls().empty());
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(engine->WaitCalls(1));
  clock.Advance(std::chrono::seconds(60));
  EXPECT_THAT(engine->Calls(), ElementsAre("reply late deny"));
  EXPECT_TRUE(logged("consentwin: page did not attach in time, denying"));
}

TEST_F(Fixture, ClosingDeniesAndKeepsTheWindowUntilTheEngineCloses) {
  auto p = make(config());
  ASSERT_OK(p->Open(sessionPrompt()));
  auto w = windows.Windows()[0];
  EXPECT_TRUE(w->UserClose());
  ASSERT_TRUE(engine->WaitCalls(1));
  EXPECT_THAT(engine->Calls(), ElementsAre("reply p1 deny"));
  EXPECT_FALSE(w->Closed());
  p->Close("p1");
  EXPECT_TRUE(w->Closed());
  EXPECT_FALSE(w->UserClose());
}

TEST_F(Fixture, ProtectionEndingWhileOpenDenies) {
  auto p = make(config());
  ASSERT_OK(p->Open(sessionPrompt()));
  shield.Protections()[0]->End();
  ASSERT_TRUE(engine->WaitCalls(1));
  EXPECT_THAT(engine->Calls(), ElementsAre("reply p1 deny"));
  EXPECT_TRUE(logged("consentwin: window protection ended while open, denying"));
}

TEST_F(Fixture, FailedOpenLeavesNothingBehind) {
  auto p = make(config());
  shield.Fail(base::Error::New("guard: closed"));
  auto err = p->Open(sessionPrompt());
  EXPECT_EQ(err.Text(), "consentwin: open prompt: protect window: guard: closed");
  ASSERT_EQ(windows.Windows().size(), 1u);
  EXPECT_TRUE(windows.Windows()[0]->Closed());
  EXPECT_EQ(clock.Pending(), 0u);
  EXPECT_THAT(p->GetPrompt("p1"), testing::IsError(ErrNoPrompt));
  EXPECT_FALSE(windows.Windows()[0]->UserClose());  // its events no longer deny
  shield.Fail({});
  EXPECT_OK(p->Open(sessionPrompt()));  // the ID is free again

  windows.FailNew(base::Error::New("no display"));
  EXPECT_EQ(p->Open(sessionPrompt("y")).Text(),
            "consentwin: open prompt: create window: no display");
  clock.Advance(std::chrono::seconds(10));  // only the window that opened has a deadline
  ASSERT_TRUE(engine->WaitCalls(1));
  p.reset();
  EXPECT_THAT(engine->Calls(), ElementsAre("reply p1 deny"));
}

// A window drawn by another process (a browser) has its native handle only once that process
// maps it: Open waits for it, within HandleWait and while the prompt is still wanted.
TEST_F(Fixture, AHandleThatComesLater) {
  enum class Then { kHandle, kNothing, kClose };
  struct Case {
    std::string name;
    Then then;
    std::string err;  // of Open; empty: none
    bool protectedWindow;
  } cases[] = {
      {"the handle comes", Then::kHandle, "", true},
      {"it never comes", Then::kNothing,
       "consentwin: open prompt: consentwin: window has no native handle", false},
      {"the prompt closes meanwhile", Then::kClose, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindowFactory wins;
    FakeShield sh;
    logs = std::make_shared<base::MemorySink>();
    Config cfg = config();
    cfg.Windows = &wins;
    cfg.Shield = &sh;
    cfg.HandleWait = std::chrono::seconds(5);
    engine = std::make_shared<FakeEngine>();
    auto p = make(std::move(cfg));
    wins.SetNextHandle(0);
    std::promise<base::Error> opened;
    std::thread opener([&] { opened.set_value(p->Open(sessionPrompt())); });
    auto w = wins.WaitWindow(0);
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(w->WaitAwaiting());
    EXPECT_THAT(sh.Calls(), ::testing::IsEmpty());
    switch (c.then) {
      case Then::kHandle:
        w->SetHandle(0x77);
        break;
      case Then::kNothing:
        clock.Advance(std::chrono::seconds(5));
        break;
      case Then::kClose:
        p->Close("p1");
        break;
    }
    auto result = opened.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    opener.join();
    const base::Error err = result.get();
    EXPECT_EQ(err ? err.Text() : "", c.err);
    if (c.protectedWindow) {
      EXPECT_THAT(sh.Calls(), ElementsAre(std::pair<Handle, guard::Kind>{0x77, "consent"}));
      EXPECT_THAT(w->Calls(), ElementsAre(::testing::StartsWith("bounds"), "show", "focus"));
      EXPECT_FALSE(w->Closed());
      EXPECT_OK(p->GetPrompt("p1"));
    } else {
      EXPECT_THAT(sh.Calls(), ::testing::IsEmpty());
      EXPECT_TRUE(w->Closed());
      EXPECT_THAT(w->Calls(), ::testing::Not(::testing::Contains("show")));
      EXPECT_THAT(p->GetPrompt("p1"), testing::IsError(ErrNoPrompt));
      // Only the prompt's own timers were set, and none is left.
      EXPECT_EQ(clock.Pending(), 0u);
    }
    // A prompt that could not be shown is denied by the engine without a word: it is said here.
    EXPECT_EQ(logged("consentwin: prompt not shown"), !c.err.empty());
    p.reset();
    EXPECT_THAT(engine->Calls(), ::testing::IsEmpty());
  }
}

TEST_F(Fixture, ACloseDuringOpenLeavesNothingOpen) {
  auto p = make(config());
  shield.OnProtect([&] { p->Close("p1"); });
  ASSERT_OK(p->Open(sessionPrompt()));
  EXPECT_TRUE(windows.Windows()[0]->Closed());
  EXPECT_TRUE(shield.Protections()[0]->Ended());
  EXPECT_EQ(clock.Pending(), 0u);
  EXPECT_THAT(windows.Windows()[0]->Calls(), ::testing::Not(::testing::Contains("show")));
}

TEST_F(Fixture, EngineRefusalsAndThrowingCallsAreLoggedAndTheQueueGoesOn) {
  auto p = make(config());
  ASSERT_OK(p->Open(sessionPrompt()));
  auto w = windows.Windows()[0];
  engine->ThrowOnce();
  w->FireShown();
  engine->FailWith(consent::ErrUnknownPrompt);
  w->FireFocused();
  ASSERT_TRUE(engine->WaitCalls(2));
  p.reset();  // joins the queue
  EXPECT_TRUE(logged("consentwin: callback panicked"));
  EXPECT_TRUE(logged("\"call\":\"mark focused\""));
}

TEST_F(Fixture, GetPromptBuildsAFreshViewEachTime) {
  Config c = config();
  int calls = 0;
  c.SecureInput = [&calls]() -> bool {
    if (++calls == 2) throw std::runtime_error("boom");
    return true;
  };
  auto p = make(std::move(c));
  ASSERT_OK(p->Open(sessionPrompt()));
  ASSERT_OK(p->Open(permissionPrompt()));
  auto v = p->GetPrompt("p1");
  ASSERT_OK(v);
  EXPECT_TRUE(v->SecureInput);
  EXPECT_THAT(v->Decisions, ElementsAre("deny", "allow_session", "deny_block"));
  v = p->GetPrompt("p1");
  ASSERT_OK(v);
  EXPECT_FALSE(v->SecureInput);
  EXPECT_THAT(v->Decisions, ElementsAre("deny", "allow_session", "deny_block"));
  auto q = p->GetPrompt("q1");
  ASSERT_OK(q);
  EXPECT_THAT(q->Decisions, ElementsAre("deny", "allow_once"));
}

TEST_F(Fixture, DenyBlockChecksInOrder) {
  auto p = make(config());
  ASSERT_OK(p->Open(sessionPrompt()));
  ASSERT_OK(p->Open(permissionPrompt()));
  struct Case {
    std::string id, scope, want;
  } cases[] = {
      {"p1", "{}",
       "consentwin: answer: consent: bad prompt reply: deny_block takes no scope choice"},
      {"zz", "{}",
       "consentwin: answer: consent: bad prompt reply: deny_block takes no scope choice"},
      {"zz", " null ", "consentwin: no open prompt with this id"},
      {"q1", "",
       "consentwin: answer: consent: bad prompt reply: only a connection request can be blocked"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(p->Answer(c.id, "deny_block", c.scope).Text(), c.want) << c.id << " " << c.scope;
  EXPECT_TRUE(engine->Calls().empty());

  engine->FailWith(consent::ErrUnknownPrompt);
  EXPECT_THAT(p->Answer("p1", "deny_block", "null"), testing::IsError(consent::ErrUnknownPrompt));
  EXPECT_TRUE(blocked.empty());
  engine->FailWith({});
  EXPECT_OK(p->Answer("p1", "deny_block", "null"));
  EXPECT_THAT(blocked, ElementsAre("123456789"));
  EXPECT_THAT(engine->Calls(), ElementsAre("reply p1 deny", "reply p1 deny"));

  auto noBlock = Prompter::New(config(false));
  ASSERT_OK(noBlock);
  EXPECT_EQ((*noBlock)->Answer("p1", "deny_block", "").Text(),
            "consentwin: answer: consent: bad prompt reply: no block list");
}

TEST_F(Fixture, AnswerGoesThroughTheStrictReplyParser) {
  auto p = make(config());
  ASSERT_OK(p->Open(sessionPrompt()));
  EXPECT_OK(p->Answer("p1", "allow_session", " {\"caps\":[\"screen.view\"]} "));
  EXPECT_OK(p->Answer("p1", "deny", "null"));
  EXPECT_THAT(engine->Calls(), ElementsAre("reply p1 allow_session screen.view", "reply p1 deny"));
  EXPECT_FALSE(engine->Replies()[1].choice.has_value());
  // Not JSON, an unknown member, and JSON that tries to add members of its own.
  EXPECT_THAT(p->Answer("p1", "allow_session", "{\"caps\":"),
              testing::IsError(consent::ErrBadPromptReply));
  EXPECT_THAT(p->Answer("p1", "allow_session", "{\"bogus\":1}"),
              testing::IsError(consent::ErrBadPromptReply));
  EXPECT_THAT(p->Answer("p1", "allow_session", "{},\"decision\":\"allow_once\""),
              testing::IsError(consent::ErrBadPromptReply));
  engine->FailWith(consent::ErrDecisionTooEarly);
  auto err = p->Answer("p1", "allow_session", "");
  EXPECT_EQ(err.Text(), "consentwin: answer: consent: decision too early");
  EXPECT_EQ(engine->Calls().size(), 3u);
}

TEST(PromptViewTest, Golden) {
  consent::Prompt s;
  s.ID = "abc";
  s.Kind = consent::PromptSession;
  s.Deadline = base::FromUnixMilli(1'700'000'000'123);
  s.Decisions = {consent::Decision("deny"), consent::Decision("allow_session")};
  s.Offered = {kep::Cap("screen.view"), kep::Cap("input.control")};
  s.Initial = {kep::Cap("input.control")};
  s.WantsFiles = true;
  s.Reason = "printer help";
  s.Network = true;
  s.Peer = consent::PeerInfo{.PeerID = "123 456 789",
                             .PeerKey = "k",
                             .ViewerName = "Ann <b>",
                             .Reason = "peer's own words",
                             .SAS = "1234",
                             .Status = consent::PeerKnown,
                             .KnownCount = 3,
                             .LastSeen = base::FromUnixMilli(1'600'000'000'000),
                             .RevocationUnchecked = true};
  EXPECT_EQ(
      internal::BuildView(s, true, true).JSON(),
      R"({"prompt_id":"abc","kind":"session","deadline_ms":1700000000123,)"
      R"("decisions":["deny","allow_session","deny_block"],)"
      R"("offered":["screen.view","input.control"],"initial":["input.control"],)"
      R"("wants_files":true,"reason":"printer help","sensitive":false,"secure_input":true,)"
      R"("peer":{"peer_id":"123 456 789","peer_key":"k","viewer_name":"Ann \u003cb\u003e","sas":"1234",)"
      R"("status":"known","known_count":3,"last_seen_ms":1600000000000,)"
      R"("revocation_unchecked":true}})");

  consent::Prompt q;
  q.ID = "q";
  q.Kind = consent::PromptPermission;
  q.Decisions = {consent::Decision("deny"), consent::Decision("allow_once")};
  q.cap = kep::Cap("file.upload");
  q.scope = consent::Scope{.Name = "a.exe", .Size = 2048, .SHA256 = "ab12"};
  q.fileClass = consent::FileClass("executable");
  q.Sensitive = true;
  q.Peer.Status = static_cast<consent::PeerStatus>(9);
  EXPECT_EQ(
      internal::BuildView(q, false, true).JSON(),
      R"({"prompt_id":"q","kind":"permission","deadline_ms":0,"decisions":["deny","allow_once"],)"
      R"("cap":"file.upload","scope":{"roots":false,"recursive":false,"name":"a.exe","size":2048,)"
      R"("sha256":"ab12"},"file_class":"executable","sensitive":true,)"
      R"("peer":{"peer_id":"","peer_key":"","viewer_name":"","sas":"","status":"unknown",)"
      R"("known_count":0,"revocation_unchecked":false}})");

  consent::Prompt u;
  u.ID = "u";
  u.Kind = static_cast<consent::PromptKind>(7);
  EXPECT_THAT(internal::BuildView(u, false, true).JSON(),
              HasSubstr(R"("kind":"unknown","deadline_ms":0,"decisions":[],"sensitive":false)"));
}

TEST(CenterInTest, Table) {
  struct Case {
    Rect area;
    Rect want;
  } cases[] = {
      {{0, 0, 1920, 1080}, {700, 180, 1220, 900}},
      {{-1920, 0, 0, 1080}, {-1220, 180, -700, 900}},
      {{0, 0, 521, 721}, {0, 0, 520, 720}},
      {{10, 20, 410, 620}, {10, 20, 410, 620}},        // narrow: as large as the area
      {{10, 20, 10, 20}, {10, 20, 530, 740}},          // empty: pinned to its corner
      {{500, 800, 100, 100}, {500, 800, 1020, 1520}},  // inverted: pinned too
  };
  for (const auto& c : cases)
    EXPECT_EQ(internal::centerIn(c.area, 520, 720), c.want) << c.area.String();
}

TEST(CSPMiddlewareTest, Table) {
  auto handler = CSPMiddleware([](const webview::AssetRequest& req) {
    webview::AssetResponse r;
    r.body = req.path;
    r.SetHeader("content-security-policy", "default-src *");
    return r;
  });
  struct Case {
    std::string path, query;
    std::optional<std::string_view> want;
  } cases[] = {
      {"/", "", kPagePolicy},
      {"/index.html", "", kPagePolicy},
      {"/consent.html", "prompt=abc", kPagePolicy},
      {"/main.html", "window=setup", kMainPolicy},
      {"/panel.html", "", kPagePolicy},
      {"/session.html", "", kPagePolicy},
      {"/ai.html", "", kPagePolicy},
      {"/assets/consent-1234.js", "", std::nullopt},
      {"/Consent.html", "", std::nullopt},
      {"/consent.html/", "", std::nullopt},
      {"/main.html/", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = handler(webview::AssetRequest{c.path, c.query});
    EXPECT_EQ(r.body, c.path);
    const std::string* got = r.Header("Content-Security-Policy");
    ASSERT_NE(got, nullptr);
    if (c.want) {
      EXPECT_EQ(*got, *c.want) << c.path;
      EXPECT_EQ(r.headers.size(), 1u) << c.path;
    } else {
      EXPECT_EQ(*got, "default-src *") << c.path;
    }
  }
}

TEST(RedactSinkTest, NamesFollowTheKindAndRemoveCoversBoth) {
  EXPECT_THAT(NewRedactSink(nullptr), testing::IsError(ErrNilRegistry));
  EXPECT_THAT(NewGuardShield(nullptr), testing::IsError(ErrNilGuard));
  EXPECT_THAT(FlashWindow(0), testing::IsError(ErrNoHandle));
  auto reg = redact::NewRegistry();
  auto logs = std::make_shared<base::MemorySink>();
  auto sink = NewRedactSink(reg, base::Logger(logs));
  ASSERT_OK(sink);
  (*sink)->SetRect(0xabc, "consent", Rect{10, 20, 30, 40});
  (*sink)->SetRect(0xdef, "panel", Rect{1, 2, 3, 4});
  (*sink)->SetRect(0x1, "consent", Rect{5, 5, 5, 5});  // refused: empty
  auto entries = reg->Snapshot().Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (redact::Entry{"consent:0xabc", redact::kSourceConsent, {10, 20, 30, 40}}));
  EXPECT_EQ(entries[1], (redact::Entry{"panel:0xdef", redact::kSourcePanel, {1, 2, 3, 4}}));
  ASSERT_EQ(logs->Lines().size(), 1u);
  EXPECT_THAT(logs->Lines()[0], HasSubstr("consentwin: redaction rectangle not set"));
  (*sink)->RemoveRect(0xdef);
  (*sink)->RemoveRect(0xabc);
  EXPECT_EQ(reg->Snapshot().Len(), 0u);
}

TEST_F(Fixture, ServiceBindingParsesThePagesArguments) {
  auto p = make(config());
  ASSERT_OK(p->Open(sessionPrompt()));
  Service svc(*p);
  auto b = svc.Binding();
  EXPECT_EQ(b.name, "/internal/desktop/consentwin.Service");
  ASSERT_EQ(b.methods.size(), 2u);
  webview::CallContext cc;
  auto view = b.methods[0].second(cc, R"(["p1"])");
  ASSERT_OK(view);
  EXPECT_THAT(*view, HasSubstr(R"("prompt_id":"p1")"));
  EXPECT_THAT(b.methods[0].second(cc, R"([""])"), testing::IsError(ErrNoPrompt));
  EXPECT_THAT(b.methods[1].second(cc, R"(["p1","allow_session",{"caps":["screen.view"]}])"),
              testing::HoldsValue(std::string("null")));
  EXPECT_THAT(b.methods[1].second(cc, R"(["p1","deny",null])"),
              testing::HoldsValue(std::string("null")));
  auto notArray = b.methods[1].second(cc, R"("p1")");
  ASSERT_FALSE(notArray);
  EXPECT_EQ(notArray.error().Text(), "consentwin: arguments are not an array");
  auto bad = b.methods[1].second(cc, R"(["p1",5])");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "consentwin: argument 2 is not a string");
  EXPECT_THAT(engine->Calls(), ElementsAre("reply p1 allow_session screen.view", "reply p1 deny"));
}

}  // namespace
}  // namespace kestrova::consentwin
