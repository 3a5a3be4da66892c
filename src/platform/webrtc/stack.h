// The WebRTC stack as the host's peer sees it: one factory (Stack) that makes peer connections
// from a fixed set of options, the peer connection, its data channels and its remote tracks.
//
// Backends: GStreamer webrtcbin (platform/webrtc/gst) for Linux, and a scriptable fake for
// tests (fake.h).
//
// Threads: every callback of a connection (PeerHandlers, DataChannelHandlers) runs on the
// connection's own event thread, one at a time, in the order the stack reported the events,
// and never while a lock of the stack is held, so a callback may call back into the
// connection or its channels. Operations may be called from any thread, except that the
// blocking ones (CreateOffer, SetLocalDescription, SetRemoteDescription, Close) must not be
// called from a callback.
//
// What a backend cannot honour is stated in its Capabilities; the caller decides whether to
// refuse the option or to go without it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"
#include "base/time.h"

namespace kestrova::webrtc {

// An option the stack cannot carry out (see Capabilities).
inline const base::Error ErrUnsupported = base::Error::New("webrtc: not supported by this stack");
// The connection or channel was closed.
inline const base::Error ErrClosed = base::Error::New("webrtc: closed");
// The stack cannot put the transport-wide sequence number extension on outgoing packets.
inline const base::Error ErrHeaderExtension =
    base::Error::New("webrtc: transport-wide header extension unavailable");
// A data channel that is not (or no longer) open.
inline const base::Error ErrNotOpen = base::Error::New("webrtc: data channel not open");

struct ICEServer {
  std::vector<std::string> urls;
  // Passed only when at least one of the two is non-empty.
  std::string username;
  std::string credential;
};

// One RTCP feedback line of a codec: ("nack", ""), ("nack", "pli"), ("ccm", "fir"), ...
struct Feedback {
  std::string type;
  std::string parameter;
  friend bool operator==(const Feedback&, const Feedback&) = default;
};

// A codec offered in the SDP.
struct Codec {
  std::string mime;  // "video/H264", "audio/opus"
  uint32_t clockRate = 0;
  uint16_t channels = 0;  // 0 for video
  std::string fmtp;       // the a=fmtp line's parameters
  std::vector<Feedback> feedback;
  uint8_t payloadType = 0;
};

enum class Direction { kSendOnly, kRecvOnly, kSendRecv };

struct Transceiver {
  Codec codec;
  Direction direction = Direction::kSendOnly;
};

// Minimum waits before a candidate pair of each type may be nominated.
struct AcceptanceWaits {
  base::Duration host{};
  base::Duration serverReflexive{};
  base::Duration peerReflexive{};
  base::Duration relayed{};
};

// The send-side bandwidth estimate's bounds, bits per second.
struct BandwidthBounds {
  int64_t min = 0;
  int64_t initial = 0;
  int64_t max = 0;
};

// The connection's DTLS certificate: one PEM certificate and its private key. The key never
// leaves the stack in any other form and is never logged.
struct Certificate {
  std::string certPEM;
  std::shared_ptr<const base::SecretBytes> keyPEM;
  // DER of the certificate (its SHA-256 is the SDP's fingerprint).
  std::vector<uint8_t> der;
};

// The send-side bandwidth estimator of one connection. Thread-safe.
class Estimator {
 public:
  virtual ~Estimator() = default;
  // The current target bit rate, bits per second.
  virtual int64_t TargetBitrate() const = 0;
  // fn runs (on the connection's event thread) each time the target changes. Replaces an
  // earlier callback; an empty fn removes it.
  virtual void OnTargetBitrateChange(std::function<void(int64_t)> fn) = 0;
  // Transport-wide feedback reports received so far: zero means the remote side sends none
  // (it dropped the header extension from its answer, or the estimate runs on loss alone).
  virtual int64_t FeedbackReports() const = 0;
};

struct Options {
  std::vector<ICEServer> iceServers;
  // ICE transport policy "relay": only relayed candidates.
  bool relayOnly = false;
  // Gather on loopback interfaces only, UDP over IPv4, no multicast DNS.
  bool loopback = false;
  // Fixed-port mode: host candidates on this one UDP port (IPv4), advertised with this address.
  // Ignored when loopback is set.
  uint16_t fixedPort = 0;
  std::string advertisedAddress;
  // Not honoured by every stack (Capabilities::acceptanceWaits).
  std::optional<AcceptanceWaits> acceptanceWaits;
  // All three or none; not honoured by every stack (Capabilities::iceTimeouts).
  std::optional<base::Duration> iceDisconnectedTimeout;
  std::optional<base::Duration> iceFailedTimeout;
  std::optional<base::Duration> iceKeepAlive;
  // A substituted network; only a stack with Capabilities::virtualNetwork takes one.
  std::shared_ptr<void> network;

  // In this order: video first, then audio (send and/or receive).
  std::vector<Transceiver> transceivers;
  // Transport-wide sequence numbers on every outgoing RTP packet.
  bool transportWideCC = true;
  // How the send-side estimate is made: from transport-wide feedback's delays bounded by
  // loss, or (kept for comparison on shaped links) from receiver reports' loss alone.
  enum class Congestion { kDelayAndLoss, kLossOnly };
  Congestion congestion = Congestion::kDelayAndLoss;
  // Packets kept for answering NACKs.
  int nackHistory = 1024;
  BandwidthBounds bandwidth;
  Certificate certificate;
  // How long received packets wait in the jitter buffer for late and resent ones; the stack's
  // own default when absent.
  std::optional<base::Duration> receiveLatency;
  // Called once, while the connection is being made, with the connection's estimator.
  std::function<void(const std::string& connectionID, std::shared_ptr<Estimator>)> onEstimator;
};

struct Capabilities {
  bool acceptanceWaits = false;
  bool iceTimeouts = false;
  bool virtualNetwork = false;
};

struct Candidate {
  std::string candidate;  // "candidate:..." without "a="
  std::string sdpMid;
  int64_t sdpMLineIndex = 0;
  std::string usernameFragment;
};

struct CandidatePair {
  // "host", "srflx", "prflx", "relay" or "" when unknown.
  std::string localType;
  std::string remoteType;
  // "udp", "tcp" or "".
  std::string protocol;
};

enum class ICEState { kNew, kChecking, kConnected, kCompleted, kFailed, kDisconnected, kClosed };
enum class PeerState { kNew, kConnecting, kConnected, kDisconnected, kFailed, kClosed };
enum class SDPType { kOffer, kAnswer };

struct DataChannelOptions {
  bool ordered = true;
  // -1: no limit (reliable).
  int maxRetransmits = -1;
  int maxPacketLifeTimeMs = -1;
};

struct DataChannelHandlers {
  std::function<void()> onOpen;
  std::function<void()> onClose;
  // The bytes are the callee's to keep; text says the sender sent a string.
  std::function<void(std::vector<uint8_t> data, bool text)> onMessage;
  std::function<void()> onBufferedAmountLow;
};

// A data channel's event as the backends hold it until the channel's handlers are set.
struct ChannelEvent {
  enum class Kind { kOpen, kClose, kMessage, kLow };
  Kind kind;
  std::vector<uint8_t> data;
  bool text = false;
};

// Calls the handler for e's kind, when one is set.
inline void Deliver(const DataChannelHandlers& h, ChannelEvent e) {
  switch (e.kind) {
    case ChannelEvent::Kind::kOpen:
      if (h.onOpen) h.onOpen();
      break;
    case ChannelEvent::Kind::kClose:
      if (h.onClose) h.onClose();
      break;
    case ChannelEvent::Kind::kMessage:
      if (h.onMessage) h.onMessage(std::move(e.data), e.text);
      break;
    case ChannelEvent::Kind::kLow:
      if (h.onBufferedAmountLow) h.onBufferedAmountLow();
      break;
  }
}

class DataChannel {
 public:
  virtual ~DataChannel() = default;
  virtual std::string Label() const = 0;
  virtual DataChannelOptions Config() const = 0;
  // Installs the callbacks. Events that happened before (open, messages, close) are held by
  // the channel and delivered, in order, once handlers are set.
  virtual void SetHandlers(DataChannelHandlers handlers) = 0;
  // Queue a message (ErrNotOpen before open or after close).
  virtual base::Error Send(std::span<const uint8_t> data) = 0;
  virtual base::Error SendText(std::string_view text) = 0;
  // Bytes accepted by Send and not yet handed to the transport.
  virtual uint64_t BufferedAmount() const = 0;
  virtual void SetBufferedAmountLowThreshold(uint64_t n) = 0;
  // Starts closing; onClose follows.
  virtual base::Error Close() = 0;
};

// The payloads of a remote audio track's RTP packets, read one at a time.
class RemoteTrack {
 public:
  virtual ~RemoteTrack() = default;
  virtual std::string Kind() const = 0;  // "audio" or "video"
  // The next packet's payload; an error once the track or connection ended or ctx ended.
  virtual base::Result<std::vector<uint8_t>> Read(const base::Context& ctx) = 0;
  // Asks the sender of this track for a key frame (a picture loss indication).
  virtual void RequestKeyframe() = 0;
};

struct PeerHandlers {
  // A local candidate; nullopt once gathering is complete.
  std::function<void(std::optional<Candidate>)> onLocalCandidate;
  std::function<void(CandidatePair)> onSelectedPair;
  std::function<void(ICEState)> onICEState;
  std::function<void(PeerState)> onPeerState;
  // A channel the remote side opened; set its handlers inside the callback.
  std::function<void(std::shared_ptr<DataChannel>)> onDataChannel;
  std::function<void(std::shared_ptr<RemoteTrack>)> onRemoteTrack;
  // A picture loss indication or full intra request for the sent video, coalesced.
  std::function<void()> onKeyframeRequest;
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  virtual base::Result<std::shared_ptr<DataChannel>> CreateDataChannel(
      const std::string& label, const DataChannelOptions& options) = 0;

  // Makes an offer (with new ICE credentials when iceRestart) whose fingerprint lines name
  // the connection's certificate. It is not set as the local description.
  virtual base::Result<std::string> CreateOffer(const base::Context& ctx, bool iceRestart) = 0;
  // Makes the answer to the remote offer that was set, with the same fingerprint rule. The
  // host always offers; answering serves tests that connect two stacks.
  virtual base::Result<std::string> CreateAnswer(const base::Context& ctx) = 0;
  virtual base::Error SetLocalDescription(const base::Context& ctx, SDPType type,
                                          const std::string& sdp) = 0;
  virtual base::Error SetRemoteDescription(const base::Context& ctx, SDPType type,
                                           const std::string& sdp) = 0;
  // The current local description's SDP, empty before one is set.
  virtual std::string LocalDescription() const = 0;
  // Adds a remote candidate; an empty candidate line marks the end of candidates.
  virtual base::Error AddICECandidate(const Candidate& candidate) = 0;

  // DER of the certificate the remote side presented in the DTLS handshake; empty before
  // the handshake or when there is no DTLS transport.
  virtual std::vector<uint8_t> RemoteCertificate() const = 0;

  // One encoded H.264 access unit (Annex B) on the video transceiver; duration is the time
  // since the previous one (its RTP timestamp advances by it, but never past the present: a
  // picture goes out as soon as it is written, however long the durations add up to).
  virtual base::Error WriteVideo(std::span<const uint8_t> accessUnit, base::Duration duration) = 0;
  // One encoded Opus frame on the audio transceiver.
  virtual base::Error WriteAudio(std::span<const uint8_t> frame, base::Duration duration) = 0;

  // Closes the connection and every channel; waits until the stack let go of it. No
  // callback runs after Close returns. Idempotent.
  virtual void Close() = 0;
};

class Stack {
 public:
  virtual ~Stack() = default;
  virtual Capabilities Caps() const = 0;
  // A fresh self-signed ECDSA P-256 certificate for one connection.
  virtual base::Result<Certificate> NewCertificate() = 0;
  virtual base::Result<std::unique_ptr<PeerConnection>> NewPeerConnection(
      const Options& options, PeerHandlers handlers) = 0;
};

}  // namespace kestrova::webrtc
