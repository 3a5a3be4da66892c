#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/session/hostfix_test.h"

namespace kestrova::session::internal {
namespace {

// ---- admission

TEST_F(HostFixture, BlockedPeerIsRefusedAndRecordedOnce) {
  Make([](Config& c) {
    c.Switches = NewSwitches({.Blocked = [](std::string_view id) { return id == kPeerID; }});
  });
  Start();
  auto in = std::make_shared<fakeIncoming>(1);
  signal.Offer(in);
  auto ev = events.Wait(EventRejected);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Reason, "blocked");
  EXPECT_FALSE(ev->Err);
  EXPECT_THAT(in->Rejects(), ElementsAre("blocked"));
  EXPECT_OK(Stop());
  EXPECT_THAT(events.Kinds(), ElementsAre("rejected"));
  auto entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Event, "peer.blocked");
  EXPECT_EQ(entries[0].PeerID, kPeerID);
  EXPECT_EQ(entries[0].SID, "");
}

TEST_F(HostFixture, BusyDesktopRefusesWithoutPrompt) {
  std::string askedSID;
  Make([&](Config& c) {
    c.Switches = NewSwitches({.Busy = [&](std::string_view sid, std::string_view) {
      askedSID = sid;
      return true;
    }});
  });
  Start();
  auto in = std::make_shared<fakeIncoming>(1);
  signal.Offer(in);
  ASSERT_TRUE(events.Wait(EventRejected).has_value());
  EXPECT_THAT(in->Rejects(), ElementsAre("busy"));
  EXPECT_EQ(askedSID, kep::EncodeB64u(SidOf(1)));
  EXPECT_OK(Stop());
}

TEST_F(HostFixture, UnwritableAuditLogRefusesUntilProbeSucceeds) {
  Make();
  writer->fail = true;
  EXPECT_TRUE(RecordEnvelope());
  ASSERT_TRUE(hostAccess::audit(*host)->unwritable());
  Start();
  auto first = std::make_shared<fakeIncoming>(1);
  signal.Offer(first);
  ASSERT_TRUE(events.Wait(EventRejected).has_value());
  EXPECT_THAT(first->Rejects(), ElementsAre("busy"));
  auto warnings = events.Of(EventWarning);
  ASSERT_FALSE(warnings.empty());
  const Event& w = warnings.back();
  EXPECT_EQ(w.Detail, "audit_unavailable");
  EXPECT_THAT(w.Err, IsError(ErrAuditUnwritable));
  EXPECT_EQ(w.PeerID, kPeerID);
  EXPECT_EQ(w.SAS, "1234");
  EXPECT_THAT(events.Of(EventRequest), IsEmpty());

  writer->fail = false;
  auto second = std::make_shared<fakeIncoming>(2);
  auto s = Admit(second);
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(hostAccess::audit(*host)->unwritable());
  EXPECT_OK(Stop());
  const auto names = EntryNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "audit.probe"), 1);
}

TEST(RefusalReasonTest, PassesTheElevenAndDeniesTheRest) {
  for (const char* r :
       {"busy", "denied", "paused", "blocked", "timeout", "view_only", "key_changed",
        "cert_invalid", "cert_revoked", "rate_limited", "unsupported_version"}) {
    EXPECT_EQ(refusalReason(kep::RejectReason(r)).String(), r);
  }
  EXPECT_EQ(refusalReason(kep::RejectReason("error")), kep::RejectDenied);
  EXPECT_EQ(refusalReason(kep::RejectReason("")), kep::RejectDenied);
}

TEST_F(HostFixture, UserDenialIsSentAsDenied) {
  Make();
  prompter.Set([this](const consent::Prompt& p) {
    consent::Engine& e = host->Engine();
    EXPECT_OK(e.MarkShown(p.ID));
    EXPECT_OK(e.MarkFocused(p.ID));
    EXPECT_OK(e.Reply(consent::PromptReply{p.ID, kep::DecisionDeny, std::nullopt}));
  });
  Start();
  auto in = std::make_shared<fakeIncoming>(1);
  signal.Offer(in);
  ASSERT_TRUE(events.Wait(EventRejected).has_value());
  EXPECT_THAT(in->Rejects(), ElementsAre("denied"));
  EXPECT_THAT(events.Kinds(), ElementsAre("request", "rejected"));
  EXPECT_OK(Stop());
}

TEST_F(HostFixture, ViewerLeavingDuringPromptSendsNothing) {
  Make();
  prompter.Set(nullptr);
  Start();
  auto in = std::make_shared<fakeIncoming>(1);
  signal.Offer(in);
  ASSERT_TRUE(prompter.WaitOpened(1));
  in->Leave(signalclient::ErrSessionEnded);
  auto ev = events.Wait(EventRejected);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Reason, "canceled");
  EXPECT_THAT(in->Rejects(), IsEmpty());
  EXPECT_OK(Stop());
}

TEST_F(HostFixture, HostStoppingDuringPromptDenies) {
  Make();
  prompter.Set(nullptr);
  Start();
  auto in = std::make_shared<fakeIncoming>(1);
  signal.Offer(in);
  ASSERT_TRUE(prompter.WaitOpened(1));
  EXPECT_OK(Stop());
  EXPECT_THAT(in->Rejects(), ElementsAre("denied"));
  auto ev = events.Of(EventRejected);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Reason, "denied");
}

TEST_F(HostFixture, SessionAcceptedWhileHostStopsIsEndedAsHostClosed) {
  Make();
  // The user allows just as the host is told to stop: the session is admitted after Run
  // began closing and must still be ended, or Run would wait for it forever.
  prompter.Set([this](const consent::Prompt& p) {
    Allow(p, p.Offered);
    runCancel();
  });
  Start();
  auto in = std::make_shared<fakeIncoming>(1);
  signal.Offer(in);
  EXPECT_OK(running.get());
  auto ended = events.Of(EventEnded);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].Reason, "host_closed");
  EXPECT_THAT(in->Ends(), ElementsAre("host_closed"));
  EXPECT_EQ(hostAccess::count(*host), 0u);
}

TEST_F(HostFixture, RefusalSendFailureIsReportedUnlessTheSessionEnded) {
  Make([](Config& c) {
    c.Switches = NewSwitches({.Blocked = [](std::string_view) { return true; }});
  });
  Start();
  auto lost = std::make_shared<fakeIncoming>(1);
  lost->rejectErr = base::Errorf("send: %w", signalclient::ErrSessionEnded);
  signal.Offer(lost);
  auto broken = std::make_shared<fakeIncoming>(2);
  broken->rejectErr = errDiskFull;
  signal.Offer(broken);
  ASSERT_TRUE(events.Wait(EventRejected, 2).has_value());
  EXPECT_OK(Stop());
  for (const auto& ev : events.Of(EventRejected)) {
    if (ev.SID == kep::EncodeB64u(SidOf(1))) {
      EXPECT_FALSE(ev.Err);
    } else {
      EXPECT_THAT(ev.Err, IsError(errDiskFull));
    }
  }
}

TEST_F(HostFixture, FailingAcceptLeavesNothingBehind) {
  Make();
  Start();
  auto in = std::make_shared<fakeIncoming>(1);
  in->acceptErr = errDiskFull;
  signal.Offer(in);
  auto ev = events.Wait(EventRejected);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Reason, "accept_failed");
  EXPECT_THAT(ev->Err, IsError(errDiskFull));
  EXPECT_TRUE(Eventually([&] { return hostAccess::count(*host) == 0; }));
  EXPECT_THAT(host->Engine().Sessions(), IsEmpty());
  EXPECT_THAT(events.Of(EventAccepted), IsEmpty());
  EXPECT_OK(Stop());
  const auto names = EntryNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "session.start"), 0);
}

TEST_F(HostFixture, AcceptedSessionRunsAndDisconnectEndsItWithTheFirstReason) {
  Make();
  Start();
  auto in = std::make_shared<fakeIncoming>(
      1, std::vector<kep::Cap>{kep::CapScreenView, kep::CapInputControl});
  auto s = Admit(in);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(in->hostName, "kestrova");
  auto acc = events.Of(EventAccepted);
  ASSERT_EQ(acc.size(), 1u);
  EXPECT_THAT(acc[0].Granted, ElementsAre(kep::CapScreenView, kep::CapInputControl));
  auto infos = host->Sessions();
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].SID, SidOf(1));
  EXPECT_EQ(infos[0].SAS, "1234");
  EXPECT_FALSE(infos[0].Active);

  EXPECT_THAT(host->Disconnect(SidOf(9), "user"), IsError(consent::ErrUnknownSession));
  EXPECT_OK(host->Disconnect(SidOf(1), "user"));
  (void)host->Disconnect(SidOf(1), "timeout");  // the session may already be gone
  auto ended = events.Wait(EventEnded);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->Reason, "user");
  EXPECT_THAT(in->Ends(), ElementsAre("user"));
  EXPECT_TRUE(Eventually([&] { return hostAccess::count(*host) == 0; }));
  EXPECT_THAT(host->Engine().Sessions(), IsEmpty());
  EXPECT_OK(Stop());
  auto entries = Entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().Event, "session.end");
}

TEST_F(HostFixture, UnknownDisconnectReasonEndsAsError) {
  Make();
  Start();
  auto in = std::make_shared<fakeIncoming>(1);
  ASSERT_NE(Admit(in), nullptr);
  EXPECT_OK(host->Disconnect(SidOf(1), "bored"));
  auto ended = events.Wait(EventEnded);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->Reason, "error");
  EXPECT_THAT(in->Ends(), ElementsAre("error"));
  EXPECT_OK(Stop());
}

TEST_F(HostFixture, FailedStartRecordFinishesTheSession) {
  Make();
  Start();
  auto in = std::make_shared<fakeIncoming>(1);
  // The first write after the decision records are the start record.
  prompter.Set([this](const consent::Prompt& p) {
    Allow(p, p.Offered);
    writer->fail = true;
  });
  signal.Offer(in);
  auto ended = events.Wait(EventEnded);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->Reason, "error");
  EXPECT_THAT(ended->Err, IsError(ErrAuditUnwritable));
  EXPECT_THAT(ended->Err, IsError(errDiskFull));
  EXPECT_THAT(in->Ends(), ElementsAre("error"));
  EXPECT_OK(Stop());
}

TEST_F(HostFixture, RunIsSingleAndCanRunAgainAfterFailedWarmUp) {
  std::atomic<int> warmCalls{0};
  hooks hk;
  hk.warm = [&](const base::Context&) -> base::Error {
    if (warmCalls.fetch_add(1) == 0)
      return base::Errorf("no H.264 encoder available: %w", errDiskFull);
    return {};
  };
  Make(nullptr, hk);
  EXPECT_THAT(host->Run(base::Context::Background()), IsError(errDiskFull));
  Start();
  ASSERT_TRUE(Eventually([&] { return signal.queue() != nullptr; }));
  EXPECT_THAT(host->Run(base::Context::Background()), IsError(ErrHostRunning));
  EXPECT_OK(Stop());
  EXPECT_EQ(warmCalls.load(), 2);
}

TEST_F(HostFixture, PreEncodedVideoSkipsTheWarmUp) {
  std::atomic<int> warmCalls{0};
  hooks hk;
  hk.warm = [&](const base::Context&) {
    ++warmCalls;
    return base::Error();
  };
  Make(
      [](Config& c) {
        c.Required.Video = VideoSource::PreEncoded(
            [] { return base::Result<std::shared_ptr<VideoStream>>(nullptr); });
      },
      hk);
  Start();
  ASSERT_TRUE(Eventually([&] { return signal.queue() != nullptr; }));
  EXPECT_OK(Stop());
  EXPECT_EQ(warmCalls.load(), 0);
}

TEST(WarmUpTest, WithoutEncodersFails) {
  auto reg = encode::NewRegistry();
  base::Error err = warmEncoder(base::Context::Background(), *reg);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), ::testing::StartsWith("no H.264 encoder available: "));
}

TEST_F(HostFixture, ClosedRequestQueueEndsSessionsAsHostClosed) {
  Make();
  Start();
  auto in = std::make_shared<fakeIncoming>(1);
  ASSERT_NE(Admit(in), nullptr);
  signal.Close();
  EXPECT_THAT(running.get(), IsError(ErrSignalClosed));
  auto ended = events.Of(EventEnded);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].Reason, "host_closed");
  EXPECT_EQ(hostAccess::count(*host), 0u);
}

TEST_F(HostFixture, AuditFailureEndsOnlyControlledSessions) {
  Make();
  Start();
  // Controlled from acceptance.
  auto ctl = std::make_shared<fakeIncoming>(
      1, std::vector<kep::Cap>{kep::CapScreenView, kep::CapInputControl});
  ASSERT_NE(Admit(ctl), nullptr);
  // Viewing only, then granted control later.
  auto later = std::make_shared<fakeIncoming>(2);
  auto laterSess = Admit(later, 2);
  ASSERT_NE(laterSess, nullptr);
  // Viewing only throughout.
  auto viewer = std::make_shared<fakeIncoming>(3);
  ASSERT_NE(Admit(viewer, 3), nullptr);

  consent::PermRequest pr;
  pr.RID = 1;
  pr.cap = kep::CapInputControl;
  prompter.Set([this](const consent::Prompt& p) {
    consent::Engine& e = host->Engine();
    EXPECT_OK(e.MarkShown(p.ID));
    EXPECT_OK(e.MarkFocused(p.ID));
    clock.Advance(consent::kDecisionDelayStrict);
    EXPECT_OK(e.Reply(consent::PromptReply{p.ID, kep::DecisionAllowSession, std::nullopt}));
  });
  auto [res, err] = host->Engine().Request(base::Context::Background(), laterSess->csid, pr);
  ASSERT_OK(err);
  ASSERT_EQ(res.decision, kep::DecisionAllowSession);

  writer->fail = true;
  EXPECT_TRUE(RecordEnvelope());
  ASSERT_TRUE(events.Wait(EventEnded, 2).has_value());
  EXPECT_TRUE(Eventually([&] { return hostAccess::count(*host) == 1; }));
  EXPECT_NE(hostAccess::find(*host, SidOf(3)), nullptr);
  for (const auto& ev : events.Of(EventEnded)) {
    EXPECT_NE(ev.SID, kep::EncodeB64u(SidOf(3))) << ev.Err.Text();
    EXPECT_EQ(ev.Reason, "error");
    EXPECT_THAT(ev.Err, IsError(ErrAuditUnwritable));
  }
  auto warnings = events.Of(EventWarning);
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings[0].Detail, "audit_write_failed");
  EXPECT_EQ(warnings[0].SID, "");
  writer->fail = false;
  EXPECT_OK(Stop());
}

TEST_F(HostFixture, ExtraTrustSessionReportsRevocationReCheck) {
  struct bound final : consent::TrustSource {
    consent::TrustDecision Trust(std::string_view, crypto::ByteView, base::Time) override {
      return {consent::TrustBound, {kep::CapScreenView}};
    }
    void Refused(std::string_view, consent::TrustState) override {}
  } trust;
  Make([&](Config& c) { c.Trust = &trust; });
  prompter.Set(nullptr);
  Start();
  auto in = std::make_shared<fakeIncoming>(1);
  in->peer_.recheck = [] { return std::pair<bool, bool>{true, false}; };
  auto s = Admit(in);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(events.Of(EventAccepted)[0].ExtraTrust);
  auto infos = host->Sessions();
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_TRUE(infos[0].ExtraTrust);
  EXPECT_TRUE(infos[0].RevocationInvalid);
  EXPECT_FALSE(infos[0].RevocationUnknown);
  EXPECT_OK(Stop());
}

TEST_F(HostFixture, ViewerEndingTheSessionIsRecordedAsViewer) {
  Make();
  Start();
  auto in = std::make_shared<fakeIncoming>(1);
  auto s = Admit(in);
  ASSERT_NE(s, nullptr);
  in->Leave();
  auto ended = events.Wait(EventEnded);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->Reason, "user");
  EXPECT_EQ(s->by, "viewer");
  EXPECT_OK(Stop());
}

// ---- features

TEST_F(HostFixture, SessionFeaturesFollowTheLiveSwitches) {
  bool chatOn = false;
  overlay::Model model(clock);
  Make([&](Config& c) {
    c.Features = F({"video.h264", "chat.v1", "overlay.v1"});
    c.Parts.Chat = true;
    c.Switches = NewSwitches({.ChatEnabled = [&] { return chatOn; }});
    c.Parts.Overlay = &model;
  });
  EXPECT_EQ(hostAccess::sessionFeatures(*host), F({"video.h264"}));
  chatOn = true;
  model.SetEnabled(true);
  EXPECT_EQ(hostAccess::sessionFeatures(*host), F({"video.h264", "chat.v1", "overlay.v1"}));
}

TEST_F(HostFixture, LiveFeatureListOffersOnlyConfiguredNames) {
  std::vector<kep::Feature> live = F({"chat.v1", "record.v1", "video.h264"});
  Make([&](Config& c) {
    c.Features = F({"video.h264", "chat.v1"});
    c.Parts.Chat = true;
    c.Switches = NewSwitches({.Advertised = [&] { return live; }});
  });
  EXPECT_EQ(hostAccess::featuresNow(*host), F({"chat.v1", "video.h264"}));
  EXPECT_EQ(hostAccess::sessionFeatures(*host), F({"chat.v1", "video.h264"}));
  EXPECT_EQ(host->Features(), F({"video.h264", "chat.v1"}));
}

// ---- chat

class ChatFixture : public HostFixture {
 protected:
  virtual void Configure(Config& c) {
    c.Features = F({"video.h264", "chat.v1"});
    c.Parts.Chat = true;
  }
  void SetUp() override {
    Make([this](Config& c) { Configure(c); });
    Start();
    in = std::make_shared<fakeIncoming>(1);
    s = Admit(in);
    ASSERT_NE(s, nullptr);
  }
  void TearDown() override {
    if (handler) handler->Close(base::Context::Background());
  }
  void Activate() {
    policy = std::make_unique<control::EnginePolicy>(host->Engine());
    control::Config c;
    c.SID = s->csid;
    c.Features = s->features;
    c.Send = sender.Func();
    c.policy = policy.get();
    c.screens = &screens;
    c.video = &video;
    c.chat = s.get();
    c.overlay = &overlaySink;
    c.clock = &clock;
    auto h = control::Handler::New(std::move(c));
    ASSERT_TRUE(h.has_value()) << h.error().Text();
    handler = std::move(*h);
    ASSERT_OK(handler->Open());
    s->setHandler(handler);
  }
  void Hello(const std::string& feature = "chat.v1") {
    handler->HandleMessage(R"({"t":"hello","proto":"kep/1","role":"viewer","features":[")" +
                           feature + R"("],"app":{"name":"K","version":"1","platform":"linux"}})");
    ASSERT_TRUE(Eventually([&] { return handler->Negotiated(kep::Feature(feature)); }));
  }

  std::shared_ptr<fakeIncoming> in;
  std::shared_ptr<sess> s;
  std::unique_ptr<control::EnginePolicy> policy;
  control::FakeScreens screens;
  control::FakeVideo video;
  control::FakeSender sender;
  control::FakeOverlay overlaySink;
  std::shared_ptr<control::Handler> handler;
};

TEST_F(ChatFixture, SendChatFollowsTheSessionLife) {
  EXPECT_THAT(host->SendChat(SidOf(1), "hi"), IsError(ErrChatUnavailable));
  Activate();
  base::Error before = host->SendChat(SidOf(1), "hi");
  EXPECT_THAT(before, IsError(control::ErrNotNegotiated));
  EXPECT_THAT(before.Text(), ::testing::StartsWith("session: send chat: "));
  Hello();
  sender.Take();
  EXPECT_OK(host->SendChat(SidOf(1), "first"));
  EXPECT_OK(host->SendChat(SidOf(1), "second"));
  ASSERT_TRUE(sender.WaitFor(2));
  std::vector<std::string> ids;
  for (const auto& m : sender.Take()) {
    const std::string key = R"("id":")";
    auto at = m.find(key);
    if (at == std::string::npos) continue;
    auto end = m.find('"', at + key.size());
    ids.push_back(m.substr(at + key.size(), end - at - key.size()));
  }
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
  for (const auto& id : ids) {
    EXPECT_EQ(id.size(), 17u) << id;
    EXPECT_EQ(id[0], 'h') << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 1), std::string::npos) << id;
  }
  EXPECT_THAT(events.Of(EventChat), IsEmpty());

  // The viewer's line becomes an event.
  handler->HandleMessage(R"({"t":"chat.msg","id":"v1","text":"hello there","ts":5})");
  auto chat = events.Wait(EventChat);
  ASSERT_TRUE(chat.has_value());
  EXPECT_EQ(chat->Text, "hello there");
  EXPECT_EQ(chat->ChatID, "v1");
  EXPECT_EQ(chat->SID, s->sidText);

  EXPECT_OK(host->Disconnect(SidOf(1), "user"));
  ASSERT_TRUE(events.Wait(EventEnded).has_value());
  ASSERT_TRUE(Eventually([&] { return hostAccess::count(*host) == 0; }));
  EXPECT_THAT(host->SendChat(SidOf(1), "late"), IsError(consent::ErrUnknownSession));
}

class OverlayFixture : public ChatFixture {
 protected:
  void Configure(Config& c) override {
    model.SetEnabled(true);
    c.Features = F({"video.h264", "overlay.v1"});
    c.Parts.Overlay = &model;
  }
  overlay::Model model{clock};
};

TEST_F(OverlayFixture, AnnotationSwitchReachesViewersThatNegotiatedIt) {
  ASSERT_TRUE(s->offers("overlay.v1"));
  Activate();
  Hello("overlay.v1");
  sender.Take();
  host->SetAnnotations(false);
  EXPECT_FALSE(model.Enabled());
  // Messages of the hello may still be going out; the switch is one of the messages sent.
  std::string state;
  ASSERT_TRUE(Eventually([&] {
    for (const auto& m : sender.Sent()) {
      if (m.find(R"("t":"overlay.state")") != std::string::npos) state = m;
    }
    return !state.empty();
  }));
  EXPECT_NE(state.find(R"("enabled":false)"), std::string::npos) << state;
  // A new session while annotations are off does not offer them.
  EXPECT_EQ(hostAccess::sessionFeatures(*host), F({"video.h264"}));
}

TEST_F(HostFixture, ChatSwitchedOffIsNotAvailable) {
  Make([](Config& c) {
    c.Features = F({"video.h264", "chat.v1"});
    c.Parts.Chat = true;
    c.Switches = NewSwitches({.ChatEnabled = [] { return false; }});
  });
  Start();
  auto in = std::make_shared<fakeIncoming>(1);
  auto s = Admit(in);
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->offers("chat.v1"));
  EXPECT_THAT(host->SendChat(SidOf(1), "hi"), IsError(ErrChatUnavailable));
  EXPECT_OK(Stop());
}

// ---- annotations and pause

TEST_F(HostFixture, AnnotationsWithoutModelDoNothing) {
  Make();
  host->SetAnnotations(true);  // neither fails nor sends
  host->PauseInput(true);
  EXPECT_TRUE(host->Engine().InputSuspended());
  host->PauseInput(false);
  EXPECT_FALSE(host->Engine().InputSuspended());
}

// ---- audio without devices

class nopSink final : public audio::Sink {
 public:
  base::Error Close() override { return {}; }
  base::Error Open() override { return {}; }
  base::Error Write(std::span<const int16_t>) override { return {}; }
};
class nopDecoder final : public audio::Decoder {
 public:
  base::Error Close() override { return {}; }
  base::Result<int> Decode(std::span<const uint8_t>, std::span<int16_t>) override { return 960; }
};

TEST_F(HostFixture, SpeakerOnlyWithMicrophoneFeature) {
  AudioConfig ac;
  ac.NewSink = [] {
    return base::Result<std::unique_ptr<audio::Sink>>(std::make_unique<nopSink>());
  };
  ac.NewDecoder = [] {
    return base::Result<std::unique_ptr<audio::Decoder>>(std::make_unique<nopDecoder>());
  };
  Make([&](Config& c) { c.Parts.Audio = ac; });
  Start();
  auto s = Admit(std::make_shared<fakeIncoming>(1));
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->offers("audio.mic"));
  EXPECT_NE(s->newSpeaker(), nullptr);
  EXPECT_FALSE(s->allowed(kep::CapAudioSpeak));
  EXPECT_TRUE(s->allowed(kep::CapScreenView));
  EXPECT_OK(Stop());
}

TEST_F(HostFixture, NoSpeakerWithoutMicrophoneFeature) {
  Make();
  Start();
  auto s = Admit(std::make_shared<fakeIncoming>(1));
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->offers("audio.mic"));
  EXPECT_EQ(s->newSpeaker(), nullptr);
  s->startAudio();  // no audio configured: nothing starts
  EXPECT_OK(Stop());
}

// ---- system sound through the real listener and the test sound server

TEST_F(HostFixture, ListenGrantStreamsOpusAndRevokingStopsIt) {
  if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "no sound server fixture";
  ASSERT_TRUE(wasapi::Available());
  Make([](Config& c) {
    AudioConfig ac;
    ac.NewSource = [] {
      return base::Result<std::unique_ptr<audio::Source>>(std::make_unique<wasapi::Loopback>());
    };
    ac.NewEncoder = [] { return opuscodec::NewEncoder(); };
    c.Parts.Audio = ac;
  });
  Start();
  auto in = std::make_shared<fakeIncoming>(
      1, std::vector<kep::Cap>{kep::CapScreenView, kep::CapAudioListen});
  auto s = Admit(in);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->offers("audio.opus"));
  EXPECT_EQ(s->newSpeaker(), nullptr);  // no sink, no decoder: no microphone

  std::mutex mu;
  std::vector<size_t> packets;
  s->audioOut = [&](std::span<const uint8_t> p, base::Duration) {
    std::lock_guard lock(mu);
    packets.push_back(p.size());
    return base::Error();
  };
  s->startAudio();
  auto count = [&] {
    std::lock_guard lock(mu);
    return packets.size();
  };
  ASSERT_TRUE(Eventually([&] { return count() >= 5; }));
  auto on = events.Wait(EventAudio);
  ASSERT_TRUE(on.has_value());
  EXPECT_EQ(on->Detail, "listen:on");
  {
    std::lock_guard lock(mu);
    for (size_t n : packets) {
      EXPECT_GE(n, 1u);
      EXPECT_LE(n, audio::kMaxPacketBytes);
    }
  }

  ASSERT_OK(host->Engine().Revoke(s->csid, kep::CapAudioListen));
  auto off = events.Wait(EventAudio, 2);
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(off->Detail, "listen:off");
  const size_t after = count();
  EXPECT_OK(Stop());
  EXPECT_LE(count(), after + 1);  // at most the frame in flight when the gate closed
  EXPECT_THAT(events.Of(EventWarning), IsEmpty());
}

}  // namespace
}  // namespace kestrova::session::internal
