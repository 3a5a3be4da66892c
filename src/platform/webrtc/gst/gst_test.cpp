// Two connections of the webrtcbin backend, joined on loopback inside this process.
#include "platform/webrtc/gst/gst.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/task.h"
#include "platform/webrtc/gst/testvideo.h"
#include "testing/error_matchers.h"

// GLib allocates once, from its library constructor, memory it never frees. GLib is built
// without frame pointers, so the fast unwinder stops at g_malloc and cannot tell that
// allocation from any other made through GLib; the slow unwinder that could triples the
// tests' time. Leaks of our own allocations are still reported.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }

namespace kestrova::webrtc {
namespace {

using kestrova::testing::IsError;
using Clock = std::chrono::steady_clock;
constexpr auto kWait = std::chrono::seconds(10);

// Critical and warning messages from GLib and GStreamer fail the test that caused them.
std::atomic<int> gCriticals{0};

void CountCriticals(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING | G_LOG_LEVEL_ERROR)) {
    gCriticals.fetch_add(1);
    std::fprintf(stderr, "glib %s: %s\n", domain ? domain : "", message);
  }
}

std::array<uint8_t, 32> Digest(const std::vector<uint8_t>& der) {
  std::array<uint8_t, 32> out{};
  unsigned int n = 0;
  EVP_Digest(der.data(), der.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

// The first sha-256 fingerprint of an SDP as bytes.
std::vector<uint8_t> SDPFingerprint(const std::string& sdp) {
  size_t p = sdp.find("a=fingerprint:sha-256 ");
  if (p == std::string::npos) return {};
  p += 22;
  std::vector<uint8_t> out;
  while (p + 1 < sdp.size() && std::isxdigit(static_cast<unsigned char>(sdp[p]))) {
    out.push_back(static_cast<uint8_t>(std::stoi(sdp.substr(p, 2), nullptr, 16)));
    p += 2;
    if (p < sdp.size() && sdp[p] == ':') ++p;
  }
  return out;
}

// Encodes n small frames with the OpenH264 element into Annex B access units.
std::vector<std::vector<uint8_t>> EncodeFrames(int n) {
  auto aus = EncodeTestVideo(n);
  if (!aus) {
    ADD_FAILURE() << aus.error().Text();
    return {};
  }
  return std::move(*aus);
}

// Encodes n 20 ms stereo Opus frames.
std::vector<std::vector<uint8_t>> EncodeOpus(int n) {
  std::string desc = "audiotestsrc num-buffers=" + std::to_string(n) +
                     " samplesperbuffer=960 ! audio/x-raw,rate=48000,channels=2 ! opusenc "
                     "frame-size=20 ! appsink name=out sync=false";
  GError* err = nullptr;
  GstElement* pipe = gst_parse_launch(desc.c_str(), &err);
  if (err) {
    ADD_FAILURE() << "opus pipeline: " << err->message;
    g_error_free(err);
    return {};
  }
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipe), "out");
  gst_element_set_state(pipe, GST_STATE_PLAYING);
  std::vector<std::vector<uint8_t>> frames;
  while (GstSample* s = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
    GstBuffer* b = gst_sample_get_buffer(s);
    std::vector<uint8_t> f(gst_buffer_get_size(b));
    gst_buffer_extract(b, 0, f.data(), f.size());
    frames.push_back(std::move(f));
    gst_sample_unref(s);
  }
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipe);
  return frames;
}

// What one side saw, filled from its event thread.
struct Side {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Candidate> candidates;
  std::vector<Candidate> seen;
  bool gathered = false;
  bool connected = false;
  bool closedState = false;
  std::vector<std::shared_ptr<DataChannel>> remoteChannels;
  std::vector<std::string> messages;  // "t:..." text, "b:..." binary
  bool channelOpen = false;
  bool channelClosed = false;
  std::shared_ptr<RemoteTrack> video;
  std::shared_ptr<RemoteTrack> audio;
  int keyframeRequests = 0;
  std::optional<CandidatePair> pair;
  std::shared_ptr<Estimator> estimator;
  Clock::time_point connectedAt;

  // Other side's AddICECandidate, once both descriptions are set.
  PeerConnection* forwardTo = nullptr;

  template <class P>
  bool WaitFor(P pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kWait, pred);
  }

  DataChannelHandlers ChannelHandlers() {
    return {
        .onOpen =
            [this] {
              std::lock_guard l(mu);
              channelOpen = true;
              cv.notify_all();
            },
        .onClose =
            [this] {
              std::lock_guard l(mu);
              channelClosed = true;
              cv.notify_all();
            },
        .onMessage =
            [this](std::vector<uint8_t> d, bool text) {
              std::lock_guard l(mu);
              messages.push_back((text ? "t:" : "b:") + std::string(d.begin(), d.end()));
              cv.notify_all();
            },
        .onBufferedAmountLow = nullptr,
    };
  }

  PeerHandlers Handlers() {
    return {
        .onLocalCandidate =
            [this](std::optional<Candidate> c) {
              std::lock_guard l(mu);
              if (c) seen.push_back(*c);
              if (!c) {
                gathered = true;
              } else if (forwardTo) {
                EXPECT_OK(forwardTo->AddICECandidate(*c));
              } else {
                candidates.push_back(*c);
              }
              cv.notify_all();
            },
        .onSelectedPair =
            [this](CandidatePair p) {
              std::lock_guard l(mu);
              pair = p;
              cv.notify_all();
            },
        .onICEState = nullptr,
        .onPeerState =
            [this](PeerState s) {
              std::lock_guard l(mu);
              if (s == PeerState::kConnected && !connected) {
                connected = true;
                connectedAt = Clock::now();
              }
              if (s == PeerState::kClosed) closedState = true;
              cv.notify_all();
            },
        .onDataChannel =
            [this](std::shared_ptr<DataChannel> ch) {
              ch->SetHandlers(ChannelHandlers());
              std::lock_guard l(mu);
              remoteChannels.push_back(ch);
              cv.notify_all();
            },
        .onRemoteTrack =
            [this](std::shared_ptr<RemoteTrack> t) {
              std::lock_guard l(mu);
              if (t->Kind() == "video") video = t;
              if (t->Kind() == "audio") audio = t;
              cv.notify_all();
            },
        .onKeyframeRequest =
            [this] {
              std::lock_guard l(mu);
              ++keyframeRequests;
              cv.notify_all();
            },
    };
  }
};

// Reads from the track until it gave every NAL unit of one access unit, and checks them.
void ExpectAccessUnit(RemoteTrack& track, const base::Context& ctx,
                      const std::vector<uint8_t>& au) {
  const auto want = SliceNALs(au);
  std::vector<std::vector<uint8_t>> got;
  while (got.size() < want.size()) {
    auto r = track.Read(ctx);
    ASSERT_OK(r);
    for (auto& n : SliceNALs(*r)) got.push_back(std::move(n));
  }
  EXPECT_EQ(got, want);
}

class GstPairTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_log_set_default_handler(&CountCriticals, nullptr);
    for (const char* d : {"GStreamer", "GLib", "GLib-GObject", "libnice", "GStreamer-WebRTC"}) {
      g_log_set_handler(d, static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL),
                        &CountCriticals, nullptr);
    }
  }

  void SetUp() override {
    gCriticals.store(0);
    auto s = NewGstStack();
    ASSERT_OK(s);
    stack_ = std::move(*s);
  }

  void TearDown() override {
    if (a_) a_->Close();
    if (b_) b_->Close();
    a_.reset();
    b_.reset();
    EXPECT_EQ(gCriticals.load(), 0) << "GLib/GStreamer critical or warning messages";
  }

  static Options BaseOptions(Certificate cert, Side& side) {
    Options o;
    o.loopback = true;
    o.certificate = std::move(cert);
    o.bandwidth = {.min = 150000, .initial = 1500000, .max = 8000000};
    o.onEstimator = [&side](const std::string&, std::shared_ptr<Estimator> est) {
      std::lock_guard l(side.mu);
      side.estimator = std::move(est);
    };
    return o;
  }

  // Makes both sides (A offers with video and a data channel; B answers), joins them and
  // waits until both are connected. beforeJoin runs once both descriptions are set and before
  // any candidate crosses, so no handshake has begun yet.
  void Connect(bool withVideo, bool withAudio = false,
               const std::function<void()>& beforeJoin = nullptr,
               std::optional<BandwidthBounds> bounds = std::nullopt) {
    auto certA = stack_->NewCertificate();
    ASSERT_OK(certA);
    auto certB = stack_->NewCertificate();
    ASSERT_OK(certB);
    certA_ = *certA;
    certB_ = *certB;
    Options oa = BaseOptions(*certA, sa_);
    if (bounds) oa.bandwidth = *bounds;
    if (withVideo) {
      Codec v;
      v.mime = "video/H264";
      v.clockRate = 90000;
      v.fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
      v.feedback = {{"nack", ""}, {"nack", "pli"}, {"ccm", "fir"}, {"transport-cc", ""}};
      v.payloadType = 102;
      oa.transceivers.push_back({v, Direction::kSendOnly});
    }
    if (withAudio) {
      Codec a;
      a.mime = "audio/opus";
      a.clockRate = 48000;
      a.channels = 2;
      a.fmtp = "minptime=10;useinbandfec=1";
      a.payloadType = 111;
      oa.transceivers.push_back({a, Direction::kSendOnly});
    }
    auto pa = stack_->NewPeerConnection(oa, sa_.Handlers());
    ASSERT_OK(pa);
    a_ = std::move(*pa);
    auto pb = stack_->NewPeerConnection(BaseOptions(*certB, sb_), sb_.Handlers());
    ASSERT_OK(pb);
    b_ = std::move(*pb);

    auto ch = a_->CreateDataChannel("ke.control", {});
    ASSERT_OK(ch);
    control_ = *ch;
    control_->SetHandlers(sa_.ChannelHandlers());

    const auto start = Clock::now();
    const base::Context ctx = base::Context::Background();
    auto offer = a_->CreateOffer(ctx, false);
    ASSERT_OK(offer);
    offer_ = *offer;
    ASSERT_OK(a_->SetLocalDescription(ctx, SDPType::kOffer, offer_));
    ASSERT_OK(b_->SetRemoteDescription(ctx, SDPType::kOffer, offer_));
    auto answer = b_->CreateAnswer(ctx);
    ASSERT_OK(answer);
    answer_ = *answer;
    ASSERT_OK(b_->SetLocalDescription(ctx, SDPType::kAnswer, answer_));
    ASSERT_OK(a_->SetRemoteDescription(ctx, SDPType::kAnswer, answer_));
    if (beforeJoin) beforeJoin();
    // From here on candidates go straight across; the ones gathered so far follow.
    Forward(sa_, *b_);
    Forward(sb_, *a_);
    ASSERT_TRUE(sa_.WaitFor([&] { return sa_.connected; })) << "A never connected";
    ASSERT_TRUE(sb_.WaitFor([&] { return sb_.connected; })) << "B never connected";
    std::printf("offer to connected on loopback: %.1f ms\n",
                std::chrono::duration<double, std::milli>(sa_.connectedAt - start).count());
  }

  static void Forward(Side& from, PeerConnection& to) {
    std::vector<Candidate> held;
    {
      std::lock_guard l(from.mu);
      from.forwardTo = &to;
      held.swap(from.candidates);
    }
    for (const auto& c : held) EXPECT_OK(to.AddICECandidate(c));
  }

  std::unique_ptr<Stack> stack_;
  Side sa_, sb_;
  std::unique_ptr<PeerConnection> a_, b_;
  std::shared_ptr<DataChannel> control_;
  Certificate certA_, certB_;
  std::string offer_, answer_;
};

TEST_F(GstPairTest, DataChannelBothWaysAndCertificates) {
  Connect(false);
  ASSERT_TRUE(sa_.WaitFor([&] { return sa_.channelOpen; }));
  ASSERT_TRUE(sb_.WaitFor([&] { return !sb_.remoteChannels.empty(); }));
  EXPECT_EQ(sb_.remoteChannels[0]->Label(), "ke.control");
  EXPECT_TRUE(sb_.remoteChannels[0]->Config().ordered);

  EXPECT_OK(control_->SendText("hello from A"));
  const std::vector<uint8_t> bin{0, 1, 2, 255};
  EXPECT_OK(control_->Send(bin));
  ASSERT_TRUE(sb_.WaitFor([&] { return sb_.messages.size() == 2; }));
  EXPECT_EQ(sb_.messages[0], "t:hello from A");
  EXPECT_EQ(sb_.messages[1], "b:" + std::string(bin.begin(), bin.end()));
  EXPECT_OK(sb_.remoteChannels[0]->SendText("hello from B"));
  ASSERT_TRUE(sa_.WaitFor([&] { return sa_.messages.size() == 1; }));
  EXPECT_EQ(sa_.messages[0], "t:hello from B");

  // Oversized messages are refused before they reach the stack.
  EXPECT_THAT(control_->Send(std::vector<uint8_t>(kMaxMessageSize + 1)),
              IsError(ErrMessageTooLarge));

  // Each side's remote certificate is the other's own, and the SDP names it.
  auto remoteA = a_->RemoteCertificate();
  auto remoteB = b_->RemoteCertificate();
  ASSERT_FALSE(remoteA.empty());
  ASSERT_FALSE(remoteB.empty());
  EXPECT_EQ(remoteA, certB_.der);
  EXPECT_EQ(remoteB, certA_.der);
  auto fpAnswer = SDPFingerprint(answer_);
  auto fpOffer = SDPFingerprint(offer_);
  auto da = Digest(remoteA);
  auto db = Digest(remoteB);
  EXPECT_EQ(fpAnswer, std::vector<uint8_t>(da.begin(), da.end()));
  EXPECT_EQ(fpOffer, std::vector<uint8_t>(db.begin(), db.end()));

  // The estimator was handed over while the connection was made, at its initial rate.
  {
    std::lock_guard l(sa_.mu);
    ASSERT_NE(sa_.estimator, nullptr);
    EXPECT_GE(sa_.estimator->TargetBitrate(), 1500000);
    EXPECT_LE(sa_.estimator->TargetBitrate(), 8000000);
  }

  // Only loopback candidates were offered.
  EXPECT_EQ(offer_.find("typ host tcptype"), std::string::npos);
}

// The remote certificate is read from other threads (the fingerprint check) while the DTLS
// handshake delivers it and while the connection closes; every read is either empty or the
// partner's whole certificate. The decoder replaces its copy within one handshake, so each
// session has a short window in which a live read would touch freed memory; a dozen sessions
// make missing it unlikely.
class GstCertificateReadTest : public GstPairTest, public ::testing::WithParamInterface<int> {};

TEST_P(GstCertificateReadTest, ReadsDuringHandshakeAndCloseSeeWholeCertificate) {
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0}, seenA{0}, seenB{0};
  base::TaskGroup readers;
  auto read = [&](PeerConnection* pc, const std::vector<uint8_t>* want, std::atomic<int>* seen) {
    readers.Go([&stop, &wrong, pc, want, seen](const base::Context&) -> base::Error {
      while (!stop.load()) {
        std::vector<uint8_t> der = pc->RemoteCertificate();
        if (der.empty()) continue;
        if (der != *want) wrong.fetch_add(1);
        seen->fetch_add(1);
      }
      return {};
    });
  };
  Connect(false, false, [&] {
    for (int i = 0; i < 2; ++i) {
      read(a_.get(), &certB_.der, &seenA);
      read(b_.get(), &certA_.der, &seenB);
    }
  });
  // Past the handshake each side has the certificate; then close under the readers.
  const auto deadline = Clock::now() + kWait;
  while ((seenA.load() == 0 || seenB.load() == 0) && Clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_GT(seenA.load(), 0);
  EXPECT_GT(seenB.load(), 0);
  a_->Close();
  b_->Close();
  stop.store(true);
  EXPECT_OK(readers.Wait());
  EXPECT_EQ(wrong.load(), 0);
  // A closed connection answers empty, as it did before the handshake.
  EXPECT_TRUE(a_->RemoteCertificate().empty());
}

INSTANTIATE_TEST_SUITE_P(Sessions, GstCertificateReadTest, ::testing::Range(0, 12));

TEST_F(GstPairTest, CloseReachesTheOtherSide) {
  Connect(false);
  ASSERT_TRUE(sa_.WaitFor([&] { return sa_.channelOpen; }));
  ASSERT_TRUE(sb_.WaitFor([&] { return sb_.channelOpen; }));
  a_->Close();
  EXPECT_TRUE(sb_.WaitFor([&] { return sb_.channelClosed; }));
  EXPECT_THAT(control_->SendText("late"), IsError(ErrNotOpen));
  EXPECT_THAT(a_->WriteVideo(std::vector<uint8_t>{0, 0, 1, 5}, base::milliseconds(33)),
              IsError(ErrClosed));
}

TEST_F(GstPairTest, VideoArrivesInOrderAndKeyframeRequestsReachTheSender) {
  auto all = EncodeFrames(40);
  ASSERT_EQ(all.size(), 40u);
  std::vector<std::vector<uint8_t>> aus(all.begin(), all.begin() + 30);
  Connect(true);
  ASSERT_TRUE(sa_.WaitFor([&] { return sa_.channelOpen; }));

  std::vector<Clock::time_point> sentAt;
  for (const auto& au : aus) {
    sentAt.push_back(Clock::now());
    ASSERT_OK(a_->WriteVideo(au, base::milliseconds(33)));
  }
  ASSERT_TRUE(sb_.WaitFor([&] { return sb_.video != nullptr; })) << "no remote video track";

  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), base::SystemClock(), base::seconds(10));
  std::vector<std::vector<uint8_t>> want, got;
  for (const auto& au : aus) {
    for (auto& n : SliceNALs(au)) want.push_back(std::move(n));
  }
  double latencySum = 0;
  int latencyN = 0;
  size_t auIndex = 0;
  while (got.size() < want.size()) {
    auto r = sb_.video->Read(ctx);
    ASSERT_OK(r);
    auto nals = SliceNALs(*r);
    if (!nals.empty() && auIndex < sentAt.size()) {
      latencySum +=
          std::chrono::duration<double, std::milli>(Clock::now() - sentAt[auIndex]).count();
      ++latencyN;
      ++auIndex;
    }
    for (auto& n : nals) got.push_back(std::move(n));
  }
  EXPECT_EQ(got, want);
  if (latencyN)
    std::printf("video burst of 30, send to depayloaded: mean %.1f ms\n", latencySum / latencyN);

  // One access unit at a time: the one-way latency through both stacks (the receiver's
  // jitter buffer included).
  std::vector<double> oneWay;
  for (size_t i = 30; i < all.size(); ++i) {
    auto t0 = Clock::now();
    ASSERT_OK(a_->WriteVideo(all[i], base::milliseconds(33)));
    ExpectAccessUnit(*sb_.video, ctx, all[i]);
    oneWay.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(oneWay.begin(), oneWay.end());
  std::printf("video one-way latency, single access units: median %.1f ms, max %.1f ms\n",
              oneWay[oneWay.size() / 2], oneWay.back());

  // With media flowing, the selected pair is reported (webrtcbin 1.22 reports transport
  // statistics only for media transceivers): two loopback host candidates over UDP.
  ASSERT_TRUE(sa_.WaitFor([&] { return sa_.pair.has_value(); }));
  EXPECT_EQ(sa_.pair->localType, "host");
  EXPECT_EQ(sa_.pair->remoteType, "host");
  EXPECT_EQ(sa_.pair->protocol, "udp");

  int before = 0;
  {
    std::lock_guard l(sa_.mu);
    before = sa_.keyframeRequests;
  }
  sb_.video->RequestKeyframe();
  EXPECT_TRUE(sa_.WaitFor([&] { return sa_.keyframeRequests > before; }));
}

// The stack holds outgoing media until the clock reaches its time stamp; a sample's duration
// must not push that time into the future. A first picture that took long to reach the
// connection (a key frame, an encoder starting) is followed by later ones whose durations,
// added up, run ahead of the clock; each of them must still leave at once.
TEST_F(GstPairTest, VideoIsNeverHeldBackForTheDurationsItWasWrittenWith) {
  constexpr size_t kFirst = 5;
  auto all = EncodeFrames(25);
  ASSERT_EQ(all.size(), 25u);
  Connect(true);
  ASSERT_TRUE(sa_.WaitFor([&] { return sa_.channelOpen; }));
  for (size_t i = 0; i < kFirst; ++i) {
    ASSERT_OK(a_->WriteVideo(all[i], base::milliseconds(33)));
  }
  ASSERT_TRUE(sb_.WaitFor([&] { return sb_.video != nullptr; })) << "no remote video track";
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), base::SystemClock(), base::seconds(30));
  for (size_t i = 0; i < kFirst; ++i) ExpectAccessUnit(*sb_.video, ctx, all[i]);

  // Twenty pictures written back to back, each said to come 200 ms after the one before:
  // stamped at face value, the last would wait 4 s.
  const auto t0 = Clock::now();
  for (size_t i = kFirst; i < all.size(); ++i) {
    ASSERT_OK(a_->WriteVideo(all[i], base::milliseconds(200)));
  }
  for (size_t i = kFirst; i < all.size(); ++i) ExpectAccessUnit(*sb_.video, ctx, all[i]);
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(2000));
}

std::string Ufrag(const std::string& sdp) {
  size_t p = sdp.find("a=ice-ufrag:");
  if (p == std::string::npos) return "";
  p += 12;
  return sdp.substr(p, sdp.find_first_of("\r\n", p) - p);
}

TEST_F(GstPairTest, ICERestartKeepsTheConnection) {
  Connect(false);
  ASSERT_TRUE(sa_.WaitFor([&] { return sa_.channelOpen; }));
  ASSERT_TRUE(sb_.WaitFor([&] { return sb_.channelOpen; }));
  const base::Context ctx = base::Context::Background();
  auto offer = a_->CreateOffer(ctx, true);
  ASSERT_OK(offer);
  ASSERT_FALSE(Ufrag(*offer).empty());
  EXPECT_NE(Ufrag(*offer), Ufrag(offer_));
  ASSERT_OK(b_->SetRemoteDescription(ctx, SDPType::kOffer, *offer));
  ASSERT_OK(a_->SetLocalDescription(ctx, SDPType::kOffer, *offer));
  auto answer = b_->CreateAnswer(ctx);
  ASSERT_OK(answer);
  ASSERT_OK(b_->SetLocalDescription(ctx, SDPType::kAnswer, *answer));
  ASSERT_OK(a_->SetRemoteDescription(ctx, SDPType::kAnswer, *answer));
  // B keeps its credentials and gathers nothing new: A takes its candidates again.
  std::vector<Candidate> fromB;
  {
    std::lock_guard l(sb_.mu);
    fromB = sb_.seen;
  }
  for (const auto& c : fromB) EXPECT_OK(a_->AddICECandidate(c));
  EXPECT_OK(control_->SendText("after restart"));
  ASSERT_TRUE(sb_.WaitFor([&] { return !sb_.messages.empty(); }));
  EXPECT_EQ(sb_.messages.back(), "t:after restart");
  EXPECT_OK(sb_.remoteChannels[0]->SendText("back"));
  ASSERT_TRUE(sa_.WaitFor([&] { return !sa_.messages.empty(); }));
  EXPECT_EQ(sa_.messages.back(), "t:back");
}

TEST_F(GstPairTest, OpusFramesArriveInOrder) {
  auto frames = EncodeOpus(25);
  ASSERT_GE(frames.size(), 25u);  // the encoder's look-ahead may add one
  Connect(true, true);
  ASSERT_TRUE(sa_.WaitFor([&] { return sa_.channelOpen; }));
  for (const auto& f : frames) ASSERT_OK(a_->WriteAudio(f, base::milliseconds(20)));
  ASSERT_TRUE(sb_.WaitFor([&] { return sb_.audio != nullptr; })) << "no remote audio track";
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), base::SystemClock(), base::seconds(10));
  std::vector<std::vector<uint8_t>> got;
  while (got.size() < frames.size()) {
    auto r = sb_.audio->Read(ctx);
    ASSERT_OK(r);
    got.push_back(std::move(*r));
  }
  EXPECT_EQ(got, frames);
}

// The m-sections of an SDP, each from its "m=" line to the next.
std::vector<std::string> MediaSections(const std::string& sdp) {
  std::vector<std::string> out;
  for (size_t p = sdp.find("\nm="); p != std::string::npos;) {
    size_t next = sdp.find("\nm=", p + 1);
    out.push_back(sdp.substr(p + 1, next == std::string::npos ? std::string::npos : next - p));
    p = next;
  }
  return out;
}

// The id a section gives the transport-wide sequence number extension, or -1.
int TransportWideID(const std::string& section) {
  static const std::string kURI =
      " http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
  for (size_t p = section.find("a=extmap:"); p != std::string::npos;
       p = section.find("a=extmap:", p + 1)) {
    const size_t eol = section.find_first_of("\r\n", p);
    const std::string line = section.substr(p, eol - p);
    if (line.ends_with(kURI)) return std::atoi(line.c_str() + 9);
  }
  return -1;
}

// Both media carry the transport-wide extension under one id in the offer and the answer, and
// the receiver's feedback reaches the sender's estimator while video flows.
TEST_F(GstPairTest, TransportWideFeedbackReachesTheEstimator) {
  auto aus = EncodeFrames(90);
  ASSERT_EQ(aus.size(), 90u);
  Connect(true, true);
  for (const std::string* sdp : {&offer_, &answer_}) {
    const auto sections = MediaSections(*sdp);
    ASSERT_GE(sections.size(), 2u) << *sdp;
    const int id = TransportWideID(sections[0]);
    EXPECT_GT(id, 0) << sections[0];
    EXPECT_EQ(TransportWideID(sections[1]), id) << sections[1];
  }
  std::shared_ptr<Estimator> est;
  {
    std::lock_guard l(sa_.mu);
    est = sa_.estimator;
  }
  ASSERT_NE(est, nullptr);
  for (const auto& au : aus) {
    ASSERT_OK(a_->WriteVideo(au, base::milliseconds(33)));
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
    if (est->FeedbackReports() > 0) break;
  }
  const auto deadline = Clock::now() + kWait;
  while (est->FeedbackReports() == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GT(est->FeedbackReports(), 0) << "no transport-wide feedback reached the estimator";
}

// Outgoing video leaves at the estimate's pace: a burst of pictures written at once reaches the
// other side over about the time the estimate needs to carry it, not all at once.
TEST_F(GstPairTest, AVideoBurstLeavesAtTheEstimatesPace) {
  auto aus = EncodeFrames(30);
  ASSERT_EQ(aus.size(), 30u);
  constexpr int64_t kRate = 100'000;
  Connect(true, false, nullptr, BandwidthBounds{.min = kRate, .initial = kRate, .max = kRate});
  ASSERT_TRUE(sa_.WaitFor([&] { return sa_.channelOpen; }));
  int64_t bytes = 0;
  for (const auto& au : aus) bytes += static_cast<int64_t>(au.size());
  const auto start = Clock::now();
  for (const auto& au : aus) ASSERT_OK(a_->WriteVideo(au, base::milliseconds(33)));
  ASSERT_TRUE(sb_.WaitFor([&] { return sb_.video != nullptr; })) << "no remote video track";
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), base::SystemClock(), base::seconds(30));
  for (const auto& au : aus) ExpectAccessUnit(*sb_.video, ctx, au);
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  // The payload alone, without the packets' headers, at the pace, less what the bucket lets
  // through at once: a lower bound, which a loaded machine only exceeds.
  const double least = static_cast<double>(bytes - 2 * 1200) * 8 / kRate;
  std::printf("burst of %lld bytes at %lld bit/s: %.2f s (payload alone %.2f s)\n",
              static_cast<long long>(bytes), static_cast<long long>(kRate), took, least);
  EXPECT_GE(took, 0.9 * least);
}

}  // namespace
}  // namespace kestrova::webrtc
