// The peer's configuration, the values that travel with it, and the making of the stack's
// options for one peer: which codecs are offered (H.264 with payload type 102 and, with
// audio, Opus with 111), the send-side congestion control bounds, and the transport settings.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/rtc/event.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"
#include "platform/webrtc/stack.h"

namespace kestrova::rtc {

class FileChannel;

// Every configuration error wraps this.
inline const base::Error ErrInvalidConfig = base::Error::New("rtc: invalid configuration");

inline constexpr uint8_t kVideoPayloadType = 102;
inline constexpr uint8_t kAudioPayloadType = 111;
inline constexpr int64_t kMinBitrate = 150000;
inline constexpr int64_t kDefaultMaxBitrate = 8000000;
inline constexpr int64_t kInitialBitrateCap = 1500000;
inline constexpr int kNackHistory = 1024;

struct ICEServer {
  std::vector<std::string> URLs;
  std::string Username;
  std::string Credential;
};

struct Monitor {
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t FPS = 0;
};

// Fixed-port mode: host candidates on one UDP port, advertised with IP.
struct Redirect {
  uint16_t Port = 0;
  std::string IP;  // a literal IPv4 or IPv6 address
};

struct Config {
  std::vector<ICEServer> ICEServers;
  bool RelayOnly = false;
  // Size and frame rate of the screen to be sent; sets the H.264 level.
  rtc::Monitor Monitor;
  // Ceiling of the congestion controller, bits per second (0: 8000000).
  int64_t MaxBitrate = 0;
  // Receives every peer event.
  std::function<void(const Event&)> OnEvent;
  // Time source of the disconnect grace timer and the restart window.
  base::Clock* Clock = &base::SystemClock();
  // Decides on file channels the viewer opens.
  std::function<bool(const std::string& xferID, std::shared_ptr<FileChannel>)> AcceptFile;
  bool AudioOut = false;
  bool AudioIn = false;
  // Receives the payload of every microphone RTP packet.
  std::function<void(std::vector<uint8_t>)> OnMicPacket;
  // How long ICE may stay disconnected before an ICE restart (0: 5 s).
  base::Duration DisconnectGrace{};
  // A substituted network for the stack. Only a stack whose capabilities include a virtual
  // network takes it; newAPI refuses it otherwise.
  std::shared_ptr<void> Net;
  // Gather loopback candidates only (UDP over IPv4, no multicast DNS).
  bool Loopback = false;
  std::optional<rtc::Redirect> Redirect;
  base::Duration ICEDisconnectedTimeout{};
  base::Duration ICEFailedTimeout{};
  base::Duration ICEKeepAlive{};

  // The normalised copy and the first failed check (wrapping ErrInvalidConfig), in this
  // order: redirect, monitor defaults, level, bit rate, clock, microphone callback, negative
  // durations, grace default. The copy comes back also with an error. The receiver is not
  // changed.
  [[nodiscard]] std::pair<Config, base::Error> normalize() const;
};

// The H.264 level_idc for this geometry: the first of 3.1, 4.0, 4.2, 5.0, 5.1, 5.2 whose frame
// size and macroblock rate hold it; 52 when none does. Width, height and fps must be above 0
// ("rtc: level for %dx%d@%d: %w"); they are capped at 65536, 65536 and 1000.
[[nodiscard]] base::Result<uint8_t> LevelIDC(int64_t width, int64_t height, int64_t fps);

// The offered H.264 format parameters (Constrained Baseline at the given level).
std::string H264FmtpLine(uint8_t level);

// The H.264 capability the peer offers and sends: PT 102, NACK, PLI, FIR, transport-cc.
webrtc::Codec videoCapability(uint8_t level);
// The Opus capability: PT 111, stereo, "minptime=10;useinbandfec=1".
webrtc::Codec opusCapability();

// True when a server has a user name or credential and a URL beginning with "turn:" or
// "turns:" (case-sensitive).
bool HasRelayServer(const std::vector<ICEServer>& servers);

// The estimator of one peer's connection, handed over while the connection is made and read
// by the peer from any thread afterwards.
class estimatorHolder {
 public:
  void set(std::shared_ptr<webrtc::Estimator> est) {
    std::lock_guard lock(mu_);
    est_ = std::move(est);
  }
  std::shared_ptr<webrtc::Estimator> get() const {
    std::lock_guard lock(mu_);
    return est_;
  }

 private:
  // A lock rather than std::atomic<std::shared_ptr>, which libc++ (the fuzz build) lacks.
  mutable std::mutex mu_;
  std::shared_ptr<webrtc::Estimator> est_;
};

// What newAPI makes: the stack and the options from which the peer's connection is created.
struct API {
  webrtc::Stack* stack = nullptr;
  webrtc::Options options;
};

// The stack options of one peer from a normalised configuration: the codecs (H.264 at level;
// Opus when AudioOut or AudioIn), congestion control bounds, TWCC, NACK history and the
// transport settings. The estimator made for the connection lands in holder. Fails with
// "rtc: configure network: %w" when Net is set and the stack takes no substituted network,
// and with applyRedirect's error.
[[nodiscard]] base::Result<API> newAPI(webrtc::Stack& stack, uint8_t level,
                                       std::shared_ptr<estimatorHolder> holder, const Config& cfg);

// The two special transport modes on the stack's options.
void ApplyLoopback(webrtc::Options& settings);
[[nodiscard]] base::Error applyRedirect(webrtc::Options& settings, uint16_t port,
                                        const std::string& ip);
bool isLoopbackInterface(std::string_view name);

}  // namespace kestrova::rtc
