#include "agent/rtc/peer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "agent/rtc/test_fixture.h"
#include "kep/codes.h"

namespace kestrova::rtc {

namespace internal {
// Reaches the grace timer's generation, to play an expiry that lost the race to a state change.
struct PeerProbe {
  static uint64_t graceGen(Peer& p) {
    std::lock_guard lock(p.mu_);
    return p.graceGen_;
  }
  static void expire(Peer& p, uint64_t gen) { p.onGraceExpired(gen); }
};
}  // namespace internal

namespace {

using internal::PeerProbe;
using kestrova::testing::IsError;
using testfix::PeerFixture;
using testfix::ViewerCert;
using ::testing::ElementsAre;

const base::Error ErrPeerStack = base::Error::New("stack says no");
const std::vector<uint8_t> kAU{0, 0, 0, 1, 0x65, 1, 2, 3};

// An answer naming the viewer's certificate (or another digest), with an ICE user fragment.
std::string Answer(const kep::DTLSFingerprint& fp, const std::string& ufrag = "viewer1") {
  return "v=0\r\no=- 2 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=fingerprint:sha-256 " + fp.String() +
         "\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:video0\r\na=ice-ufrag:" + ufrag +
         "\r\na=ice-pwd:viewerviewerviewerviewer\r\n";
}

kep::DTLSFingerprint OtherFingerprint() {
  kep::DTLSFingerprint fp;
  fp.digest.fill(0x42);
  return fp;
}

Candidate Cand(int n, const std::string& ufrag = "") {
  return {.Candidate = "candidate:" + std::to_string(n) + " 1 udp 2122260223 127.0.0.1 " +
                       std::to_string(40000 + n) + " typ host",
          .SDPMid = "video0",
          .SDPMLineIndex = 0,
          .Ufrag = ufrag};
}

using PeerTest = PeerFixture;

TEST_F(PeerTest, NewRefusesRelayOnlyWithoutATurnServer) {
  Config cfg = BaseConfig();
  cfg.RelayOnly = true;
  cfg.ICEServers = {{.URLs = {"stun:stun.example.net:3478"}}};
  EXPECT_THAT(Peer::New(stack_, cfg), IsError(ErrNoRelayServer));
  EXPECT_TRUE(stack_.connections().empty());
}

TEST_F(PeerTest, AFailedSetupLeavesNothingBehind) {
  stack_.SkipEstimator();
  EXPECT_THAT(Peer::New(stack_, BaseConfig()), IsError(ErrNoEstimator));
  stack_.FailNextCertificate(ErrPeerStack);
  base::Error err = Peer::New(stack_, BaseConfig()).error();
  EXPECT_EQ(err.Text(), "rtc: generate DTLS certificate: stack says no");
  stack_.FailNextConnection(ErrPeerStack);
  err = Peer::New(stack_, BaseConfig()).error();
  EXPECT_EQ(err.Text(), "rtc: create peer connection: stack says no");
  stack_.FailNextConnection(webrtc::ErrHeaderExtension);
  err = Peer::New(stack_, BaseConfig()).error();
  EXPECT_THAT(err, IsError(webrtc::ErrHeaderExtension));
  EXPECT_EQ(err.Text(),
            "rtc: configure TWCC header extension: webrtc: transport-wide header extension "
            "unavailable");
  EXPECT_TRUE(log_.all().empty());
}

TEST_F(PeerTest, SetupMakesTheChannelsAndTheMediaOptions) {
  Config cfg = BaseConfig();
  cfg.AudioOut = true;
  Make(cfg);
  for (const char* label : kMessageChannelLabels) {
    ASSERT_NE(peer_->Channel(label), nullptr) << label;
    auto dc = pc_->channel(label);
    ASSERT_NE(dc, nullptr);
    EXPECT_TRUE(dc->Config().ordered);
    EXPECT_EQ(dc->Config().maxRetransmits, -1);
  }
  EXPECT_EQ(peer_->Channel("ke.other"), nullptr);
  const auto& o = pc_->options();
  ASSERT_EQ(o.transceivers.size(), 2u);
  EXPECT_EQ(o.transceivers[0].codec.payloadType, kVideoPayloadType);
  EXPECT_EQ(o.transceivers[1].codec.payloadType, kAudioPayloadType);
  EXPECT_FALSE(o.certificate.der.empty());
}

TEST_F(PeerTest, OfferOnceAndNotWithAnEndedContext) {
  Make();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  base::Error err = peer_->CreateOffer(ctx).error();
  EXPECT_EQ(err.Text(), "rtc: create offer: context canceled");
  auto offer = peer_->CreateOffer(base::Context::Background());
  ASSERT_OK(offer);
  EXPECT_EQ(pc_->LocalDescription(), *offer);
  EXPECT_THAT(peer_->CreateOffer(base::Context::Background()), IsError(ErrOfferCreated));
}

TEST_F(PeerTest, NothingFlowsBeforeTheFingerprintProof) {
  Config cfg = BaseConfig();
  cfg.AudioOut = true;
  Make(cfg);
  OpenChannels();
  EXPECT_THAT(peer_->WriteSample(kAU, base::milliseconds(33)), IsError(ErrNotVerified));
  EXPECT_THAT(peer_->WriteAudio(kAU, base::milliseconds(20)), IsError(ErrNotVerified));
  EXPECT_THAT(peer_->Channel("ke.control")->SendText("x"), IsError(ErrNotVerified));
  EXPECT_THAT(peer_->CreateFileChannel("0123456789abcdef"), IsError(ErrNotVerified));
  pc_->EmitKeyframeRequest();
  EXPECT_FALSE(peer_->Verified());
  EXPECT_TRUE(pc_->videoSamples().empty());

  Verify();
  EXPECT_TRUE(peer_->Verified());
  EXPECT_OK(peer_->WriteSample(kAU, base::milliseconds(33)));
  EXPECT_OK(peer_->WriteSample({}, base::milliseconds(33)));  // nothing to send
  EXPECT_OK(peer_->WriteAudio(kAU, base::milliseconds(20)));
  EXPECT_OK(peer_->Channel("ke.control")->SendText("x"));
  ASSERT_EQ(pc_->videoSamples().size(), 1u);
  EXPECT_EQ(pc_->videoSamples()[0].data, kAU);
  EXPECT_EQ(pc_->audioSamples().size(), 1u);
  pc_->EmitKeyframeRequest();
  ASSERT_TRUE(log_.waitFor(EventKind::keyframe_requested));
  // Only the request after verification produced an event.
  EXPECT_EQ(log_.count(EventKind::keyframe_requested), 1u);

  pc_->FailNext("WriteVideo", ErrPeerStack);
  EXPECT_EQ(peer_->WriteSample(kAU, base::milliseconds(33)).Text(),
            "rtc: write sample: stack says no");
  peer_->Close();
  EXPECT_THAT(peer_->WriteSample(kAU, base::milliseconds(33)), IsError(ErrPeerClosed));
  EXPECT_FALSE(peer_->Verified());
}

TEST_F(PeerTest, WriteAudioWithoutAnAudioTrack) {
  Make();
  EXPECT_THAT(peer_->WriteAudio(kAU, base::milliseconds(20)), IsError(ErrNoAudioTrack));
}

TEST_F(PeerTest, AWrongFingerprintEndsThePeer) {
  Make();
  pc_->SetRemoteCertificate(ViewerCert());
  pc_->EmitPeerState(webrtc::PeerState::kConnected);
  EXPECT_THAT(peer_->VerifyRemoteFingerprint(base::Context::Background(), OtherFingerprint()),
              IsError(ErrFingerprintMismatch));
  ASSERT_TRUE(peer_->Done().wait(base::Context::Background()));
  auto events = log_.all();
  ASSERT_GE(events.size(), 2u);
  const Event& failed = events[events.size() - 2];
  EXPECT_EQ(failed.Kind, EventKind::failed);
  EXPECT_EQ(failed.Reason, "fingerprint_mismatch");
  EXPECT_THAT(failed.Err, IsError(ErrFingerprintMismatch));
  EXPECT_EQ(events.back().Kind, EventKind::closed);
  EXPECT_THAT(events.back().Err, IsError(ErrFingerprintMismatch));
  EXPECT_TRUE(pc_->closed());
  EXPECT_FALSE(peer_->Verified());
}

TEST_F(PeerTest, NoRemoteCertificateEndsThePeer) {
  Make();
  pc_->EmitPeerState(webrtc::PeerState::kConnected);
  EXPECT_THAT(peer_->VerifyRemoteFingerprint(base::Context::Background(),
                                             kep::CertFingerprint(ViewerCert())),
              IsError(ErrNoRemoteCertificate));
  auto failed = log_.waitFor(EventKind::failed);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Reason, "fingerprint_mismatch");
}

TEST_F(PeerTest, VerifyWaitsForTheConnectionAndEndsWithItsCause) {
  Make();
  const auto fp = kep::CertFingerprint(ViewerCert());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto waiting = std::async(std::launch::async,
                            [&, c = ctx] { return peer_->VerifyRemoteFingerprint(c, fp); });
  cancel();
  base::Error err = waiting.get();
  EXPECT_THAT(err, IsError(ErrTransportNotConnected));
  EXPECT_THAT(err, IsError(base::Canceled));

  waiting = std::async(std::launch::async, [&] {
    return peer_->VerifyRemoteFingerprint(base::Context::Background(), fp);
  });
  pc_->EmitPeerState(webrtc::PeerState::kFailed);
  EXPECT_THAT(waiting.get(), IsError(ErrConnectionFailed));
  peer_->Close();
  EXPECT_THAT(peer_->VerifyRemoteFingerprint(base::Context::Background(), fp),
              IsError(ErrConnectionFailed));
}

TEST_F(PeerTest, VerifyAfterCloseAnswersPeerClosed) {
  Make();
  peer_->Close();
  EXPECT_THAT(peer_->VerifyRemoteFingerprint(base::Context::Background(),
                                             kep::CertFingerprint(ViewerCert())),
              IsError(ErrPeerClosed));
}

TEST_F(PeerTest, AnswersAfterVerificationMustKeepTheFingerprint) {
  Make();
  const auto fp = kep::CertFingerprint(ViewerCert());
  auto got = peer_->SetRemoteAnswer(Answer(fp));
  ASSERT_OK(got);
  EXPECT_EQ(*got, fp);
  EXPECT_THAT(peer_->SetRemoteAnswer("v=0\r\n"), IsError(kep::ErrBadFingerprint));
  Verify();
  EXPECT_OK(peer_->SetRemoteAnswer(Answer(fp, "viewer2")));
  EXPECT_THAT(peer_->SetRemoteAnswer(Answer(OtherFingerprint(), "viewer3")),
              IsError(ErrFingerprintMismatch));
  auto failed = log_.waitFor(EventKind::failed);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Reason, "fingerprint_mismatch");
  EXPECT_THAT(peer_->SetRemoteAnswer(Answer(fp)), IsError(ErrPeerClosed));
}

TEST_F(PeerTest, CandidatesWaitForTheAnswer) {
  Make();
  // Held before the answer, at most 128; the end of candidates is remembered.
  for (int i = 0; i < 127; ++i) ASSERT_OK(peer_->AddRemoteCandidate(Cand(i)));
  ASSERT_OK(peer_->AddRemoteCandidate(Cand(500, "oldgen")));  // skipped at the answer
  EXPECT_THAT(peer_->AddRemoteCandidate(Cand(128)), IsError(ErrTooManyCandidates));
  ASSERT_OK(peer_->RemoteCandidatesDone());
  EXPECT_TRUE(pc_->remoteCandidates().empty());

  ASSERT_OK(peer_->SetRemoteAnswer(Answer(kep::CertFingerprint(ViewerCert()))));
  auto applied = pc_->remoteCandidates();
  ASSERT_EQ(applied.size(), 128u);  // 127 held + the end marker
  EXPECT_EQ(applied[0].candidate, Cand(0).Candidate);
  EXPECT_EQ(applied[0].sdpMid, "video0");
  EXPECT_EQ(applied[126].candidate, Cand(126).Candidate);
  EXPECT_TRUE(applied.back().candidate.empty());

  // After the answer: applied at once, 128 per answer; other generations are dropped.
  ASSERT_OK(peer_->AddRemoteCandidate(Cand(1000, "viewer1")));
  ASSERT_OK(peer_->AddRemoteCandidate(Cand(1001, "stale")));
  EXPECT_EQ(pc_->remoteCandidates().size(), 129u);
  EXPECT_THAT(peer_->AddRemoteCandidate(Cand(1002)), IsError(ErrTooManyCandidates));
  ASSERT_OK(peer_->RemoteCandidatesDone());
  EXPECT_EQ(pc_->remoteCandidates().size(), 130u);
  ASSERT_OK(peer_->SetRemoteAnswer(Answer(kep::CertFingerprint(ViewerCert()))));
  EXPECT_OK(peer_->AddRemoteCandidate(Cand(1002)));
}

TEST_F(PeerTest, AfterAnAnswer128CandidatesApply) {
  Make();
  ASSERT_OK(peer_->SetRemoteAnswer(Answer(kep::CertFingerprint(ViewerCert()))));
  for (int i = 0; i < 128; ++i) ASSERT_OK(peer_->AddRemoteCandidate(Cand(i)));
  EXPECT_THAT(peer_->AddRemoteCandidate(Cand(128)), IsError(ErrTooManyCandidates));
}

TEST_F(PeerTest, BadCandidatesAreRefusedByTheirCheck) {
  Make();
  struct Case {
    const char* name;
    Candidate c;
    const char* suffix;
  };
  Candidate ok = Cand(1);
  auto with = [&](auto f) {
    Candidate c = ok;
    f(c);
    return c;
  };
  for (const Case& c : {
           Case{"empty", with([](Candidate& c) { c.Candidate.clear(); }), "candidate"},
           Case{"2049 bytes", with([](Candidate& c) { c.Candidate = std::string(2049, 'a'); }),
                "candidate"},
           Case{"tab", with([](Candidate& c) { c.Candidate += "\t"; }), "candidate"},
           Case{"byte above 0x7e", with([](Candidate& c) { c.Candidate += "\x7f"; }), "candidate"},
           Case{"mid 257", with([](Candidate& c) { c.SDPMid = std::string(257, 'm'); }),
                "mid or ufrag"},
           Case{"ufrag 2049", with([](Candidate& c) { c.Ufrag = std::string(2049, 'u'); }),
                "mid or ufrag"},
           Case{"ufrag tab", with([](Candidate& c) { c.Ufrag = "a\tb"; }), "mid or ufrag"},
           Case{"index -1", with([](Candidate& c) { c.SDPMLineIndex = -1; }), "m-line index"},
           Case{"index 65536", with([](Candidate& c) { c.SDPMLineIndex = 65536; }), "m-line index"},
       }) {
    base::Error err = peer_->AddRemoteCandidate(c.c);
    EXPECT_THAT(err, IsError(ErrBadCandidate)) << c.name;
    EXPECT_EQ(err.Text(), std::string("rtc: bad ICE candidate: ") + c.suffix) << c.name;
  }
  EXPECT_OK(peer_->AddRemoteCandidate(with([](Candidate& c) {
    c.Candidate = std::string(2048, 'a');
    c.SDPMid = std::string(256, 'm');
    c.SDPMLineIndex = 65535;
  })));
}

TEST_F(PeerTest, ARefusedCandidateIsReportedWithItsType) {
  Make();
  ASSERT_OK(peer_->SetRemoteAnswer(Answer(kep::CertFingerprint(ViewerCert()))));
  pc_->FailNext("AddICECandidate", ErrPeerStack);
  Candidate c = Cand(1);
  c.Candidate = "candidate:1 1 udp 1 10.0.0.1 9 typ srflx raddr 0.0.0.0 rport 0";
  base::Error err = peer_->AddRemoteCandidate(c);
  EXPECT_THAT(err, IsError(ErrBadCandidate));
  EXPECT_THAT(err, IsError(ErrPeerStack));
  auto ev = log_.waitFor(EventKind::candidate_rejected);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Reason, "srflx");
}

TEST(CandidateTypeTest, Table) {
  for (auto [line, want] : std::vector<std::pair<std::string, std::string>>{
           {"candidate:1 1 udp 1 1.2.3.4 5 typ host", "host"},
           {"candidate:1 1 udp 1 1.2.3.4 5 typ relay raddr x", "relay"},
           {"candidate:1 1 udp 1 1.2.3.4 5  typ   prflx", "prflx"},
           {"candidate:1 1 udp 1 1.2.3.4 5 typ weird", "unknown"},
           {"candidate:1 1 udp 1 1.2.3.4 5 typ", "unknown"},
           {"", "unknown"},
       }) {
    EXPECT_EQ(internal::candidateType(line), want) << line;
  }
}

TEST(SDPLineTest, UfragAndMid) {
  const std::string sdp = "v=0\n  a=ice-ufrag:abc  \r\na=mid:0\na=ice-ufrag:second\n";
  EXPECT_EQ(internal::parseUfrag(sdp), "abc");
  EXPECT_EQ(internal::parseMid(sdp), "0");
  EXPECT_EQ(internal::parseMid("v=0\r\n"), "");
}

TEST(RTPClockTest, SingleCallsTruncate) {
  internal::rtpClock a(0);
  EXPECT_EQ(a.advance(base::milliseconds(33)), 2970u);
  internal::rtpClock b(0);
  EXPECT_EQ(b.advance(base::nanoseconds(33333333)), 2999u);
  internal::rtpClock c(0);
  EXPECT_EQ(c.advance(base::nanoseconds(-5)), 0u);
  // The timestamp wraps at 32 bits.
  internal::rtpClock d(0xFFFFFFFFu);
  d.advance(base::milliseconds(1));
  EXPECT_EQ(d.timestamp(), 89u);
}

TEST_F(PeerTest, VideoTimestampKeepsPaceWithTheClockForAnHour) {
  Make();
  Verify();
  const uint32_t start = peer_->videoTimestamp();
  base::Duration last = clock_.Monotonic();
  const base::Duration begin = last;
  // One hour at 30 frames per second, each frame 33333333 ns after the one before.
  uint64_t frames = 0;
  for (; clock_.Monotonic() - begin < base::hours(1); ++frames) {
    clock_.Advance(base::nanoseconds(33333333));
    const base::Duration now = clock_.Monotonic();
    ASSERT_OK(peer_->WriteSample(kAU, now - last));
    last = now;
  }
  const uint64_t elapsedNs = static_cast<uint64_t>((last - begin).count());
  const uint64_t want = elapsedNs * 9 / 100000;  // 90 kHz of the elapsed time, truncated
  EXPECT_EQ(frames, 108001u);
  EXPECT_EQ(static_cast<uint32_t>(peer_->videoTimestamp() - start), static_cast<uint32_t>(want));
  // Truncating every frame would have lost a tick per frame.
  EXPECT_GT(want, frames * 2999);
}

TEST_F(PeerTest, KeyframeRequestsCoalesce) {
  Config cfg = BaseConfig();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> blockedOnce{false};
  cfg.OnEvent = [&](const Event& ev) {
    if (ev.Kind == EventKind::connected && !blockedOnce.exchange(true)) released.wait();
    log_.add(ev);
  };
  Make(cfg);
  Verify();  // queues "connected", whose delivery now waits
  for (int i = 0; i < 10; ++i) pc_->EmitKeyframeRequest();
  release.set_value();
  ASSERT_TRUE(log_.waitFor(EventKind::keyframe_requested));
  EXPECT_EQ(log_.count(EventKind::keyframe_requested), 1u);
  pc_->EmitKeyframeRequest();
  Finish();
  EXPECT_EQ(log_.count(EventKind::keyframe_requested), 2u);
}

TEST_F(PeerTest, TheNewestTargetBitrateWins) {
  auto est = std::make_shared<webrtc::FakeEstimator>(1000000);
  stack_.SetEstimator(est);
  Make();
  const base::Context bg = base::Context::Background();
  EXPECT_EQ(peer_->TargetBitrate(bg), 1000000);  // published once at setup
  est->SetTarget(2000000);
  est->SetTarget(3000000);
  EXPECT_EQ(peer_->TargetBitrate(bg), 3000000);
  EXPECT_EQ(peer_->CurrentBitrate(), 3000000);
  auto [ctx, cancel] = base::WithCancel(bg);
  cancel();
  EXPECT_EQ(peer_->TargetBitrate(ctx), std::nullopt);
  // A reader waiting when the peer closes is let go.
  auto waiting = std::async(std::launch::async, [&] { return peer_->TargetBitrate(bg); });
  peer_->Close();
  EXPECT_EQ(waiting.get(), std::nullopt);
}

TEST_F(PeerTest, MicrophonePacketsFlowOnceVerified) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> got;
  Config cfg = BaseConfig();
  cfg.AudioIn = true;
  cfg.OnMicPacket = [&](std::vector<uint8_t> p) {
    if (p == std::vector<uint8_t>{9}) throw std::runtime_error("mic fault");
    std::lock_guard l(mu);
    got.push_back(std::move(p));
    cv.notify_all();
  };
  Make(cfg);
  Verify();
  pc_->EmitRemoteTrack("video")->Push({7});  // not read
  auto track = pc_->EmitRemoteTrack("audio");
  track->Push({9});
  track->Push({1, 2});
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return !got.empty(); }));
    EXPECT_EQ(got[0], (std::vector<uint8_t>{1, 2}));
  }
  Finish();  // the reader ended with the connection
}

// ---- events, supervision and closing

TEST_F(PeerTest, LocalCandidatesPairsAndStates) {
  Make();
  ASSERT_OK(peer_->CreateOffer(base::Context::Background()));
  pc_->EmitLocalCandidate(
      webrtc::Candidate{.candidate = "candidate:1 1 udp 1 127.0.0.1 9 typ host"});
  pc_->EmitLocalCandidate(std::nullopt);
  pc_->EmitSelectedPair({.localType = "host", .remoteType = "weird", .protocol = "sctp"});
  pc_->EmitPeerState(webrtc::PeerState::kConnected);
  pc_->EmitPeerState(webrtc::PeerState::kConnected);
  Finish();
  auto events = log_.all();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0].Kind, EventKind::ice_candidate);
  EXPECT_EQ(events[0].Candidate.Ufrag, "fake");  // filled from the local description
  EXPECT_EQ(events[0].Candidate.SDPMid, "video0");
  EXPECT_EQ(events[1].Kind, EventKind::ice_gathering_done);
  EXPECT_EQ(events[2].Kind, EventKind::transport);
  EXPECT_EQ(events[2].Transport, (Transport{"host", "unknown", "unknown"}));
  EXPECT_EQ(events[3].Kind, EventKind::connected);
  EXPECT_EQ(events[4].Kind, EventKind::connected);
  EXPECT_EQ(events[5].Kind, EventKind::closed);
  EXPECT_FALSE(events[5].Err);
}

TEST_F(PeerTest, DisconnectedBrieflyNeedsNoRestart) {
  Make();
  pc_->EmitICEState(webrtc::ICEState::kDisconnected);
  clock_.Advance(base::seconds(4));
  pc_->EmitICEState(webrtc::ICEState::kConnected);
  clock_.Advance(base::seconds(10));
  Finish();
  EXPECT_EQ(pc_->restartOffers(), 0);
  EXPECT_THAT(log_.kinds(), ElementsAre(EventKind::closed));
}

TEST_F(PeerTest, AGraceExpiryThatLostTheRaceDoesNothing) {
  Make();
  pc_->EmitICEState(webrtc::ICEState::kDisconnected);
  const uint64_t gen = PeerProbe::graceGen(*peer_);
  // "connected" is reported while the expiry of gen is on its way.
  pc_->EmitICEState(webrtc::ICEState::kConnected);
  PeerProbe::expire(*peer_, gen);
  // Disconnected again: a new generation; the old expiry still does nothing.
  pc_->EmitICEState(webrtc::ICEState::kDisconnected);
  PeerProbe::expire(*peer_, gen);
  EXPECT_EQ(pc_->restartOffers(), 0);
  EXPECT_EQ(log_.count(EventKind::restart_offer), 0u);
}

TEST_F(PeerTest, AtMostThreeRestartsIn30Seconds) {
  Make();
  ASSERT_OK(peer_->SetRemoteAnswer(Answer(kep::CertFingerprint(ViewerCert()))));
  pc_->EmitICEState(webrtc::ICEState::kDisconnected);
  for (int i = 1; i <= 3; ++i) {
    clock_.Advance(base::seconds(5));
    ASSERT_TRUE(clock_.WaitForPending(1)) << i;  // re-armed after the restart offer
    EXPECT_EQ(pc_->restartOffers(), i);
  }
  // Candidates wait again for the restart's answer.
  ASSERT_OK(peer_->AddRemoteCandidate(Cand(1)));
  EXPECT_TRUE(pc_->remoteCandidates().empty());
  clock_.Advance(base::seconds(5));  // the fourth expiry, 15 s after the first restart
  auto timeout = log_.waitFor(EventKind::timeout);
  ASSERT_TRUE(timeout);
  EXPECT_EQ(timeout->Reason, "restart_exhausted");
  EXPECT_FALSE(timeout->Err);
  EXPECT_EQ(pc_->restartOffers(), 3);
  EXPECT_EQ(log_.count(EventKind::restart_offer), 3u);
  // The peer stays open until its owner closes it.
  EXPECT_FALSE(peer_->closing());
  Finish();
  EXPECT_EQ(log_.kinds().back(), EventKind::closed);
}

TEST_F(PeerTest, RestartsOlderThan30SecondsLeaveTheBudget) {
  Config cfg = BaseConfig();
  cfg.DisconnectGrace = base::seconds(12);
  Make(cfg);
  pc_->EmitICEState(webrtc::ICEState::kDisconnected);
  for (int i = 1; i <= 5; ++i) {
    clock_.Advance(base::seconds(12));
    ASSERT_TRUE(clock_.WaitForPending(1)) << i;
    EXPECT_EQ(pc_->restartOffers(), i);
  }
  EXPECT_EQ(log_.count(EventKind::timeout), 0u);
}

TEST_F(PeerTest, AFailedRestartOfferIsTerminal) {
  Make();
  pc_->EmitICEState(webrtc::ICEState::kDisconnected);
  pc_->FailNext("CreateOffer", ErrPeerStack);
  clock_.Advance(base::seconds(5));
  auto failed = log_.waitFor(EventKind::failed);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Reason, "restart_error");
  EXPECT_EQ(failed->Err.Text(), "rtc: create restart offer: stack says no");
}

TEST_F(PeerTest, ICEFailedGivesOneTimeout) {
  Make();
  pc_->EmitICEState(webrtc::ICEState::kFailed);
  pc_->EmitPeerState(webrtc::PeerState::kFailed);
  pc_->EmitICEState(webrtc::ICEState::kDisconnected);  // ignored after the terminal event
  Finish();
  EXPECT_THAT(log_.kinds(), ElementsAre(EventKind::timeout, EventKind::closed));
  EXPECT_EQ(log_.all()[0].Reason, "ice_failed");
  EXPECT_EQ(clock_.Pending(), 0u);
}

TEST_F(PeerTest, ConnectionClosedUnaskedFailsThePeer) {
  Make();
  pc_->EmitPeerState(webrtc::PeerState::kClosed);
  ASSERT_TRUE(peer_->Done().wait(base::Context::Background()));
  auto events = log_.all();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Kind, EventKind::failed);
  EXPECT_EQ(events[0].Reason, "connection_failed");
  EXPECT_EQ(events[1].Kind, EventKind::closed);
  EXPECT_THAT(events[1].Err, IsError(ErrConnectionFailed));
}

TEST_F(PeerTest, SeventeenUnexpectedChannelsCloseThePeer) {
  Make();
  for (int i = 0; i < 18; ++i) {
    auto dc = pc_->EmitRemoteChannel("bad" + std::to_string(i));
    EXPECT_TRUE(dc->closeCalled());
  }
  ASSERT_TRUE(peer_->Done().wait(base::Context::Background()));
  auto events = log_.all();
  ASSERT_EQ(events.size(), 18u);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(events[i].Kind, EventKind::unexpected_channel);
    EXPECT_EQ(events[i].Label, "bad" + std::to_string(i));
  }
  EXPECT_EQ(events[16].Kind, EventKind::failed);
  EXPECT_EQ(events[16].Reason, "protocol_violation");
  EXPECT_THAT(events[16].Err, IsError(ErrTooManyUnexpected));
  EXPECT_EQ(events[17].Kind, EventKind::closed);
}

TEST(SanitizeLabelTest, Table) {
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"ke.control", "ke.control"},
           {"a\x01"
            "b\u202e"
            "c",
            "a?b?c"},
           {"x\u2028y\u2029z\x7f\u0085", "x?y?z??"},
           {"bad\xff\xfe", "bad??"},
           {"h\xc3", "h?"},
           {"\u00e9t\u00e9", "\u00e9t\u00e9"},
           {std::string(100, 'a'), std::string(64, 'a')},
           // A character that would pass 64 bytes stops the label before it.
           {std::string(63, 'a') + "\u00e9", std::string(63, 'a')},
       }) {
    EXPECT_EQ(internal::sanitizeLabel(in), want) << in;
  }
}

TEST_F(PeerTest, CloseTwiceDeliversClosedLast) {
  Make();
  pc_->EmitPeerState(webrtc::PeerState::kConnected);
  peer_->Close();
  peer_->Close();
  ASSERT_TRUE(peer_->Done().wait(base::Context::Background()));
  EXPECT_THAT(log_.kinds(), ElementsAre(EventKind::connected, EventKind::closed));
  EXPECT_TRUE(pc_->closed());
  // Nothing is queued after the end.
  pc_->EmitPeerState(webrtc::PeerState::kConnected);
  EXPECT_THAT(peer_->AddRemoteCandidate(Cand(1)), IsError(ErrPeerClosed));
  EXPECT_THAT(peer_->CreateOffer(base::Context::Background()), IsError(ErrPeerClosed));
  EXPECT_EQ(log_.all().size(), 2u);
}

TEST_F(PeerTest, AFailureAfterATerminalEventKeepsOneFailedEvent) {
  Make();
  pc_->EmitPeerState(webrtc::PeerState::kFailed);
  pc_->SetRemoteCertificate(ViewerCert());
  // No "connected" ever came: the proof ends with the terminal event.
  EXPECT_THAT(peer_->VerifyRemoteFingerprint(base::Context::Background(), OtherFingerprint()),
              IsError(ErrConnectionFailed));
  // A channel overflow after it: its error closes the peer, but no second "failed" event.
  OpenChannels();
  for (int i = 0; i < 257; ++i) pc_->channel("ke.input")->Receive({1}, false);
  ASSERT_TRUE(peer_->Done().wait(base::Context::Background()));
  auto events = log_.all();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Kind, EventKind::failed);
  EXPECT_EQ(events[0].Reason, "connection_failed");
  EXPECT_EQ(events[1].Kind, EventKind::closed);
  EXPECT_THAT(events[1].Err, IsError(ErrInboundOverflow));
}

TEST_F(PeerTest, AFaultInOnEventLosesOnlyThatEvent) {
  Config cfg = BaseConfig();
  cfg.OnEvent = [this](const Event& ev) {
    if (ev.Kind == EventKind::ice_gathering_done) throw std::runtime_error("consumer fault");
    log_.add(ev);
  };
  Make(cfg);
  pc_->EmitLocalCandidate(std::nullopt);
  pc_->EmitPeerState(webrtc::PeerState::kConnected);
  Finish();
  EXPECT_THAT(log_.kinds(), ElementsAre(EventKind::connected, EventKind::closed));
}

}  // namespace
}  // namespace kestrova::rtc
