// A whole session on the webrtcbin stack over loopback: the host's session against a second
// connection of the same stack that plays the viewer through the relayed messages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/session/hostfix_test.h"
#include "platform/webrtc/gst/gst.h"
#include "platform/webrtc/gst/testdecode.h"
#include "testing/video_stream.h"

// GLib allocates once, from its library constructor, memory it never frees.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }

namespace kestrova::session::internal {
namespace {

constexpr auto kWait = std::chrono::seconds(20);

// What the session reported, for a failure message.
std::string describe(const std::vector<Event>& events) {
  std::string out = "events:";
  for (const Event& ev : events) {
    out += " " + ev.Kind.String();
    if (!ev.Reason.empty()) out += "(" + ev.Reason + ")";
    if (!ev.Detail.empty()) out += "[" + ev.Detail + "]";
    if (ev.Err) out += "{" + ev.Err.Text() + "}";
  }
  return out;
}

// The viewer: answers the relayed offer and exchanges candidates through the request.
struct viewer {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_ptr<webrtc::PeerConnection> pc;
  std::shared_ptr<fakeIncoming> in;
  bool remoteSet = false;
  bool answered = false;
  std::vector<webrtc::Candidate> own;   // until the answer went out
  std::vector<kep::ICECandidate> held;  // the host's, until the offer is applied
  std::vector<std::shared_ptr<webrtc::DataChannel>> channels;
  std::shared_ptr<webrtc::RemoteTrack> video;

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
              {
                std::lock_guard l(mu);
                if (!answered) {
                  own.push_back(*c);
                  return;
                }
              }
              relay(*c);
            },
        .onSelectedPair = nullptr,
        .onICEState = nullptr,
        .onPeerState = nullptr,
        .onDataChannel =
            [this](std::shared_ptr<webrtc::DataChannel> ch) {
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

  // One of the viewer's candidates to the host, with the description's user fragment and
  // media ID wherever the stack left them out.
  void relay(const webrtc::Candidate& c) {
    kep::ICECandidate body;
    body.Candidate = c.candidate;
    body.SDPMid = c.sdpMid;
    body.SDPMLineIndex = c.sdpMLineIndex;
    body.Ufrag = c.usernameFragment;
    const std::string local = pc->LocalDescription();
    if (body.Ufrag.empty()) body.Ufrag = rtc::internal::parseUfrag(local);
    if (body.SDPMid.empty()) body.SDPMid = rtc::internal::parseMid(local);
    in->Relay(body);
  }
  // After the answer went out: the candidates held so far follow it.
  void answerSent() {
    std::vector<webrtc::Candidate> mine;
    {
      std::lock_guard l(mu);
      answered = true;
      mine.swap(own);
    }
    for (const auto& c : mine) relay(c);
  }

  // The host's candidate, relayed.
  void hostCandidate(const kep::ICECandidate& c) {
    {
      std::lock_guard l(mu);
      if (!remoteSet) {
        held.push_back(c);
        return;
      }
    }
    EXPECT_OK(pc->AddICECandidate(
        {c.Candidate, c.SDPMid, static_cast<uint16_t>(c.SDPMLineIndex), c.Ufrag}));
  }
};

class LoopGstTest : public HostFixture {
 protected:
  ~LoopGstTest() override {
    base::IgnoreError(Stop(), "the test checked what it needed");
    if (v.pc) v.pc->Close();
  }
  viewer v;
  std::unique_ptr<webrtc::Stack> stack;
};

TEST_F(LoopGstTest, ASessionGoesActiveSendsPicturesAndEndsWithTheViewer) {
  auto st = webrtc::NewGstStack();
  ASSERT_OK(st);
  stack = std::move(*st);
  Make(
      [this](Config& c) {
        c.WebRTC = stack.get();
        c.RTC.Loopback = true;
        c.Required.Video =
            VideoSource::PreEncoded([]() -> base::Result<std::shared_ptr<VideoStream>> {
              auto s = testing::VideoStream::New({.Width = 320, .Height = 180});
              if (!s) return base::Fail(s.error());
              return std::shared_ptr<VideoStream>(*s);
            });
      },
      hooks{.warm = nullptr, .run = [](sess& s) { s.run(); }});
  Start();

  auto cert = stack->NewCertificate();
  ASSERT_OK(cert);
  webrtc::Options vo;
  vo.loopback = true;
  vo.certificate = *cert;
  vo.bandwidth = {.min = 150000, .initial = 1500000, .max = 8000000};
  auto in = std::make_shared<fakeIncoming>(1);
  v.in = in;
  auto vpc = stack->NewPeerConnection(vo, v.Handlers());
  ASSERT_OK(vpc);
  v.pc = std::move(*vpc);
  in->onSend = [this](const std::string& type, const std::string& body) {
    if (type != "ice.candidate") return;
    auto parsed = kep::ParseSessionBody(type, body);
    ASSERT_TRUE(parsed.has_value());
    v.hostCandidate(*dynamic_cast<const kep::ICECandidate*>(parsed->get()));
  };

  signal.Offer(in);
  auto offers = in->WaitSent("sdp.offer");
  ASSERT_EQ(offers.size(), 1u);
  auto offer = kep::ParseSessionBody("sdp.offer", offers[0]);
  ASSERT_TRUE(offer.has_value());
  const base::Context bg = base::Context::Background();
  ASSERT_OK(v.pc->SetRemoteDescription(bg, webrtc::SDPType::kOffer,
                                       dynamic_cast<const kep::SDPOffer*>(offer->get())->SDP));
  auto answer = v.pc->CreateAnswer(bg);
  ASSERT_OK(answer);
  ASSERT_OK(v.pc->SetLocalDescription(bg, webrtc::SDPType::kAnswer, *answer));
  kep::SDPAnswer a;
  a.SDP = *answer;
  in->Relay(a);
  v.answerSent();
  std::vector<kep::ICECandidate> held;
  {
    std::lock_guard l(v.mu);
    v.remoteSet = true;
    held.swap(v.held);
  }
  for (const auto& c : held) v.hostCandidate(c);

  // The control channel opens: the session is active.
  // ICE and DTLS on a busy machine may take longer than one bounded wait.
  std::optional<Event> active;
  for (int i = 0; i < 3 && !active; ++i) active = events.Wait(EventActive);
  ASSERT_TRUE(active.has_value()) << describe(events.All());

  // Pictures arrive and decode.
  ASSERT_TRUE(v.WaitFor([&] { return v.video != nullptr; })) << "no video track";
  auto dec = webrtc::TestDecoder::New();
  ASSERT_OK(dec);
  int decoded = 0;
  // Generous: under ThreadSanitizer with other tests on the same cores, the encoder and the
  // stack's streaming threads can take many seconds per picture.
  auto [ctx, cancel] = base::WithTimeout(bg, base::SystemClock(), base::seconds(45));
  while (decoded < 3 && !ctx.Done()) {
    auto au = v.video->Read(ctx);
    ASSERT_OK(au);
    ASSERT_OK((*dec)->Push(*au));
    auto pic = (*dec)->Pull(base::milliseconds(50));
    ASSERT_OK(pic);
    if (*pic) {
      EXPECT_EQ((*pic)->W, 320);
      EXPECT_EQ((*pic)->H, 180);
      ++decoded;
    }
  }
  cancel();
  EXPECT_GE(decoded, 3);

  // The viewer ends the session.
  in->Leave();
  auto ended = events.Wait(EventEnded);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->Reason, "user");
  EXPECT_FALSE(ended->Err);
  EXPECT_THAT(in->Ends(), ElementsAre("user"));
}

}  // namespace
}  // namespace kestrova::session::internal
