// The peer on the webrtcbin stack, joined on loopback to a second connection of the same stack
// that plays the viewer.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "agent/rtc/peer.h"
#include "base/random.h"
#include "platform/crypto/crypto.h"
#include "platform/webrtc/gst/gst.h"
#include "platform/webrtc/gst/testvideo.h"
#include "testing/error_matchers.h"

// GLib allocates once, from its library constructor, memory it never frees; its frames cannot
// be told apart from other GLib allocations without the slow unwinder. Leaks of our own
// allocations are still reported.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }

namespace kestrova::rtc {
namespace {

using kestrova::testing::IsError;
using SteadyClock = std::chrono::steady_clock;
constexpr auto kWait = std::chrono::seconds(20);

// The file transfer's size: 64 MiB, less where a sanitizer slows the stack down so much that
// the test would take long (2 to 6 MB/s under AddressSanitizer on a busy machine).
#if defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kTransferBytes = 8ull << 20;
#else
constexpr uint64_t kTransferBytes = 64ull << 20;
#endif

// The viewer's side: a bare connection of the stack that answers the host's offer.
struct Viewer {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_ptr<webrtc::PeerConnection> pc;
  std::vector<webrtc::Candidate> held;  // local candidates until the host can take them
  std::shared_ptr<Peer> host;
  std::vector<std::shared_ptr<webrtc::DataChannel>> channels;
  bool connected = false;
  // The file channel's receipt.
  uint64_t received = 0;
  crypto::Sha256Hasher hash;
  bool fileClosed = false;
  std::vector<std::string> messages;
  std::shared_ptr<webrtc::RemoteTrack> video;

  std::shared_ptr<webrtc::DataChannel> Channel(const std::string& label) {
    for (auto& c : channels) {
      if (c->Label() == label) return c;
    }
    return nullptr;
  }

  template <class P>
  bool WaitFor(P pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kWait, pred);
  }

  webrtc::PeerHandlers Handlers() {
    return {
        .onLocalCandidate =
            [this](std::optional<webrtc::Candidate> c) {
              if (!c) return;
              std::shared_ptr<Peer> to;
              {
                std::lock_guard l(mu);
                if (!host) {
                  held.push_back(*c);
                  return;
                }
                to = host;
              }
              EXPECT_OK(to->AddRemoteCandidate(
                  {c->candidate, c->sdpMid, c->sdpMLineIndex, c->usernameFragment}));
            },
        .onSelectedPair = nullptr,
        .onICEState = nullptr,
        .onPeerState =
            [this](webrtc::PeerState s) {
              std::lock_guard l(mu);
              if (s == webrtc::PeerState::kConnected) connected = true;
              cv.notify_all();
            },
        .onDataChannel =
            [this](std::shared_ptr<webrtc::DataChannel> ch) {
              const bool file = ch->Label().starts_with("ke.file.");
              ch->SetHandlers({
                  .onOpen = nullptr,
                  .onClose =
                      [this, file] {
                        std::lock_guard l(mu);
                        if (file) fileClosed = true;
                        cv.notify_all();
                      },
                  .onMessage =
                      [this, file](std::vector<uint8_t> d, bool text) {
                        std::lock_guard l(mu);
                        if (file) {
                          received += d.size();
                          hash.Update(d);
                        } else {
                          messages.push_back((text ? "t:" : "b:") +
                                             std::string(d.begin(), d.end()));
                        }
                        cv.notify_all();
                      },
                  .onBufferedAmountLow = nullptr,
              });
              std::lock_guard l(mu);
              channels.push_back(ch);
              cv.notify_all();
            },
        .onRemoteTrack =
            [this](std::shared_ptr<webrtc::RemoteTrack> t) {
              std::lock_guard l(mu);
              if (t->Kind() == "video") video = t;
              cv.notify_all();
            },
        .onKeyframeRequest = nullptr,
    };
  }
};

// The answer with every fingerprint line naming another certificate, as a viewer whose signed
// answer does not match the certificate it presents.
std::string WithOtherFingerprint(std::string sdp) {
  kep::DTLSFingerprint other;
  other.digest.fill(0x42);
  const std::string key = "a=fingerprint:sha-256 ";
  for (size_t p = sdp.find(key); p != std::string::npos; p = sdp.find(key, p + 1)) {
    sdp.replace(p + key.size(), 95, other.String());
  }
  return sdp;
}

class PeerGstTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = webrtc::NewGstStack();
    ASSERT_OK(s);
    stack_ = std::move(*s);
  }

  void TearDown() override {
    if (host_) host_->Close();
    if (viewer_.pc) viewer_.pc->Close();
    {
      std::lock_guard l(viewer_.mu);
      viewer_.host.reset();
    }
    host_.reset();
  }

  // Makes the host's peer and the viewer and negotiates; fp_ is what the answer names.
  void Connect(bool otherFingerprint = false) {
    Config cfg;
    cfg.Clock = &clock_;
    cfg.Loopback = true;
    cfg.Monitor = {.Width = 1280, .Height = 720, .FPS = 30};
    cfg.OnEvent = [this](const Event& ev) { OnEvent(ev); };
    auto p = Peer::New(*stack_, cfg);
    ASSERT_OK(p);
    host_ = *p;

    auto cert = stack_->NewCertificate();
    ASSERT_OK(cert);
    webrtc::Options vo;
    vo.loopback = true;
    vo.certificate = *cert;
    vo.bandwidth = {.min = 150000, .initial = 1500000, .max = 8000000};
    auto vpc = stack_->NewPeerConnection(vo, viewer_.Handlers());
    ASSERT_OK(vpc);
    viewer_.pc = std::move(*vpc);

    const base::Context bg = base::Context::Background();
    auto offer = host_->CreateOffer(bg);
    ASSERT_OK(offer);
    ASSERT_OK(viewer_.pc->SetRemoteDescription(bg, webrtc::SDPType::kOffer, *offer));
    auto answer = viewer_.pc->CreateAnswer(bg);
    ASSERT_OK(answer);
    ASSERT_OK(viewer_.pc->SetLocalDescription(bg, webrtc::SDPType::kAnswer, *answer));
    offer_ = *offer;
    auto fp = host_->SetRemoteAnswer(otherFingerprint ? WithOtherFingerprint(*answer) : *answer);
    ASSERT_OK(fp);
    fp_ = *fp;
    EXPECT_EQ(*fp == kep::CertFingerprint(cert->der), !otherFingerprint);
    // From here on candidates go straight across.
    std::vector<webrtc::Candidate> held;
    std::vector<Candidate> hostHeld;
    {
      std::lock_guard l(viewer_.mu);
      viewer_.host = host_;
      held.swap(viewer_.held);
      forward_ = true;
      hostHeld.swap(hostCandidates_);
    }
    for (const auto& c : held) {
      EXPECT_OK(
          host_->AddRemoteCandidate({c.candidate, c.sdpMid, c.sdpMLineIndex, c.usernameFragment}));
    }
    for (const auto& c : hostHeld) ForwardToViewer(c);
  }

  void ConnectAndVerify() {
    ASSERT_NO_FATAL_FAILURE(Connect());
    auto [ctx, cancel] =
        base::WithTimeout(base::Context::Background(), base::SystemClock(), base::seconds(20));
    ASSERT_OK(host_->VerifyRemoteFingerprint(ctx, fp_));
    ASSERT_TRUE(host_->Verified());
  }

  void OnEvent(const Event& ev) {
    {
      std::lock_guard l(eventsMu_);
      events_.push_back(ev);
      eventsCv_.notify_all();
    }
    if (ev.Kind != EventKind::ice_candidate) return;
    {
      std::lock_guard l(viewer_.mu);
      if (!forward_) {
        hostCandidates_.push_back(ev.Candidate);
        return;
      }
    }
    ForwardToViewer(ev.Candidate);
  }

  void ForwardToViewer(const Candidate& c) {
    EXPECT_OK(viewer_.pc->AddICECandidate({c.Candidate, c.SDPMid, c.SDPMLineIndex, c.Ufrag}));
  }

  // The peer on a real stack runs on real time: webrtcbin can miss a low-water signal (seen
  // under ThreadSanitizer's timing), and the sender's 100 ms tick is what recovers from that.
  // No verdict here waits for a timer.
  base::Clock& clock_ = base::SystemClock();
  std::unique_ptr<webrtc::Stack> stack_;
  std::shared_ptr<Peer> host_;
  Viewer viewer_;
  std::vector<Candidate> hostCandidates_;
  bool forward_ = false;
  std::string offer_;
  kep::DTLSFingerprint fp_;
  std::mutex eventsMu_;
  std::condition_variable eventsCv_;
  std::vector<Event> events_;
};

// What a host message channel received.
struct HostInbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  void Add(Message m) {
    std::lock_guard l(mu);
    got.push_back((m.Text ? "t:" : "b:") + std::string(m.Data.begin(), m.Data.end()));
    cv.notify_all();
  }
  bool WaitCount(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, kWait, [&] { return got.size() >= n; });
  }
};

TEST_F(PeerGstTest, NegotiatesProvesTheCertificateAndCarriesChannelsAndVideo) {
  auto aus = webrtc::EncodeTestVideo(10);
  ASSERT_OK(aus);
  ASSERT_NO_FATAL_FAILURE(ConnectAndVerify());
  // The viewer holds the host to the same rule: the host's certificate is the offer's.
  auto offered = kep::ExtractDTLSFingerprint(offer_);
  ASSERT_OK(offered);
  EXPECT_EQ(kep::CertFingerprint(viewer_.pc->RemoteCertificate()), *offered);

  // Message channels both ways.
  auto control = host_->Channel("ke.control");
  ASSERT_TRUE(control->Opened().wait(base::Context::Background()));
  HostInbox inbox;
  control->OnMessage([&](Message m) { inbox.Add(std::move(m)); });
  ASSERT_TRUE(viewer_.WaitFor([&] { return viewer_.Channel("ke.control") != nullptr; }));
  std::shared_ptr<webrtc::DataChannel> vc;
  {
    std::lock_guard l(viewer_.mu);
    vc = viewer_.Channel("ke.control");
  }
  ASSERT_OK(vc->SendText("hello host"));
  ASSERT_TRUE(inbox.WaitCount(1));
  EXPECT_EQ(inbox.got[0], "t:hello host");
  ASSERT_OK(control->SendText("hello viewer"));
  ASSERT_TRUE(viewer_.WaitFor([&] { return !viewer_.messages.empty(); }));
  EXPECT_EQ(viewer_.messages[0], "t:hello viewer");

  // Video.
  for (const auto& au : *aus) ASSERT_OK(host_->WriteSample(au, base::milliseconds(33)));
  ASSERT_TRUE(viewer_.WaitFor([&] { return viewer_.video != nullptr; })) << "no video track";
  std::vector<std::vector<uint8_t>> want, got;
  for (const auto& au : *aus) {
    for (auto& n : webrtc::SliceNALs(au)) want.push_back(std::move(n));
  }
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), base::SystemClock(), base::seconds(10));
  while (got.size() < want.size()) {
    auto r = viewer_.video->Read(ctx);
    ASSERT_OK(r);
    for (auto& n : webrtc::SliceNALs(*r)) got.push_back(std::move(n));
  }
  EXPECT_EQ(got, want);

  host_->Close();
  ASSERT_TRUE(host_->Done().wait(ctx));
  std::lock_guard l(eventsMu_);
  ASSERT_FALSE(events_.empty());
  EXPECT_EQ(events_.back().Kind, EventKind::closed);
  EXPECT_FALSE(events_.back().Err);
}

TEST_F(PeerGstTest, AViewerWhoseSignedFingerprintIsWrongIsRefused) {
  ASSERT_NO_FATAL_FAILURE(Connect(/*otherFingerprint=*/true));
  auto control = host_->Channel("ke.control");
  HostInbox inbox;
  control->OnMessage([&](Message m) { inbox.Add(std::move(m)); });
  // The viewer's message arrives before the proof and must never be delivered.
  ASSERT_TRUE(viewer_.WaitFor([&] { return viewer_.Channel("ke.control") != nullptr; }));
  std::shared_ptr<webrtc::DataChannel> vc;
  {
    std::lock_guard l(viewer_.mu);
    vc = viewer_.Channel("ke.control");
  }
  ASSERT_TRUE(control->Opened().wait(base::Context::Background()));
  ASSERT_OK(vc->SendText("early"));
  EXPECT_THAT(control->SendText("secret"), IsError(ErrNotVerified));

  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), base::SystemClock(), base::seconds(20));
  EXPECT_THAT(host_->VerifyRemoteFingerprint(ctx, fp_), IsError(ErrFingerprintMismatch));
  ASSERT_TRUE(host_->Done().wait(ctx));
  EXPECT_FALSE(host_->Verified());
  {
    std::lock_guard l(eventsMu_);
    ASSERT_GE(events_.size(), 2u);
    const Event& failed = events_[events_.size() - 2];
    EXPECT_EQ(failed.Kind, EventKind::failed);
    EXPECT_EQ(failed.Reason, "fingerprint_mismatch");
    EXPECT_EQ(events_.back().Kind, EventKind::closed);
  }
  std::lock_guard l(inbox.mu);
  EXPECT_TRUE(inbox.got.empty());
  std::lock_guard v(viewer_.mu);
  EXPECT_TRUE(viewer_.messages.empty());
}

TEST_F(PeerGstTest, FileChannelCarriesAFileWithBackPressure) {
#if defined(__SANITIZE_THREAD__)
  // Under ThreadSanitizer's timing the stack's SCTP association stops moving data after a
  // burst of full-size messages (single messages still pass); the stack, not the channel,
  // needs the fix.
  GTEST_SKIP() << "webrtcbin stalls on bulk data under ThreadSanitizer";
#endif
  ASSERT_NO_FATAL_FAILURE(ConnectAndVerify());
  const std::string id = "00112233445566ff";
  auto ch = host_->CreateFileChannel(id);
  ASSERT_OK(ch);
  FileChannel& fc = **ch;
  constexpr uint64_t kTotal = kTransferBytes;
  std::vector<uint8_t> chunk(kMaxFileChunk);
  crypto::Sha256Hasher want;
  uint64_t peak = 0;
  int waits = 0;
  const base::Context bg = base::Context::Background();
  auto start = SteadyClock::now();
  for (uint64_t sent = 0; sent < kTotal; sent += chunk.size()) {
    // A different pattern per chunk, cheap to make.
    for (size_t i = 0; i < chunk.size(); i += 8) {
      uint64_t v = (sent + i) * 0x9E3779B97F4A7C15ull;
      std::memcpy(chunk.data() + i, &v, 8);
    }
    want.Update(chunk);
    const uint64_t before = fc.BufferedAmount();
    peak = std::max(peak, before);
    if (before + chunk.size() > kSendBufferCap) ++waits;
    ASSERT_OK(fc.Send(bg, chunk));
  }
  auto [dctx, dcancel] = base::WithTimeout(bg, base::SystemClock(), base::seconds(60));
  // Drain polls on the clock, which does not move here: wait for the receipt instead.
  ASSERT_TRUE(viewer_.WaitFor([&] { return viewer_.received == kTotal; }))
      << "received " << viewer_.received << " of " << kTotal;
  const double secs = std::chrono::duration<double>(SteadyClock::now() - start).count();
  std::printf("file channel on loopback: %.1f MB/s (%llu bytes in %.2f s, %d waits, peak %llu)\n",
              kTotal / 1e6 / secs, static_cast<unsigned long long>(kTotal), secs, waits,
              static_cast<unsigned long long>(peak));
  {
    std::lock_guard l(viewer_.mu);
    EXPECT_EQ(viewer_.hash.Finish(), want.Finish());
  }
  // The buffer filled up and the sender waited for it, never past the cap.
  EXPECT_GT(waits, 0);
  EXPECT_LE(peak, kSendBufferCap);
  EXPECT_GT(peak, kLowWater);

  EXPECT_OK(fc.Close());
  EXPECT_TRUE(fc.Done().wait(dctx));
  EXPECT_TRUE(viewer_.WaitFor([&] { return viewer_.fileClosed; }));
}

}  // namespace
}  // namespace kestrova::rtc
