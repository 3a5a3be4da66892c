// What the pieces of the webrtcbin backend share. The connection and its parts are declared
// here and defined by concern:
//   gst_pipeline.cpp     the pipeline, its elements, the media written in, closing it all
//   gst_negotiation.cpp  offers, answers, descriptions, ICE restart and candidates
//   gst_channel.cpp      data channels
//   gst_track.cpp        remote tracks
//   gst_stats.cpp        statistics and the send-side estimator
//   gst_certificate.cpp  the connection's DTLS certificate and the partner's
#pragma once

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/loop.h"
#include "platform/webrtc/cc/cc.h"
#include "platform/webrtc/gst/gst.h"
#include "platform/webrtc/gst/pacer.h"
#include "platform/webrtc/gst/taskpool.h"
#include "platform/webrtc/gst/videogate.h"
#include "platform/webrtc/stack.h"

namespace kestrova::webrtc::internal {

template <class T>
struct GUnref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GUnref<T>>;

// The transport-wide sequence number header extension, under one id for both media (they
// share the bundled transport and so one sequence).
inline constexpr const char* kTransportWideURI =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
inline constexpr int kTransportWideID = 1;

// Waits for a promise, interrupting it when ctx ends first.
base::Error WaitPromise(const base::Context& ctx, GstPromise* promise);

// A fresh self-signed ECDSA P-256 certificate, valid from a day before now for 30 days.
base::Result<Certificate> NewDTLSCertificate(base::Clock& clock);

// Replaces every sha-256 fingerprint line with the digest of der: webrtcbin hashes the whole
// PEM it was given (key included), which no peer can match.
std::string RewriteFingerprint(const std::string& sdp, const std::vector<uint8_t>& der);

// What the pacing element's bucket drains at for an estimate: two and a half times it. The
// encoder already keeps to the estimate on average, so a bucket at the estimate itself only
// spreads every picture over its whole frame interval (a 30 fps picture of the estimate's
// share took 33 ms to leave, the viewer waiting all along); faster, a picture leaves in under
// half its interval, and a key frame far above the share is still spread out rather than sent
// to the link at once. The queue bound still drains whatever an encoder overshoots.
int64_t PacingRate(int64_t estimate);

// The connection's send-side estimate: the rate controller behind a lock, fed with the
// transport-wide feedback the pacing element reads (on the RTP session's thread) and with the
// loss the receiver reports give (on the connection's loop). A new target moves the pacing
// element's bucket at once and is reported on the connection's loop.
class ConnEstimator final : public Estimator, public std::enable_shared_from_this<ConnEstimator> {
 public:
  ConnEstimator(Options::Congestion kind, BandwidthBounds b, std::shared_ptr<base::Loop> loop,
                std::shared_ptr<PacerLink> link);

  int64_t TargetBitrate() const override { return target_.load(); }
  int64_t FeedbackReports() const override { return reports_.load(); }

  void OnTargetBitrateChange(std::function<void(int64_t)> fn) override;
  void OnFeedback(base::Duration now, std::span<const PacerLink::Packet> packets);

  // One receiver report's fraction lost (0..1).
  void OnLoss(double fraction);

 private:
  void PublishLocked();

  const std::shared_ptr<base::Loop> loop_;
  const std::shared_ptr<PacerLink> link_;
  std::mutex mu_;
  std::unique_ptr<cc::RateController> ctl_;  // guarded by mu_
  cc::SequenceUnwrapper unwrap_;             // guarded by mu_
  std::vector<cc::PacketResult> results_;    // guarded by mu_
  std::function<void(int64_t)> fn_;          // guarded by mu_
  std::atomic<int64_t> target_;
  std::atomic<int64_t> reports_{0};
};

// A data channel over webrtcbin's: its events go to the connection's loop and wait there until
// the handlers are set.
class GstDataChannel final : public DataChannel,
                             public std::enable_shared_from_this<GstDataChannel> {
 public:
  GstDataChannel(std::shared_ptr<base::Loop> loop, GstWebRTCDataChannel* dc);
  ~GstDataChannel() override;

  // Connects the signals; the channel must stay alive until Detach.
  void Attach();
  // Disconnects them; no signal reaches the channel once it returns.
  void Detach();

  std::string Label() const override { return label_; }
  DataChannelOptions Config() const override { return options_; }

  void SetHandlers(DataChannelHandlers handlers) override;
  base::Error Send(std::span<const uint8_t> data) override;
  base::Error SendText(std::string_view text) override;
  uint64_t BufferedAmount() const override;
  void SetBufferedAmountLowThreshold(uint64_t n) override;
  base::Error Close() override;

  // Starts closing; true when the channel was open and a close went out.
  bool CloseStarted();

  // Waits until the stack reported the channel closed, or until deadline.
  bool WaitClosed(std::chrono::steady_clock::time_point deadline);

 private:
  using Ev = ChannelEvent::Kind;
  using Pending = ChannelEvent;

  base::Error Sendable(size_t n) const;
  static base::Error Result(gboolean ok, GError* gerr);

  // From webrtcbin's thread: hand the event to the connection's loop.
  void Post(Ev ev, std::vector<uint8_t> data, bool text);

  // On the loop: deliver, after whatever was held for want of handlers.
  void Dispatch(Pending p);
  void Flush();

  const std::shared_ptr<base::Loop> loop_;
  GstWebRTCDataChannel* const dc_;
  std::string label_;
  DataChannelOptions options_;
  std::mutex attachMu_;
  bool detached_ = false;
  std::mutex closeMu_;
  std::condition_variable closeCv_;
  bool closeSeen_ = false;
  std::mutex mu_;
  DataChannelHandlers handlers_;
  bool hasHandlers_ = false;
  std::deque<Pending> pending_;
};

// A received stream, read from the appsink behind its depayloader.
class GstRemoteTrack final : public RemoteTrack {
 public:
  GstRemoteTrack(std::string kind, GstElement* sink);
  ~GstRemoteTrack() override { gst_object_unref(sink_); }

  std::string Kind() const override { return kind_; }

  base::Result<std::vector<uint8_t>> Read(const base::Context& ctx) override;
  void RequestKeyframe() override;
  void End() { ended_.store(true); }

 private:
  const std::string kind_;
  GstElement* const sink_;
  std::atomic<bool> ended_{false};
};

// One peer connection: a pipeline around one webrtcbin. Every handler runs on loop_; webrtcbin's
// threads only post to it.
class Conn final : public PeerConnection {
 public:
  Conn(Options o, PeerHandlers h)
      : opts_(std::move(o)),
        h_(std::move(h)),
        loop_(std::make_shared<base::Loop>(base::SystemClock(), 65536)) {}

  ~Conn() override { Close(); }

  base::Error Build();
  base::Result<std::shared_ptr<DataChannel>> CreateDataChannel(
      const std::string& label, const DataChannelOptions& options) override;
  base::Result<std::string> CreateOffer(const base::Context& ctx, bool iceRestart) override;
  base::Result<std::string> CreateAnswer(const base::Context& ctx) override;
  base::Error SetLocalDescription(const base::Context& ctx, SDPType type,
                                  const std::string& sdp) override;
  base::Error SetRemoteDescription(const base::Context& ctx, SDPType type,
                                   const std::string& sdp) override;
  std::string LocalDescription() const override;
  base::Error AddICECandidate(const Candidate& c) override;
  std::vector<uint8_t> RemoteCertificate() const override;
  base::Error WriteVideo(std::span<const uint8_t> au, base::Duration duration) override;
  base::Error WriteAudio(std::span<const uint8_t> frame, base::Duration duration) override;
  void Close() override;

 private:
  // ---- the pipeline (gst_pipeline.cpp)

  void AddServer(const std::string& url, const std::string& user, const std::string& pass);
  base::Error ConfigureICE();
  base::Error AddTransceiver(const Transceiver& t, int& sinkIndex);
  static GstCaps* PreferenceCaps(const Codec& c, bool transportWide);
  GstClockTime RunningTime();
  // Hands fn to the event loop unless the connection is closing.
  void Post(std::function<void()> fn);

  // ---- negotiation (gst_negotiation.cpp)

  base::Result<std::string> Create(const base::Context& ctx, const char* signal, const char* field);
  base::Error SetDescription(const base::Context& ctx, const char* signal, SDPType type,
                             const std::string& sdp);
  GstWebRTCDTLSTransport* DTLSTransport() const;
  // The ICE agent and the stream id under the bundled transport.
  bool IceStream(NiceAgent** agent, guint* stream) const;
  void ResendLocalCandidates();
  static std::string ReplaceLines(const std::string& sdp, const std::string& prefix,
                                  const std::string& value);
  // The ICE user fragment of the local description webrtcbin has applied. It gathers as soon as
  // it applies one, so a candidate can arrive before SetLocalDescription has returned to us.
  std::string AppliedLocalUfrag(int64_t mline) const;

  // ---- statistics (gst_stats.cpp)

  // On the loop, once a second from the first "connected": the receiver reports' loss feeds
  // the estimator, and a change of the selected candidate pair is reported.
  void PollStats();
  void ReadStats(const GstStructure* all);

  // ---- certificates (gst_certificate.cpp)

  void WatchDTLSDecoder(GstElement* dec);

  // ---- webrtcbin callbacks (its threads: post, never wait)

  static GstBusSyncReply OnBus(GstBus*, GstMessage* msg, gpointer data);
  // webrtcbin asks once per RTP session (one, bundled) for the element between the
  // payloaders and the session: the pacer, which also reads the session's feedback.
  static GstElement* OnRequestAuxSender(GstElement*, GstWebRTCDTLSTransport*, gpointer data);
  static GstPadProbeReturn OnUpstreamEvent(GstPad*, GstPadProbeInfo* info, gpointer data);
  // Tells the sender (onKeyframeRequest) that the next picture should be a key frame.
  void AskKeyframe();
  static void OnElementAdded(GstBin*, GstElement* element, gpointer data);
  static void OnPeerCertificate(GstElement* dec, GParamSpec*, gpointer data);
  static void OnICECandidate(GstElement*, guint mline, gchar* cand, gpointer data);
  static void OnGathering(GstElement* webrtc, GParamSpec*, gpointer data);
  static void OnICEStateChanged(GstElement* webrtc, GParamSpec*, gpointer data);
  static void OnPeerStateChanged(GstElement* webrtc, GParamSpec*, gpointer data);
  static void OnDataChannel(GstElement*, GstWebRTCDataChannel* dc, gpointer data);
  static void OnPadAdded(GstElement*, GstPad* pad, gpointer data);

  const Options opts_;
  const PeerHandlers h_;
  std::shared_ptr<base::Loop> loop_;
  GstElement* pipe_ = nullptr;
  // The pipeline's streaming threads, joined when it stops (taskpool.h says why).
  GstTaskPool* taskPool_ = NewJoiningTaskPool();
  GstElement* webrtc_ = nullptr;
  GstElement* videoSrc_ = nullptr;
  GstElement* audioSrc_ = nullptr;
  std::atomic<bool> closed_{false};
  std::atomic<bool> keyframePending_{false};
  std::shared_ptr<ConnEstimator> estimator_;
  std::shared_ptr<PacerLink> pacer_ = std::make_shared<PacerLink>();
  // Loop thread only.
  bool polling_ = false;
  base::TimerPtr statsTimer_;
  CandidatePair lastPair_;
  std::mutex apiMu_;
  mutable std::mutex mu_;
  std::string local_;
  std::string remoteOffer_;  // guarded by mu_
  bool restartPending_ = false;
  std::mutex chMu_;
  std::vector<std::shared_ptr<GstDataChannel>> channels_;
  std::vector<std::shared_ptr<GstRemoteTrack>> tracks_;
  std::mutex videoMu_;
  bool videoStarted_ = false;
  GstClockTime videoPTS_ = 0;
  VideoGate videoGate_;  // guarded by videoMu_
  std::mutex audioMu_;
  bool audioStarted_ = false;
  GstClockTime audioPTS_ = 0;
  mutable std::mutex certMu_;
  std::vector<uint8_t> remoteCert_;  // DER; empty until the handshake has presented one
  std::vector<GPtr<GstElement>> dtlsDecoders_;
};

}  // namespace kestrova::webrtc::internal
