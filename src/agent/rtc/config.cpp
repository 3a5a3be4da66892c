#include "agent/rtc/config.h"

#include <algorithm>
#include <array>

#include "base/format.h"
#include "platform/webrtc/netutil.h"

namespace kestrova::rtc {

namespace {

struct Level {
  uint8_t idc;
  const char* name;
  int64_t maxMBPS;
  int64_t maxFS;
};

// ITU-T H.264 Annex A, Table A-1, the rows a screen session can need.
constexpr std::array<Level, 6> kLevels{{
    {31, "3.1", 108000, 3600},
    {40, "4.0", 245760, 8192},
    {42, "4.2", 522240, 8704},
    {50, "5.0", 589824, 22080},
    {51, "5.1", 983040, 36864},
    {52, "5.2", 2073600, 36864},
}};

base::Duration orDefault(base::Duration v, base::Duration def) {
  return v > base::Duration::zero() ? v : def;
}

}  // namespace

std::string String(EventKind kind) {
  switch (kind) {
    case EventKind::ice_candidate:
      return "ice_candidate";
    case EventKind::ice_gathering_done:
      return "ice_gathering_done";
    case EventKind::connected:
      return "connected";
    case EventKind::restart_offer:
      return "restart_offer";
    case EventKind::timeout:
      return "timeout";
    case EventKind::failed:
      return "failed";
    case EventKind::keyframe_requested:
      return "keyframe_requested";
    case EventKind::unexpected_channel:
      return "unexpected_channel";
    case EventKind::closed:
      return "closed";
    case EventKind::transport:
      return "transport";
    case EventKind::candidate_rejected:
      return "candidate_rejected";
  }
  return "unknown";
}

std::pair<Config, base::Error> Config::normalize() const {
  Config c = *this;
  if (c.Redirect && (c.Redirect->Port == 0 || !webrtc::ParseIP(c.Redirect->IP))) {
    return {c, base::Errorf("rtc: redirect needs a port and an IP address: %w", ErrInvalidConfig)};
  }
  if (c.Monitor.Width == 0 && c.Monitor.Height == 0) {
    c.Monitor.Width = 1920;
    c.Monitor.Height = 1080;
  }
  if (c.Monitor.FPS == 0) c.Monitor.FPS = 30;
  if (auto level = LevelIDC(c.Monitor.Width, c.Monitor.Height, c.Monitor.FPS); !level) {
    return {c, level.error()};
  }
  if (c.MaxBitrate == 0) c.MaxBitrate = kDefaultMaxBitrate;
  if (c.MaxBitrate < kMinBitrate) {
    return {c, base::Errorf("rtc: max bitrate %d below %d: %w", c.MaxBitrate, kMinBitrate,
                            ErrInvalidConfig)};
  }
  if (c.Clock == nullptr) c.Clock = &base::SystemClock();
  if (c.AudioIn && !c.OnMicPacket) {
    return {c, base::Errorf("rtc: AudioIn needs OnMicPacket: %w", ErrInvalidConfig)};
  }
  const base::Duration zero = base::Duration::zero();
  if (c.DisconnectGrace < zero || c.ICEDisconnectedTimeout < zero || c.ICEFailedTimeout < zero ||
      c.ICEKeepAlive < zero) {
    return {c, base::Errorf("rtc: negative duration: %w", ErrInvalidConfig)};
  }
  if (c.DisconnectGrace == zero) c.DisconnectGrace = base::seconds(5);
  return {c, base::Error()};
}

base::Result<uint8_t> LevelIDC(int64_t width, int64_t height, int64_t fps) {
  if (width <= 0 || height <= 0 || fps <= 0) {
    return base::Fail(
        base::Errorf("rtc: level for %dx%d@%d: %w", width, height, fps, ErrInvalidConfig));
  }
  width = std::min<int64_t>(width, 65536);
  height = std::min<int64_t>(height, 65536);
  fps = std::min<int64_t>(fps, 1000);
  const int64_t fs = ((width + 15) / 16) * ((height + 15) / 16);
  const int64_t mbps = fs * fps;
  for (const Level& l : kLevels) {
    if (l.maxFS >= fs && l.maxMBPS >= mbps) return l.idc;
  }
  return uint8_t{52};
}

std::string H264FmtpLine(uint8_t level) {
  return base::Sprintf("level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e0%02x",
                       level);
}

webrtc::Codec videoCapability(uint8_t level) {
  webrtc::Codec c;
  c.mime = "video/H264";
  c.clockRate = 90000;
  c.channels = 0;
  c.fmtp = H264FmtpLine(level);
  c.feedback = {{"nack", ""}, {"nack", "pli"}, {"ccm", "fir"}, {"transport-cc", ""}};
  c.payloadType = kVideoPayloadType;
  return c;
}

webrtc::Codec opusCapability() {
  webrtc::Codec c;
  c.mime = "audio/opus";
  c.clockRate = 48000;
  c.channels = 2;
  c.fmtp = "minptime=10;useinbandfec=1";
  c.payloadType = kAudioPayloadType;
  return c;
}

bool HasRelayServer(const std::vector<ICEServer>& servers) {
  for (const ICEServer& s : servers) {
    if (s.Username.empty() && s.Credential.empty()) continue;
    for (const std::string& url : s.URLs) {
      if (url.starts_with("turn:") || url.starts_with("turns:")) return true;
    }
  }
  return false;
}

bool isLoopbackInterface(std::string_view name) { return webrtc::IsLoopbackInterface(name); }

void ApplyLoopback(webrtc::Options& settings) {
  // The stack gathers on loopback interfaces only, over UDP/IPv4, without multicast DNS, and
  // admits only loopback addresses (webrtc::IsLoopbackIP) as remote candidates.
  settings.loopback = true;
}

base::Error applyRedirect(webrtc::Options& settings, uint16_t port, const std::string& ip) {
  if (!webrtc::ParseIP(ip)) {
    return base::Errorf("rtc: redirect address %s: %w", ip, ErrInvalidConfig);
  }
  settings.fixedPort = port;
  settings.advertisedAddress = ip;
  return {};
}

base::Result<API> newAPI(webrtc::Stack& stack, uint8_t level,
                         std::shared_ptr<estimatorHolder> holder, const Config& cfg) {
  API api;
  api.stack = &stack;
  webrtc::Options& o = api.options;
  const webrtc::Capabilities caps = stack.Caps();

  // Media engine: exactly these codecs are offered.
  o.transceivers.push_back({videoCapability(level), webrtc::Direction::kSendOnly});
  if (cfg.AudioOut || cfg.AudioIn) {
    webrtc::Direction dir = cfg.AudioOut && cfg.AudioIn ? webrtc::Direction::kSendRecv
                            : cfg.AudioOut              ? webrtc::Direction::kSendOnly
                                                        : webrtc::Direction::kRecvOnly;
    o.transceivers.push_back({opusCapability(), dir});
  }

  // Send-side congestion control, transport-wide sequence numbers, NACK responder; reports
  // are the stack's own.
  o.bandwidth.initial = std::min(cfg.MaxBitrate, kInitialBitrateCap);
  o.bandwidth.min = kMinBitrate;
  o.bandwidth.max = cfg.MaxBitrate;
  o.transportWideCC = true;
  o.nackHistory = kNackHistory;
  o.onEstimator = [holder](const std::string&, std::shared_ptr<webrtc::Estimator> est) {
    if (holder) holder->set(std::move(est));
  };

  // Transport.
  o.iceServers.reserve(cfg.ICEServers.size());
  for (const ICEServer& s : cfg.ICEServers) {
    webrtc::ICEServer w;
    w.urls = s.URLs;
    if (!s.Username.empty() || !s.Credential.empty()) {
      w.username = s.Username;
      w.credential = s.Credential;
    }
    o.iceServers.push_back(std::move(w));
  }
  o.relayOnly = cfg.RelayOnly;
  if (cfg.Net) {
    if (!caps.virtualNetwork) {
      return base::Fail(base::Errorf("rtc: configure network: %w", webrtc::ErrUnsupported));
    }
    o.network = cfg.Net;
  }
  if (!cfg.RelayOnly) {
    // A stack without nomination waits takes the pairs as its ICE agent ranks them.
    o.acceptanceWaits = webrtc::AcceptanceWaits{
        .host = base::Duration::zero(),
        .serverReflexive = base::milliseconds(500),
        .peerReflexive = base::seconds(1),
        .relayed = base::seconds(4),
    };
  }
  if (!cfg.Net) {
    if (cfg.Loopback) {
      ApplyLoopback(o);
    } else if (cfg.Redirect) {
      if (base::Error err = applyRedirect(o, cfg.Redirect->Port, cfg.Redirect->IP)) {
        return base::Fail(err);
      }
    }
  }
  const base::Duration zero = base::Duration::zero();
  if (cfg.ICEDisconnectedTimeout > zero || cfg.ICEFailedTimeout > zero || cfg.ICEKeepAlive > zero) {
    o.iceDisconnectedTimeout = orDefault(cfg.ICEDisconnectedTimeout, base::seconds(5));
    o.iceFailedTimeout = orDefault(cfg.ICEFailedTimeout, base::seconds(25));
    o.iceKeepAlive = orDefault(cfg.ICEKeepAlive, base::seconds(2));
  }
  return api;
}

}  // namespace kestrova::rtc
