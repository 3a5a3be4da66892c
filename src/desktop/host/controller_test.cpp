#include "desktop/host/controller.h"

#include "desktop/host/controller_fake_test.h"
#include "desktop/host/securedesktop.h"

namespace kestrova::host::internal {
namespace {

using kestrova::testing::IsError;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ---- construction

// What New cannot do without is given as references: a missing part does not compile.
static_assert(!std::is_default_constructible_v<Required>);

TEST_F(ControllerTest, NewWrapsTheEncoderFailure) {
  const base::Error boom = base::Error::New("boom");
  newEncodersErr = boom;
  auto got = Controller::New(base::Context::Background(), Parts(), BaseConfig(), clock);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "host: encoders: boom");
  EXPECT_THAT(got.error(), IsError(boom));
}

// A construction that fails part way undoes what it got to and nothing else: the overlay it
// started is closed once and the panel it never started is never stopped. A whole controller
// undoes everything, once, however often it is closed.
TEST_F(ControllerTest, AFailedNewUndoesWhatItStartedAndCloseTheWhole) {
  struct tc {
    const char* name;
    bool encodersFail;
    bool hostFails;
    int overlayStarts, overlayCloses, panelStarts, panelStops;
  };
  const tc cases[] = {
      {"encoders fail", true, false, 0, 0, 0, 0},
      {"session host fails", false, true, 1, 1, 0, 0},
      {"whole, closed twice", false, false, 1, 1, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    overlay::Model model(clock);
    int overlayStarts = 0, overlayCloses = 0, panelStarts = 0, panelStops = 0;
    Config cfg = BaseConfig();
    newEncodersErr = c.encodersFail ? base::Error::New("boom") : base::Error();
    struct overlayCount final : OverlayPlug {
      overlay::Model* model;
      int &starts, &closes;
      overlayCount(overlay::Model* m, int& s, int& c) : model(m), starts(s), closes(c) {}
      overlay::Model* Start() override {
        ++starts;
        return model;
      }
      std::function<void()> Subscribe(consent::Engine&) override { return nullptr; }
      void Close() override { ++closes; }
    } overlayPlug(&model, overlayStarts, overlayCloses);
    struct panelCount final : PanelPlug {
      int &starts, &stops;
      panelCount(int& s, int& t) : starts(s), stops(t) {}
      void Start(session::Host&) override { ++starts; }
      void Event(const session::Event&) override {}
      void Stop() override { ++stops; }
    } panelPlug(panelStarts, panelStops);
    cfg.Attach.Overlay = &overlayPlug;
    cfg.Attach.Panel = &panelPlug;
    auto got =
        newController(base::Context::Background(), Parts(), std::move(cfg), clock,
                      [&](session::Config sc) -> base::Result<std::unique_ptr<session::Host>> {
                        if (c.hostFails) return base::Fail(base::Error::New("no host"));
                        return session::Host::New(std::move(sc));
                      });
    EXPECT_EQ(got.has_value(), !c.encodersFail && !c.hostFails);
    if (got) {
      (*got)->Close();
      (*got)->Close();
      got->reset();
    }
    EXPECT_EQ(overlayStarts, c.overlayStarts);
    EXPECT_EQ(overlayCloses, c.overlayCloses);
    EXPECT_EQ(panelStarts, c.panelStarts);
    EXPECT_EQ(panelStops, c.panelStops);
  }
}

TEST_F(ControllerTest, NewStartsNothingExpensive) {
  Make();
  EXPECT_EQ(Guards(), 0u);
  EXPECT_EQ(ensures.load(), 0);
  EXPECT_FALSE(controllerAccess::running(*ctl));
  // Until a guard runs, the windows' shield refuses protection.
  EXPECT_THAT(controllerAccess::lazy(*ctl).Protect(0x77, guard::kKindPanel).error(),
              IsError(ErrNoShield));
}

// ---- the request from a signal to an accepted session

TEST_F(ControllerTest, RequestPassesAdmissionAndIsAccepted) {
  std::atomic<int> names{0};
  struct countingName final : LiveSettings {
    std::atomic<int>& names;
    explicit countingName(std::atomic<int>& n) : names(n) {}
    std::string HostName() override { return "desk-" + std::to_string(names.fetch_add(1)); }
  };
  Make([&](Config& c) { c.Live = std::make_shared<countingName>(names); });
  auto in = std::make_shared<fakeIncoming>("111222333");
  Admit(in);
  EXPECT_EQ(Guards(), 1u);
  EXPECT_EQ(ensures.load(), 1);
  EXPECT_TRUE(controllerAccess::running(*ctl));
  // New read the name once; the acceptance read it again.
  EXPECT_THAT(in->HostNames(), ElementsAre("desk-1"));
  EXPECT_THAT(in->Rejects(), IsEmpty());
  // The consent window was protected through the running guard.
  EXPECT_EQ(GuardAt()->shield.Calls().size(), 1u);

  // A second request finds everything running.
  auto second = std::make_shared<fakeIncoming>("444555666", 2);
  Admit(second);
  EXPECT_EQ(Guards(), 1u);
  EXPECT_EQ(ensures.load(), 1);
}

// The consent prompt tells the host's user how often and when a known viewer was here before:
// the sessions the audit log started with that device, as the settings' list of known devices
// counts them.
TEST_F(ControllerTest, PromptCountsTheEarlierSessionsOfTheViewer) {
  fakeAudit audit;
  const auto at = [](int64_t ms) { return base::Time() + std::chrono::milliseconds(ms); };
  const auto entry = [](std::string event, std::string peer, base::Time t) {
    audit::Entry e;
    e.Event = std::move(event);
    e.PeerID = std::move(peer);
    e.Time = t;
    return e;
  };
  struct Case {
    std::string name;
    std::vector<audit::Entry> entries;
    bool readFails = false;
    int64_t count = 0;
    int64_t lastSeenMs = 0;
  };
  const std::vector<Case> cases = {
      {"two earlier sessions, other devices and other events left out",
       {entry("session.start", "111222333", at(1'700'000'000'000)),
        entry("session.end", "111222333", at(1'700'000'029'000)),
        entry("session.start", "444555666", at(1'700'000'100'000)),
        entry("session.start", "111222333", at(1'700'000'200'000)),
        entry("perm.decision", "111222333", at(1'700'000'300'000))},
       false,
       2,
       1'700'000'200'000},
      {"never here before",
       {entry("session.start", "444555666", at(1'700'000'100'000))},
       false,
       0,
       0},
      {"an unreadable log counts nothing and still asks", {}, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    audit.SetEntries(c.entries);
    audit.readFails.store(c.readFails);
    Make([&](Config& cf) { cf.Stores.Audit = &audit; });
    auto in = std::make_shared<fakeIncoming>("111222333");
    const size_t before = windows.Windows().size();
    HandleAsync(in);
    ASSERT_TRUE(Eventually([&] { return windows.Windows().size() > before; }));
    auto win = windows.Windows().back();
    base::Result<consentwin::PromptView> view = base::Fail(base::Error::New("none"));
    ASSERT_TRUE(Eventually([&] {
      view = ctl->Prompter().GetPrompt(consent::PromptID(win->Spec().PromptID));
      return view.has_value();
    }));
    EXPECT_EQ(view->Peer.Status, "known");
    EXPECT_EQ(view->Peer.KnownCount, c.count);
    EXPECT_EQ(view->Peer.LastSeenMs, c.lastSeenMs);
    Reset();
  }
}

// ---- the shield, the emergency hotkey and the host loop

TEST_F(ControllerTest, GuardErrorEndsSessionsOnceAndNextRequestStartsAFreshGuard) {
  Make();
  auto in = std::make_shared<fakeIncoming>("111222333");
  Admit(in);
  auto g = GuardAt();
  ASSERT_TRUE(g->errors.TrySend(base::Error::New("hook engine stopped")));
  ASSERT_TRUE(Eventually([&] { return emitter.Notices().size() == 1; }));
  EXPECT_THAT(emitter.Notices(), ElementsAre(NoticeJSON(kNoticeShieldStopped)));
  ASSERT_TRUE(Eventually([&] { return events.Of(session::EventEnded).size() == 1; }));
  EXPECT_EQ(events.Of(session::EventEnded)[0].Reason, "error");
  EXPECT_GE(g->closes.load(), 1);
  EXPECT_FALSE(controllerAccess::guarded(*ctl));
  // Meanwhile the lazy shield refuses.
  EXPECT_THAT(controllerAccess::lazy(*ctl).Protect(0x77, guard::kKindPanel).error(),
              IsError(ErrNoShield));

  Admit(std::make_shared<fakeIncoming>("444555666", 2));
  EXPECT_EQ(Guards(), 2u);
  EXPECT_NE(GuardAt(1), g);
  EXPECT_EQ(emitter.Notices().size(), 1u);
}

TEST_F(ControllerTest, EmergencyFromEitherDesktopEndsSessionsThenRunsTheHook) {
  for (const bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "secure desktop" : "user session");
    nopInjector inj, secureInj;
    base::Queue<bool> secureEmergency{1};
    Make([&](Config& c) {
      c.Injector = &inj;
      c.Attach.SecureCapture = [](auto capture) { return capture; };
      c.Attach.SecureInjector = &secureInj;
      c.Attach.SecureEmergency = &secureEmergency;
    });
    auto in = std::make_shared<fakeIncoming>("111222333");
    Admit(in);
    std::atomic<int> hooked{0};
    ctl->SetEmergencyHook([&] { hooked.fetch_add(1); });
    if (secure) {
      ASSERT_TRUE(secureEmergency.TrySend(true));
    } else {
      ASSERT_TRUE(GuardAt()->emergency.TrySend(guard::EmergencyEvent{}));
    }
    ASSERT_TRUE(Eventually([&] { return emitter.Notices().size() == 1; }));
    EXPECT_THAT(emitter.Notices(), ElementsAre(NoticeJSON(kNoticeEmergency)));
    ASSERT_TRUE(Eventually([&] { return events.Of(session::EventEnded).size() == 1; }));
    EXPECT_EQ(events.Of(session::EventEnded)[0].Reason, "host_closed");
    EXPECT_EQ(hooked.load(), 1);
    Reset();
  }
}

TEST_F(ControllerTest, SecurePathReadsTheCountOfThePromptsTheSessionHostOpens) {
  nopInjector inj, secureInj;
  const promptCounter* prompts = nullptr;
  auto attach = [&](Config& c) {
    c.Attach.SecureCapture = [](auto capture) { return capture; };
    c.Attach.SecureInjector = &secureInj;
    c.Attach.SecurePrompts = [&](const promptCounter& p) { prompts = &p; };
  };
  // Without a desktop injector there is no secure path and nobody is told of the counter.
  Make(attach);
  EXPECT_EQ(prompts, nullptr);
  Admit(std::make_shared<fakeIncoming>("111222333"));
  Reset();

  Make([&](Config& c) {
    attach(c);
    c.Injector = &inj;
  });
  ASSERT_NE(prompts, nullptr);
  auto allowed = [&] {
    return secureAllowed(secureAllowedSources([&] { return &ctl->Engine(); }, nullptr, *prompts));
  };
  EXPECT_FALSE(allowed()) << "nobody controls input yet";
  const std::string control = R"({"caps":["screen.view","input.control"]})";
  Admit(std::make_shared<fakeIncoming>(
            "111222333", 1, std::vector<kep::Cap>{kep::CapScreenView, kep::CapInputControl}),
        control);
  EXPECT_EQ(prompts->Count(), 0);
  EXPECT_TRUE(allowed());

  // A second viewer's consent window is open: the secure path is refused until it closes.
  const size_t before = windows.Windows().size();
  const size_t accepted = events.Of(session::EventAccepted).size();
  HandleAsync(std::make_shared<fakeIncoming>("444555666", 2));
  ASSERT_TRUE(Eventually([&] { return windows.Windows().size() > before; }));
  EXPECT_EQ(prompts->Count(), 1);
  EXPECT_FALSE(allowed());
  AllowLastWindow(accepted, R"({"caps":["screen.view"]})");
  ASSERT_TRUE(Eventually([&] { return prompts->Count() == 0; }));
  EXPECT_TRUE(allowed());
}

TEST_F(ControllerTest, FailingHostLoopIsReportedAndRestartedButCloseIsSilent) {
  warmErr = base::Error::New("no encoder");
  Make();
  auto in = std::make_shared<fakeIncoming>("111222333");
  HandleAsync(in);
  ASSERT_TRUE(Eventually([&] { return emitter.Notices().size() == 1; }));
  EXPECT_THAT(emitter.Notices(), ElementsAre(NoticeJSON(kNoticeHostStopped)));
  ASSERT_TRUE(Eventually([&] { return !controllerAccess::running(*ctl); }));
  // Nothing takes the request now: it is busy once its hand-over time is up.
  ASSERT_TRUE(Eventually([&] {
    if (clock.Pending() > 0) clock.Advance(kHandOverTimeout);
    return handles[0].wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  EXPECT_THAT(in->Rejects(), ElementsAre("busy"));
  JoinHandles();

  // The next request runs the codec step and the loop again.
  {
    std::lock_guard lock(mu);
    warmErr = {};
  }
  Admit(std::make_shared<fakeIncoming>("444555666", 2));
  EXPECT_EQ(ensures.load(), 2);
  ctl->Close();
  EXPECT_EQ(emitter.Notices().size(), 1u);
}

TEST_F(ControllerTest, CloseEndsSessionsOnceAndRefusesAfterwards) {
  Make();
  auto in = std::make_shared<fakeIncoming>("111222333");
  Admit(in);
  auto g = GuardAt();
  ctl->Close();
  ctl->Close();
  ASSERT_EQ(events.Of(session::EventEnded).size(), 1u);
  EXPECT_EQ(events.Of(session::EventEnded)[0].Reason, "host_closed");
  EXPECT_GE(g->closes.load(), 1);
  EXPECT_FALSE(controllerAccess::running(*ctl));

  EXPECT_THAT(ctl->EnsureProtection(base::Context::Background()).error(),
              IsError(ErrControllerClosed));
  auto late = std::make_shared<fakeIncoming>("444555666", 2);
  ctl->Handle(base::Context::Background(), late);
  EXPECT_THAT(late->Rejects(), ElementsAre("denied"));
  EXPECT_EQ(emitter.Notices().back(), NoticeJSON(kNoticeRefused, "444555666"));
}

TEST_F(ControllerTest, EnsureProtectionStartsTheGuardOnce) {
  Make();
  auto shield = ctl->EnsureProtection(base::Context::Background());
  ASSERT_TRUE(shield.has_value());
  auto again = ctl->EnsureProtection(base::Context::Background());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*shield, *again);
  EXPECT_EQ(Guards(), 1u);
  EXPECT_TRUE((*shield)->Protect(0x77, guard::kKindPanel).has_value());
  EXPECT_EQ(GuardAt()->shield.Calls().size(), 1u);
}

TEST_F(ControllerTest, GuardThatCannotStartRefusesWithGuardFailed) {
  startGuardErr = base::Error::New("no hooks");
  Make();
  auto p = ctl->EnsureProtection(base::Context::Background());
  ASSERT_FALSE(p.has_value());
  EXPECT_THAT(p.error(), IsError(ErrGuardUnavailable));
  EXPECT_THAT(p.error(), IsError(startGuardErr));
  EXPECT_EQ(p.error().Text(), "window protection unavailable: no hooks");

  auto in = std::make_shared<fakeIncoming>("111222333");
  ctl->Handle(base::Context::Background(), in);
  EXPECT_THAT(in->Rejects(), ElementsAre("denied"));
  EXPECT_THAT(emitter.Notices(), ElementsAre(NoticeJSON(kNoticeGuardFailed, "111222333")));
  EXPECT_EQ(ensures.load(), 0);
}

TEST_F(ControllerTest, FanOutReachesEveryListenerInOrder) {
  std::vector<std::string> order;
  std::mutex omu;
  auto rec = [&](const char* who) {
    return [&, who](const session::Event& ev) {
      if (std::string_view(who) == "shell") events.Add(ev);
      if (ev.Kind != session::EventRequest) return;
      std::lock_guard lock(omu);
      order.emplace_back(who);
    };
  };
  struct throwingPanel final : PanelPlug {
    void Start(session::Host&) override {}
    void Event(const session::Event&) override { throw std::runtime_error("panel"); }
    void Stop() override {}
  } panel;
  Make([&](Config& c) {
    c.Attach.SecureEpisodeEvent = rec("secure");
    c.Attach.Panel = &panel;
    c.OnSessionEvent = rec("shell");
  });
  Admit(std::make_shared<fakeIncoming>("111222333"));
  {
    std::lock_guard lock(omu);
    EXPECT_THAT(order, ElementsAre("secure", "shell"));
  }
  Reset();  // the controller goes before the panel it was given
}

TEST_F(ControllerTest, FanOutLogsTheTransport) {
  auto sink = std::make_shared<base::MemorySink>();
  Make([&](Config& c) { c.Logger = base::Logger(sink, clock); });
  session::Event pair;
  pair.Kind = session::EventTransport;
  pair.Pair = rtc::Transport{"host", "relay", "udp"};
  controllerAccess::fanOut(*ctl, pair);
  session::Event refused;
  refused.Kind = session::EventWarning;
  refused.Detail = "candidate_rejected:srflx";
  controllerAccess::fanOut(*ctl, refused);
  session::Event other;
  other.Kind = session::EventWarning;
  other.Detail = "input_error";
  controllerAccess::fanOut(*ctl, other);
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0],
              ::testing::HasSubstr(R"("msg":"ICE pair selected","local":"host","remote":"relay",)"
                                   R"("protocol":"udp","relayed":true)"));
  EXPECT_THAT(lines[1],
              ::testing::HasSubstr(R"("msg":"remote ICE candidate refused","type":"srflx")"));
  EXPECT_EQ(events.Of(session::EventWarning).size(), 2u);
}

// A guard that stopped must not take out the shield of a guard started after it.
TEST_F(ControllerTest, StoppedGuardLeavesANewerShieldInPlace) {
  Make();
  auto& lazy = controllerAccess::lazy(*ctl);
  auto older = std::make_shared<Controller::guardRun>();
  older->guard = std::make_shared<fakeGuard>();
  auto newer = std::make_shared<Controller::guardRun>();
  auto g = std::make_shared<fakeGuard>();
  newer->guard = g;
  lazy.set(newer);
  lazy.clearIf(older);
  EXPECT_TRUE(lazy.Protect(0x77, guard::kKindConsent).has_value());
  EXPECT_EQ(g->shield.Calls().size(), 1u);
  lazy.clearIf(newer);
  EXPECT_THAT(lazy.Protect(0x77, guard::kKindConsent).error(), IsError(ErrNoShield));
}

// ---- admission while paused

class PausedTest : public ControllerTest {
 protected:
  void SetUp() override {
    struct pausedBlocking final : LiveSettings {
      bool Paused() override { return true; }
      bool Blocked(std::string_view id) override { return id == "999999999"; }
    };
    Make([&](Config& c) {
      c.Live = std::make_shared<pausedBlocking>();
      c.Stores.Audit = &audit;
    });
  }
  std::shared_ptr<fakeIncoming> Decline(const std::string& peer) {
    auto in = std::make_shared<fakeIncoming>(peer);
    ctl->Handle(base::Context::Background(), in);
    EXPECT_THAT(in->Rejects(), ElementsAre("paused"));
    return in;
  }
  fakeAudit audit;
};

TEST_F(PausedTest, NoticesAreRateLimitedPerViewer) {
  for (int i = 0; i < 3; ++i) {
    Decline("111222333");
    clock.Advance(std::chrono::seconds(3));
  }
  EXPECT_THAT(emitter.Notices(), ElementsAre(NoticeJSON(kNoticePaused, "111222333")));
  auto recs = audit.Of("request.paused");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].suppressed, 0u);
  EXPECT_EQ(recs[0].by, "auto");
  EXPECT_EQ(recs[0].peerID, "111222333");
  EXPECT_EQ(recs[0].peerKey, "ABCD-EFGH-111222333");

  // Exactly 10 s after the notice: notified again, with the two that were not.
  clock.Advance(std::chrono::seconds(1));
  Decline("111222333");
  EXPECT_EQ(emitter.Notices().size(), 2u);
  recs = audit.Of("request.paused");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].suppressed, 2u);
  // Nothing was started for a paused request.
  EXPECT_EQ(Guards(), 0u);
  EXPECT_EQ(ensures.load(), 0);
}

TEST_F(PausedTest, AuditFailureStillNotifiesAndDeclines) {
  audit.fail = true;
  Decline("111222333");
  EXPECT_THAT(emitter.Notices(), ElementsAre(NoticeJSON(kNoticePaused, "111222333")));
}

TEST_F(PausedTest, WithdrawnRequestIsNotAnswered) {
  auto in = std::make_shared<fakeIncoming>("111222333");
  in->Leave();
  ctl->Handle(base::Context::Background(), in);
  EXPECT_THAT(in->Rejects(), IsEmpty());
  EXPECT_THAT(emitter.Notices(), IsEmpty());
}

TEST_F(PausedTest, BlockedViewerReachesTheSessionHost) {
  auto in = std::make_shared<fakeIncoming>("999999999");
  ctl->Handle(base::Context::Background(), in);
  ASSERT_TRUE(Eventually([&] { return !in->Rejects().empty(); }));
  EXPECT_THAT(in->Rejects(), ElementsAre("blocked"));
  EXPECT_THAT(emitter.Notices(), IsEmpty());
}

TEST(PausedTable, FullTableStartsAfresh) {
  base::FakeClock clock;
  pausedTable t(clock);
  EXPECT_TRUE(t.pausedDue("first").notify);
  for (int i = 1; i < 256; ++i) EXPECT_TRUE(t.pausedDue("v" + std::to_string(i)).notify);
  clock.Advance(std::chrono::seconds(1));
  // The table holds 256: the next decline empties it, so "first" is notified again.
  EXPECT_TRUE(t.pausedDue("v256").notify);
  EXPECT_TRUE(t.pausedDue("first").notify);
  EXPECT_FALSE(t.pausedDue("v256").notify);
}

TEST(PausedTable, BoundaryIsTenSeconds) {
  base::FakeClock clock;
  pausedTable t(clock);
  ASSERT_TRUE(t.pausedDue("a").notify);
  clock.Advance(std::chrono::milliseconds(9999));
  auto d = t.pausedDue("a");
  EXPECT_FALSE(d.notify);
  clock.Advance(std::chrono::milliseconds(1));
  d = t.pausedDue("a");
  EXPECT_TRUE(d.notify);
  EXPECT_EQ(d.suppressed, 1u);
}

// ---- start-up and the codec question

TEST_F(ControllerTest, ConcurrentRequestsAskTheCodecQuestionOnce) {
  ensure = [this](const base::Context& ctx) -> base::Error {
    auto yes = consent(ctx, openh264::Notice{"attr", "2.4.1", "https://x/y", 1000});
    if (!yes) return yes.error();
    return *yes ? base::Error() : openh264::ErrDeclined;
  };
  Make();
  auto a = std::make_shared<fakeIncoming>("111222333", 1);
  auto b = std::make_shared<fakeIncoming>("444555666", 2);
  HandleAsync(a);
  HandleAsync(b);
  ASSERT_TRUE(Eventually([&] { return ctl->CodecQuestion().has_value(); }));
  auto q = ctl->CodecQuestion();
  EXPECT_EQ(q->ID.size(), 22u);
  EXPECT_OK(ctl->AnswerCodec(q->ID, true));
  // Both were handed over; what the session host answered is its own business.
  ASSERT_TRUE(Eventually([&] { return events.Of(session::EventRequest).size() == 2; }));
  JoinHandles();
  EXPECT_THAT(emitter.Notices(), IsEmpty());
  EXPECT_EQ(ensures.load(), 1);
  EXPECT_EQ(emitter.Of(kEventCodec).size(), 1u);
  EXPECT_THAT(emitter.Of(kEventCodecPhase),
              ElementsAre(CodecPhaseEvent{q->ID, "downloading"}.JSON(),
                          CodecPhaseEvent{q->ID, "done"}.JSON()));
  EXPECT_FALSE(ctl->CodecQuestion().has_value());
}

TEST_F(ControllerTest, ViewerLeavingDuringTheQuestionIsNotAnswered) {
  ensure = [this](const base::Context& ctx) -> base::Error {
    auto yes = consent(ctx, openh264::Notice{"attr", "2.4.1", "https://x/y", 1000});
    if (!yes) return ctx.Err() ? ctx.Err() : openh264::ErrDeclined;
    return *yes ? base::Error() : openh264::ErrDeclined;
  };
  Make();
  auto in = std::make_shared<fakeIncoming>("111222333");
  HandleAsync(in);
  ASSERT_TRUE(Eventually([&] { return ctl->CodecQuestion().has_value(); }));
  const std::string id = ctl->CodecQuestion()->ID;
  in->Leave();
  JoinHandles();
  EXPECT_THAT(emitter.Of(kEventCodecPhase), ElementsAre(CodecPhaseEvent{id, "failed"}.JSON()));
  EXPECT_THAT(emitter.Notices(), IsEmpty());
  EXPECT_THAT(in->Rejects(), IsEmpty());
  EXPECT_FALSE(controllerAccess::running(*ctl));
}

TEST_F(ControllerTest, DeclinedCodecFallsBackToAWorkingHardwareEncoder) {
  ensure = [](const base::Context&) { return base::Errorf("load: %w", openh264::ErrDeclined); };
  Make();
  Admit(std::make_shared<fakeIncoming>("111222333"));
  EXPECT_TRUE(controllerAccess::hardwareOnly(*ctl));
  EXPECT_EQ(hw.opens, 1);  // the probe
  encode::EncoderConfig cfg;
  cfg.Width = 1280;
  cfg.Height = 720;
  cfg.BitrateBps = 2'000'000;
  auto chain =
      controllerAccess::gated(*ctl).Open(base::Context::Background(), encode::kMIMEH264, cfg);
  ASSERT_TRUE(chain.has_value()) << chain.error().Text();
  EXPECT_OK((*chain)->Close());
  EXPECT_EQ(sw.opens, 0);
  EXPECT_EQ(hw.opens, 2);
}

TEST_F(ControllerTest, RefusalsCarryTheCodeOfTheirCause) {
  struct tc {
    const char* name;
    bool hardware;
    base::Error ensureErr;
    const char* code;
  };
  const tc cases[] = {
      {"declined without hardware", false, openh264::ErrDeclined, "codec_declined"},
      {"codec broken", true, base::Error::New("digest mismatch"), "codec_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    withHardware = c.hardware;
    ensure = [err = c.ensureErr](const base::Context&) { return err; };
    Make();
    auto in = std::make_shared<fakeIncoming>("111222333");
    ctl->Handle(base::Context::Background(), in);
    EXPECT_THAT(in->Rejects(), ElementsAre("denied"));
    EXPECT_THAT(emitter.Notices(), ElementsAre(NoticeJSON(c.code, "111222333")));
    EXPECT_FALSE(controllerAccess::hardwareOnly(*ctl));
    Reset();
  }
}

TEST_F(ControllerTest, UntakenRequestIsBusyAtTenSeconds) {
  holdWarm = true;  // the loop runs but takes nothing
  Make();
  auto in = std::make_shared<fakeIncoming>("111222333");
  HandleAsync(in);
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(std::chrono::milliseconds(9900));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_THAT(in->Rejects(), IsEmpty());
  clock.Advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(Eventually([&] { return !in->Rejects().empty(); }));
  EXPECT_THAT(in->Rejects(), ElementsAre("busy"));
  EXPECT_THAT(emitter.Notices(), IsEmpty());
  JoinHandles();

  // The request was withdrawn from the queue: once the loop takes requests, the next one is
  // the one served.
  releaseWarm();
  Admit(std::make_shared<fakeIncoming>("444555666", 2));
  EXPECT_EQ(events.Of(session::EventRequest).size(), 1u);
  EXPECT_EQ(events.Of(session::EventRequest)[0].PeerID, "444555666");
}

}  // namespace
}  // namespace kestrova::host::internal
