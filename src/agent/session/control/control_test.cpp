#include "agent/session/control/control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "agent/consent/engine_test_util.h"
#include "agent/session/control/control_internal.h"
#include "agent/session/control/fake.h"
#include "testing/error_matchers.h"

namespace kestrova::control {
namespace {

using consent::internal::EngineTest;
using internal::HandlerTest;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class NopPrompter final : public consent::Prompter {
 public:
  base::Error Open(const consent::Prompt&) override { return base::Error::New("no window"); }
  void Close(const consent::PromptID&) override {}
};

std::string Type(const std::string& msg) {
  auto p = msg.find("\"t\":\"");
  if (p == std::string::npos) return "?";
  p += 5;
  return msg.substr(p, msg.find('"', p) - p);
}

std::vector<std::string> Types(const std::vector<std::string>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) out.push_back(Type(m));
  return out;
}

std::string ViewerHello(const std::string& features, const std::string& proto = "kep/1",
                        const std::string& role = "viewer") {
  return R"({"t":"hello","proto":")" + proto + R"(","role":")" + role + R"(","features":[)" +
         features + R"(],"app":{"name":"K","version":"1","platform":"linux"}})";
}

std::vector<kep::Feature> F(std::initializer_list<const char*> names) {
  std::vector<kep::Feature> out;
  for (const char* n : names) out.emplace_back(n);
  return out;
}

class HandlerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = consent::Engine::New(consent::Config{.prompter = &prompter, .clock = &clock});
    ASSERT_TRUE(e.has_value());
    engine = std::move(*e);
    sid.bytes[0] = 7;
    EngineTest::Admit(*engine, sid, consent::PeerInfo{.PeerID = "1"}, {kep::CapScreenView});
    policy = std::make_unique<FakePolicy>(*engine);
    kep::ScreenMonitor m0{.index = 0, .name = "A", .width = 1920, .height = 1080, .primary = true};
    kep::ScreenMonitor m1{.index = 1, .name = "B", .x = 1920, .width = 1280, .height = 1024};
    screens.info.monitors = {m0, m1};
    screens.info.video = {1920, 1080};
  }
  void TearDown() override {
    if (h) h->Close(base::Context::Background());
  }

  Config BaseConfig(std::vector<kep::Feature> features) {
    Config c;
    c.SID = sid;
    c.Features = std::move(features);
    c.Send = sender.Func();
    c.policy = policy.get();
    c.screens = &screens;
    c.video = &video;
    c.chat = &chat;
    c.overlay = &overlay;
    c.files = &files;
    c.audit = &audit;
    c.clock = &clock;
    return c;
  }
  void Open(std::vector<kep::Feature> features, std::function<void(Config&)> edit = nullptr) {
    Config c = BaseConfig(std::move(features));
    if (edit) edit(c);
    auto r = Handler::New(std::move(c));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    h = std::move(*r);
    ASSERT_OK(h->Open());
    ASSERT_THAT(Types(sender.Take()), ElementsAre("hello"));
  }
  // Opens and completes the viewer's hello; drops what was sent so far.
  void Start(std::vector<kep::Feature> features, const std::string& viewer,
             std::function<void(Config&)> edit = nullptr) {
    Open(std::move(features), std::move(edit));
    Viewer(ViewerHello(viewer));
    sender.Take();
  }
  void Viewer(const std::string& msg) {
    h->HandleMessage(msg);
    Idle();
  }
  void Idle() { ASSERT_TRUE(HandlerTest::WaitIdle(*h)); }
  void Advance(base::Duration d) {
    clock.Advance(d);
    Idle();
  }
  std::vector<AuditKind> Kinds() {
    std::vector<AuditKind> out;
    for (const auto& ev : audit.Events()) out.push_back(ev.Kind);
    return out;
  }

  base::FakeClock clock;
  NopPrompter prompter;
  std::unique_ptr<consent::Engine> engine;
  SessionID sid;
  std::unique_ptr<FakePolicy> policy;
  FakeScreens screens;
  FakeVideo video;
  FakeChat chat;
  FakeOverlay overlay;
  FakeFiles files;
  RecordingAudit audit;
  FakeSender sender;
  std::unique_ptr<Handler> h;
};

// ---- configuration ----

TEST_F(HandlerFixture, NewRefusesIncompleteConfigurations) {
  struct Case {
    std::function<void(Config&)> edit;
    std::string want;
  };
  std::vector<Case> cases = {
      {[](Config& c) { c = Config{}; }, "control: Config.Send is required"},
      {[](Config& c) { c.policy = nullptr; }, "control: Config.Policy is required"},
      {[](Config& c) { c.screens = nullptr; }, "control: Config.Screens is required"},
      {[](Config& c) { c.video = nullptr; }, "control: Config.Video is required"},
      {[](Config& c) {
         c.Features = F({"video.h264", "telepathy.v1"});
       },
       "control: feature \"telepathy.v1\" cannot be advertised yet"},
      {[](Config& c) { c.Features = F({"chat.v1"}), c.chat = nullptr; },
       "control: chat.v1 needs Config.Chat"},
      {[](Config& c) { c.Features = F({"overlay.v1"}), c.overlay = nullptr; },
       "control: overlay.v1 needs Config.Overlay"},
      {[](Config& c) {
         c.Features = F({"video.h264", "fs.v1"}), c.files = nullptr;
       },
       "control: fs.v1 and file.v1 need Config.Files"},
  };
  for (const auto& tc : cases) {
    Config c = BaseConfig({});
    tc.edit(c);
    auto r = Handler::New(std::move(c));
    ASSERT_FALSE(r.has_value()) << tc.want;
    EXPECT_EQ(r.error().Text(), tc.want);
  }
}

TEST_F(HandlerFixture, HostHelloUsesDefaults) {
  Config c = BaseConfig({});
  c.App.version = "9.9";  // without a name the whole record is replaced
  auto r = Handler::New(std::move(c));
  ASSERT_TRUE(r.has_value());
  h = std::move(*r);
  ASSERT_OK(h->Open());
  EXPECT_THAT(sender.Take(),
              ElementsAre(R"({"t":"hello","proto":"kep/1","role":"host","features":["video.h264"],)"
                          R"("app":{"name":"kestrova","version":"0.0.0","platform":"unknown"}})"));
}

TEST_F(HandlerFixture, CloseBeforeOpen) {
  auto r = Handler::New(BaseConfig({}));
  ASSERT_TRUE(r.has_value());
  h = std::move(*r);
  h->Close(base::Context::Background());
  EXPECT_TRUE(h->Done().Done());
  EXPECT_EQ(h->Reason(), kep::EndHostClosed);
  EXPECT_EQ(h->Open().Text(), "control: handler already opened or closed");
  h->Close(base::Context::Background());  // harmless twice
  EXPECT_THAT(sender.Sent(), IsEmpty());
}

// ---- hello, keepalive ----

TEST_F(HandlerFixture, HelloTimeoutEndsTheSessionAfterTenSeconds) {
  Open({});
  Viewer(R"({"t":"ping","ts":5})");  // before the hello: no pong
  Advance(seconds(5));
  EXPECT_THAT(Types(sender.Take()), ElementsAre("ping"));
  Advance(milliseconds(4999));
  EXPECT_THAT(sender.Take(), IsEmpty());
  Advance(milliseconds(1));
  EXPECT_THAT(sender.Take(), ElementsAre(R"({"t":"session.end","reason":"error"})"));
  EXPECT_TRUE(h->Done().WaitFor(seconds(10)));
  EXPECT_EQ(h->Reason(), kep::EndError);
  EXPECT_THAT(Kinds(), ElementsAre(AuditHelloTimeout));
}

TEST_F(HandlerFixture, LostPongFinishesWithTimeoutAndNoSessionEnd) {
  Start({}, R"("video.h264")");
  for (int i = 0; i < 3; ++i) Advance(seconds(5));
  EXPECT_THAT(Types(sender.Take()), ElementsAre("ping", "ping", "ping"));
  Advance(seconds(5));  // 20 s since the hello's pong time
  EXPECT_THAT(sender.Take(), IsEmpty());
  EXPECT_TRUE(h->Done().WaitFor(seconds(10)));
  EXPECT_EQ(h->Reason(), kep::EndTimeout);
  EXPECT_THAT(Kinds(), ElementsAre(AuditPingLost));
}

TEST_F(HandlerFixture, PongKeepsTheSessionAlive) {
  Start({}, R"("video.h264")");
  for (int i = 0; i < 8; ++i) {
    Advance(seconds(5));
    Viewer(R"({"t":"pong","ts":1})");
  }
  EXPECT_FALSE(h->Done().Done());
  EXPECT_EQ(Types(sender.Take()).size(), 8u);
}

TEST_F(HandlerFixture, HelloRejections) {
  struct Case {
    std::string hello;
    std::string reply;
    kep::Code code;
  };
  std::vector<Case> cases = {
      {ViewerHello("", "kep/2"),
       R"({"t":"error","code":"unsupported_version","message":"unsupported_version"})",
       kep::CodeUnsupportedVersion},
      {ViewerHello("", "kep/1", "host"),
       R"({"t":"error","code":"bad_request","message":"bad_request"})", kep::CodeBadRequest},
  };
  for (const auto& tc : cases) {
    SetUp();
    audit.events.clear();
    sender.Take();
    Open({});
    Viewer(tc.hello);
    EXPECT_THAT(sender.Take(), ElementsAre(tc.reply, R"({"t":"session.end","reason":"error"})"));
    ASSERT_EQ(audit.Events().size(), 1u);
    EXPECT_EQ(
        audit.Events()[0],
        (AuditEvent{.Kind = AuditHelloRejected, .SID = sid, .Type = "hello", .Code = tc.code}));
    EXPECT_EQ(h->Reason(), kep::EndError);
    h->Close(base::Context::Background());
    h.reset();
  }
}

TEST_F(HandlerFixture, NegotiationAndInitialState) {
  bool hookCalled = false;
  overlay.enabled = true;
  Open(F({"video.h264", "chat.v1", "overlay.v1"}), [&](Config& c) {
    c.OnViewerHello = [&] {
      hookCalled = true;
      throw 1;
    };
  });
  EXPECT_FALSE(h->Negotiated(kep::Feature("chat.v1")));
  Viewer(ViewerHello(R"("chat.v1","fs.v1","teleport.v9","overlay.v1")"));
  EXPECT_TRUE(hookCalled);
  EXPECT_TRUE(h->Negotiated(kep::Feature("chat.v1")));
  EXPECT_TRUE(h->Negotiated(kep::Feature("overlay.v1")));
  EXPECT_FALSE(h->Negotiated(kep::Feature("fs.v1")));
  EXPECT_FALSE(h->Negotiated(kep::Feature("video.h264")));  // the viewer did not list it
  auto sent = sender.Take();
  EXPECT_THAT(Types(sent), ElementsAre("screen.info", "perm.state", "overlay.state"));
  EXPECT_EQ(sent[1], R"({"t":"perm.state","granted":[{"cap":"screen.view","mode":"session"}],)"
                     R"("input_suspended":false})");
  EXPECT_EQ(sent[2], R"({"t":"overlay.state","enabled":true})");
}

TEST_F(HandlerFixture, InitialStateTellsASuspension) {
  policy->SetSuspension({true, kep::SuspendHostPaused});
  Open({});
  Viewer(ViewerHello(""));
  auto sent = sender.Take();
  EXPECT_THAT(Types(sent), ElementsAre("screen.info", "perm.state", "input.suspended"));
  EXPECT_EQ(sent[2], R"({"t":"input.suspended","suspended":true,"reason":"host_paused"})");
  // The same state again is not repeated; its end is.
  policy->Emit({.Kind = consent::EventSuspension});
  Idle();
  EXPECT_THAT(sender.Take(), IsEmpty());
  policy->SetSuspension({});
  policy->Emit({.Kind = consent::EventSuspension});
  Idle();
  EXPECT_THAT(sender.Take(), ElementsAre(R"({"t":"input.suspended","suspended":false})"));
}

TEST_F(HandlerFixture, UnreadableStateStopsTheInitialState) {
  policy->SetStateErr(consent::ErrUnknownSession);
  policy->SetSuspension({true, kep::SuspendHostPaused});
  Open({});
  Viewer(ViewerHello(""));
  EXPECT_THAT(Types(sender.Take()), ElementsAre("screen.info"));
}

TEST_F(HandlerFixture, ScreenInfoNeedsTheGrantAndReportsFailures) {
  screens.infoErr = base::Error::New("no monitors");
  Start({}, R"("video.h264")");
  h->RefreshScreenInfo();
  Idle();
  EXPECT_THAT(sender.Take(),
              ElementsAre(R"({"t":"error","code":"internal","message":"internal"})"));
  ASSERT_OK(engine->Revoke(sid, kep::CapScreenView));
  h->RefreshScreenInfo();
  Idle();
  EXPECT_THAT(sender.Take(), IsEmpty());
}

// ---- dispatch ----

TEST_F(HandlerFixture, MessageScript) {
  struct Step {
    std::string in;
    std::vector<std::string> out;
    std::optional<AuditEvent> rec;  // the one record expected, if any
  };
  std::vector<Step> steps = {
      {R"({"t":"perm.result","rid":7,"cap":"screen.view","decision":"deny"})",
       {R"({"t":"error","rid":7,"code":"bad_request","message":"bad_request"})"},
       AuditEvent{.Kind = AuditWrongDirection,
                  .Type = "perm.result",
                  .RID = 7,
                  .Code = kep::CodeBadRequest,
                  .Strike = 1}},
      {R"({"t":"teleport","rid":9})",
       {R"({"t":"error","rid":9,"code":"unsupported","message":"unsupported"})"},
       AuditEvent{.Kind = AuditUnknownType, .RID = 9, .Code = kep::CodeUnsupported}},
      {R"({"t":"teleport"})",
       {},
       AuditEvent{.Kind = AuditUnknownType, .Code = kep::CodeUnsupported}},
      {R"({"t":"file.request","rid":4,"xfer_id":"0123456789abcdef","path":"/x"})",
       {R"({"t":"error","rid":4,"code":"unsupported","message":"unsupported"})"},
       AuditEvent{.Kind = AuditUnsupported,
                  .Type = "file.request",
                  .RID = 4,
                  .Code = kep::CodeUnsupported}},
      {R"({"t":"file.cancel","xfer_id":"0123456789abcdef","reason":"user"})",
       {},
       AuditEvent{.Kind = AuditUnsupported, .Type = "file.cancel", .Code = kep::CodeUnsupported}},
      {R"({"t":"screen.select","rid":3,"index":5})",
       {R"({"t":"error","rid":3,"code":"not_found","message":"not_found"})"},
       std::nullopt},
      {R"({"t":"ping","ts":42})", {R"({"t":"pong","ts":42})"}, std::nullopt},
      {R"({"t":"error","code":"busy","message":"x"})", {}, std::nullopt},
      {R"({"t":"chat.msg","id":"a","text":"hi","ts":1})",
       {},
       AuditEvent{.Kind = AuditUnsupported, .Type = "chat.msg", .Code = kep::CodeUnsupported}},
      {R"({"t":"overlay.draw","monitor":0,"x":1,"y":1,"color":0,"cont":false})", {}, std::nullopt},
      {R"({"t":"perm.request","rid":11,"cap":"audio.listen"})",
       {R"({"t":"error","rid":11,"code":"unsupported","message":"unsupported"})"},
       AuditEvent{.Kind = AuditUnsupported,
                  .Type = "perm.request",
                  .RID = 11,
                  .Code = kep::CodeUnsupported}},
  };
  Start({}, R"("video.h264")");
  for (const auto& st : steps) {
    SCOPED_TRACE(st.in);
    size_t before = audit.Events().size();
    Viewer(st.in);
    EXPECT_EQ(sender.Take(), st.out);
    auto evs = audit.Events();
    if (st.rec) {
      ASSERT_EQ(evs.size(), before + 1);
      AuditEvent want = *st.rec;
      want.SID = sid;
      EXPECT_EQ(evs.back(), want);
    } else {
      EXPECT_EQ(evs.size(), before);
    }
  }
  EXPECT_FALSE(h->Done().Done());  // one strike only
  EXPECT_THAT(policy->Asked(), IsEmpty());
}

TEST_F(HandlerFixture, ThirdStrikeEndsTheSession) {
  Start({}, R"("video.h264")");
  Viewer(ViewerHello(""));          // duplicate hello
  Viewer("{not json");              // no type: plain bad request
  Viewer(std::string(65537, 'x'));  // too large
  EXPECT_THAT(sender.Take(),
              ElementsAre(R"({"t":"error","code":"bad_request","message":"bad_request"})",
                          R"({"t":"error","code":"bad_request","message":"bad_request"})",
                          R"({"t":"error","code":"too_large","message":"too_large"})",
                          R"({"t":"session.end","reason":"error"})"));
  EXPECT_THAT(Kinds(),
              ElementsAre(AuditDuplicateHello, AuditBadRequest, AuditTooLarge, AuditStrikeLimit));
  EXPECT_EQ(audit.Events().back().Strike, 3);
  EXPECT_TRUE(h->Done().WaitFor(seconds(10)));
  EXPECT_EQ(h->Reason(), kep::EndError);
}

TEST_F(HandlerFixture, BeforeTheHelloNothingButAHelloCounts) {
  Open({});
  Viewer(std::string(65537, 'x'));
  Viewer("{not json");
  Viewer(R"({"t":"perm.result","rid":7,"cap":"screen.view","decision":"deny"})");
  EXPECT_THAT(sender.Take(), IsEmpty());
  EXPECT_THAT(audit.Events(), IsEmpty());
}

TEST_F(HandlerFixture, NotesAreSuppressedAfterSixtyFour) {
  Start({}, R"("video.h264")");
  for (int i = 0; i < 70; ++i) h->HandleMessage(R"({"t":"teleport"})");
  Idle();
  Viewer(R"({"t":"cursor.pos"})");  // a strike is still recorded (any type refusal)
  auto kinds = Kinds();
  ASSERT_EQ(kinds.size(), 66u);
  EXPECT_EQ(kinds[63], AuditUnknownType);
  EXPECT_EQ(kinds[64], AuditSuppressed);
  EXPECT_EQ(kinds[65], AuditBadRequest);
}

TEST_F(HandlerFixture, ScreenSelectionAndVideo) {
  Start({}, R"("video.h264")");
  Viewer(R"({"t":"screen.select","rid":3,"index":1})");
  EXPECT_THAT(screens.selected, ElementsAre(1));
  EXPECT_THAT(Types(sender.Take()), ElementsAre("screen.info"));
  screens.selectErr = base::Errorf("pipeline: %w", ErrNoSuchMonitor);
  Viewer(R"({"t":"screen.select","rid":4,"index":0})");
  EXPECT_THAT(sender.Take(),
              ElementsAre(R"({"t":"error","rid":4,"code":"not_found","message":"not_found"})"));
  Viewer(R"({"t":"video.settings","quality":"speed","max_fps":30})");
  Viewer(R"({"t":"video.keyframe"})");
  EXPECT_THAT(video.settings, ElementsAre(VideoSettings{"speed", 30, 0, false}));
  EXPECT_EQ(video.keyframes, 1);
  ASSERT_OK(engine->Revoke(sid, kep::CapScreenView));
  Viewer(R"({"t":"video.settings","quality":"speed","max_fps":30})");
  EXPECT_THAT(sender.Take(),
              ::testing::Contains(
                  R"({"t":"error","code":"permission_denied","message":"permission_denied"})"));
  EXPECT_EQ(video.settings.size(), 1u);
}

TEST_F(HandlerFixture, OverlayBucket) {
  Start(F({"overlay.v1"}), R"("overlay.v1")");
  const std::string draw = R"({"t":"overlay.pointer","monitor":0,"x":1,"y":1})";
  for (int i = 0; i < 241; ++i) h->HandleMessage(draw);
  Idle();
  EXPECT_EQ(overlay.Count(), 240u);
  EXPECT_THAT(Kinds(), ElementsAre(AuditRateLimited));
  Advance(seconds(1));
  for (int i = 0; i < 121; ++i) h->HandleMessage(draw);
  Idle();
  EXPECT_EQ(overlay.Count(), 360u);
  EXPECT_EQ(Kinds().size(), 2u);
  // A monitor never shown is not drawn on.
  Advance(seconds(10));
  Viewer(R"({"t":"overlay.draw","monitor":3,"x":1,"y":1,"color":0,"cont":false})");
  EXPECT_EQ(overlay.Count(), 360u);
  EXPECT_THAT(sender.Take(), ::testing::Each(::testing::StartsWith(R"({"t":"ping")")));
}

TEST_F(HandlerFixture, ChatRate) {
  Start(F({"chat.v1"}), R"("chat.v1")");
  const std::string msg = R"({"t":"chat.msg","id":"a","text":"hi","ts":1})";
  for (int i = 0; i < 20; ++i) {
    Viewer(msg);
    Advance(milliseconds(100));
  }
  sender.Take();  // pings
  Viewer(msg);
  EXPECT_EQ(chat.Count(), 20u);
  EXPECT_THAT(sender.Take(),
              ElementsAre(R"({"t":"error","code":"rate_limited","message":"rate_limited"})"));
  Advance(milliseconds(8000));  // 10 s after the first accepted message
  Viewer(msg);
  EXPECT_EQ(chat.Count(), 21u);
  EXPECT_EQ(chat.got[0], (ChatMessage{"a", "hi", 1}));
}

// ---- re-entry ----

TEST_F(HandlerFixture, ReentryFromACallbackRunsInlineAndFromSendFails) {
  Start(F({"chat.v1"}), R"("chat.v1")");
  base::Error inside;
  chat.onChat = [&](const base::Context& ctx) {
    inside = h->SendChat(ctx, "x", "back", 2);
    h->Close(ctx);  // returns at once from inside the loop
  };
  Viewer(R"({"t":"chat.msg","id":"a","text":"hi","ts":1})");
  EXPECT_OK(inside);
  EXPECT_THAT(sender.Take(), ElementsAre(R"({"t":"chat.msg","id":"x","text":"back","ts":2})"));
  EXPECT_TRUE(h->Done().WaitFor(seconds(10)));
  EXPECT_EQ(h->SendMessage(base::Context::Background(), kep::CtlPing{}), ErrClosed);
}

// A collaborator on the loop may hold a context of its own (the file service sends with its
// service context from inside Files::Handle): its calls run inline, never waiting for the step
// they are part of, and the session goes on.
TEST_F(HandlerFixture, CallsFromTheLoopWithAForeignContextRunInline) {
  Start(F({"chat.v1"}), R"("chat.v1")");
  base::Error sent, chatted;
  std::promise<void> stepDone;
  chat.onChat = [&](const base::Context&) {
    kep::CtlPing ping;
    ping.ts = 5;
    sent = h->SendMessage(base::Context::Background(), ping);
    chatted = h->SendChat(base::Context::Background(), "x", "back", 2);
    stepDone.set_value();
  };
  h->HandleMessage(R"({"t":"chat.msg","id":"a","text":"hi","ts":1})");
  // The results are read once the step that wrote them is over.
  ASSERT_EQ(stepDone.get_future().wait_for(seconds(10)), std::future_status::ready)
      << "the loop waits for itself";
  EXPECT_OK(sent);
  EXPECT_OK(chatted);
  EXPECT_THAT(sender.Take(), ElementsAre(R"({"t":"ping","ts":5})",
                                         R"({"t":"chat.msg","id":"x","text":"back","ts":2})"));
  Viewer(R"({"t":"ping","ts":9})");
  EXPECT_THAT(sender.Take(), ElementsAre(R"({"t":"pong","ts":9})"));

  // From inside Send a foreign context fails like the send context does; Close returns.
  chat.onChat = [&](const base::Context&) { h->Close(base::Context::Background()); };
  sender.onSend = [&](const base::Context&) {
    sent = h->SendMessage(base::Context::Background(), kep::CtlPing{});
  };
  Viewer(R"({"t":"ping","ts":10})");
  EXPECT_EQ(sent, ErrCallFromSend);
  Viewer(R"({"t":"chat.msg","id":"b","text":"bye","ts":3})");
  EXPECT_TRUE(h->Done().WaitFor(seconds(10)));
}

// A synchronous call returns when its context ends, even while the loop is busy, and the loop
// then drops the call instead of running it.
TEST_F(HandlerFixture, SynchronousCallsReturnWhenTheirContextEnds) {
  Start({}, R"("video.h264")");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  sender.onSend = [&](const base::Context&) {
    entered.set_value();
    // Bounded, so that a handler that ignores the context still ends the test.
    (void)released.wait_for(seconds(10));
  };
  h->HandleMessage(R"({"t":"ping","ts":1})");
  entered.get_future().wait();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_THAT(h->End(ctx, kep::EndUser), testing::IsError(base::Canceled));
  EXPECT_THAT(h->SendMessage(ctx, kep::CtlPing{}), testing::IsError(base::Canceled));
  EXPECT_LT(std::chrono::steady_clock::now() - before, seconds(5));
  release.set_value();
  Idle();
  EXPECT_THAT(Types(sender.Take()), ElementsAre("pong"));
  EXPECT_FALSE(h->Done().Done());
  EXPECT_OK(h->End(base::Context::Background(), kep::EndUser));
  EXPECT_THAT(Types(sender.Take()), ElementsAre("session.end"));
}

TEST_F(HandlerFixture, CallsFromInsideSendFail) {
  Start({}, R"("video.h264")");
  base::Error fromSend, endFromSend;
  sender.onSend = [&](const base::Context& ctx) {
    fromSend = h->SendMessage(ctx, kep::CtlPing{});
    endFromSend = h->End(ctx, kep::EndUser);
  };
  kep::CtlPing ping;
  ping.ts = 3;
  EXPECT_OK(h->SendMessage(base::Context::Background(), ping));
  EXPECT_EQ(fromSend, ErrCallFromSend);
  EXPECT_EQ(endFromSend, ErrCallFromSend);
  EXPECT_FALSE(h->Done().Done());
}

TEST_F(HandlerFixture, EndAndItsErrors) {
  Start({}, R"("video.h264")");
  EXPECT_EQ(h->End(base::Context::Background(), kep::EndReason("bye")).Text(),
            "control: invalid end reason \"bye\"");
  EXPECT_THAT(sender.Take(), IsEmpty());
  EXPECT_OK(h->End(base::Context::Background(), kep::EndUser));
  EXPECT_THAT(sender.Take(), ElementsAre(R"({"t":"session.end","reason":"user"})"));
  EXPECT_TRUE(h->Done().WaitFor(seconds(10)));
  EXPECT_EQ(h->Reason(), kep::EndUser);
  EXPECT_EQ(h->End(base::Context::Background(), kep::EndUser), ErrClosed);
  EXPECT_THAT(sender.Take(), IsEmpty());
}

TEST_F(HandlerFixture, FailedSendFinishesWithError) {
  Start({}, R"("video.h264")");
  sender.failAll = true;
  base::Error err = h->SendMessage(base::Context::Background(), kep::CtlPing{});
  EXPECT_EQ(err.Text(), "send ping: channel closed");
  EXPECT_TRUE(h->Done().WaitFor(seconds(10)));
  EXPECT_EQ(h->Reason(), kep::EndError);
}

TEST_F(HandlerFixture, ViewerSessionEndAndEngineEnd) {
  Start({}, R"("video.h264")");
  Viewer(R"({"t":"session.end","reason":"user"})");
  EXPECT_TRUE(h->Done().WaitFor(seconds(10)));
  EXPECT_EQ(h->Reason(), kep::EndUser);
  EXPECT_THAT(sender.Take(), IsEmpty());
  h->Close(base::Context::Background());

  Open({});
  policy->Emit({.Kind = consent::EventEnded, .SID = sid, .endReason = kep::EndRevoked});
  EXPECT_TRUE(h->Done().WaitFor(seconds(10)));
  EXPECT_EQ(h->Reason(), kep::EndRevoked);
  EXPECT_THAT(sender.Take(), ElementsAre(R"({"t":"session.end","reason":"revoked"})"));
}

// The channel's close decides the end only while nothing else has: a close that comes once
// the handler has finished (the viewer's "session.end" handled just before it) keeps that end.
TEST_F(HandlerFixture, ChannelCloseDecidesOnlyAnOpenEnd) {
  struct Case {
    const char* name;
    std::function<void()> before;  // runs on a handler opened with the hello
    kep::EndReason reason;
    bool byClose;
  };
  const Case cases[] = {
      {"running", [] {}, kep::EndError, true},
      {"after the viewer's end",
       [this] {
         Viewer(R"({"t":"session.end","reason":"user"})");
         ASSERT_TRUE(h->Done().WaitFor(seconds(10)));
       },
       kep::EndUser, false},
      {"after the host's end",
       [this] {
         ASSERT_OK(h->End(base::Context::Background(), kep::EndRevoked));
         ASSERT_TRUE(h->Done().WaitFor(seconds(10)));
       },
       kep::EndRevoked, false},
      {"after the host closed it", [this] { h->Close(base::Context::Background()); },
       kep::EndHostClosed, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Start({}, R"("video.h264")");
    tc.before();
    EXPECT_TRUE(h->HandleClose());
    EXPECT_TRUE(h->Done().WaitFor(seconds(10)));
    EXPECT_EQ(h->Reason(), tc.reason);
    EXPECT_EQ(h->EndedByClose(), tc.byClose);
    h->Close(base::Context::Background());
    h.reset();
    sender.Take();
  }
  // Never opened: nothing was queued, and the caller decides.
  auto r = Handler::New(BaseConfig({}));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE((*r)->HandleClose());
  (*r)->Close(base::Context::Background());
  EXPECT_FALSE((*r)->HandleClose());
}

TEST_F(HandlerFixture, RefreshesAndPostedReplies) {
  std::vector<kep::Feature> offered = F({"video.h264", "chat.v1"});
  std::mutex offeredMu;
  Open(F({"video.h264", "chat.v1", "input.v1"}), [&](Config& c) {
    c.Advertised = [&] {
      std::lock_guard lock(offeredMu);
      return offered;
    };
  });
  // Before the hello nothing posted reaches the viewer.
  h->SendError(1, kep::CodeInternal);
  h->AddStrike(AuditBadRequest, "file.offer", kep::CodeBadRequest);
  h->Report(AuditRateLimited, "file.offer", kep::CodeRateLimited);
  h->RefreshFeatures();
  Idle();
  EXPECT_THAT(sender.Take(), IsEmpty());
  EXPECT_THAT(audit.Events(), IsEmpty());

  Viewer(ViewerHello(R"("chat.v1","input.v1")"));
  EXPECT_TRUE(h->Negotiated(kep::Feature("chat.v1")));
  EXPECT_FALSE(h->Negotiated(kep::Feature("input.v1")));  // not offered at the moment
  sender.Take();
  {
    std::lock_guard lock(offeredMu);
    offered = F({"input.v1"});
  }
  h->RefreshFeatures();
  Idle();
  EXPECT_TRUE(h->Negotiated(kep::Feature("input.v1")));
  EXPECT_FALSE(h->Negotiated(kep::Feature("chat.v1")));
  EXPECT_THAT(sender.Take(),
              ElementsAre(R"({"t":"perm.state","granted":[{"cap":"screen.view","mode":"session"}],)"
                          R"("input_suspended":false,"features":["input.v1"]})"));
  h->RefreshFeatures();  // the same list: nothing sent
  h->RefreshScreenInfo();
  Idle();
  EXPECT_THAT(Types(sender.Take()), ElementsAre("screen.info"));
  EXPECT_EQ(h->SendChat(base::Context::Background(), "i", "t", 1), ErrNotNegotiated);

  h->SendBadRequest(4);
  h->Report(AuditRateLimited, "file.offer", kep::CodeRateLimited);
  h->AddStrike(AuditBadRequest, "file.offer", kep::Code());
  Idle();
  EXPECT_THAT(sender.Take(),
              ElementsAre(R"({"t":"error","rid":4,"code":"bad_request","message":"bad_request"})",
                          R"({"t":"error","code":"rate_limited","message":"rate_limited"})"));
  EXPECT_EQ(audit.Events().back(),
            (AuditEvent{.Kind = AuditBadRequest, .SID = sid, .Type = "file.offer", .Strike = 1}));
}

TEST_F(HandlerFixture, FullInboundQueueMakesTheChannelWait) {
  Start(F({"chat.v1"}), R"("chat.v1")");
  std::mutex gate;
  std::unique_lock hold(gate);
  std::atomic<bool> inCallback{false};
  chat.onChat = [&](const base::Context&) {
    inCallback = true;
    std::lock_guard wait(gate);  // the loop is stuck here until the test lets go
  };
  h->HandleMessage(R"({"t":"chat.msg","id":"a","text":"hi","ts":1})");
  while (!inCallback) std::this_thread::yield();
  for (int i = 0; i < 64; ++i) h->HandleMessage(R"({"t":"pong","ts":1})");
  std::atomic<bool> delivered{false};
  std::thread channel([&] {
    h->HandleMessage(R"({"t":"pong","ts":1})");
    delivered = true;
  });
  EXPECT_FALSE(delivered.load());
  hold.unlock();
  channel.join();
  EXPECT_TRUE(delivered.load());
  chat.onChat = nullptr;
  Idle();
  // Closing releases a channel that waits for room, dropping its message.
  std::unique_lock hold2(gate);
  chat.onChat = [&](const base::Context&) { std::lock_guard wait(gate); };
  h->HandleMessage(R"({"t":"chat.msg","id":"a","text":"hi","ts":1})");
  for (int i = 0; i < 64; ++i) h->HandleMessage(R"({"t":"pong","ts":1})");
  std::thread blocked([&] { h->HandleMessage(R"({"t":"pong","ts":1})"); });
  std::thread closer([&] { h->Close(base::Context::Background()); });
  hold2.unlock();
  blocked.join();
  closer.join();
  EXPECT_TRUE(h->Done().Done());
}

// ---- permission requests ----

TEST_F(HandlerFixture, AllowedRequestSendsResultThenForcedState) {
  Start(F({"input.keys.basic"}), R"("input.keys.basic")");
  Viewer(R"({"t":"perm.request","rid":1,"cap":"input.control","reason":"help"})");
  ASSERT_TRUE(policy->WaitWaiting(1));
  EXPECT_EQ(policy->Asked()[0].Reason, "help");
  policy->Answer(1, {kep::DecisionAllowOnce, kep::PermReasonUser});
  ASSERT_TRUE(sender.WaitFor(2));
  Idle();
  auto sent = sender.Take();
  ASSERT_THAT(Types(sent), ElementsAre("perm.result", "perm.state"));
  EXPECT_EQ(sent[0], R"({"t":"perm.result","rid":1,"cap":"input.control","decision":"allow_once",)"
                     R"("reason":"user"})");
  // The engine's equal state afterwards is not repeated.
  policy->Emit({.Kind = consent::EventState, .SID = sid});
  Idle();
  EXPECT_THAT(sender.Take(), IsEmpty());
}

TEST_F(HandlerFixture, QueueOfThirtyTwoAndOutOfOrderAnswers) {
  Start(F({"input.v1"}), R"("input.v1")");
  for (int rid = 1; rid <= 32; ++rid) {
    h->HandleMessage(R"({"t":"perm.request","rid":)" + std::to_string(rid) +
                     R"(,"cap":"input.control"})");
  }
  ASSERT_TRUE(policy->WaitWaiting(32));
  Idle();
  Viewer(R"({"t":"perm.request","rid":33,"cap":"input.control"})");
  Viewer(R"({"t":"perm.request","rid":5,"cap":"input.control"})");  // still waiting
  EXPECT_THAT(sender.Take(),
              ElementsAre(R"({"t":"perm.result","rid":33,"cap":"input.control","decision":"deny",)"
                          R"("reason":"queue_full"})",
                          R"({"t":"error","rid":5,"code":"bad_request","message":"bad_request"})"));
  EXPECT_THAT(Kinds(), ElementsAre(AuditRateLimited, AuditDuplicateRID));
  policy->Answer(20, {kep::DecisionDeny, kep::PermReasonUser});
  policy->Answer(3, {kep::DecisionTimeout, kep::PermReasonTimeout});
  ASSERT_TRUE(sender.WaitFor(2));
  Idle();
  auto sent = sender.Take();
  ASSERT_EQ(sent.size(), 2u);
  std::sort(sent.begin(), sent.end());
  EXPECT_THAT(sent[0], ::testing::HasSubstr(R"("rid":20,)"));
  EXPECT_THAT(sent[1], ::testing::HasSubstr(R"("rid":3,)"));
  EXPECT_EQ(HandlerTest::Inflight(*h), 30u);
  // Errors of the engine map to replies.
  policy->Answer(6, {}, base::Errorf("x: %w", consent::ErrBadRequest));
  policy->Answer(7, {}, consent::ErrInputControlUnavailable);
  policy->Answer(8, {}, consent::ErrSessionEnded);
  policy->Answer(9, {}, base::Error::New("disk on fire"));
  ASSERT_TRUE(sender.WaitFor(3));
  ASSERT_TRUE(policy->WaitWaiting(26));
  Idle();
  sent = sender.Take();
  std::sort(sent.begin(), sent.end());
  EXPECT_THAT(sent,
              ElementsAre(R"({"t":"error","rid":6,"code":"bad_request","message":"bad_request"})",
                          R"({"t":"error","rid":7,"code":"unsupported","message":"unsupported"})",
                          R"({"t":"error","rid":9,"code":"internal","message":"internal"})"));
}

TEST_F(HandlerFixture, TeardownCancelsRequestsSilently) {
  Start(F({"input.v1"}), R"("input.v1")");
  Viewer(R"({"t":"perm.request","rid":1,"cap":"input.control"})");
  ASSERT_TRUE(policy->WaitWaiting(1));
  h->Close(base::Context::Background());
  EXPECT_TRUE(policy->WaitWaiting(0));
  EXPECT_THAT(sender.Take(), IsEmpty());
  EXPECT_EQ(h->Reason(), kep::EndHostClosed);
}

TEST_F(HandlerFixture, BrowseScopeErrors) {
  Start(F({"fs.v1"}), R"("fs.v1")");
  files.browseErr = NewScopeError({kep::CodeBadRequest, true, base::Error::New("dotdot")});
  EXPECT_EQ(files.browseErr.Text(), "control: fs.browse scope: dotdot");
  Viewer(R"({"t":"perm.request","rid":2,"cap":"fs.browse","scope":{"path":"/a/../b"}})");
  ASSERT_TRUE(sender.WaitFor(1));
  Idle();
  EXPECT_THAT(sender.Take(),
              ElementsAre(R"({"t":"error","rid":2,"code":"bad_request","message":"bad_request"})"));
  EXPECT_EQ(audit.Events().back(), (AuditEvent{.Kind = AuditBadRequest,
                                               .SID = sid,
                                               .Type = "perm.request",
                                               .RID = 2,
                                               .Code = kep::CodeBadRequest,
                                               .Strike = 1}));
  files.browseErr = NewScopeError({kep::CodeNotFound, false, base::Error::New("gone")});
  Viewer(R"({"t":"perm.request","rid":3,"cap":"fs.browse","scope":{"path":"/gone"}})");
  ASSERT_TRUE(sender.WaitFor(1));
  Idle();
  EXPECT_THAT(sender.Take(),
              ElementsAre(R"({"t":"error","rid":3,"code":"not_found","message":"not_found"})"));
  EXPECT_EQ(audit.Events().back().Kind, AuditPermissionDenied);
  // A code the wire cannot carry still answers the request.
  files.browseErr = NewScopeError({kep::Code("path_weird"), false, base::Error::New("odd")});
  Viewer(R"({"t":"perm.request","rid":5,"cap":"fs.browse","scope":{"path":"/odd"}})");
  ASSERT_TRUE(sender.WaitFor(1));
  Idle();
  EXPECT_THAT(sender.Take(),
              ElementsAre(R"({"t":"error","rid":5,"code":"internal","message":"internal"})"));
  files.browseErr = {};
  Viewer(R"({"t":"perm.request","rid":4,"cap":"fs.browse","scope":{"path":"/srv"}})");
  ASSERT_TRUE(policy->WaitWaiting(1));
  EXPECT_EQ(policy->Asked().back().scope.Path, "/srv");
  EXPECT_THAT(policy->Asked(), ::testing::SizeIs(1));
}

TEST_F(HandlerFixture, PermStateAndRevokedScopes) {
  EngineTest::AddGrant(
      *engine, sid,
      {kep::CapFsBrowse, consent::Scope{.Path = "C:\\Users\\a"}, kep::PermModeSession}, false, "");
  EngineTest::AddGrant(
      *engine, sid,
      {kep::CapFsBrowse, consent::Scope{.Path = "/srv", .Recursive = true}, kep::PermModeSession},
      false, "");
  EngineTest::AddGrant(
      *engine, sid,
      {kep::CapFileDownload, consent::Scope{.Path = "/f", .Size = 3}, kep::PermModeOnce}, false,
      "");
  Open(F({"fs.v1", "file.v1"}));
  Viewer(ViewerHello(R"("fs.v1","file.v1")"));
  auto sent = sender.Take();
  ASSERT_THAT(Types(sent), ElementsAre("screen.info", "perm.state"));
  EXPECT_THAT(sent[1], ::testing::HasSubstr(R"({"cap":"fs.browse","scope":{"path":"C:/Users/a"})"));
  EXPECT_THAT(sent[1], ::testing::Not(::testing::HasSubstr("file.download")));
  policy->Emit({.Kind = consent::EventRevoked, .SID = sid, .cap = kep::CapFsBrowse});
  policy->Emit({.Kind = consent::EventRevoked, .SID = sid, .cap = kep::CapFileDownload});
  policy->Emit({.Kind = consent::EventRevoked, .SID = SessionID{}, .cap = kep::CapFsBrowse});
  Idle();
  EXPECT_THAT(
      sender.Take(),
      ElementsAre(
          R"({"t":"perm.revoked","cap":"fs.browse","scope":{"path":"C:/Users/a"}})",
          R"({"t":"perm.revoked","cap":"fs.browse","scope":{"path":"/srv","recursive":true}})",
          R"({"t":"perm.revoked","cap":"file.download"})"));
}

}  // namespace
}  // namespace kestrova::control
