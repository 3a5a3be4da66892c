#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "agent/capture/fake.h"
#include "agent/encode/openh264/openh264.h"
#include "agent/input/fake_injector.h"
#include "agent/session/hostfix_test.h"
#include "agent/session/loop_internal.h"
#include "base/task.h"
#include "platform/webrtc/fake.h"
#include "signalclient/errors.h"
#include "testing/temp_dir.h"
#include "testing/video_stream.h"

namespace kestrova::session::internal {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// A DER-like byte string standing for the viewer's certificate, and the answer naming it.
std::vector<uint8_t> ViewerCert() { return {0x30, 0x03, 0x02, 0x01, 0x07}; }

kep::SDPAnswer AnswerFor(const std::vector<uint8_t>& cert, const std::string& ufrag = "viewer1") {
  kep::SDPAnswer a;
  a.SDP = "v=0\r\no=- 2 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=fingerprint:sha-256 " +
          kep::CertFingerprint(cert).String() +
          "\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:video0\r\na=ice-ufrag:" + ufrag +
          "\r\na=ice-pwd:viewerviewerviewerviewer\r\n";
  return a;
}

std::string ViewerHello(const std::string& features) {
  return R"({"t":"hello","proto":"kep/1","role":"viewer","features":[)" + features +
         R"(],"app":{"name":"K","version":"1","platform":"linux"}})";
}

capture::Monitor Mon(int w, int h, bool primary = false) {
  capture::Monitor m;
  m.W = w;
  m.H = h;
  m.Primary = primary;
  return m;
}

class pinRecorder final : public PinStore {
 public:
  base::Error Set(std::string_view id, const std::array<uint8_t, 32>&) override {
    std::lock_guard lock(mu);
    ids.emplace_back(id);
    return err;
  }
  std::vector<std::string> Ids() {
    std::lock_guard lock(mu);
    return ids;
  }
  std::mutex mu;
  std::vector<std::string> ids;
  base::Error err;
};

class LoopFixture : public HostFixture {
 protected:
  LoopFixture() {
    openh264::Options o;
    o.Loader = openh264::Loader{};
    o.Loader->Dir = "/nonexistent/kestrova-openh264";  // nothing installed: the system library
    EXPECT_OK(openh264::Register(*registry, o));
  }
  // The sessions use this fixture's stack, capturers and records: they end before those go.
  ~LoopFixture() override {
    base::IgnoreError(Stop(), "a test that cares checks Run's result itself");
  }

  // A host that runs its sessions for real on the fake stack and fake capturers.
  void MakeLoop(std::function<void(Config&)> edit = nullptr,
                std::function<void(sess&)> beforeRun = nullptr) {
    hooks hk;
    hk.run = [this, beforeRun](sess& s) {
      if (beforeRun) beforeRun(s);
      ++runs;
      s.run();
      std::lock_guard lock(byMu);
      bys.push_back(s.by);
    };
    Make(
        [this, edit](Config& c) {
          c.WebRTC = &stack;
          c.Required.Video = VideoSource::Screen(
              [this]() -> base::Result<std::unique_ptr<capture::Capturer>> {
                ++opens;
                auto cap = std::make_unique<capture::FakeCapturer>(clock);
                cap->SetMonitors(monitors);
                std::lock_guard lock(capMu);
                caps.push_back(cap.get());
                return std::unique_ptr<capture::Capturer>(std::move(cap));
              },
              *registry);
          if (edit) edit(c);
        },
        std::move(hk));
    Start();
  }

  // Admits in and waits until its offer went out; returns the session and its connection.
  std::pair<std::shared_ptr<sess>, webrtc::FakePeerConnection*> Offered(
      const std::shared_ptr<fakeIncoming>& in, size_t nth = 1) {
    auto s = Admit(in, nth);
    EXPECT_TRUE(events.Wait(EventConnecting, nth).has_value());
    EXPECT_EQ(in->WaitSent("sdp.offer").size(), 1u);
    return {s, stack.last()};
  }

  // Plays the viewer through the answer, the connection and the control channel's opening.
  void Activate(const std::shared_ptr<fakeIncoming>& in, webrtc::FakePeerConnection* pc,
                size_t nth = 1) {
    in->Relay(AnswerFor(ViewerCert()));
    pc->SetRemoteCertificate(ViewerCert());
    pc->EmitPeerState(webrtc::PeerState::kConnected);
    ASSERT_TRUE(Eventually([&] { return pc->channel("ke.control") != nullptr; }));
    pc->channel("ke.control")->Open();
    ASSERT_TRUE(events.Wait(EventActive, nth).has_value());
  }

  // Makes the session loop handle everything put before now: a local candidate goes through
  // the peer's event queue and comes out as one more "ice.candidate".
  void Probe(const std::shared_ptr<fakeIncoming>& in, webrtc::FakePeerConnection* pc) {
    const size_t before = in->WaitSent("ice.candidate", 0).size();
    pc->EmitLocalCandidate(
        webrtc::Candidate{.candidate = "candidate:1 1 udp 1 127.0.0.1 9 typ host",
                          .sdpMid = "video0",
                          .sdpMLineIndex = 0,
                          .usernameFragment = "host1"});
    EXPECT_EQ(in->WaitSent("ice.candidate", before + 1).size(), before + 1);
  }

  std::optional<Event> Ended(size_t nth = 1) { return events.Wait(EventEnded, nth); }
  // The parties of the first n sessions that finished, in order.
  std::vector<std::string> Bys(size_t n) {
    Eventually([&] {
      std::lock_guard lock(byMu);
      return bys.size() >= n;
    });
    std::lock_guard lock(byMu);
    return bys;
  }

  webrtc::FakeStack stack;
  std::vector<capture::Monitor> monitors{Mon(1280, 720, true)};
  std::atomic<int> opens{0};
  std::mutex capMu;
  std::vector<capture::FakeCapturer*> caps;  // owned by the sessions
  std::mutex byMu;
  std::vector<std::string> bys;
  input::FakeInjector inj;
  pinRecorder pins;
};

// ---- the driver's sizes

TEST(LoopSizes, LargestMonitorAndSourceMonitor) {
  struct tc {
    const char* name;
    std::vector<capture::Monitor> mons;
    std::pair<int64_t, int64_t> video, source;
  };
  const tc cases[] = {
      {"none", {}, {0, 0}, {0, 0}},
      {"equal areas: the first listed wins",
       {Mon(1600, 900), Mon(900, 1600, true), Mon(1200, 1200)},
       {1600, 900},
       {900, 1600}},
      {"a later strictly larger one replaces",
       {Mon(800, 600), Mon(1920, 1080)},
       {1920, 1080},
       {800, 600}},
      {"no primary: the source is the first",
       {Mon(1024, 768), Mon(2560, 1440)},
       {2560, 1440},
       {1024, 768}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(videoSize(c.mons), c.video);
    EXPECT_EQ(sourceSize(c.mons), c.source);
  }
}

// ---- the driver and the loop

TEST_F(LoopFixture, StopBeforeDriveEndsBeforeCaptureOpens) {
  MakeLoop(nullptr, [](sess& s) { s.stop({"revoked", {}, "host"}); });
  auto in = std::make_shared<fakeIncoming>(1);
  signal.Offer(in);
  auto ended = Ended();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->Reason, "revoked");
  EXPECT_THAT(Bys(1), ElementsAre("host"));
  EXPECT_EQ(opens.load(), 0);
  EXPECT_TRUE(in->Sent().empty());
  EXPECT_THAT(in->Ends(), ElementsAre("revoked"));
}

TEST_F(LoopFixture, SetupFailuresEndWithError) {
  enum { kNoCapture, kNoMonitors, kNoPeer };
  std::atomic<int> mode{kNoCapture};
  MakeLoop([&](Config& c) {
    auto open = c.Required.Video.Capture();
    c.Required.Video = VideoSource::Screen(
        [&, open]() -> base::Result<std::unique_ptr<capture::Capturer>> {
          if (mode.load() == kNoCapture) return base::Fail(errDiskFull);
          if (mode.load() == kNoMonitors) monitors.clear();
          return open();
        },
        *registry);
  });
  struct tc {
    int mode;
    std::string text;
  };
  const tc cases[] = {
      {kNoCapture, "open capture: disk full"},
      {kNoMonitors, "list monitors: capture: unavailable"},
      {kNoPeer, "create peer: "},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ++n;
    mode.store(c.mode);
    if (c.mode == kNoPeer) stack.FailNextConnection(errDiskFull);
    auto in = std::make_shared<fakeIncoming>(static_cast<uint8_t>(n));
    signal.Offer(in);
    auto ended = Ended(n);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->Reason, "error");
    EXPECT_THAT(ended->Err.Text(), HasSubstr(c.text));
    EXPECT_THAT(in->Ends(), ElementsAre("error"));
    EXPECT_TRUE(in->WaitSent("sdp.offer", 0).empty());
    monitors = {Mon(1280, 720, true)};
  }
}

TEST_F(LoopFixture, AnswerAt29SecondsLeavesTheConnectTimerInCharge) {
  MakeLoop();
  auto in = std::make_shared<fakeIncoming>(1);
  auto [s, pc] = Offered(in);
  clock.Advance(base::seconds(29));
  in->Relay(AnswerFor(ViewerCert()));
  ASSERT_TRUE(Eventually([&] { return !pc->remoteDescription().empty(); }));
  Probe(in, pc);                    // the connect timer runs
  clock.Advance(base::seconds(1));  // the answer timer fires: an answer was applied
  Probe(in, pc);
  clock.Advance(base::seconds(28));
  Probe(in, pc);
  EXPECT_THAT(events.Kinds(), Not(Contains("ended")));
  clock.Advance(base::seconds(1));  // 30 s after the answer, never connected
  auto ended = Ended();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->Reason, "timeout");
  EXPECT_THAT(ended->Err, testing::IsError(ErrConnectTimeout));
}

TEST_F(LoopFixture, NoAnswerTimesOut) {
  MakeLoop();
  auto in = std::make_shared<fakeIncoming>(1);
  Offered(in);
  clock.Advance(base::seconds(30));
  auto ended = Ended();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->Reason, "timeout");
  EXPECT_EQ(ended->Err.Text(), "no sdp.answer");
}

TEST_F(LoopFixture, SecondAnswerAfterRestartIsAppliedWithoutASecondCheck) {
  MakeLoop();
  auto in = std::make_shared<fakeIncoming>(1);
  auto [s, pc] = Offered(in);
  Activate(in, pc);
  // A second check would now fail: the connection presents another certificate.
  pc->SetRemoteCertificate({0x30, 0x03, 0x02, 0x01, 0x09});
  in->Relay(AnswerFor(ViewerCert(), "viewer2"));
  ASSERT_TRUE(
      Eventually([&] { return pc->remoteDescription().find("viewer2") != std::string::npos; }));
  Probe(in, pc);
  EXPECT_THAT(events.Kinds(), Not(Contains("ended")));
  EXPECT_TRUE(s->info().Active);
}

TEST_F(LoopFixture, FingerprintMismatchEndsWithError) {
  MakeLoop();
  auto in = std::make_shared<fakeIncoming>(1);
  auto [s, pc] = Offered(in);
  in->Relay(AnswerFor(ViewerCert()));
  pc->SetRemoteCertificate({0x30, 0x03, 0x02, 0x01, 0x09});
  pc->EmitPeerState(webrtc::PeerState::kConnected);
  auto ended = Ended();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->Reason, "error");
  // Whichever comes first, the check's result or the peer's own "failed" event, names it.
  EXPECT_THAT(ended->Err, testing::IsError(rtc::ErrFingerprintMismatch));
  EXPECT_THAT(in->Ends(), ElementsAre("error"));
}

TEST_F(LoopFixture, The1025thEventOverflowsTheQueue) {
  size_t afterFull = 99;
  MakeLoop(nullptr, [&](sess& s) {
    for (size_t i = 0; i < kEventQueue; ++i) s.onRTC({.Kind = rtc::EventKind::connected});
    afterFull = s.stopCh.Len();
    s.onRTC({.Kind = rtc::EventKind::connected});
  });
  auto in = std::make_shared<fakeIncoming>(1);
  signal.Offer(in);
  auto ended = Ended();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(afterFull, 0u);
  EXPECT_EQ(ended->Reason, "error");
  EXPECT_EQ(ended->Err.Text(), "rtc event queue overflow");
}

TEST_F(LoopFixture, TheRequestsEndDecidesReasonAndParty) {
  struct tc {
    const char* name;
    base::Error err;
    std::string reason, by;
  };
  const tc cases[] = {
      {"remote revoked", signalclient::NewEndedError({kep::EndRevoked, true}), "revoked", ""},
      {"the viewer's user through the service", signalclient::NewEndedError({kep::EndUser, true}),
       "user", "viewer"},
      {"a local end", signalclient::NewEndedError({kep::EndUser, false}), "user", ""},
      {"no error", {}, "user", "viewer"},
      {"another error", errDiskFull, "error", ""},
  };
  MakeLoop();
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    auto in = std::make_shared<fakeIncoming>(static_cast<uint8_t>(n));
    auto [s, pc] = Offered(in, n);
    in->Leave(c.err);
    auto ended = Ended(n);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->Reason, c.reason);
    EXPECT_FALSE(ended->Err);
    EXPECT_EQ(s->by, c.by);
  }
}

TEST_F(LoopFixture, PeerEventsAreActedOn) {
  MakeLoop();
  auto in = std::make_shared<fakeIncoming>(1);
  auto [s, pc] = Offered(in);

  pc->EmitLocalCandidate(std::nullopt);  // gathering done
  EXPECT_EQ(in->WaitSent("ice.done").size(), 1u);
  Probe(in, pc);
  auto cands = in->WaitSent("ice.candidate");
  ASSERT_EQ(cands.size(), 1u);
  EXPECT_THAT(cands[0], HasSubstr(R"("ufrag":"host1")"));
  EXPECT_THAT(cands[0], HasSubstr(R"("sdp_mid":"video0")"));

  s->onRTC({.Kind = rtc::EventKind::restart_offer, .SDP = "v=0\r\nrestart\r\n"});
  auto offers = in->WaitSent("sdp.offer", 2);
  ASSERT_EQ(offers.size(), 2u);
  EXPECT_THAT(offers[1], HasSubstr(R"("ice_restart":true)"));

  s->onRTC({.Kind = rtc::EventKind::transport,
            .Transport = {.LocalType = "host", .RemoteType = "relay", .Protocol = "udp"}});
  s->onRTC({.Kind = rtc::EventKind::candidate_rejected, .Reason = "srflx"});
  s->onRTC({.Kind = rtc::EventKind::unexpected_channel, .Label = "evil"});
  s->onRTC({.Kind = rtc::EventKind::closed});  // without an error: nothing
  Probe(in, pc);
  auto transport = events.Wait(EventTransport);
  ASSERT_TRUE(transport.has_value());
  EXPECT_EQ(transport->Pair, (rtc::Transport{"host", "relay", "udp"}));
  EXPECT_TRUE(Eventually([&] {
    for (const auto& ev : events.Of(EventWarning)) {
      if (ev.Detail == "candidate_rejected:srflx") return true;
    }
    return false;
  }));
  auto violation = events.Wait(EventViolation);
  ASSERT_TRUE(violation.has_value());
  EXPECT_EQ(violation->Detail, "unexpected_channel");
  EXPECT_THAT(EntryNames(), Contains("protocol.violation"));
  EXPECT_THAT(events.Kinds(), Not(Contains("ended")));

  s->onRTC({.Kind = rtc::EventKind::failed, .Reason = "protocol_violation", .Err = errDiskFull});
  auto ended = Ended();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->Reason, "error");
  EXPECT_EQ(ended->Err.Text(), "protocol_violation: disk full");
}

TEST_F(LoopFixture, TerminalEventsAndSendFailuresEndTheSession) {
  struct tc {
    const char* name;
    rtc::Event ev;
    std::string failType;
    std::string reason, text;
  };
  const tc cases[] = {
      {"timeout",
       {.Kind = rtc::EventKind::timeout, .Err = errDiskFull},
       "",
       "timeout",
       "disk full"},
      {"closed with an error",
       {.Kind = rtc::EventKind::closed, .Err = errDiskFull},
       "",
       "error",
       "disk full"},
      {"ice.candidate not sent",
       {.Kind = rtc::EventKind::ice_candidate,
        .Candidate = {.Candidate = "candidate:1 1 udp 1 127.0.0.1 9 typ host",
                      .SDPMid = "v",
                      .Ufrag = "u"}},
       "ice.candidate",
       "error",
       "send ice.candidate: disk full"},
      {"ice.done not sent",
       {.Kind = rtc::EventKind::ice_gathering_done},
       "ice.done",
       "error",
       "send ice.done: disk full"},
  };
  MakeLoop();
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    auto in = std::make_shared<fakeIncoming>(static_cast<uint8_t>(n));
    if (!c.failType.empty()) in->sendErr[c.failType] = errDiskFull;
    auto [s, pc] = Offered(in, n);
    s->onRTC(c.ev);
    auto ended = Ended(n);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->Reason, c.reason);
    EXPECT_EQ(ended->Err.Text(), c.text);
  }
}

TEST_F(LoopFixture, PreEncodedSourceFeedsThePeerWithoutCapture) {
  MakeLoop([this](Config& c) {
    c.Parts.Cursor = true;
    c.Features = F({"video.h264", "cursor.v1"});
    c.Required.Video =
        VideoSource::PreEncoded([this]() -> base::Result<std::shared_ptr<VideoStream>> {
          auto v = testing::VideoStream::New({.Width = 320, .Height = 180, .Clock = &clock});
          if (!v) return base::Fail(v.error());
          return std::shared_ptr<VideoStream>(*v);
        });
  });
  auto in = std::make_shared<fakeIncoming>(1);
  auto [s, pc] = Offered(in);
  EXPECT_FALSE(s->offers("cursor.v1")) << "a source without a pointer offers no cursor";
  EXPECT_EQ(opens.load(), 0);
  Activate(in, pc);
  // The source is paced on the test's clock.
  for (int i = 0; i < 200 && pc->videoSamples().size() < 3; ++i) {
    clock.Advance(base::milliseconds(34));
    for (int j = 0; j < 20 && pc->videoSamples().size() < 3; ++j) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  EXPECT_GE(pc->videoSamples().size(), 3u);
  auto screen = events.Wait(EventScreen);
  ASSERT_TRUE(screen.has_value());
  EXPECT_EQ(screen->Monitors, 1);
  EXPECT_TRUE(screen->Available);
}

// ---- activation

TEST_F(LoopFixture, ActivationWithoutChannelsFails) {
  base::Error got;
  MakeLoop(nullptr, [&](sess& s) {
    got = s.activate();
    s.stop({"error", got, ""});
  });
  auto in = std::make_shared<fakeIncoming>(1);
  signal.Offer(in);
  ASSERT_TRUE(Ended().has_value());
  EXPECT_THAT(got, testing::IsError(ErrNoDataChannels));
  EXPECT_EQ(got.Text(), "peer has no data channels");
}

// The viewer may open a file channel as soon as the fingerprint is verified, which is also
// when the serving task starts activation and makes the file service: the stack's thread asks
// for the service while activation is still setting it.
TEST_F(LoopFixture, FileChannelsOpenedWhileActivationRunsMeetTheServiceOnlyOnceItRuns) {
  kestrova::testing::TempDir dir;
  MakeLoop([&](Config& c) { c.Parts.Files = FilesConfig{.DataDir = dir.path().string()}; });
  auto in = std::make_shared<fakeIncoming>(1);
  auto [s, pc] = Offered(in);
  std::shared_ptr<rtc::Peer> peer = s->rp;
  ASSERT_NE(peer, nullptr);
  // Fewer than the peer takes as a protocol violation: each is refused (no such transfer).
  constexpr int kChannels = rtc::kMaxUnexpectedEvents / 2;
  base::TaskGroup stackSide;
  stackSide.Go([&, pc = pc](const base::Context& ctx) -> base::Error {
    while (!peer->Verified() && !ctx.Done()) std::this_thread::yield();
    for (int i = 0; i < kChannels; ++i) {
      char label[32];
      std::snprintf(label, sizeof label, "ke.file.%016x", i);
      pc->EmitRemoteChannel(label);
      std::this_thread::yield();
    }
    return {};
  });
  Activate(in, pc);
  if (!peer->Verified()) stackSide.Cancel();  // failed above; the channels never went
  base::IgnoreError(stackSide.Wait(), "a cancelled wait is reported by the failure above");
  EXPECT_NE(s->filesRunning(), nullptr);
  EXPECT_THAT(events.Kinds(), Not(Contains("ended")));
}

TEST_F(LoopFixture, ControlChannelNotOpenWithinTenSeconds) {
  MakeLoop();
  auto in = std::make_shared<fakeIncoming>(1);
  auto [s, pc] = Offered(in);
  in->Relay(AnswerFor(ViewerCert()));
  pc->SetRemoteCertificate(ViewerCert());
  pc->EmitPeerState(webrtc::PeerState::kConnected);
  // Activated once the connect timer no longer counts: 31 s do not end the session.
  ASSERT_TRUE(Eventually([&] { return s->handler() != nullptr; }));
  // The opening task arms its timer on its own thread: time moves a second at a time until it
  // has fired.
  for (int i = 0; i < 30 && events.Of(EventEnded).empty(); ++i) {
    clock.Advance(base::seconds(1));
    for (int j = 0; j < 50 && events.Of(EventEnded).empty(); ++j) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  auto ended = Ended();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->Reason, "error");
  EXPECT_EQ(ended->Err.Text(), "ke.control did not open");
  EXPECT_THAT(events.Kinds(), Not(Contains("active")));
}

TEST_F(LoopFixture, HandlerEndDecidesReasonAndParty) {
  struct tc {
    const char* reason;
    std::string by;
  };
  const tc cases[] = {{"user", "viewer"}, {"timeout", ""}};
  MakeLoop();
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    ++n;
    auto in = std::make_shared<fakeIncoming>(static_cast<uint8_t>(n));
    auto [s, pc] = Offered(in, n);
    Activate(in, pc, n);
    auto ctl = pc->channel("ke.control");
    ctl->ReceiveText(ViewerHello(R"("video.h264")"));
    ctl->ReceiveText(std::string(R"({"t":"session.end","reason":")") + c.reason + R"("})");
    auto ended = Ended(n);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->Reason, c.reason);
    EXPECT_EQ(s->by, c.by);
    EXPECT_THAT(in->Ends(), ElementsAre(c.reason));
  }
}

// The viewer's page sends "session.end" and closes its channels at once: the close must not
// overtake the end and turn the user's end into an error.
TEST_F(LoopFixture, AnEndSentJustBeforeTheCloseKeepsItsReason) {
  MakeLoop();
  enum How {
    kChannelClosed,
    kConnectionFailed,
    kEndedThroughTheService,
    // The host's handler has taken the end and finished before the close comes in.
    kChannelClosedOnceTheEndWasHandled,
  };
  for (size_t n = 1; n <= 8; ++n) {
    const How how = static_cast<How>(n % 4);
    SCOPED_TRACE(static_cast<int>(how));
    auto in = std::make_shared<fakeIncoming>(static_cast<uint8_t>(n));
    auto [s, pc] = Offered(in, n);
    Activate(in, pc, n);
    auto ctl = pc->channel("ke.control");
    ctl->ReceiveText(ViewerHello(R"("video.h264")"));
    // The session is under way: the host has answered the hello with the rights in force.
    ASSERT_TRUE(Eventually([&] {
      for (const auto& m : ctl->sent()) {
        if (std::string(m.data.begin(), m.data.end()).find(R"("t":"perm.state")") !=
            std::string::npos) {
          return true;
        }
      }
      return false;
    }));
    if (how == kEndedThroughTheService) {
      s->onRTC({.Kind = rtc::EventKind::failed, .Reason = "dtls", .Err = errDiskFull});
      in->Leave(signalclient::NewEndedError({kep::EndUser, true}));
    } else {
      ctl->ReceiveText(R"({"t":"session.end","reason":"user"})");
      if (how == kChannelClosedOnceTheEndWasHandled) {
        ASSERT_TRUE(s->handler()->Done().WaitFor(kFixtureWait));
        ctl->RemoteClose();
      } else if (how == kChannelClosed) {
        ctl->RemoteClose();
      } else {
        s->onRTC({.Kind = rtc::EventKind::failed, .Reason = "dtls", .Err = errDiskFull});
      }
    }
    auto ended = Ended(n);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->Reason, "user");
    EXPECT_FALSE(ended->Err);
    EXPECT_EQ(s->by, "viewer");
  }
}

TEST_F(LoopFixture, ControlChannelCloseEndsWithError) {
  MakeLoop();
  auto in = std::make_shared<fakeIncoming>(1);
  auto [s, pc] = Offered(in);
  Activate(in, pc);
  pc->channel("ke.control")->RemoteClose();
  // Nothing from the viewer follows: once the grace for its own end has passed, the loss ends
  // the session.
  std::optional<Event> ended;
  for (int i = 0; i < 200 && !ended; ++i) {
    clock.Advance(kViewerEndGrace / 10);
    ended = events.Wait(EventEnded, 1, std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->Reason, "error");
  EXPECT_EQ(ended->Err.Text(), "ke.control closed");
}

// A host with a live feature list hands it to every running session's control handler, which
// follows it on RefreshFeatures; without one, a session keeps the list it started with even
// when a switch changes afterwards.
class LiveListTest : public LoopFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(LiveListTest, RunningSessionsFollowTheListOnlyWhenItIsLive) {
  const bool live = GetParam();
  std::mutex mu;
  std::vector<kep::Feature> offered = F({"video.h264", "chat.v1"});
  bool chatOn = true;
  MakeLoop([&](Config& c) {
    c.Features = F({"video.h264", "chat.v1"});
    c.Parts.Chat = true;
    if (live) {
      c.Switches = NewSwitches({.Advertised = [&] {
        std::lock_guard lock(mu);
        return offered;
      }});
    } else {
      c.Switches = NewSwitches({.ChatEnabled = [&] {
        std::lock_guard lock(mu);
        return chatOn;
      }});
    }
  });
  auto in = std::make_shared<fakeIncoming>(1);
  auto [s, pc] = Offered(in);
  Activate(in, pc);
  auto ctl = pc->channel("ke.control");
  ctl->ReceiveText(ViewerHello(R"("video.h264","chat.v1")"));
  ASSERT_TRUE(Eventually([&] { return s->handler()->Negotiated(kep::Feature("chat.v1")); }));
  {
    std::lock_guard lock(mu);
    offered = F({"video.h264"});
    chatOn = false;
  }
  host->RefreshFeatures();
  // The handler takes posted work in order: once the error sent after the refresh is out, the
  // refresh has been handled.
  s->handler()->SendError(std::nullopt, kep::CodeBadRequest);
  ASSERT_TRUE(Eventually([&] {
    for (const auto& m : ctl->sent()) {
      if (std::string(m.data.begin(), m.data.end()).find(R"("t":"error")") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
  EXPECT_EQ(s->handler()->Negotiated(kep::Feature("chat.v1")), !live);
  EXPECT_TRUE(s->handler()->Negotiated(kep::Feature("video.h264")));
}

INSTANTIATE_TEST_SUITE_P(Lists, LiveListTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Live" : "Fixed"; });

TEST_F(LoopFixture, InputReachesTheGateOnlyAsBinary) {
  MakeLoop([&](Config& c) {
    c.Parts.Injector = &inj;
    c.Features = F({"video.h264", "input.v1"});
  });
  auto in = std::make_shared<fakeIncoming>(
      1, std::vector<kep::Cap>{kep::CapScreenView, kep::CapInputControl});
  auto [s, pc] = Offered(in);
  Activate(in, pc);
  pc->channel("ke.control")->ReceiveText(ViewerHello(R"("video.h264","input.v1")"));
  ASSERT_TRUE(Eventually([&] { return s->handler()->Negotiated(kep::Feature("input.v1")); }));
  auto inp = pc->channel("ke.input");
  const std::vector<uint8_t> keyDown{4, 0x04, 0x00, 0x01};
  inp->Receive(keyDown, /*text=*/true);  // never reaches the gate
  inp->Receive(keyDown, /*text=*/false);
  ASSERT_TRUE(Eventually([&] { return inj.Count("key") == 1; }));
  EXPECT_THAT(inj.Calls(), ElementsAre("key 0x0004 true false"));
  // The channel closing releases what is held.
  inp->RemoteClose();
  EXPECT_TRUE(Eventually([&] { return inj.Count("key 0x0004 false") == 1; }));
}

TEST_F(LoopFixture, WithoutAnInjectorInputIsDrainedAndDropped) {
  MakeLoop();
  auto in = std::make_shared<fakeIncoming>(1);
  auto [s, pc] = Offered(in);
  Activate(in, pc);
  // More messages than the channel may hold: taken off and dropped, never an overflow.
  auto inp = pc->channel("ke.input");
  for (size_t i = 0; i < rtc::kInboundMaxMessages + 44; ++i) {
    inp->Receive({4, 0x04, 0x00, 0x01}, i % 2 == 0);
    if (i % 64 == 63) {
      ASSERT_TRUE(Eventually([&] { return s->rp->Channel("ke.input")->queued() == 0; }));
    }
  }
  Probe(in, pc);
  EXPECT_THAT(events.Kinds(), Not(Contains("ended")));
}

TEST_F(LoopFixture, OnlyNewViewersArePinned) {
  struct tc {
    signalclient::PinState pin;
    size_t stored;
  };
  const tc cases[] = {
      {signalclient::PinNone, 1}, {signalclient::PinMatch, 0}, {signalclient::PinChanged, 0}};
  MakeLoop([&](Config& c) { c.Pins = &pins; });
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.pin));
    ++n;
    auto in = std::make_shared<fakeIncoming>(static_cast<uint8_t>(n));
    in->peer_.Pin = c.pin;
    auto [s, pc] = Offered(in, n);
    Activate(in, pc, n);
    pc->channel("ke.control")->ReceiveText(ViewerHello(R"("video.h264")"));
    pc->channel("ke.control")->ReceiveText(R"({"t":"session.end","reason":"user"})");
    ASSERT_TRUE(Ended(n).has_value());
    const size_t before = n == 1 ? 0 : 1;
    EXPECT_EQ(pins.Ids().size(), before + c.stored);
  }
  EXPECT_THAT(pins.Ids(), ElementsAre(kPeerID));
}

TEST_F(LoopFixture, FailedPinIsAWarning) {
  pins.err = errDiskFull;
  MakeLoop([&](Config& c) { c.Pins = &pins; });
  auto in = std::make_shared<fakeIncoming>(1);
  in->peer_.Pin = signalclient::PinNone;
  auto [s, pc] = Offered(in);
  Activate(in, pc);
  pc->channel("ke.control")->ReceiveText(ViewerHello(R"("video.h264")"));
  EXPECT_TRUE(Eventually([&] {
    for (const auto& ev : events.Of(EventWarning)) {
      if (ev.Detail == "pin_not_stored" && ev.Err == errDiskFull) return true;
    }
    return false;
  }));
  EXPECT_THAT(events.Kinds(), Not(Contains("ended")));
}

// ---- teardown

TEST_F(LoopFixture, TeardownOrderAndABogusReason) {
  MakeLoop([&](Config& c) {
    c.Parts.Injector = &inj;
    c.Features = F({"video.h264", "input.v1"});
  });
  auto in = std::make_shared<fakeIncoming>(
      1, std::vector<kep::Cap>{kep::CapScreenView, kep::CapInputControl});
  auto [s, pc] = Offered(in);
  Activate(in, pc);
  auto ctl = pc->channel("ke.control");
  ctl->ReceiveText(ViewerHello(R"("video.h264","input.v1")"));
  ASSERT_TRUE(Eventually([&] { return s->handler()->Negotiated(kep::Feature("input.v1")); }));
  pc->channel("ke.input")->Receive({4, 0x04, 0x00, 0x01}, false);
  ASSERT_TRUE(Eventually([&] { return inj.Count("key") == 1; }));

  // What has happened by the time the signalling end goes out.
  struct seen {
    bool released = false, ctlEnd = false, peerClosed = false, engineEnded = false,
         endedEmitted = false;
  } at;
  in->onEnd = [&] {
    at.released = inj.Count("key 0x0004 false") == 1;
    for (const auto& m : ctl->sent()) {
      if (std::string(m.data.begin(), m.data.end()) == R"({"t":"session.end","reason":"error"})") {
        at.ctlEnd = true;
      }
    }
    at.peerClosed = pc->closed();
    at.engineEnded = !host->Engine().State(s->csid).has_value();
    at.endedEmitted = !events.Of(EventEnded).empty();
  };
  ASSERT_OK(host->Disconnect(in->SID(), "bogus"));
  auto ended = Ended();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->Reason, "error");
  EXPECT_THAT(in->Ends(), ElementsAre("error"));
  EXPECT_TRUE(at.released);
  EXPECT_TRUE(at.ctlEnd);
  EXPECT_TRUE(at.peerClosed);
  EXPECT_FALSE(at.engineEnded);
  EXPECT_FALSE(at.endedEmitted);
  EXPECT_FALSE(host->Engine().State(s->csid).has_value());
  // The audit record follows the engine's end; the party is the host.
  auto entries = Entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().Event, "session.end");
  EXPECT_EQ(s->by, "host");
}

TEST_F(LoopFixture, NoStartRecordNoEndRecord) {
  writer->failOnly = "session.start";
  MakeLoop();
  auto in = std::make_shared<fakeIncoming>(1);
  signal.Offer(in);
  auto ended = Ended();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->Reason, "error");
  EXPECT_EQ(opens.load(), 0);
  EXPECT_THAT(EntryNames(), Not(Contains("session.end")));
  EXPECT_THAT(EntryNames(), Not(Contains("session.start")));
}

// ---- the secure desktop

TEST_F(LoopFixture, SecureDesktopStaysSuspendedWhileAnySessionShowsIt) {
  MakeLoop();
  std::vector<std::shared_ptr<fakeIncoming>> ins;
  for (uint8_t n = 1; n <= 2; ++n) {
    auto in = std::make_shared<fakeIncoming>(n);
    auto [s, pc] = Offered(in, n);
    Activate(in, pc, n);
    ins.push_back(in);
  }
  {
    std::lock_guard lock(capMu);
    ASSERT_EQ(caps.size(), 2u);
    for (auto* cap : caps) cap->Push(capture::FakeShot{.err = capture::ErrDesktopSwitched});
  }
  ASSERT_TRUE(Eventually([&] {
    size_t secure = 0;
    for (const auto& ev : events.Of(EventScreen)) secure += ev.Detail == "secure_desktop";
    return secure == 2;
  }));
  EXPECT_TRUE(host->Engine().InputSuspended());
  ASSERT_OK(host->Disconnect(ins[0]->SID(), "user"));
  ASSERT_TRUE(Ended().has_value());
  EXPECT_TRUE(host->Engine().InputSuspended()) << "the other session still shows it";
  EXPECT_FALSE(hostAccess::secureMarked(*host, ins[0]->SID()));
  EXPECT_TRUE(hostAccess::secureMarked(*host, ins[1]->SID()));
  ASSERT_OK(host->Disconnect(ins[1]->SID(), "user"));
  ASSERT_TRUE(Ended(2).has_value());
  EXPECT_FALSE(host->Engine().InputSuspended());
}

}  // namespace
}  // namespace kestrova::session::internal
