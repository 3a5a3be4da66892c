#include "agent/rtc/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "platform/webrtc/fake.h"
#include "testing/error_matchers.h"

namespace kestrova::rtc {
namespace {

using kestrova::testing::IsError;
using ::testing::ElementsAre;

TEST(LevelIDCTest, Table) {
  struct Case {
    int64_t w, h, fps;
    uint8_t level;
  };
  for (const Case& c : {
           Case{1280, 720, 30, 31}, Case{1920, 1080, 30, 40}, Case{1920, 1080, 60, 42},
           Case{2560, 1440, 30, 50}, Case{3840, 2160, 30, 51},
           Case{3840, 2160, 60, 52},  // no row fits: 5.2 without error
           Case{7680, 4320, 30, 52}, Case{1, 1, 1, 31},
           Case{100000, 100000, 100000, 52},  // capped, still no row
           Case{1280, 720, 31, 40},           // 3600 MB x 31 passes 108000 per second
       }) {
    auto level = LevelIDC(c.w, c.h, c.fps);
    ASSERT_OK(level);
    EXPECT_EQ(*level, c.level) << c.w << "x" << c.h << "@" << c.fps;
  }
}

TEST(LevelIDCTest, RefusesNonPositive) {
  for (auto [w, h, fps] : {std::tuple{0, 1080, 30}, std::tuple{1920, 0, 30},
                           std::tuple{1920, 1080, 0}, std::tuple{-1, 1080, 30}}) {
    auto level = LevelIDC(w, h, fps);
    ASSERT_FALSE(level);
    EXPECT_THAT(level.error(), IsError(ErrInvalidConfig));
    EXPECT_EQ(level.error().Text(),
              base::Sprintf("rtc: level for %dx%d@%d: rtc: invalid configuration", w, h, fps));
  }
}

TEST(FmtpTest, Lines) {
  EXPECT_EQ(H264FmtpLine(40),
            "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e028");
  EXPECT_EQ(H264FmtpLine(31),
            "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  EXPECT_EQ(H264FmtpLine(52),
            "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e034");
  EXPECT_EQ(H264FmtpLine(0x2a),
            "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e02a");
}

TEST(CapabilityTest, VideoAndOpus) {
  webrtc::Codec v = videoCapability(42);
  EXPECT_EQ(v.mime, "video/H264");
  EXPECT_EQ(v.clockRate, 90000u);
  EXPECT_EQ(v.channels, 0);
  EXPECT_EQ(v.payloadType, 102);
  EXPECT_EQ(v.fmtp, H264FmtpLine(42));
  EXPECT_THAT(v.feedback,
              ElementsAre(webrtc::Feedback{"nack", ""}, webrtc::Feedback{"nack", "pli"},
                          webrtc::Feedback{"ccm", "fir"}, webrtc::Feedback{"transport-cc", ""}));
  webrtc::Codec a = opusCapability();
  EXPECT_EQ(a.mime, "audio/opus");
  EXPECT_EQ(a.clockRate, 48000u);
  EXPECT_EQ(a.channels, 2);
  EXPECT_EQ(a.payloadType, 111);
  EXPECT_EQ(a.fmtp, "minptime=10;useinbandfec=1");
  EXPECT_TRUE(a.feedback.empty());
}

TEST(HasRelayServerTest, Table) {
  struct Case {
    const char* name;
    std::vector<ICEServer> servers;
    bool want;
  };
  const std::vector<Case> cases = {
      {"none", {}, false},
      {"turn with user", {{{"turn:127.0.0.1:3478"}, "u", ""}}, true},
      {"turns with credential", {{{"turns:relay.example:443"}, "", "p"}}, true},
      {"stun with credentials", {{{"stun:127.0.0.1:3478"}, "u", "p"}}, false},
      {"turn without credentials", {{{"turn:127.0.0.1:3478"}, "", ""}}, false},
      {"upper case", {{{"TURN:127.0.0.1:3478"}, "u", "p"}}, false},
      {"second url", {{{"stun:a", "turn:b"}, "u", "p"}}, true},
      {"split across servers", {{{"turn:a"}, "", ""}, {{"stun:b"}, "u", "p"}}, false},
      {"second server", {{{"stun:a"}, "", ""}, {{"turn:b"}, "u", "p"}}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(HasRelayServer(c.servers), c.want) << c.name;
}

TEST(TransportTest, Relayed) {
  EXPECT_TRUE((Transport{"host", "relay", "udp"}).Relayed());
  EXPECT_TRUE((Transport{"relay", "host", "udp"}).Relayed());
  EXPECT_FALSE((Transport{"srflx", "prflx", "tcp"}).Relayed());
  EXPECT_FALSE((Transport{"unknown", "unknown", "unknown"}).Relayed());
}

TEST(EventKindTest, Strings) {
  EXPECT_EQ(String(EventKind::ice_candidate), "ice_candidate");
  EXPECT_EQ(String(EventKind::candidate_rejected), "candidate_rejected");
  EXPECT_EQ(String(EventKind::closed), "closed");
  EXPECT_EQ(String(static_cast<EventKind>(0)), "unknown");
  EXPECT_EQ(String(static_cast<EventKind>(12)), "unknown");
}

Config ValidConfig() {
  Config c;
  c.Monitor = {1280, 720, 30};
  return c;
}

TEST(NormalizeTest, Defaults) {
  Config in;
  in.Clock = nullptr;
  auto [c, err] = in.normalize();
  ASSERT_OK(err);
  EXPECT_EQ(c.Monitor.Width, 1920);
  EXPECT_EQ(c.Monitor.Height, 1080);
  EXPECT_EQ(c.Monitor.FPS, 30);
  EXPECT_EQ(c.MaxBitrate, 8000000);
  EXPECT_EQ(c.Clock, &base::SystemClock());
  EXPECT_EQ(c.DisconnectGrace, base::seconds(5));
  EXPECT_EQ(in.Monitor.Width, 0);  // the receiver is untouched
  EXPECT_EQ(in.Clock, nullptr);
}

TEST(NormalizeTest, KeepsSetValues) {
  base::FakeClock clock;
  Config in = ValidConfig();
  in.Clock = &clock;
  in.MaxBitrate = 150000;
  in.DisconnectGrace = base::seconds(2);
  auto [c, err] = in.normalize();
  ASSERT_OK(err);
  EXPECT_EQ(c.Clock, &clock);
  EXPECT_EQ(c.MaxBitrate, 150000);
  EXPECT_EQ(c.DisconnectGrace, base::seconds(2));
  EXPECT_EQ(c.Monitor.FPS, 30);
}

// Each row breaks one check and everything after it, so the first failing check's text shows
// the order; the copy comes back with the defaults applied so far.
TEST(NormalizeTest, OrderOfChecks) {
  struct Case {
    const char* name;
    std::function<void(Config&)> edit;
    std::string text;
  };
  auto breakAll = [](Config& c) {
    c.Monitor = {0, 1080, 0};
    c.MaxBitrate = 1;
    c.AudioIn = true;
    c.ICEKeepAlive = -base::seconds(1);
  };
  const std::vector<Case> cases = {
      {"redirect port 0",
       [&](Config& c) {
         breakAll(c);
         c.Redirect = rtc::Redirect{0, "127.0.0.1"};
       },
       "rtc: redirect needs a port and an IP address: rtc: invalid configuration"},
      {"redirect bad ip",
       [&](Config& c) {
         breakAll(c);
         c.Redirect = rtc::Redirect{5000, "localhost"};
       },
       "rtc: redirect needs a port and an IP address: rtc: invalid configuration"},
      {"monitor width 0 is not defaulted", [&](Config& c) { breakAll(c); },
       "rtc: level for 0x1080@30: rtc: invalid configuration"},
      {"bitrate",
       [&](Config& c) {
         breakAll(c);
         c.Monitor = {};
         c.MaxBitrate = 149999;
       },
       "rtc: max bitrate 149999 below 150000: rtc: invalid configuration"},
      {"mic without callback",
       [&](Config& c) {
         breakAll(c);
         c.Monitor = {};
         c.MaxBitrate = 0;
       },
       "rtc: AudioIn needs OnMicPacket: rtc: invalid configuration"},
      {"negative keep-alive",
       [&](Config& c) {
         breakAll(c);
         c.Monitor = {};
         c.MaxBitrate = 0;
         c.AudioIn = false;
       },
       "rtc: negative duration: rtc: invalid configuration"},
      {"negative grace", [](Config& c) { c.DisconnectGrace = -base::nanoseconds(1); },
       "rtc: negative duration: rtc: invalid configuration"},
      {"negative failed timeout", [](Config& c) { c.ICEFailedTimeout = -base::seconds(1); },
       "rtc: negative duration: rtc: invalid configuration"},
      {"negative disconnected timeout",
       [](Config& c) { c.ICEDisconnectedTimeout = -base::seconds(1); },
       "rtc: negative duration: rtc: invalid configuration"},
  };
  for (const Case& tc : cases) {
    Config in;
    tc.edit(in);
    auto [out, err] = in.normalize();
    EXPECT_THAT(err, IsError(ErrInvalidConfig)) << tc.name;
    EXPECT_EQ(err.Text(), tc.text) << tc.name;
  }
  // The copy is returned with the error, carrying the steps done before the failure.
  Config in;
  in.Monitor = {};
  in.MaxBitrate = 0;
  in.AudioIn = true;
  auto [out, err] = in.normalize();
  ASSERT_TRUE(err);
  EXPECT_EQ(out.Monitor.Width, 1920);
  EXPECT_EQ(out.MaxBitrate, 8000000);
  EXPECT_EQ(out.DisconnectGrace, base::Duration::zero());  // step 8 not reached
}

TEST(NormalizeTest, RedirectAccepted) {
  Config in = ValidConfig();
  in.Redirect = rtc::Redirect{40000, "::1"};
  auto [c, err] = in.normalize();
  EXPECT_OK(err);
  in.AudioIn = true;
  in.OnMicPacket = [](std::vector<uint8_t>) {};
  auto [c2, err2] = in.normalize();
  EXPECT_OK(err2);
}

struct Built {
  webrtc::FakeStack stack;
  std::shared_ptr<estimatorHolder> holder = std::make_shared<estimatorHolder>();
  std::unique_ptr<webrtc::PeerConnection> pc;
  webrtc::FakePeerConnection* fake = nullptr;
};

// Builds the API for cfg and makes a connection on a fake stack from it.
void Build(Built& b, const Config& in) {
  auto [cfg, err] = in.normalize();
  ASSERT_OK(err);
  auto level = LevelIDC(cfg.Monitor.Width, cfg.Monitor.Height, cfg.Monitor.FPS);
  ASSERT_OK(level);
  auto api = newAPI(b.stack, *level, b.holder, cfg);
  ASSERT_OK(api);
  auto pc = api->stack->NewPeerConnection(api->options, {});
  ASSERT_OK(pc);
  b.pc = std::move(*pc);
  b.fake = b.stack.last();
}

TEST(NewAPITest, DefaultsReachTheStack) {
  Built b;
  Build(b, Config{});
  ASSERT_NE(b.fake, nullptr);
  const webrtc::Options& o = b.fake->options();
  ASSERT_EQ(o.transceivers.size(), 1u);
  EXPECT_EQ(o.transceivers[0].codec.fmtp, H264FmtpLine(40));  // 1920x1080@30
  EXPECT_EQ(o.transceivers[0].codec.payloadType, 102);
  EXPECT_EQ(o.transceivers[0].direction, webrtc::Direction::kSendOnly);
  EXPECT_EQ(o.bandwidth.initial, 1500000);
  EXPECT_EQ(o.bandwidth.min, 150000);
  EXPECT_EQ(o.bandwidth.max, 8000000);
  EXPECT_TRUE(o.transportWideCC);
  EXPECT_EQ(o.nackHistory, 1024);
  ASSERT_TRUE(o.acceptanceWaits);
  EXPECT_EQ(o.acceptanceWaits->host, base::Duration::zero());
  EXPECT_EQ(o.acceptanceWaits->serverReflexive, base::milliseconds(500));
  EXPECT_EQ(o.acceptanceWaits->peerReflexive, base::seconds(1));
  EXPECT_EQ(o.acceptanceWaits->relayed, base::seconds(4));
  EXPECT_FALSE(o.loopback);
  EXPECT_EQ(o.fixedPort, 0);
  EXPECT_FALSE(o.iceDisconnectedTimeout || o.iceFailedTimeout || o.iceKeepAlive);
  // The estimator made for the connection is in the holder.
  ASSERT_NE(b.holder->get(), nullptr);
  EXPECT_EQ(b.holder->get(), b.stack.lastEstimator());
  EXPECT_EQ(b.holder->get()->TargetBitrate(), 1500000);
}

TEST(NewAPITest, OptionsReachTheStack) {
  Config in = ValidConfig();
  in.MaxBitrate = 1000000;
  in.AudioOut = true;
  in.AudioIn = true;
  in.OnMicPacket = [](std::vector<uint8_t>) {};
  in.RelayOnly = true;
  in.ICEServers = {{{"stun:127.0.0.1:3478"}, "", ""}, {{"turn:127.0.0.1:3478"}, "u", "p"}};
  in.ICEKeepAlive = base::seconds(1);
  Built b;
  Build(b, in);
  const webrtc::Options& o = b.fake->options();
  ASSERT_EQ(o.transceivers.size(), 2u);
  EXPECT_EQ(o.transceivers[0].codec.fmtp, H264FmtpLine(31));
  EXPECT_EQ(o.transceivers[1].codec.mime, "audio/opus");
  EXPECT_EQ(o.transceivers[1].direction, webrtc::Direction::kSendRecv);
  EXPECT_EQ(o.bandwidth.initial, 1000000);
  EXPECT_EQ(o.bandwidth.max, 1000000);
  EXPECT_TRUE(o.relayOnly);
  EXPECT_FALSE(o.acceptanceWaits);  // none with RelayOnly
  ASSERT_EQ(o.iceServers.size(), 2u);
  EXPECT_EQ(o.iceServers[1].urls, std::vector<std::string>{"turn:127.0.0.1:3478"});
  EXPECT_EQ(o.iceServers[1].username, "u");
  EXPECT_EQ(o.iceServers[1].credential, "p");
  EXPECT_EQ(o.iceDisconnectedTimeout, base::seconds(5));
  EXPECT_EQ(o.iceFailedTimeout, base::seconds(25));
  EXPECT_EQ(o.iceKeepAlive, base::seconds(1));
}

TEST(NewAPITest, AudioDirections) {
  for (auto [out, inb, dir] : {std::tuple{true, false, webrtc::Direction::kSendOnly},
                               std::tuple{false, true, webrtc::Direction::kRecvOnly}}) {
    Config in = ValidConfig();
    in.AudioOut = out;
    in.AudioIn = inb;
    in.OnMicPacket = [](std::vector<uint8_t>) {};
    Built b;
    Build(b, in);
    ASSERT_EQ(b.fake->options().transceivers.size(), 2u);
    EXPECT_EQ(b.fake->options().transceivers[1].direction, dir);
  }
}

TEST(NewAPITest, TransportModes) {
  {  // Loopback wins over Redirect.
    Config in = ValidConfig();
    in.Loopback = true;
    in.Redirect = rtc::Redirect{40000, "192.0.2.1"};
    Built b;
    Build(b, in);
    EXPECT_TRUE(b.fake->options().loopback);
    EXPECT_EQ(b.fake->options().fixedPort, 0);
  }
  {
    Config in = ValidConfig();
    in.Redirect = rtc::Redirect{40000, "192.0.2.1"};
    Built b;
    Build(b, in);
    EXPECT_FALSE(b.fake->options().loopback);
    EXPECT_EQ(b.fake->options().fixedPort, 40000);
    EXPECT_EQ(b.fake->options().advertisedAddress, "192.0.2.1");
  }
  {  // A substituted network overrides both.
    Config in = ValidConfig();
    in.Loopback = true;
    in.Redirect = rtc::Redirect{40000, "192.0.2.1"};
    in.Net = std::make_shared<int>(1);
    Built b;
    Build(b, in);
    EXPECT_FALSE(b.fake->options().loopback);
    EXPECT_EQ(b.fake->options().fixedPort, 0);
    EXPECT_EQ(b.fake->options().network, in.Net);
  }
}

TEST(NewAPITest, RefusesNetworkTheStackCannotTake) {
  webrtc::FakeStack stack(webrtc::Capabilities{});
  Config in = ValidConfig();
  in.Net = std::make_shared<int>(1);
  auto [cfg, err] = in.normalize();
  ASSERT_OK(err);
  auto api = newAPI(stack, 31, std::make_shared<estimatorHolder>(), cfg);
  ASSERT_FALSE(api);
  EXPECT_THAT(api.error(), IsError(webrtc::ErrUnsupported));
  EXPECT_EQ(api.error().Text(), "rtc: configure network: webrtc: not supported by this stack");
}

TEST(NewAPITest, RedirectRefusesBadAddress) {
  webrtc::Options o;
  base::Error err = applyRedirect(o, 1000, "not-an-ip");
  EXPECT_THAT(err, IsError(ErrInvalidConfig));
  EXPECT_EQ(err.Text(), "rtc: redirect address not-an-ip: rtc: invalid configuration");
  EXPECT_EQ(o.fixedPort, 0);
  EXPECT_OK(applyRedirect(o, 1000, "10.1.2.3"));
  EXPECT_EQ(o.fixedPort, 1000);
}

TEST(EstimatorHolderTest, EmptyUntilSet) {
  estimatorHolder h;
  EXPECT_EQ(h.get(), nullptr);
  auto est = std::make_shared<webrtc::FakeEstimator>(5);
  h.set(est);
  EXPECT_EQ(h.get(), est);
}

TEST(LoopbackInterfaceTest, Lo) {
  EXPECT_TRUE(isLoopbackInterface("lo"));
  EXPECT_FALSE(isLoopbackInterface("nope0"));
}

}  // namespace
}  // namespace kestrova::rtc
