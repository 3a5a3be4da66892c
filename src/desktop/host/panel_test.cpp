#include "desktop/host/panel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/consent/engine.h"
#include "agent/session/host.h"
#include "desktop/host/panel_fake_test.h"

namespace kestrova::host {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::SizeIs;

TEST_F(PanelFixture, NewNeedsWindowsAndShield) {
  PanelHooks h;
  EXPECT_FALSE(Panel::New(h));
  h.Windows = &windows;
  auto p = Panel::New(h);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "host: PanelHooks.Shield is required");
  h.Shield = &shield;
  EXPECT_OK(Panel::New(h));
}

TEST_F(PanelFixture, StateWithoutSessionsHasEveryArrayAndNoOptionalMember) {
  auto p = make();
  EXPECT_EQ(p->GetState().JSON(),
            R"({"sessions":[],"paused":false,"input_suspended":false,"notices":[],)"
            R"("compact":false,"chat":[],"secure_desktop":false,"secure_approval":false,)"
            R"("transfers":[],"files":[],"annotations_available":false,"annotations":false,)"
            R"("partner_drawing":false,"snapshot_at":0})");
}

TEST_F(PanelFixture, StateWithASessionATransferAndNoticesInItsFixedOrder) {
  overlay::Model model(clock);
  PanelHooks h = hooks();
  h.Overlay = &model;
  auto p = make(std::move(h));
  session::Event acc = accepted(1, {kep::CapScreenView, kep::CapInputControl});
  acc.ExtraTrust = true;
  acc.RelayOnly = true;
  p->onSessionEvent(acc);
  clock.Advance(std::chrono::seconds(2));
  session::Event tr = event(session::EventTransport, 1);
  tr.Pair = rtc::Transport{"host", "relay", "udp"};
  p->onSessionEvent(tr);
  session::Event enc = event(session::EventEncoder, 1);
  enc.Detail = "x264";
  p->onSessionEvent(enc);
  p->onSessionEvent(
      fileEvent(1, {.XferID = "t1", .Name = "a.bin", .Size = 10, .Started = true, .Upload = true}));
  p->onSessionEvent(fileEvent(1, {.Received = true,
                                  .XferID = "t0",
                                  .Name = "b.exe",
                                  .Path = "/home/u/Downloads/b.exe",
                                  .Size = 7,
                                  .SHA256 = "ab",
                                  .Class = "executable",
                                  .Mismatch = true,
                                  .Mark = "mode_only"}));
  consent::Event notice{.Kind = consent::EventNotice,
                        .SID = consentSid(1),
                        .cap = kep::CapClipboardRead,
                        .Notice = consent::NoticeCapBlocked};
  ASSERT_TRUE(engine->Fire(notice));
  p->onSessionEvent(event(session::EventChat, 1));

  const std::string sid = sidText(1);
  EXPECT_EQ(p->GetState().JSON(),
            R"({"sessions":[{"sid":")" + sid +
                R"(","peer_id":"123456789","viewer_name":"Ann Lee",)"
                R"("granted":["screen.view","input.control"],"active":false,"extra_trust":true,)"
                R"("extra_name":"trusted 123456789","since_ms":1700000000000,"mic_active":false,)"
                R"("audio_active":false,"relay_only":true,"transport":"relay","encoder":"x264"}],)"
                R"("paused":false,"input_suspended":false,"notices":[{"sid":")" +
                sid +
                R"(","kind":"cap_blocked","cap":"clipboard.read"}],"compact":false,)"
                R"("chat":[{"sid":")" +
                sid +
                R"(","from":"viewer","text":"","ts_ms":1700000002000}],)"
                R"("secure_desktop":false,"secure_approval":false,)"
                R"("transfers":[{"sid":")" +
                sid +
                R"(","xfer_id":"t1","name":"a.bin","size":10,"done":0,"upload":true}],)"
                R"("files":[{"sid":")" +
                sid +
                R"(","xfer_id":"t0","kind":"received","name":"b.exe","size":7,"sha256":"ab",)"
                R"("class":"executable","mismatch":true,"mark":"mode_only","can_show":true}],)"
                R"("annotations_available":true,"annotations":false,"partner_drawing":false,)"
                R"("snapshot_at":0})");
  p->stop();
}

TEST_F(PanelFixture, AcceptedOpensOneProtectedWindowAtTheTopCentre) {
  auto p = make();
  windows.SetWorkArea(consentwin::Rect{100, 50, 1100, 1050});
  p->onSessionEvent(accepted(1));
  p->onSessionEvent(accepted(1));  // a repeat adds no view and no window
  flush(*p);
  ASSERT_THAT(windows.Windows(), SizeIs(1));
  auto w = windows.Windows()[0];
  EXPECT_EQ(w->Spec(), (consentwin::WindowSpec{"", "/panel.html", "Kestrova", 440, 656, true}));
  EXPECT_THAT(w->Calls(), ElementsAre("bounds (380,58)-(820,714)", "show", "focus"));
  EXPECT_THAT(shield.Calls(), ElementsAre(Pair(w->HWND(), "panel")));
  EXPECT_THAT(p->GetState().Sessions, SizeIs(1));
  EXPECT_EQ(p->windowHandle(), w->HWND());
  EXPECT_EQ(p->protection(), shield.Protections()[0]);
  EXPECT_TRUE(logged("panel window: display affinity not set"));
  EXPECT_TRUE(logged("\"result\":\"unsupported\""));
  // Every accepted event is followed by the state.
  EXPECT_THAT(Emitted(), SizeIs(2));
}

TEST_F(PanelFixture, PlacementFollowsTheWorkArea) {
  struct Case {
    consentwin::Rect area;
    std::string full, pill;
  } cases[] = {
      {{0, 0, 1920, 1040}, "bounds (740,8)-(1180,664)", "bounds (740,8)-(1180,54)"},
      {{-1280, 0, 0, 1024}, "bounds (-860,8)-(-420,664)", "bounds (-860,8)-(-420,54)"},
      // Narrower than the panel: the left edges meet.
      {{10, 20, 310, 500}, "bounds (10,28)-(450,684)", "bounds (10,28)-(450,74)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.full);
    windows.SetWorkArea(c.area);
    auto p = make();
    p->onSessionEvent(accepted(1));
    flush(*p);
    ASSERT_OK(p->SetCompact(true));
    flush(*p);
    auto w = windows.Windows().back();
    EXPECT_THAT(w->Calls(), ElementsAre(c.full, "show", "focus", c.pill));
    p->stop();
  }
}

TEST_F(PanelFixture, UnknownWorkAreaLeavesTheWindowWhereItIs) {
  windows.SetWorkArea(base::Fail(base::Error::New("no monitor")));
  auto p = make();
  p->onSessionEvent(accepted(1));
  flush(*p);
  EXPECT_THAT(windows.Windows()[0]->Calls(), ElementsAre("show", "focus"));
  EXPECT_TRUE(logged("panel window: work area unknown"));
}

TEST_F(PanelFixture, TheUsersCloseCollapsesToThePillAndANewWindowOpensFull) {
  auto p = make();
  p->onSessionEvent(accepted(1));
  flush(*p);
  auto w = windows.Windows()[0];
  EXPECT_TRUE(w->UserClose());
  flush(*p);
  EXPECT_FALSE(w->Closed());
  EXPECT_EQ(w->Bounds(), (consentwin::Rect{740, 8, 1180, 54}));
  EXPECT_TRUE(p->GetState().Compact);
  EXPECT_THAT(Emitted().back().second, HasSubstr(R"("compact":true)"));

  // The last session goes: the window closes (its own close is not refused) and the pill
  // does not outlive it.
  p->onSessionEvent(event(session::EventEnded, 1));
  flush(*p);
  EXPECT_TRUE(w->Closed());
  EXPECT_TRUE(shield.Protections()[0]->Ended());
  EXPECT_FALSE(p->GetState().Compact);
  EXPECT_EQ(p->windowHandle(), 0u);
  p->onSessionEvent(accepted(2));
  flush(*p);
  ASSERT_THAT(windows.Windows(), SizeIs(2));
  EXPECT_EQ(windows.Windows()[1]->Bounds(), (consentwin::Rect{740, 8, 1180, 664}));
}

// The shell asks the closing hook on its own thread, after Close has returned. The close the
// session's end asks for still closes, also when the person's close arrives in between, and
// the person's own close of the next window still collapses it.
TEST_F(PanelFixture, TheSessionsEndClosesTheWindowWhenTheShellAsksTheHookLater) {
  auto p = make();
  p->onSessionEvent(accepted(1));
  flush(*p);
  auto w = windows.Windows()[0];
  w->DeferCloses();
  p->onSessionEvent(event(session::EventEnded, 1));
  flush(*p);
  EXPECT_FALSE(w->UserClose());  // the person's close while ours is on its way is not kept
  EXPECT_EQ(w->RunDeferredClose(), 1);
  EXPECT_TRUE(w->Closed());
  EXPECT_FALSE(p->GetState().Compact);

  p->onSessionEvent(accepted(2));
  flush(*p);
  ASSERT_THAT(windows.Windows(), SizeIs(2));
  auto w2 = windows.Windows()[1];
  w2->DeferCloses();
  w2->Close();  // the person's close through the shell
  EXPECT_EQ(w2->RunDeferredClose(), 1);
  flush(*p);
  EXPECT_FALSE(w2->Closed());
  EXPECT_TRUE(p->GetState().Compact);
  ASSERT_OK(p->DisconnectAll());
  p->onSessionEvent(event(session::EventEnded, 2));
  flush(*p);
  EXPECT_EQ(w2->RunDeferredClose(), 1);
  EXPECT_TRUE(w2->Closed());
  EXPECT_EQ(p->windowHandle(), 0u);
}

TEST_F(PanelFixture, ASessionAcceptedBeforeThePendingCloseRunsKeepsTheWindow) {
  auto p = make();
  p->onSessionEvent(accepted(1));
  flush(*p);
  auto release = hold(*p);
  p->onSessionEvent(event(session::EventEnded, 1));  // queues a close
  p->onSessionEvent(accepted(2));                    // and then an open
  release();
  flush(*p);
  ASSERT_THAT(windows.Windows(), SizeIs(1));
  EXPECT_FALSE(windows.Windows()[0]->Closed());
  EXPECT_NE(p->windowHandle(), 0u);
}

TEST_F(PanelFixture, AFullJobQueueEndsEverySessionWithError) {
  auto p = make();
  p->onSessionEvent(accepted(1));
  flush(*p);
  auto release = hold(*p);
  for (size_t i = 0; i < kPanelJobs; ++i) ASSERT_OK(p->SetCompact(i % 2 == 0));
  EXPECT_EQ(internal::panelAccess::Queued(*p), kPanelJobs);
  EXPECT_THAT(HostCalls(), IsEmpty());
  ASSERT_OK(p->SetCompact(true));
  EXPECT_THAT(HostCalls(), ElementsAre("disconnect all error"));
  EXPECT_TRUE(logged("panel queue is full: ending all sessions"));
  release();
  p->stop();
}

TEST_F(PanelFixture, AWindowThatCannotBeMadeOrProtectedFailsThePanel) {
  using Arrange = std::function<void(consentwin::FakeWindowFactory&, consentwin::FakeShield&)>;
  struct Case {
    std::string name;
    Arrange arrange;
    std::string err;
    bool closed;         // a window was made and had to go again
    bool waits = false;  // for a handle that never comes
  } cases[] = {
      {"creation fails", [](auto& w, auto&) { w.FailNew(base::Error::New("no app")); },
       "create panel window: no app", false},
      {"no native handle", [](auto& w, auto&) { w.SetNextHandle(0); },
       "consentwin: window has no native handle", true, true},
      {"the shield refuses", [](auto&, auto& s) { s.Fail(base::Error::New("guard stopped")); },
       "protect panel window: guard stopped", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    consentwin::FakeWindowFactory wins;
    consentwin::FakeShield sh;
    c.arrange(wins, sh);
    logs = std::make_shared<base::MemorySink>();
    {
      std::lock_guard lock(mu);
      hostCalls.clear();
      emitted.clear();
    }
    PanelHooks h = hooks();
    h.Windows = &wins;
    h.Shield = &sh;
    h.HandleWait = std::chrono::seconds(5);
    auto p = make(std::move(h));
    p->onSessionEvent(accepted(1));
    if (c.waits) {
      auto w = wins.WaitWindow(0);
      ASSERT_NE(w, nullptr);
      ASSERT_TRUE(w->WaitAwaiting());
      clock.Advance(std::chrono::seconds(5));
    }
    flush(*p);
    EXPECT_THAT(HostCalls(), ElementsAre("disconnect all error"));
    EXPECT_THAT(Emitted(), Contains(Pair("host:notice", R"({"code":"panel_failed"})")));
    EXPECT_TRUE(logged("panel window unavailable: ending all sessions"));
    EXPECT_TRUE(logged(c.err)) << c.err;
    EXPECT_EQ(p->windowHandle(), 0u);
    if (c.closed) {
      ASSERT_THAT(wins.Windows(), SizeIs(1));
      EXPECT_TRUE(wins.Windows()[0]->Closed());
    } else {
      EXPECT_THAT(wins.Windows(), IsEmpty());
    }
    // The panel gave up: a later event of the same session opens nothing more.
    p->onSessionEvent(event(session::EventActive, 1));
    flush(*p);
    EXPECT_THAT(wins.Windows(), SizeIs(c.closed ? 1 : 0));
    p->stop();
  }
}

TEST_F(PanelFixture, AWindowWhoseHandleComesOnceMappedIsProtectedWithIt) {
  // A window drawn by another process (a browser) has no handle until that process maps it.
  windows.SetNextHandle(0);
  auto p = make();
  p->onSessionEvent(accepted(1));
  auto w = windows.WaitWindow(0);
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(w->WaitAwaiting());
  EXPECT_THAT(shield.Calls(), IsEmpty());
  w->SetHandle(0x4242);
  flush(*p);
  EXPECT_THAT(shield.Calls(), ElementsAre(Pair(0x4242u, "panel")));
  EXPECT_THAT(w->Calls(), ElementsAre(::testing::StartsWith("bounds"), "show", "focus"));
  EXPECT_EQ(p->windowHandle(), 0x4242u);
  EXPECT_THAT(HostCalls(), IsEmpty());
  p->stop();
}

TEST_F(PanelFixture, StopClosesTheWindowWhateverTheSessionsAndDropsLaterJobs) {
  auto p = make();
  p->onSessionEvent(accepted(1));
  flush(*p);
  auto w = windows.Windows()[0];
  p->stop();
  EXPECT_TRUE(w->Closed());
  EXPECT_EQ(engine->Cancelled(), 1);
  EXPECT_FALSE(engine->Fire(consent::Event{.Kind = consent::EventSuspension}));
  p->onSessionEvent(accepted(2));
  EXPECT_OK(p->SetCompact(true));
  EXPECT_EQ(internal::panelAccess::Queued(*p), 0u);
  EXPECT_THAT(windows.Windows(), SizeIs(1));
  EXPECT_THAT(p->Revoke(sidText(1), "input.control"), testing::IsError(ErrPanelNotRunning));
  p->stop();  // again: nothing
}

TEST_F(PanelFixture, ChatKeepsTheNewestHundredLinesAndAnEndedSessionTakesItsOwn) {
  auto p = make();
  p->onSessionEvent(accepted(1));
  p->onSessionEvent(accepted(2));
  for (int i = 0; i < 101; ++i) {
    session::Event ev = event(session::EventChat, 1);
    ev.Text = "line " + std::to_string(i);
    p->onSessionEvent(ev);
  }
  auto chat = p->GetState().Chat;
  ASSERT_THAT(chat, SizeIs(100));
  EXPECT_EQ(chat.front().Text, "line 1");
  EXPECT_EQ(chat.back().Text, "line 100");

  ASSERT_OK(p->SendChat(sidText(2), "hello"));
  {
    std::lock_guard lock(mu);
    chatErr = session::ErrChatUnavailable;
  }
  base::Error err = p->SendChat(sidText(2), "refused");
  EXPECT_THAT(err, testing::IsError(session::ErrChatUnavailable));
  EXPECT_EQ(err.Text(), "send chat: session: chat is not available");
  chat = p->GetState().Chat;
  ASSERT_THAT(chat, SizeIs(100));
  EXPECT_EQ(chat.back(), (ChatLine{sidText(2), "host", "hello", 1'700'000'000'000}));

  p->onSessionEvent(event(session::EventEnded, 1));
  EXPECT_THAT(p->GetState().Chat,
              ElementsAre(ChatLine{sidText(2), "host", "hello", 1'700'000'000'000}));
}

TEST_F(PanelFixture, SessionEventsUpdateTheirView) {
  auto p = make();
  p->onSessionEvent(accepted(1));
  clock.Advance(std::chrono::seconds(5));
  p->onSessionEvent(event(session::EventActive, 1));
  struct Step {
    std::string detail;
    bool audio, mic;
  } steps[] = {{"listen:on", true, false},
               {"speak:on", true, true},
               {"other", true, true},
               {"listen:off", false, true},
               {"speak:off", false, false}};
  for (const auto& s : steps) {
    session::Event ev = event(session::EventAudio, 1);
    ev.Detail = s.detail;
    p->onSessionEvent(ev);
    const auto v = p->GetState().Sessions[0];
    EXPECT_EQ(v.AudioActive, s.audio) << s.detail;
    EXPECT_EQ(v.MicActive, s.mic) << s.detail;
  }
  session::Event tr = event(session::EventTransport, 1);
  tr.Pair = rtc::Transport{"srflx", "host", "udp"};
  p->onSessionEvent(tr);
  const auto v = p->GetState().Sessions[0];
  EXPECT_TRUE(v.Active);
  EXPECT_EQ(v.SinceMs, 1'700'000'005'000);
  EXPECT_EQ(v.Transport, "direct");

  // Events that change nothing emit nothing.
  const size_t before = EmitCount();
  session::Event enc = event(session::EventEncoder, 9);
  enc.Detail = "x";
  p->onSessionEvent(enc);
  p->onSessionEvent(event(session::EventTransport, 1));  // no candidate pair
  p->onSessionEvent(event(session::EventWarning, 1));
  p->onSessionEvent(fileEvent(9, {.XferID = "t", .Started = true}));
  EXPECT_EQ(EmitCount(), before);
}

TEST_F(PanelFixture, EngineEventsSetRightsSuspensionAndNotices) {
  auto p = make();
  p->onSessionEvent(accepted(1));
  auto fire = [&](consent::Event ev) { ASSERT_TRUE(engine->Fire(ev)); };

  fire({.Kind = consent::EventSuspension, .Suspend = {true, kep::SuspendSecureApproval}});
  EXPECT_TRUE(p->GetState().InputSuspended);
  EXPECT_TRUE(p->GetState().SecureApproval);
  fire({.Kind = consent::EventSuspension, .Suspend = {true, kep::SuspendReason("host_paused")}});
  EXPECT_FALSE(p->GetState().SecureApproval);
  fire({.Kind = consent::EventSuspension, .Suspend = {true, kep::SuspendSecureApproval}});

  consent::Event st{.Kind = consent::EventState, .SID = consentSid(1)};
  st.State.Granted = {{kep::CapScreenView, {}, {}},
                      {kep::CapFsBrowse, {}, {}},
                      {kep::CapFsBrowse, {}, {}},
                      {kep::CapInputControl, {}, {}}};
  st.State.InputSuspended = false;
  fire(st);
  auto s = p->GetState();
  EXPECT_THAT(s.Sessions[0].Granted, ElementsAre("screen.view", "fs.browse", "input.control"));
  // Approval never shows without a suspension.
  EXPECT_FALSE(s.InputSuspended);
  EXPECT_FALSE(s.SecureApproval);

  consent::Event rate{.Kind = consent::EventNotice,
                      .SID = consentSid(1),
                      .cap = kep::CapClipboardRead,
                      .Notice = consent::NoticeRateLimited};
  fire(rate);
  fire(rate);  // the same notice again is listed once
  consent::Event other = rate;
  other.SID = consentSid(7);  // a session the panel does not list
  fire(other);
  const size_t before = EmitCount();
  fire({.Kind = consent::EventRevoked, .SID = consentSid(1), .cap = kep::CapFsBrowse});
  fire({.Kind = consent::EventEnded, .SID = consentSid(1)});
  EXPECT_EQ(EmitCount(), before);
  EXPECT_THAT(p->GetState().Notices,
              ElementsAre(NoticeView{sidText(1), "rate_limited", "clipboard.read"}));
}

TEST_F(PanelFixture, CapabilityAndSessionIDAreCheckedBeforeTheEngineIsAsked) {
  auto p = make();
  using Method = base::Error (Panel::*)(std::string_view, std::string_view);
  for (Method m : {&Panel::Revoke, &Panel::BlockCap, &Panel::UnblockCap}) {
    base::Error err = (p.get()->*m)(sidText(1), "x");
    EXPECT_THAT(err, testing::IsError(consent::ErrBadRequest));
    EXPECT_EQ(err.Text(), R"(capability "x": consent: bad request)");
    err = (p.get()->*m)("not-a-session", "input.control");
    EXPECT_THAT(err, testing::IsError(kep::ErrInvalidB64u));
    EXPECT_THAT(err.Text(), ::testing::StartsWith("session id: "));
    // 15 bytes are well-formed base64url but no session ID.
    EXPECT_THAT((p.get()->*m)(kep::EncodeB64u(crypto::Bytes(15, 1)), "input.control"),
                testing::IsError(kep::ErrInvalidB64u));
  }
  EXPECT_THAT(engine->Calls(), IsEmpty());
  ASSERT_OK(p->Revoke(sidText(1), "input.control"));
  ASSERT_OK(p->BlockCap(sidText(1), "clipboard.read"));
  engine->FailWith(consent::ErrBadRequest);
  EXPECT_THAT(p->UnblockCap(sidText(1), "session.record"),
              testing::IsError(consent::ErrBadRequest));
  EXPECT_THAT(engine->Calls(), ElementsAre("revoke " + sidText(1) + " input.control",
                                           "block " + sidText(1) + " clipboard.read",
                                           "unblock " + sidText(1) + " session.record"));
}

TEST_F(PanelFixture, PauseDisconnectAndDisconnectAllReachTheHost) {
  auto p = make();
  ASSERT_OK(p->Pause(true));
  EXPECT_TRUE(p->GetState().Paused);
  ASSERT_OK(p->Pause(false));
  ASSERT_OK(p->Disconnect(sidText(3)));
  EXPECT_THAT(p->Disconnect("??"), testing::IsError(kep::ErrInvalidB64u));
  ASSERT_OK(p->DisconnectAll());
  EXPECT_THAT(HostCalls(),
              ElementsAre("flag on", "pause on", "flag off", "pause off",
                          "disconnect " + sidText(3) + " user", "disconnect all user"));
  EXPECT_THAT(Emitted(), SizeIs(2));
}

TEST_F(PanelFixture, AnnotationsSwitch) {
  {
    auto p = make();
    EXPECT_THAT(p->SetAnnotations(true), testing::IsError(ErrAnnotationsUnavailable));
  }
  overlay::Model model(clock);
  base::Error storeErr = base::Error::New("settings: locked");
  std::vector<std::string> applied;
  PanelHooks h = hooks();
  h.Overlay = &model;
  h.StoreAnnotations = [&](bool) { return storeErr; };
  h.ApplyAnnotations = [&](bool on) {
    applied.push_back(on ? "on" : "off");
    model.SetEnabled(on);
  };
  auto p = make(std::move(h));

  // Switching on needs the setting stored.
  EXPECT_THAT(p->SetAnnotations(true), testing::IsError(storeErr));
  EXPECT_THAT(applied, IsEmpty());
  EXPECT_THAT(Emitted(), IsEmpty());
  storeErr = {};
  ASSERT_OK(p->SetAnnotations(true));
  EXPECT_TRUE(p->GetState().Annotations);
  // Switching off applies even when the setting cannot be written; the error still comes back.
  storeErr = base::Error::New("settings: locked");
  EXPECT_THAT(p->SetAnnotations(false), testing::IsError(storeErr));
  EXPECT_THAT(applied, ElementsAre("on", "off"));
  EXPECT_FALSE(p->GetState().Annotations);
  EXPECT_THAT(Emitted(), SizeIs(2));
  p->refresh();
  EXPECT_THAT(Emitted(), SizeIs(3));
}

TEST_F(PanelFixture, SecureDesktopAndItsAnswerOnDisplay) {
  auto p = make();
  p->setSecureDesktop(false);
  EXPECT_THAT(Emitted(), IsEmpty());
  p->setSecureDesktop(true);
  p->setSecureDesktop(true);
  EXPECT_THAT(Emitted(), SizeIs(1));
  EXPECT_TRUE(p->GetState().SecureDesktop);

  p->showSecureAnswer("deny");
  EXPECT_THAT(Emitted().back().second, HasSubstr(R"("secure_answer":"deny")"));
  clock.Advance(std::chrono::seconds(5));
  p->showSecureAnswer("approve");  // gets its own 8 s
  clock.Advance(std::chrono::seconds(5));
  EXPECT_EQ(p->GetState().SecureAnswer, "approve");
  clock.Advance(std::chrono::seconds(3));
  EXPECT_EQ(p->GetState().SecureAnswer, "");
  EXPECT_THAT(Emitted().back().second, ::testing::Not(HasSubstr("secure_answer")));
}

TEST_F(PanelFixture, TheBindingCallsTheMethodsWithThePagesArguments) {
  auto p = make();
  webview::Service svc = p->Binding();
  EXPECT_EQ(svc.name, "/internal/desktop/host.Panel");
  std::vector<std::string> names;
  for (const auto& [name, m] : svc.methods) names.push_back(name);
  EXPECT_THAT(names, ::testing::UnorderedElementsAre(
                         "GetState", "Revoke", "Pause", "Disconnect", "DisconnectAll", "BlockCap",
                         "UnblockCap", "SetCompact", "SendChat", "CancelTransfer", "ShowInFolder",
                         "DismissFileNotice", "SetAnnotations"));
  auto call = [&](std::string_view name, std::string_view args) {
    for (const auto& [n, m] : svc.methods)
      if (n == name) return m(webview::CallContext{}, args);
    return base::Result<std::string>(base::Fail(base::Error::New("no method")));
  };
  auto state = call("GetState", "[]");
  ASSERT_OK(state);
  EXPECT_EQ(*state, p->GetState().JSON());
  EXPECT_THAT(call("Pause", "[true]"), testing::HoldsValue(std::string("null")));
  EXPECT_TRUE(p->GetState().Paused);
  EXPECT_FALSE(call("Pause", R"(["yes"])"));
  EXPECT_FALSE(call("Revoke", R"(["only one"])"));
  EXPECT_FALSE(call("SendChat", R"({"sid":1})"));
  auto bad = call("Revoke", "[\"" + sidText(1) + "\",\"x\"]");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error(), testing::IsError(consent::ErrBadRequest));
  EXPECT_OK(call("DismissFileNotice", "[\"" + sidText(1) + "\",\"t\"]"));
}

TEST(PanelEngineOf, ForwardsToTheConsentEngine) {
  struct nullPrompter final : consent::Prompter {
    base::Error Open(const consent::Prompt&) override { return base::Error::New("no windows"); }
    void Close(const consent::PromptID&) override {}
  } prompter;
  consent::Config cfg;
  cfg.prompter = &prompter;
  auto engine = consent::Engine::New(cfg);
  ASSERT_OK(engine);
  auto pe = PanelEngineOf(**engine);
  EXPECT_THAT(pe->Revoke(consentSid(1), kep::CapInputControl),
              testing::IsError(consent::ErrUnknownSession));
  auto cancel = pe->Subscribe([](const consent::Event&) {});
  cancel();
  EXPECT_OK((*engine)->Close());
}

}  // namespace
}  // namespace kestrova::host
