// The host side of one viewer session's WebRTC connection.
//
// Until VerifyRemoteFingerprint has proven that the DTLS certificate the viewer presents is the
// one its signed answer names, nothing of the session's content passes: message channels hold
// what arrives and refuse to send, file channels are refused (an existing one closes on its
// first chunk), media writes fail, microphone packets are dropped and key-frame requests are
// ignored. Events are delivered regardless, in order, on the peer's own event task.
//
// The peer also watches the connection: a disconnected ICE state gets a grace period, then an
// ICE restart (at most three within 30 s); what cannot be saved ends in one terminal event
// ("timeout" or "failed"). Closing, by the owner or by a fault, is idempotent: the first cause
// wins and "closed" is the last event delivered.
//
// Lifetime: the owner calls Close before it lets go of the peer (the destructor does it too),
// lets go of the peer's channels no later than of the peer, and never lets go of the peer from
// inside OnEvent or a channel's callback (the peer joins the tasks those run on).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/rtc/channel.h"
#include "agent/rtc/config.h"
#include "agent/rtc/delivery.h"
#include "agent/rtc/event.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "kep/sdp.h"
#include "platform/webrtc/stack.h"

namespace kestrova::rtc {

inline const base::Error ErrNoRelayServer =
    base::Error::New("rtc: relay-only policy but no TURN server is available");
inline const base::Error ErrOfferCreated = base::Error::New("rtc: offer already created");
inline const base::Error ErrFingerprintMismatch =
    base::Error::New("rtc: remote DTLS fingerprint mismatch");
inline const base::Error ErrNoRemoteCertificate =
    base::Error::New("rtc: no remote DTLS certificate");
inline const base::Error ErrBadCandidate = base::Error::New("rtc: bad ICE candidate");
inline const base::Error ErrTooManyCandidates =
    base::Error::New("rtc: too many remote ICE candidates");
inline const base::Error ErrTransportNotConnected =
    base::Error::New("rtc: DTLS transport not connected");
inline const base::Error ErrConnectionFailed = base::Error::New("rtc: connection failed");
inline const base::Error ErrNoAudioTrack = base::Error::New("rtc: peer has no audio track");
inline const base::Error ErrNoEstimator = base::Error::New("rtc: GCC estimator was not created");
inline const base::Error ErrTooManyUnexpected =
    base::Error::New("rtc: too many unexpected channels");

inline constexpr size_t kMaxEvents = 1024;
inline constexpr size_t kMaxRemoteCandidates = 128;
inline constexpr int kMaxRestarts = 3;
inline constexpr base::Duration kRestartWindow = base::seconds(30);
inline constexpr int kMaxUnexpectedEvents = 16;
inline constexpr uint32_t kVideoClockRate = 90000;
inline constexpr const char* kMessageChannelLabels[] = {"ke.control", "ke.input", "ke.clipboard"};

namespace internal {

// The video RTP timestamp. Each access unit advances it by its duration in 90 kHz ticks; the
// part of a tick a duration leaves over is carried to the next one, so the timestamp keeps
// pace with the wall clock (and with audio) over any number of frames.
class rtpClock {
 public:
  explicit rtpClock(uint32_t initial) : ts_(initial) {}
  // Advances by d (negative counts as 0); returns the ticks added.
  uint64_t advance(base::Duration d);
  uint32_t timestamp() const { return ts_; }

 private:
  uint32_t ts_;
  // Left-over nanoseconds × 90000, below one second's worth (1e9).
  uint64_t rem_ = 0;
};

// The label as shown in an event: at most 64 bytes of UTF-8, with "?" for invalid bytes and
// for control, format and line or paragraph separator characters.
std::string sanitizeLabel(std::string_view label);
// The candidate type a candidate line names after "typ": "host", "srflx", "prflx", "relay",
// or "unknown".
std::string candidateType(std::string_view line);
// The value of the first "a=ice-ufrag:" / "a=mid:" line of an SDP, or "".
std::string parseUfrag(std::string_view sdp);
std::string parseMid(std::string_view sdp);

struct PeerProbe;

}  // namespace internal

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  // Makes the peer's connection on stack, with the three message channels, the video (and, by
  // the configuration, audio) transceivers, and the peer's own DTLS certificate.
  [[nodiscard]] static base::Result<std::shared_ptr<Peer>> New(webrtc::Stack& stack,
                                                               const Config& cfg);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The initial offer; once per peer (a failed attempt cannot be repeated).
  [[nodiscard]] base::Result<std::string> CreateOffer(const base::Context& ctx);
  // Applies the viewer's (signed) answer and the candidates held for it; returns the
  // fingerprint it names. Once verified, an answer naming another fingerprint ends the peer.
  [[nodiscard]] base::Result<kep::DTLSFingerprint> SetRemoteAnswer(const std::string& sdp);
  [[nodiscard]] base::Error AddRemoteCandidate(const Candidate& c);
  [[nodiscard]] base::Error RemoteCandidatesDone();
  // Waits until connected, then proves that the remote DTLS certificate has fingerprint fp
  // (a mismatch ends the peer with "fingerprint_mismatch") and opens the gate.
  [[nodiscard]] base::Error VerifyRemoteFingerprint(const base::Context& ctx,
                                                    const kep::DTLSFingerprint& fp);
  bool Verified() const { return verified_.load() && !closedFlag_.load(); }

  // One H.264 access unit (Annex B); duration is the time since the previous one.
  [[nodiscard]] base::Error WriteSample(std::span<const uint8_t> data, base::Duration duration);
  // One Opus frame.
  [[nodiscard]] base::Error WriteAudio(std::span<const uint8_t> data, base::Duration duration);

  // The message channel of label, or null.
  std::shared_ptr<rtc::Channel> Channel(const std::string& label) const;
  // A file channel the host opens (for a download); only once verified.
  [[nodiscard]] base::Result<std::shared_ptr<FileChannel>> CreateFileChannel(
      const std::string& xferID);

  // Waits for the newest target bit rate not yet taken (nullopt when ctx ends first or the
  // peer is closing). Publishing never blocks: a newer value replaces one not taken.
  std::optional<int64_t> TargetBitrate(const base::Context& ctx);
  // The estimator's current target, bits per second (0 without an estimator).
  int64_t CurrentBitrate() const;

  // Begins and finishes closing; idempotent. Returns once the connection is closed.
  void Close();
  // Released when closing has fully finished ("closed" delivered, every task ended).
  const onceSignal& Done() const { return finished_; }

  // ---- internal: used by the package's channels and tests
  bool closing() const { return closedFlag_.load(); }
  const onceSignal& closingSignal() const { return done_; }
  base::Clock& clock() const { return *cfg_.Clock; }
  [[nodiscard]] base::Error reserveFile(const std::string& id);
  void dropFile(const std::string& id, const FileChannel* ch);
  bool acceptFile(std::shared_ptr<webrtc::DataChannel> dc);
  void closeAsync(base::Error err, std::optional<Event> ev);
  // The video RTP timestamp after the last access unit.
  uint32_t videoTimestamp();

 private:
  friend struct internal::PeerProbe;
  explicit Peer(Config cfg);
  [[nodiscard]] base::Error setup();
  [[nodiscard]] base::Result<std::string> restartOffer();
  [[nodiscard]] base::Error applyCandidate(const Candidate& c);
  void publishBitrate();
  void onKeyframeRequest();
  void onRemoteTrack(std::shared_ptr<webrtc::RemoteTrack> track);
  void micReader(std::shared_ptr<webrtc::RemoteTrack> track);

  // Events and supervision.
  void deliverEvent(Event ev);
  bool push(Event ev);
  bool pushForce(Event ev);
  void onLocalCandidate(std::optional<webrtc::Candidate> c);
  void onSelectedPair(const webrtc::CandidatePair& pair);
  void onICEState(webrtc::ICEState s);
  void onPCState(webrtc::PeerState s);
  void onRemoteChannel(std::shared_ptr<webrtc::DataChannel> dc);
  void armGraceLocked();
  void disarmLocked();
  void onGraceExpired(uint64_t gen);
  void terminalEvent(Event ev);
  bool beginClose(base::Error err, std::optional<Event> ev);
  void finishClose();
  void fail(base::Error err, std::string reason);

  Config cfg_;
  uint8_t level_ = 0;
  std::unique_ptr<webrtc::PeerConnection> pc_;
  webrtc::Certificate cert_;
  bool hasAudio_ = false;
  std::mutex pktMu_;
  internal::rtpClock rtp_;
  std::shared_ptr<estimatorHolder> est_ = std::make_shared<estimatorHolder>();
  std::map<std::string, std::shared_ptr<rtc::Channel>> channels_;
  // Under mu_: per transfer id a reservation (null) or the open channel.
  std::map<std::string, std::shared_ptr<FileChannel>> files_;
  mailbox<Event> events_;

  std::mutex bitrateMu_;
  std::mutex slotMu_;
  std::condition_variable slotCv_;
  std::optional<int64_t> bitrate_;

  std::function<std::vector<uint8_t>()> remoteCert_;
  std::function<base::Result<std::string>()> makeRestartOffer_;

  std::atomic<bool> verified_{false};
  std::atomic<bool> closedFlag_{false};
  std::atomic<bool> keyframePending_{false};

  std::mutex mu_;
  bool closed_ = false;
  bool terminal_ = false;
  bool offered_ = false;
  bool answered_ = false;
  std::string remoteUfrag_;
  std::vector<Candidate> pending_;
  bool pendingDone_ = false;
  size_t remoteCount_ = 0;
  webrtc::ICEState iceState_ = webrtc::ICEState::kNew;
  base::TimerPtr graceTimer_;
  uint64_t graceGen_ = 0;
  std::deque<base::Duration> restarts_;
  int unexpected_ = 0;
  bool connectedSet_ = false;
  kep::DTLSFingerprint verifiedFingerprint_;

  onceSignal connected_;
  onceSignal terminalCh_;
  onceSignal done_;
  onceSignal finished_;
  taskCounter wg_;
  // The microphone readers, the finisher and asynchronous closings.
  base::TaskGroup tasks_;
};

}  // namespace kestrova::rtc
