#include "platform/webrtc/gst/gst.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtphdrext.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>

#include "base/clock.h"
#include "base/format.h"
#include "base/loop.h"
#include "platform/webrtc/cc/cc.h"
#include "platform/webrtc/gst/pacer.h"
#include "platform/webrtc/gst/taskpool.h"
#include "platform/webrtc/netutil.h"

namespace kestrova::webrtc {

namespace {

// ---- small GLib helpers

template <class T>
struct GUnref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GUnref<T>>;

struct GFreeStr {
  void operator()(gchar* p) const { g_free(p); }
};
using GStr = std::unique_ptr<gchar, GFreeStr>;

std::string Hex32Colon(const std::array<uint8_t, 32>& d) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < d.size(); ++i) {
    if (i) out += ':';
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

std::array<uint8_t, 32> Sha256(std::span<const uint8_t> data) {
  std::array<uint8_t, 32> out{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

// Replaces every sha-256 fingerprint line with the digest of der: webrtcbin hashes the whole
// PEM it was given (key included), which no peer can match.
std::string RewriteFingerprint(const std::string& sdp, const std::vector<uint8_t>& der) {
  const std::string want = "a=fingerprint:sha-256 " + Hex32Colon(Sha256(der));
  std::string out;
  out.reserve(sdp.size());
  size_t pos = 0;
  while (pos < sdp.size()) {
    size_t eol = sdp.find('\n', pos);
    size_t end = eol == std::string::npos ? sdp.size() : eol + 1;
    std::string_view line(sdp.data() + pos, end - pos);
    if (line.starts_with("a=fingerprint:sha-256 ")) {
      out += want;
      out += line.ends_with("\r\n") ? "\r\n" : (line.ends_with("\n") ? "\n" : "");
    } else {
      out += line;
    }
    pos = end;
  }
  return out;
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  std::string tok;
  while (in >> tok) out.push_back(tok);
  return out;
}

// GStreamer's name of an H.264 level_idc.
const char* LevelName(int idc) {
  switch (idc) {
    case 10:
      return "1";
    case 11:
      return "1.1";
    case 12:
      return "1.2";
    case 13:
      return "1.3";
    case 20:
      return "2";
    case 21:
      return "2.1";
    case 22:
      return "2.2";
    case 30:
      return "3";
    case 31:
      return "3.1";
    case 32:
      return "3.2";
    case 40:
      return "4";
    case 41:
      return "4.1";
    case 42:
      return "4.2";
    case 50:
      return "5";
    case 51:
      return "5.1";
    case 52:
      return "5.2";
  }
  return "5.2";
}

int LevelFromFmtp(const std::string& fmtp) {
  size_t p = fmtp.find("profile-level-id=");
  if (p == std::string::npos || p + 17 + 6 > fmtp.size()) return 31;
  return static_cast<int>(std::strtol(fmtp.substr(p + 17 + 4, 2).c_str(), nullptr, 16));
}

std::string FmtpValue(const std::string& fmtp, const std::string& key) {
  size_t p = 0;
  while (p < fmtp.size()) {
    size_t e = fmtp.find(';', p);
    if (e == std::string::npos) e = fmtp.size();
    std::string kv = fmtp.substr(p, e - p);
    size_t eq = kv.find('=');
    if (eq != std::string::npos && kv.substr(0, eq) == key) return kv.substr(eq + 1);
    p = e + 1;
  }
  return "";
}

bool IsIDR(std::span<const uint8_t> au) {
  for (size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1f) == 5) return true;
  }
  return false;
}

std::string PercentEncode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += base::Sprintf("%%%02X", c);
    }
  }
  return out;
}

// Waits for a promise, interrupting it when ctx ends first.
base::Error WaitPromise(const base::Context& ctx, GstPromise* promise) {
  struct W {
    std::mutex mu;
    std::condition_variable cv;
  };
  // Promise replies arrive on webrtcbin's thread; waiting is done on the caller's.
  base::OnDoneGuard interrupt(ctx, [promise] { gst_promise_interrupt(promise); });
  GstPromiseResult r = gst_promise_wait(promise);
  if (r == GST_PROMISE_RESULT_REPLIED) return {};
  if (ctx.Done()) return ctx.Err();
  return base::Error::New("webrtc: no reply from the stack");
}

base::Error ReplyError(GstPromise* promise) {
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (!reply) return {};
  GError* gerr = nullptr;
  if (gst_structure_has_field(reply, "error")) {
    gst_structure_get(reply, "error", G_TYPE_ERROR, &gerr, nullptr);
    std::string text = gerr ? gerr->message : "unknown";
    if (gerr) g_error_free(gerr);
    return base::Errorf("webrtc: %s", text);
  }
  return {};
}

ICEState MapICE(GstWebRTCICEConnectionState s) {
  switch (s) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW:
      return ICEState::kNew;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING:
      return ICEState::kChecking;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED:
      return ICEState::kConnected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED:
      return ICEState::kCompleted;
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED:
      return ICEState::kFailed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED:
      return ICEState::kDisconnected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED:
      return ICEState::kClosed;
  }
  return ICEState::kNew;
}

PeerState MapPeer(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return PeerState::kNew;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return PeerState::kConnecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return PeerState::kConnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return PeerState::kDisconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return PeerState::kFailed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return PeerState::kClosed;
  }
  return PeerState::kNew;
}

std::vector<uint8_t> PemToDer(const std::string& pem) {
  std::vector<uint8_t> der;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return der;
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!x) return der;
  int n = i2d_X509(x, nullptr);
  if (n > 0) {
    der.resize(static_cast<size_t>(n));
    unsigned char* p = der.data();
    i2d_X509(x, &p);
  }
  X509_free(x);
  return der;
}

class Conn;

// The least a video time stamp moves on: one tick of the 90 kHz RTP clock, so that two
// pictures never share an RTP time stamp (receivers would take them for one).
constexpr GstClockTime kMinVideoStep = GST_SECOND / 90'000 + 1;

// The transport-wide sequence number header extension, under one id for both media (they
// share the bundled transport and so one sequence).
constexpr const char* kTransportWideURI =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
constexpr int kTransportWideID = 1;

// ---- bandwidth estimate

// The connection's send-side estimate: the rate controller behind a lock, fed with the
// transport-wide feedback the pacing element reads (on the RTP session's thread) and with the
// loss the receiver reports give (on the connection's loop). A new target moves the pacing
// element's bucket at once and is reported on the connection's loop.
class ConnEstimator final : public Estimator, public std::enable_shared_from_this<ConnEstimator> {
 public:
  ConnEstimator(Options::Congestion kind, BandwidthBounds b, std::shared_ptr<base::Loop> loop,
                std::shared_ptr<internal::PacerLink> link)
      : loop_(std::move(loop)),
        link_(std::move(link)),
        ctl_(cc::RateController::New(
            kind == Options::Congestion::kLossOnly ? cc::Kind::kLossOnly : cc::Kind::kDelayAndLoss,
            {.min = b.min, .initial = b.initial, .max = b.max})),
        target_(ctl_->Target()) {
    link_->rate.store(target_.load());
  }

  int64_t TargetBitrate() const override { return target_.load(); }
  int64_t FeedbackReports() const override { return reports_.load(); }

  void OnTargetBitrateChange(std::function<void(int64_t)> fn) override {
    std::lock_guard lock(mu_);
    fn_ = std::move(fn);
  }

  void OnFeedback(base::Duration now, std::span<const internal::PacerLink::Packet> packets) {
    reports_.fetch_add(1);
    std::lock_guard lock(mu_);
    results_.clear();
    for (const auto& p : packets) {
      results_.push_back({.sequence = unwrap_.Unwrap(p.sequence),
                          .sendTime = p.sendTime,
                          .arrivalTime = p.arrivalTime,
                          .size = p.size});
    }
    ctl_->OnFeedback(now, results_);
    PublishLocked();
  }

  // One receiver report's fraction lost (0..1).
  void OnLoss(double fraction) {
    std::lock_guard lock(mu_);
    ctl_->OnReceiverReport(std::chrono::duration_cast<base::Duration>(
                               std::chrono::steady_clock::now().time_since_epoch()),
                           fraction);
    PublishLocked();
  }

 private:
  void PublishLocked() {
    const int64_t v = ctl_->Target();
    if (v == target_.load()) return;
    target_.store(v);
    link_->rate.store(v);
    // The contract runs the callback on the connection's loop, never on a streaming thread;
    // the loop refuses it only once the connection is closing, when nobody waits for it.
    (void)loop_->Post([self = weak_from_this()] {
      auto est = self.lock();
      if (!est) return;
      std::function<void(int64_t)> fn;
      {
        std::lock_guard lock(est->mu_);
        fn = est->fn_;
      }
      if (fn) fn(est->target_.load());
    });
  }

  const std::shared_ptr<base::Loop> loop_;
  const std::shared_ptr<internal::PacerLink> link_;
  std::mutex mu_;
  std::unique_ptr<cc::RateController> ctl_;  // guarded by mu_
  cc::SequenceUnwrapper unwrap_;             // guarded by mu_
  std::vector<cc::PacketResult> results_;    // guarded by mu_
  std::function<void(int64_t)> fn_;          // guarded by mu_
  std::atomic<int64_t> target_;
  std::atomic<int64_t> reports_{0};
};

// ---- data channel

class GstDataChannel final : public DataChannel,
                             public std::enable_shared_from_this<GstDataChannel> {
 public:
  GstDataChannel(std::shared_ptr<base::Loop> loop, GstWebRTCDataChannel* dc)
      : loop_(std::move(loop)), dc_(dc) {
    gchar* label = nullptr;
    gboolean ordered = TRUE;
    gint maxRetransmits = -1, maxLife = -1;
    g_object_get(dc_, "label", &label, "ordered", &ordered, "max-retransmits", &maxRetransmits,
                 "max-packet-lifetime", &maxLife, nullptr);
    label_ = label ? label : "";
    g_free(label);
    options_ = {ordered != FALSE, maxRetransmits, maxLife};
  }
  ~GstDataChannel() override {
    Detach();
    g_object_unref(dc_);
  }

  // Connects the signals; the channel must stay alive until Detach.
  void Attach() {
    g_signal_connect(dc_, "on-open", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer self) {
                       static_cast<GstDataChannel*>(self)->Post(Ev::kOpen, {}, false);
                     }),
                     this);
    g_signal_connect(dc_, "on-close", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer self) {
                       auto* ch = static_cast<GstDataChannel*>(self);
                       {
                         std::lock_guard lock(ch->closeMu_);
                         ch->closeSeen_ = true;
                       }
                       ch->closeCv_.notify_all();
                       ch->Post(Ev::kClose, {}, false);
                     }),
                     this);
    g_signal_connect(dc_, "on-message-string",
                     G_CALLBACK(+[](GstWebRTCDataChannel*, gchar* s, gpointer self) {
                       std::vector<uint8_t> d;
                       if (s) d.assign(s, s + std::strlen(s));
                       static_cast<GstDataChannel*>(self)->Post(Ev::kMessage, std::move(d), true);
                     }),
                     this);
    g_signal_connect(dc_, "on-message-data",
                     G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* b, gpointer self) {
                       std::vector<uint8_t> d;
                       if (b) {
                         gsize n = 0;
                         auto* p = static_cast<const uint8_t*>(g_bytes_get_data(b, &n));
                         if (p) d.assign(p, p + n);
                       }
                       static_cast<GstDataChannel*>(self)->Post(Ev::kMessage, std::move(d), false);
                     }),
                     this);
    g_signal_connect(dc_, "on-buffered-amount-low",
                     G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer self) {
                       static_cast<GstDataChannel*>(self)->Post(Ev::kLow, {}, false);
                     }),
                     this);
    // The state may already be open (a channel the remote side made, or a late one).
    GstWebRTCDataChannelState st{};
    g_object_get(dc_, "ready-state", &st, nullptr);
    if (st == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) Post(Ev::kOpen, {}, false);
  }

  void Detach() {
    std::lock_guard lock(attachMu_);
    if (detached_) return;
    detached_ = true;
    g_signal_handlers_disconnect_by_data(dc_, this);
  }

  std::string Label() const override { return label_; }
  DataChannelOptions Config() const override { return options_; }

  void SetHandlers(DataChannelHandlers handlers) override {
    {
      std::lock_guard lock(mu_);
      handlers_ = std::move(handlers);
      hasHandlers_ = true;
    }
    std::weak_ptr<GstDataChannel> weak = weak_from_this();
    (void)loop_->Post([weak] {  // a stopped loop means the connection is closed
      if (auto self = weak.lock()) self->Flush();
    });
  }

  base::Error Send(std::span<const uint8_t> data) override {
    if (base::Error err = Sendable(data.size())) return err;
    GBytes* bytes = g_bytes_new(data.data(), data.size());
    GError* gerr = nullptr;
    gboolean ok = gst_webrtc_data_channel_send_data_full(dc_, bytes, &gerr);
    g_bytes_unref(bytes);
    return Result(ok, gerr);
  }

  base::Error SendText(std::string_view text) override {
    if (base::Error err = Sendable(text.size())) return err;
    std::string s(text);
    GError* gerr = nullptr;
    gboolean ok = gst_webrtc_data_channel_send_string_full(dc_, s.c_str(), &gerr);
    return Result(ok, gerr);
  }

  uint64_t BufferedAmount() const override {
    guint64 n = 0;
    g_object_get(dc_, "buffered-amount", &n, nullptr);
    return n;
  }

  void SetBufferedAmountLowThreshold(uint64_t n) override {
    g_object_set(dc_, "buffered-amount-low-threshold", static_cast<guint64>(n), nullptr);
  }

  base::Error Close() override {
    (void)CloseStarted();  // whether a close was sent matters only to the connection's Close
    return {};
  }

  // Starts closing; true when the channel was open and a close went out.
  bool CloseStarted() {
    GstWebRTCDataChannelState st{};
    g_object_get(dc_, "ready-state", &st, nullptr);
    if (st != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) return false;
    gst_webrtc_data_channel_close(dc_);
    return true;
  }

  // Waits until the stack reported the channel closed, or until deadline.
  bool WaitClosed(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(closeMu_);
    return closeCv_.wait_until(lock, deadline, [&] { return closeSeen_; });
  }

 private:
  using Ev = ChannelEvent::Kind;
  using Pending = ChannelEvent;

  base::Error Sendable(size_t n) const {
    if (n > kMaxMessageSize) return ErrMessageTooLarge;
    GstWebRTCDataChannelState st{};
    g_object_get(dc_, "ready-state", &st, nullptr);
    // webrtcbin refuses (with a critical warning) to send before open; it never queues.
    if (st != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) return ErrNotOpen;
    if (BufferedAmount() + n > kMaxBufferedAmount) return ErrBufferFull;
    return {};
  }

  static base::Error Result(gboolean ok, GError* gerr) {
    if (ok) return {};
    std::string text = gerr ? gerr->message : "send failed";
    if (gerr) g_error_free(gerr);
    return base::Errorf("webrtc: %s", text);
  }

  // From webrtcbin's thread: hand the event to the connection's loop.
  void Post(Ev ev, std::vector<uint8_t> data, bool text) {
    std::weak_ptr<GstDataChannel> weak = weak_from_this();
    auto p = std::make_shared<Pending>(Pending{ev, std::move(data), text});
    (void)loop_->Post([weak, p] {  // dropped once the connection closed
      if (auto self = weak.lock()) self->Dispatch(std::move(*p));
    });
  }

  // On the loop: deliver, after whatever was held for want of handlers.
  void Dispatch(Pending p) {
    std::deque<Pending> todo;
    DataChannelHandlers h;
    {
      std::lock_guard lock(mu_);
      if (!hasHandlers_) {
        pending_.push_back(std::move(p));
        return;
      }
      todo.swap(pending_);
      h = handlers_;
    }
    todo.push_back(std::move(p));
    for (auto& e : todo) Deliver(h, std::move(e));
  }

  void Flush() {
    std::deque<Pending> todo;
    DataChannelHandlers h;
    {
      std::lock_guard lock(mu_);
      todo.swap(pending_);
      h = handlers_;
    }
    for (auto& e : todo) Deliver(h, std::move(e));
  }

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

// ---- remote track

class GstRemoteTrack final : public RemoteTrack {
 public:
  GstRemoteTrack(std::string kind, GstElement* sink) : kind_(std::move(kind)), sink_(sink) {
    gst_object_ref(sink_);
  }
  ~GstRemoteTrack() override { gst_object_unref(sink_); }

  std::string Kind() const override { return kind_; }

  base::Result<std::vector<uint8_t>> Read(const base::Context& ctx) override {
    for (;;) {
      if (ended_.load()) return base::Fail(ErrClosed);
      if (ctx.Done()) return base::Fail(ctx.Err());
      GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), 20 * GST_MSECOND);
      if (!s) {
        if (gst_app_sink_is_eos(GST_APP_SINK(sink_))) return base::Fail(ErrClosed);
        continue;
      }
      std::vector<uint8_t> out;
      if (GstBuffer* b = gst_sample_get_buffer(s)) {
        // Copied by GStreamer itself: the buffer was filled on a streaming thread.
        out.resize(gst_buffer_get_size(b));
        out.resize(gst_buffer_extract(b, 0, out.data(), out.size()));
      }
      gst_sample_unref(s);
      return out;
    }
  }

  void RequestKeyframe() override {
    GstEvent* ev = gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0);
    gst_element_send_event(sink_, ev);
  }

  void End() { ended_.store(true); }

 private:
  const std::string kind_;
  GstElement* const sink_;
  std::atomic<bool> ended_{false};
};

// ---- connection

class Conn final : public PeerConnection {
 public:
  Conn(Options o, PeerHandlers h)
      : opts_(std::move(o)),
        h_(std::move(h)),
        loop_(std::make_shared<base::Loop>(base::SystemClock(), 65536)) {}

  ~Conn() override { Close(); }

  base::Error Build() {
    loop_->Start();
    pipe_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    if (!pipe_ || !webrtc_) return base::Error::New("webrtc: cannot make webrtcbin");
    gst_bin_add(GST_BIN(pipe_), webrtc_);
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    // The pipeline's latency would otherwise be the receive jitter buffer's (200 ms by default),
    // and the transport's sink would hold every outgoing packet that long. What we receive goes
    // to sinks that do not wait on the clock, so a pipeline latency of zero delays nothing we
    // send while the jitter buffers keep their own.
    gst_pipeline_set_latency(GST_PIPELINE(pipe_), 0);
    if (opts_.receiveLatency) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*opts_.receiveLatency);
      g_object_set(webrtc_, "latency", static_cast<guint>(std::max<int64_t>(0, ms.count())),
                   nullptr);
    }
    if (opts_.relayOnly) {
      g_object_set(webrtc_, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
    }
    for (const ICEServer& s : opts_.iceServers) {
      for (const std::string& url : s.urls) AddServer(url, s.username, s.credential);
    }

    GstBus* bus = gst_element_get_bus(pipe_);
    gst_bus_set_sync_handler(bus, &Conn::OnBus, this, nullptr);
    gst_object_unref(bus);

    g_signal_connect(webrtc_, "element-added", G_CALLBACK(&Conn::OnElementAdded), this);
    g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(&Conn::OnICECandidate), this);
    g_signal_connect(webrtc_, "notify::ice-gathering-state", G_CALLBACK(&Conn::OnGathering), this);
    g_signal_connect(webrtc_, "notify::ice-connection-state", G_CALLBACK(&Conn::OnICEStateChanged),
                     this);
    g_signal_connect(webrtc_, "notify::connection-state", G_CALLBACK(&Conn::OnPeerStateChanged),
                     this);
    g_signal_connect(webrtc_, "on-data-channel", G_CALLBACK(&Conn::OnDataChannel), this);
    g_signal_connect(webrtc_, "pad-added", G_CALLBACK(&Conn::OnPadAdded), this);

    if (base::Error err = ConfigureICE()) return err;

    int sinkIndex = 0;
    for (const Transceiver& t : opts_.transceivers) {
      if (base::Error err = AddTransceiver(t, sinkIndex)) return err;
    }

    if (opts_.bandwidth.max > 0) {
      for (const Transceiver& t : opts_.transceivers) {
        if (t.codec.mime == "audio/opus") pacer_->unpaced.insert(t.codec.payloadType);
      }
      pacer_->nackHistory = opts_.nackHistory;
      estimator_ =
          std::make_shared<ConnEstimator>(opts_.congestion, opts_.bandwidth, loop_, pacer_);
      pacer_->onFeedback = [est = std::weak_ptr<ConnEstimator>(estimator_)](
                               base::Duration now,
                               std::span<const internal::PacerLink::Packet> packets) {
        if (auto e = est.lock()) e->OnFeedback(now, packets);
      };
      g_signal_connect(webrtc_, "request-aux-sender", G_CALLBACK(&Conn::OnRequestAuxSender), this);
    }
    if (gst_element_set_state(pipe_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      return base::Error::New("webrtc: cannot start the pipeline");
    }
    if (estimator_ && opts_.onEstimator) {
      opts_.onEstimator(base::Sprintf("pc-%p", static_cast<void*>(this)), estimator_);
    }
    return {};
  }

  base::Result<std::shared_ptr<DataChannel>> CreateDataChannel(
      const std::string& label, const DataChannelOptions& options) override {
    std::lock_guard lock(apiMu_);
    if (closed_.load()) return base::Fail(ErrClosed);
    GstStructure* init = gst_structure_new("options", "ordered", G_TYPE_BOOLEAN,
                                           options.ordered ? TRUE : FALSE, nullptr);
    if (options.maxRetransmits >= 0) {
      gst_structure_set(init, "max-retransmits", G_TYPE_INT, options.maxRetransmits, nullptr);
    }
    if (options.maxPacketLifeTimeMs >= 0) {
      gst_structure_set(init, "max-packet-lifetime", G_TYPE_INT, options.maxPacketLifeTimeMs,
                        nullptr);
    }
    GstWebRTCDataChannel* dc = nullptr;
    g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), init, &dc);
    gst_structure_free(init);
    if (!dc) return base::Fail(base::Errorf("webrtc: create data channel %q failed", label));
    auto ch = std::make_shared<GstDataChannel>(loop_, dc);
    ch->Attach();
    std::lock_guard clock(chMu_);
    channels_.push_back(ch);
    return std::shared_ptr<DataChannel>(ch);
  }

  base::Result<std::string> CreateOffer(const base::Context& ctx, bool iceRestart) override {
    if (!iceRestart) return Create(ctx, "create-offer", "offer");
    // webrtcbin ignores the ice-restart option: restart the stream in the ICE agent itself
    // and put its new credentials into the offer.
    NiceAgent* agent = nullptr;
    guint stream = 0;
    if (!IceStream(&agent, &stream)) {
      return base::Fail(base::Errorf("webrtc: ICE restart: %w", ErrUnsupported));
    }
    gchar* ufrag = nullptr;
    gchar* pwd = nullptr;
    bool ok = nice_agent_restart_stream(agent, stream) &&
              nice_agent_get_local_credentials(agent, stream, &ufrag, &pwd);
    std::string u = ufrag ? ufrag : "", p = pwd ? pwd : "";
    g_free(ufrag);
    g_free(pwd);
    g_object_unref(agent);
    if (!ok || u.empty() || p.empty())
      return base::Fail(base::Error::New("webrtc: ICE restart failed"));
    auto offer = Create(ctx, "create-offer", "offer");
    if (!offer) return offer;
    std::string out = ReplaceLines(ReplaceLines(*offer, "a=ice-ufrag:", u), "a=ice-pwd:", p);
    std::lock_guard lock(mu_);
    restartPending_ = true;
    return out;
  }

  base::Result<std::string> CreateAnswer(const base::Context& ctx) override {
    auto answer = Create(ctx, "create-answer", "answer");
    if (!answer || !opts_.transportWideCC) return answer;
    // webrtcbin answers without the extensions its own transceivers were not told of, though
    // its RTP session sends the feedback for this one once the answer names it.
    std::lock_guard lock(mu_);
    return KeepExtension(remoteOffer_, *answer, kTransportWideURI);
  }

  base::Error SetLocalDescription(const base::Context& ctx, SDPType type,
                                  const std::string& sdp) override {
    if (base::Error err = SetDescription(ctx, "set-local-description", type, sdp)) return err;
    bool resend = false;
    {
      std::lock_guard lock(mu_);
      local_ = sdp;
      resend = std::exchange(restartPending_, false);
    }
    // The restarted agent gathers nothing new; its candidates go out again under the new
    // credentials.
    if (resend) ResendLocalCandidates();
    return {};
  }

  base::Error SetRemoteDescription(const base::Context& ctx, SDPType type,
                                   const std::string& sdp) override {
    if (base::Error err = SetDescription(ctx, "set-remote-description", type, sdp)) return err;
    if (type == SDPType::kOffer) {
      std::lock_guard lock(mu_);
      remoteOffer_ = sdp;
    }
    return {};
  }

  std::string LocalDescription() const override {
    std::lock_guard lock(mu_);
    return local_;
  }

  base::Error AddICECandidate(const Candidate& c) override {
    if (closed_.load()) return ErrClosed;
    if (c.sdpMLineIndex < 0 || c.sdpMLineIndex > 65535) {
      return base::Error::New("webrtc: m-line index out of range");
    }
    if (c.candidate.empty()) {
      // End of candidates: webrtcbin takes an empty candidate as that mark.
      g_signal_emit_by_name(webrtc_, "add-ice-candidate", static_cast<guint>(c.sdpMLineIndex),
                            nullptr);
      return {};
    }
    std::string line = c.candidate;
    if (line.starts_with("a=")) line = line.substr(2);
    std::optional<std::string> addr = CandidateAddress(line);
    if (!addr) return base::Errorf("webrtc: malformed candidate %q", c.candidate);
    if (opts_.loopback && !IsLoopbackIP(*addr)) return ErrCandidateRefused;
    if (addr->ends_with(".local")) return ErrCandidateRefused;  // no multicast DNS lookups
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", static_cast<guint>(c.sdpMLineIndex),
                          line.c_str());
    return {};
  }

  std::vector<uint8_t> RemoteCertificate() const override {
    if (closed_.load()) return {};
    std::lock_guard lock(certMu_);
    return remoteCert_;
  }

  base::Error WriteVideo(std::span<const uint8_t> au, base::Duration duration) override {
    if (closed_.load()) return ErrClosed;
    if (!videoSrc_) return base::Error::New("webrtc: no video transceiver");
    if (au.empty()) return {};
    GstBuffer* buf = gst_buffer_new_memdup(au.data(), au.size());
    {
      std::lock_guard lock(videoMu_);
      // webrtcbin holds each outgoing buffer until the clock reaches its time stamp. The
      // durations are the gaps between captures, but the first access unit took longer from
      // capture to here (a key frame, the encoder's start) than later ones do, so stamps
      // counted from it would run ahead of the clock by that difference and hold every later
      // picture back as long: a stamp is never later than now.
      const GstClockTime now = RunningTime();
      if (!videoStarted_) {
        videoStarted_ = true;
        videoPTS_ = now;
      } else {
        const GstClockTime next =
            videoPTS_ + static_cast<GstClockTime>(std::max<int64_t>(0, duration.count()));
        videoPTS_ = std::max(std::min(next, now), videoPTS_ + kMinVideoStep);
      }
      GST_BUFFER_PTS(buf) = videoPTS_;
      GST_BUFFER_DTS(buf) = videoPTS_;
    }
    if (!IsIDR(au)) GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
    GstFlowReturn r = gst_app_src_push_buffer(GST_APP_SRC(videoSrc_), buf);
    if (r != GST_FLOW_OK) return base::Errorf("webrtc: push video: %s", gst_flow_get_name(r));
    return {};
  }

  base::Error WriteAudio(std::span<const uint8_t> frame, base::Duration duration) override {
    if (closed_.load()) return ErrClosed;
    if (!audioSrc_) return base::Error::New("webrtc: no audio transceiver");
    if (frame.empty()) return {};
    GstBuffer* buf = gst_buffer_new_memdup(frame.data(), frame.size());
    {
      std::lock_guard lock(audioMu_);
      if (!audioStarted_) {
        audioStarted_ = true;
        audioPTS_ = RunningTime();
      }
      GST_BUFFER_PTS(buf) = audioPTS_;
      GST_BUFFER_DURATION(buf) = static_cast<GstClockTime>(std::max<int64_t>(0, duration.count()));
      audioPTS_ += GST_BUFFER_DURATION(buf);
    }
    GstFlowReturn r = gst_app_src_push_buffer(GST_APP_SRC(audioSrc_), buf);
    if (r != GST_FLOW_OK) return base::Errorf("webrtc: push audio: %s", gst_flow_get_name(r));
    return {};
  }

  void Close() override {
    std::lock_guard lock(apiMu_);
    if (closed_.exchange(true)) return;
    std::vector<std::shared_ptr<GstDataChannel>> chans;
    std::vector<std::shared_ptr<GstRemoteTrack>> tracks;
    {
      std::lock_guard l(chMu_);
      chans = channels_;
      tracks = tracks_;
    }
    // Closing the channels first tells the remote side (an SCTP stream reset) before the
    // transport goes away without a word.
    std::vector<GstDataChannel*> closing;
    for (auto& c : chans) {
      if (c->CloseStarted()) closing.push_back(c.get());
    }
    // The reset goes out on webrtcbin's thread; give it a moment before the transport stops.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    for (GstDataChannel* c : closing) (void)c->WaitClosed(deadline);  // late: closed anyway
    for (auto& t : tracks) t->End();
    if (pipe_) {
      gst_element_set_state(pipe_, GST_STATE_NULL);
      GstBus* bus = gst_element_get_bus(pipe_);
      gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
      gst_object_unref(bus);
      if (webrtc_) g_signal_handlers_disconnect_by_data(webrtc_, this);
    }
    std::vector<GPtr<GstElement>> decoders;
    {
      std::lock_guard l(certMu_);
      decoders.swap(dtlsDecoders_);
    }
    for (auto& d : decoders) g_signal_handlers_disconnect_by_data(d.get(), this);
    decoders.clear();
    for (auto& c : chans) c->Detach();
    // Closures already queued see closed_ and deliver nothing.
    loop_->Stop();
    statsTimer_.reset();
    {
      std::lock_guard l(chMu_);
      channels_.clear();
      tracks_.clear();
    }
    if (pipe_) gst_object_unref(pipe_);
    pipe_ = nullptr;
    if (taskPool_) gst_object_unref(taskPool_);
    taskPool_ = nullptr;
  }

 private:
  void AddServer(const std::string& url, const std::string& user, const std::string& pass) {
    auto hostOf = [](const std::string& u, size_t skip) {
      std::string rest = u.substr(skip);
      size_t q = rest.find('?');
      return q == std::string::npos ? rest : rest.substr(0, q);
    };
    if (url.starts_with("stun:")) {
      std::string s = "stun://" + hostOf(url, 5);
      g_object_set(webrtc_, "stun-server", s.c_str(), nullptr);
    } else if (url.starts_with("turn:") || url.starts_with("turns:")) {
      bool tls = url.starts_with("turns:");
      std::string s = std::string(tls ? "turns://" : "turn://") + PercentEncode(user) + ":" +
                      PercentEncode(pass) + "@" + hostOf(url, tls ? 6 : 5);
      gboolean ok = FALSE;
      g_signal_emit_by_name(webrtc_, "add-turn-server", s.c_str(), &ok);
    }
  }

  base::Error ConfigureICE() {
    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    if (!ice) return base::Error::New("webrtc: no ICE agent");
    GObject* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    if (agent) {
      // UPnP would send SSDP multicast on every interface; nothing here needs a port mapping.
      g_object_set(agent, "upnp", FALSE, nullptr);
      g_object_unref(agent);
    }
    if (opts_.loopback) {
      gboolean ok = FALSE;
      g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &ok);
      g_object_set(ice, "ice-tcp", FALSE, nullptr);
      if (!ok) {
        gst_object_unref(ice);
        return base::Error::New("webrtc: cannot restrict ICE to loopback");
      }
    } else if (opts_.fixedPort != 0) {
      g_object_set(ice, "min-rtp-port", static_cast<guint>(opts_.fixedPort), "max-rtp-port",
                   static_cast<guint>(opts_.fixedPort), "ice-tcp", FALSE, nullptr);
    }
    gst_object_unref(ice);
    return {};
  }

  base::Error AddTransceiver(const Transceiver& t, int& sinkIndex) {
    const bool video = t.codec.mime == "video/H264";
    const bool audio = t.codec.mime == "audio/opus";
    if (!video && !audio) return base::Errorf("webrtc: codec %s: %w", t.codec.mime, ErrUnsupported);
    GstCaps* prefs = PreferenceCaps(t.codec, opts_.transportWideCC);
    GstWebRTCRTPTransceiverDirection dir =
        t.direction == Direction::kSendOnly   ? GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY
        : t.direction == Direction::kRecvOnly ? GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY
                                              : GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV;
    if (t.direction == Direction::kRecvOnly) {
      GstWebRTCRTPTransceiver* tr = nullptr;
      g_signal_emit_by_name(webrtc_, "add-transceiver", dir, prefs, &tr);
      gst_caps_unref(prefs);
      if (!tr) return base::Error::New("webrtc: add receive transceiver failed");
      gst_object_unref(tr);
      return {};
    }
    // webrtcbin 1.22 never attaches a pad requested after add-transceiver to that
    // transceiver: request the named sink pad and configure the transceiver it made.
    GstElement* src = gst_element_factory_make("appsrc", nullptr);
    GstElement* pay = gst_element_factory_make(video ? "rtph264pay" : "rtpopuspay", nullptr);
    if (!src || !pay) {
      gst_caps_unref(prefs);
      return base::Error::New("webrtc: missing payloader");
    }
    GstCaps* srcCaps;
    if (video) {
      // rtph264pay wants a level in its sink caps once the preferences carry
      // profile-level-id.
      srcCaps = gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING, "byte-stream",
                                    "alignment", G_TYPE_STRING, "au", "profile", G_TYPE_STRING,
                                    "constrained-baseline", "level", G_TYPE_STRING,
                                    LevelName(LevelFromFmtp(t.codec.fmtp)), nullptr);
      // No parameter sets added: every key frame the encoders hand over carries its own, and
      // the payloader would put them before each key-frame slice, where they end the picture
      // for a receiver and split a key frame of several slices into broken ones.
      g_object_set(pay, "pt", static_cast<guint>(t.codec.payloadType), "mtu", 1200u,
                   "config-interval", 0, "aggregate-mode", 1 /* zero-latency */, nullptr);
    } else {
      srcCaps =
          gst_caps_new_simple("audio/x-opus", "channel-mapping-family", G_TYPE_INT, 0, "channels",
                              G_TYPE_INT, static_cast<int>(t.codec.channels ? t.codec.channels : 2),
                              "rate", G_TYPE_INT, 48000, nullptr);
      g_object_set(pay, "pt", static_cast<guint>(t.codec.payloadType), nullptr);
    }
    g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, "caps",
                 srcCaps, "max-buffers", static_cast<guint64>(30), "leaky-type", 2 /* downstream */,
                 nullptr);
    gst_caps_unref(srcCaps);
    if (opts_.transportWideCC) {
      // The payloader reserves the extension in every packet; the RTP session, which sees
      // both media, numbers them in one sequence and keeps each packet's send time.
      GstRTPHeaderExtension* ext = gst_rtp_header_extension_create_from_uri(kTransportWideURI);
      if (!ext) {
        gst_caps_unref(prefs);
        gst_object_unref(gst_object_ref_sink(src));
        gst_object_unref(gst_object_ref_sink(pay));
        return ErrHeaderExtension;
      }
      gst_rtp_header_extension_set_id(ext, kTransportWideID);
      g_signal_emit_by_name(pay, "add-extension", ext);
      gst_object_unref(ext);
    }
    gst_bin_add_many(GST_BIN(pipe_), src, pay, nullptr);
    if (!gst_element_link(src, pay)) {
      gst_caps_unref(prefs);
      return base::Error::New("webrtc: link payloader failed");
    }
    std::string padName = base::Sprintf("sink_%d", sinkIndex++);
    GstPadTemplate* tmpl = gst_element_get_pad_template(webrtc_, "sink_%u");
    GstPad* sink = gst_element_request_pad(webrtc_, tmpl, padName.c_str(), nullptr);
    GstPad* paySrc = gst_element_get_static_pad(pay, "src");
    bool linked = sink && paySrc && gst_pad_link(paySrc, sink) == GST_PAD_LINK_OK;
    if (paySrc) gst_object_unref(paySrc);
    if (!linked) {
      if (sink) gst_object_unref(sink);
      gst_caps_unref(prefs);
      return base::Error::New("webrtc: link to webrtcbin failed");
    }
    GstWebRTCRTPTransceiver* tr = nullptr;
    g_object_get(sink, "transceiver", &tr, nullptr);
    gst_object_unref(sink);
    if (!tr) {
      gst_caps_unref(prefs);
      return base::Error::New("webrtc: no transceiver for the sink pad");
    }
    g_object_set(tr, "codec-preferences", prefs, "direction", dir, "do-nack", video ? TRUE : FALSE,
                 nullptr);
    gst_object_unref(tr);
    gst_caps_unref(prefs);
    if (video) {
      videoSrc_ = src;
      GstPad* srcPad = gst_element_get_static_pad(src, "src");
      gst_pad_add_probe(srcPad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, &Conn::OnUpstreamEvent, this,
                        nullptr);
      gst_object_unref(srcPad);
    } else {
      audioSrc_ = src;
    }
    return {};
  }

  static GstCaps* PreferenceCaps(const Codec& c, bool transportWide) {
    const bool video = c.mime == "video/H264";
    GstCaps* caps =
        gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, video ? "video" : "audio",
                            "encoding-name", G_TYPE_STRING, video ? "H264" : "OPUS", "clock-rate",
                            G_TYPE_INT, static_cast<int>(c.clockRate), "payload", G_TYPE_INT,
                            static_cast<int>(c.payloadType), nullptr);
    GstStructure* s = gst_caps_get_structure(caps, 0);
    if (video) {
      for (const char* k : {"packetization-mode", "profile-level-id", "level-asymmetry-allowed"}) {
        std::string v = FmtpValue(c.fmtp, k);
        if (!v.empty()) gst_structure_set(s, k, G_TYPE_STRING, v.c_str(), nullptr);
      }
    } else {
      gst_structure_set(s, "encoding-params", G_TYPE_STRING,
                        std::to_string(c.channels ? c.channels : 2).c_str(), nullptr);
      for (const char* k : {"minptime", "useinbandfec"}) {
        std::string v = FmtpValue(c.fmtp, k);
        if (!v.empty()) gst_structure_set(s, k, G_TYPE_STRING, v.c_str(), nullptr);
      }
    }
    for (const Feedback& f : c.feedback) {
      std::string key = "rtcp-fb-" + f.type + (f.parameter.empty() ? "" : "-" + f.parameter);
      gst_structure_set(s, key.c_str(), G_TYPE_BOOLEAN, TRUE, nullptr);
    }
    if (transportWide) {
      gst_structure_set(s, base::Sprintf("extmap-%d", kTransportWideID).c_str(), G_TYPE_STRING,
                        kTransportWideURI, nullptr);
    }
    return caps;
  }

  GstClockTime RunningTime() {
    GstClock* clock = gst_element_get_clock(pipe_);
    if (!clock) return 0;
    GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    GstClockTime base = gst_element_get_base_time(pipe_);
    return now > base ? now - base : 0;
  }

  base::Result<std::string> Create(const base::Context& ctx, const char* signal,
                                   const char* field) {
    if (closed_.load()) return base::Fail(ErrClosed);
    if (ctx.Done()) return base::Fail(ctx.Err());
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, signal, nullptr, promise);
    if (base::Error err = WaitPromise(ctx, promise)) {
      gst_promise_unref(promise);
      return base::Fail(err);
    }
    if (base::Error err = ReplyError(promise)) {
      gst_promise_unref(promise);
      return base::Fail(err);
    }
    GstWebRTCSessionDescription* desc = nullptr;
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (reply) gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
    gst_promise_unref(promise);
    if (!desc) return base::Fail(base::Errorf("webrtc: %s gave no description", signal));
    gchar* text = gst_sdp_message_as_text(desc->sdp);
    std::string sdp = text ? text : "";
    g_free(text);
    gst_webrtc_session_description_free(desc);
    return RewriteFingerprint(sdp, opts_.certificate.der);
  }

  base::Error SetDescription(const base::Context& ctx, const char* signal, SDPType type,
                             const std::string& sdp) {
    if (closed_.load()) return ErrClosed;
    if (ctx.Done()) return ctx.Err();
    GstSDPMessage* msg = nullptr;
    if (gst_sdp_message_new_from_text(sdp.c_str(), &msg) != GST_SDP_OK || !msg) {
      return base::Error::New("webrtc: malformed SDP");
    }
    GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(
        type == SDPType::kOffer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, msg);
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, signal, desc, promise);
    gst_webrtc_session_description_free(desc);
    base::Error err = WaitPromise(ctx, promise);
    if (!err) err = ReplyError(promise);
    gst_promise_unref(promise);
    return err;
  }

  GstWebRTCDTLSTransport* DTLSTransport() const {
    GstWebRTCDTLSTransport* dtls = nullptr;
    GstWebRTCSCTPTransport* sctp = nullptr;
    g_object_get(webrtc_, "sctp-transport", &sctp, nullptr);
    if (sctp) {
      g_object_get(sctp, "transport", &dtls, nullptr);
      gst_object_unref(sctp);
      if (dtls) return dtls;
    }
    GstWebRTCRTPTransceiver* tr = nullptr;
    g_signal_emit_by_name(webrtc_, "get-transceiver", 0, &tr);
    if (!tr) return nullptr;
    GstWebRTCRTPSender* sender = nullptr;
    g_object_get(tr, "sender", &sender, nullptr);
    gst_object_unref(tr);
    if (!sender) return nullptr;
    g_object_get(sender, "transport", &dtls, nullptr);
    gst_object_unref(sender);
    return dtls;
  }

  // On the loop, once a second from the first "connected": the receiver reports' loss feeds
  // the estimator, and a change of the selected candidate pair is reported.
  void PollStats() {
    if (closed_.load()) return;
    auto [ctx, cancel] =
        base::WithTimeout(base::Context::Background(), base::SystemClock(), base::seconds(2));
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "get-stats", nullptr, promise);
    if (!WaitPromise(ctx, promise)) {
      if (const GstStructure* st = gst_promise_get_reply(promise)) ReadStats(st);
    }
    gst_promise_unref(promise);
    cancel();
    if (closed_.load()) return;
    statsTimer_ = loop_->PostAfter(base::seconds(1), [this] { PollStats(); });
  }

  void ReadStats(const GstStructure* all) {
    std::map<std::string, const GstStructure*> byID;
    std::vector<const GstStructure*> remoteInbound;
    const GstStructure* pair = nullptr;
    const int n = gst_structure_n_fields(all);
    for (int i = 0; i < n; ++i) {
      const GValue* v = gst_structure_get_value(all, gst_structure_nth_field_name(all, i));
      if (!v || !GST_VALUE_HOLDS_STRUCTURE(v)) continue;
      const GstStructure* st = gst_value_get_structure(v);
      GstWebRTCStatsType type{};
      if (!gst_structure_get(st, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr)) continue;
      if (const gchar* id = gst_structure_get_string(st, "id")) byID[id] = st;
      if (type == GST_WEBRTC_STATS_REMOTE_INBOUND_RTP) remoteInbound.push_back(st);
      if (type == GST_WEBRTC_STATS_CANDIDATE_PAIR) pair = st;
    }
    if (estimator_) {
      double worst = -1;
      for (const GstStructure* st : remoteInbound) {
        double f = 0;
        if (gst_structure_get_double(st, "fraction-lost", &f)) worst = std::max(worst, f);
      }
      if (worst >= 0) estimator_->OnLoss(worst);
    }
    if (pair) {
      CandidatePair p;
      auto typeOf = [&](const char* key, std::string* protocol) {
        const gchar* id = gst_structure_get_string(pair, key);
        auto it = id ? byID.find(id) : byID.end();
        if (it == byID.end()) return std::string();
        std::string t;
        if (const gchar* ct = gst_structure_get_string(it->second, "candidate-type")) t = ct;
        if (protocol) {
          if (const gchar* pr = gst_structure_get_string(it->second, "protocol")) *protocol = pr;
        }
        return t;
      };
      p.localType = typeOf("local-candidate-id", &p.protocol);
      p.remoteType = typeOf("remote-candidate-id", nullptr);
      if (!p.localType.empty() && !p.remoteType.empty() &&
          (p.localType != lastPair_.localType || p.remoteType != lastPair_.remoteType ||
           p.protocol != lastPair_.protocol)) {
        lastPair_ = p;
        if (h_.onSelectedPair) h_.onSelectedPair(p);
      }
    }
  }

  // The ICE agent and the stream id under the bundled transport.
  bool IceStream(NiceAgent** agent, guint* stream) const {
    GstWebRTCDTLSTransport* dtls = DTLSTransport();
    if (!dtls) return false;
    GObject* ice = nullptr;
    g_object_get(dtls, "transport", &ice, nullptr);
    gst_object_unref(dtls);
    if (!ice) return false;
    GObject* st = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "stream")) {
      g_object_get(ice, "stream", &st, nullptr);
    }
    g_object_unref(ice);
    if (!st) return false;
    g_object_get(st, "stream-id", stream, nullptr);
    g_object_unref(st);
    GstWebRTCICE* webrtcIce = nullptr;
    g_object_get(webrtc_, "ice-agent", &webrtcIce, nullptr);
    if (!webrtcIce) return false;
    GObject* a = nullptr;
    g_object_get(webrtcIce, "agent", &a, nullptr);
    gst_object_unref(webrtcIce);
    if (!a) return false;
    *agent = NICE_AGENT(a);
    return true;
  }

  void ResendLocalCandidates() {
    NiceAgent* agent = nullptr;
    guint stream = 0;
    if (!IceStream(&agent, &stream)) return;
    gchar* ufrag = nullptr;
    gchar* pwd = nullptr;
    (void)nice_agent_get_local_credentials(agent, stream, &ufrag, &pwd);  // empty ufrag if not
    std::string u = ufrag ? ufrag : "";
    g_free(ufrag);
    g_free(pwd);
    GSList* cands = nice_agent_get_local_candidates(agent, stream, NICE_COMPONENT_TYPE_RTP);
    for (GSList* l = cands; l; l = l->next) {
      auto* nc = static_cast<NiceCandidate*>(l->data);
      gchar* line = nice_agent_generate_local_candidate_sdp(agent, nc);
      if (line) {
        Candidate c;
        c.candidate = line;
        if (c.candidate.starts_with("a=")) c.candidate.erase(0, 2);
        c.usernameFragment = u;
        g_free(line);
        auto addr = CandidateAddress(c.candidate);
        if (!opts_.loopback || (addr && IsLoopbackIP(*addr))) {
          Post([this, c] {
            if (h_.onLocalCandidate) h_.onLocalCandidate(c);
          });
        }
      }
      nice_candidate_free(nc);
    }
    g_slist_free(cands);
    g_object_unref(agent);
  }

  static std::string ReplaceLines(const std::string& sdp, const std::string& prefix,
                                  const std::string& value) {
    std::string out;
    size_t pos = 0;
    while (pos < sdp.size()) {
      size_t eol = sdp.find('\n', pos);
      size_t end = eol == std::string::npos ? sdp.size() : eol + 1;
      std::string_view line(sdp.data() + pos, end - pos);
      if (line.starts_with(prefix)) {
        out += prefix + value;
        out += line.ends_with("\r\n") ? "\r\n" : (line.ends_with("\n") ? "\n" : "");
      } else {
        out += line;
      }
      pos = end;
    }
    return out;
  }

  // Hands fn to the event loop unless the connection is closing.
  void Post(std::function<void()> fn) {
    if (closed_.load()) return;
    (void)loop_->Post([this, fn = std::move(fn)] {  // refused only once closed
      if (!closed_.load()) fn();
    });
  }

  // ---- webrtcbin callbacks (its threads: post, never wait)

  static GstBusSyncReply OnBus(GstBus*, GstMessage* msg, gpointer data) {
    auto* self = static_cast<Conn*>(data);
    switch (GST_MESSAGE_TYPE(msg)) {
      case GST_MESSAGE_STREAM_STATUS:
        internal::UseTaskPool(msg, self->taskPool_);
        break;
      case GST_MESSAGE_LATENCY:
        // Not on a streaming thread: recalculating takes the bin's locks.
        (void)self->loop_->Post([self] {  // a closed connection needs no latency
          if (!self->closed_.load()) gst_bin_recalculate_latency(GST_BIN(self->pipe_));
        });
        break;
      default:
        break;
    }
    gst_message_unref(msg);
    return GST_BUS_DROP;
  }

  // webrtcbin asks once per RTP session (one, bundled) for the element between the
  // payloaders and the session: the pacer, which also reads the session's feedback.
  static GstElement* OnRequestAuxSender(GstElement*, GstWebRTCDTLSTransport*, gpointer data) {
    auto* self = static_cast<Conn*>(data);
    return internal::NewPacerElement(self->pacer_);
  }

  static void OnElementAdded(GstBin*, GstElement* element, gpointer data) {
    auto* self = static_cast<Conn*>(data);
    if (!GST_IS_BIN(element)) return;
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(element));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      auto* e = GST_ELEMENT(g_value_get_object(&item));
      GstElementFactory* f = gst_element_get_factory(e);
      if (f &&
          std::strcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)), "dtlssrtpdec") == 0) {
        self->WatchDTLSDecoder(e);
      }
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
  }

  void WatchDTLSDecoder(GstElement* dec) {
    // The decoder of a new transport bin takes our certificate while the bin is still in NULL
    // state; later is too late (the handshake would use the default certificate).
    const Certificate& c = opts_.certificate;
    if (!c.certPEM.empty()) {
      std::string pem = c.certPEM;
      if (c.keyPEM) pem.append(reinterpret_cast<const char*>(c.keyPEM->data()), c.keyPEM->size());
      g_object_set(dec, "pem", pem.c_str(), nullptr);
      std::fill(pem.begin(), pem.end(), '\0');
    }
    // The decoder frees and replaces its copy of the partner's certificate without a lock
    // (more than once in one handshake), so reading it from any other thread can read freed
    // memory. It is read only here, on the thread that has just set it.
    g_signal_connect(dec, "notify::peer-pem", G_CALLBACK(&Conn::OnPeerCertificate), this);
    std::lock_guard lock(certMu_);
    dtlsDecoders_.emplace_back(GST_ELEMENT(gst_object_ref(dec)));
  }

  static void OnPeerCertificate(GstElement* dec, GParamSpec*, gpointer data) {
    auto* self = static_cast<Conn*>(data);
    gchar* pem = nullptr;
    g_object_get(dec, "peer-pem", &pem, nullptr);
    std::vector<uint8_t> der = pem ? PemToDer(pem) : std::vector<uint8_t>{};
    g_free(pem);
    // One bundled transport, so one decoder: its latest certificate is the partner's.
    std::lock_guard lock(self->certMu_);
    self->remoteCert_ = std::move(der);
  }

  static void OnICECandidate(GstElement*, guint mline, gchar* cand, gpointer data) {
    auto* self = static_cast<Conn*>(data);
    if (!cand) return;
    Candidate c;
    c.candidate = cand;
    c.sdpMLineIndex = mline;
    if (!self->opts_.advertisedAddress.empty() && self->opts_.fixedPort != 0 &&
        !self->opts_.loopback) {
      auto f = Fields(c.candidate);
      if (f.size() >= 8 && f[7] == "host" && f[2] == "UDP") {
        f[4] = self->opts_.advertisedAddress;
        std::string out;
        for (const auto& t : f) out += (out.empty() ? "" : " ") + t;
        c.candidate = out;
      }
    }
    if (self->opts_.loopback) {
      auto addr = CandidateAddress(c.candidate);
      if (!addr || !IsLoopbackIP(*addr)) return;
    }
    self->Post([self, c]() mutable {
      if (c.usernameFragment.empty()) c.usernameFragment = self->AppliedLocalUfrag(c.sdpMLineIndex);
      if (self->h_.onLocalCandidate) self->h_.onLocalCandidate(c);
    });
  }

  // The ICE user fragment of the local description webrtcbin has applied. It gathers as soon as
  // it applies one, so a candidate can arrive before SetLocalDescription has returned to us.
  std::string AppliedLocalUfrag(int64_t mline) const {
    GstWebRTCSessionDescription* desc = nullptr;
    g_object_get(webrtc_, "local-description", &desc, nullptr);
    if (!desc) return "";
    std::string out;
    if (desc->sdp) {
      const GstSDPMedia* m =
          mline >= 0 && static_cast<guint>(mline) < gst_sdp_message_medias_len(desc->sdp)
              ? gst_sdp_message_get_media(desc->sdp, static_cast<guint>(mline))
              : nullptr;
      const gchar* v = m ? gst_sdp_media_get_attribute_val(m, "ice-ufrag") : nullptr;
      if (!v) v = gst_sdp_message_get_attribute_val(desc->sdp, "ice-ufrag");
      if (v) out = v;
    }
    gst_webrtc_session_description_free(desc);
    return out;
  }

  static void OnGathering(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto* self = static_cast<Conn*>(data);
    GstWebRTCICEGatheringState s{};
    g_object_get(webrtc, "ice-gathering-state", &s, nullptr);
    if (s != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
    self->Post([self] {
      if (self->h_.onLocalCandidate) self->h_.onLocalCandidate(std::nullopt);
    });
  }

  static void OnICEStateChanged(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto* self = static_cast<Conn*>(data);
    GstWebRTCICEConnectionState s{};
    g_object_get(webrtc, "ice-connection-state", &s, nullptr);
    ICEState st = MapICE(s);
    self->Post([self, st] {
      if (self->h_.onICEState) self->h_.onICEState(st);
    });
  }

  static void OnPeerStateChanged(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto* self = static_cast<Conn*>(data);
    GstWebRTCPeerConnectionState s{};
    g_object_get(webrtc, "connection-state", &s, nullptr);
    PeerState st = MapPeer(s);
    self->Post([self, st] {
      if (st == PeerState::kConnected && !self->polling_) {
        self->polling_ = true;
        self->PollStats();
      }
      if (self->h_.onPeerState) self->h_.onPeerState(st);
    });
  }

  static void OnDataChannel(GstElement*, GstWebRTCDataChannel* dc, gpointer data) {
    auto* self = static_cast<Conn*>(data);
    if (self->closed_.load()) return;
    g_object_ref(dc);
    auto ch = std::make_shared<GstDataChannel>(self->loop_, dc);
    {
      std::lock_guard l(self->chMu_);
      self->channels_.push_back(ch);
    }
    // Handlers are connected at once so nothing is missed; events wait for SetHandlers.
    ch->Attach();
    self->Post([self, ch] {
      if (self->h_.onDataChannel) {
        self->h_.onDataChannel(ch);
      } else {
        (void)ch->Close();  // nobody takes it
      }
    });
  }

  static void OnPadAdded(GstElement*, GstPad* pad, gpointer data) {
    auto* self = static_cast<Conn*>(data);
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC || self->closed_.load()) return;
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps) caps = gst_pad_query_caps(pad, nullptr);
    if (!caps) return;
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    const gchar* enc = s ? gst_structure_get_string(s, "encoding-name") : nullptr;
    std::string encoding = enc ? enc : "";
    gst_caps_unref(caps);
    const bool video = encoding == "H264";
    const bool audio = encoding == "OPUS";
    GstElement* depay = nullptr;
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    if (video) {
      depay = gst_element_factory_make("rtph264depay", nullptr);
    } else if (audio) {
      depay = gst_element_factory_make("rtpopusdepay", nullptr);
    } else {
      depay = gst_element_factory_make("fakesink", nullptr);
    }
    if (!depay || !sink) {
      if (depay) gst_object_unref(depay);
      if (sink) gst_object_unref(sink);
      return;
    }
    if (!video && !audio) {
      gst_object_unref(sink);
      gst_bin_add(GST_BIN(self->pipe_), depay);
      gst_element_sync_state_with_parent(depay);
      GstPad* in = gst_element_get_static_pad(depay, "sink");
      (void)gst_pad_link(pad, in);
      gst_object_unref(in);
      return;
    }
    if (video) {
      GstCaps* out = gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING,
                                         "byte-stream", "alignment", G_TYPE_STRING, "au", nullptr);
      g_object_set(sink, "caps", out, nullptr);
      gst_caps_unref(out);
    }
    g_object_set(sink, "sync", FALSE, "max-buffers", 256u, "drop", FALSE, "emit-signals", FALSE,
                 nullptr);
    gst_bin_add_many(GST_BIN(self->pipe_), depay, sink, nullptr);
    gst_element_link(depay, sink);
    gst_element_sync_state_with_parent(sink);
    gst_element_sync_state_with_parent(depay);
    GstPad* in = gst_element_get_static_pad(depay, "sink");
    GstPadLinkReturn lr = gst_pad_link(pad, in);
    gst_object_unref(in);
    if (lr != GST_PAD_LINK_OK) return;
    auto track = std::make_shared<GstRemoteTrack>(video ? "video" : "audio", sink);
    {
      std::lock_guard l(self->chMu_);
      self->tracks_.push_back(track);
    }
    self->Post([self, track] {
      if (self->h_.onRemoteTrack) self->h_.onRemoteTrack(track);
    });
  }

  static GstPadProbeReturn OnUpstreamEvent(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<Conn*>(data);
    GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
    if (ev && gst_video_event_is_force_key_unit(ev)) {
      // One signal for any number of requests until it is delivered.
      if (!self->keyframePending_.exchange(true)) {
        self->Post([self] {
          self->keyframePending_.store(false);
          if (self->h_.onKeyframeRequest) self->h_.onKeyframeRequest();
        });
      }
    }
    return GST_PAD_PROBE_OK;
  }

  const Options opts_;
  const PeerHandlers h_;
  std::shared_ptr<base::Loop> loop_;
  GstElement* pipe_ = nullptr;
  // The pipeline's streaming threads, joined when it stops (taskpool.h says why).
  GstTaskPool* taskPool_ = internal::NewJoiningTaskPool();
  GstElement* webrtc_ = nullptr;
  GstElement* videoSrc_ = nullptr;
  GstElement* audioSrc_ = nullptr;
  std::atomic<bool> closed_{false};
  std::atomic<bool> keyframePending_{false};
  std::shared_ptr<ConnEstimator> estimator_;
  std::shared_ptr<internal::PacerLink> pacer_ = std::make_shared<internal::PacerLink>();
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
  std::mutex audioMu_;
  bool audioStarted_ = false;
  GstClockTime audioPTS_ = 0;
  mutable std::mutex certMu_;
  std::vector<uint8_t> remoteCert_;  // DER; empty until the handshake has presented one
  std::vector<GPtr<GstElement>> dtlsDecoders_;
};

class GstStack final : public Stack {
 public:
  Capabilities Caps() const override { return {}; }

  base::Result<Certificate> NewCertificate() override {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) return base::Fail(base::Error::New("webrtc: generate ECDSA key failed"));
    X509* x = X509_new();
    Certificate c;
    bool ok = x != nullptr;
    if (ok) {
      uint8_t serial[8];
      ok = RAND_bytes(serial, sizeof serial) == 1;
      serial[0] &= 0x7f;
      BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
      ok = ok && bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
      BN_free(bn);
      ok = ok && X509_set_version(x, 2) && X509_gmtime_adj(X509_getm_notBefore(x), -24 * 3600) &&
           X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600) && X509_set_pubkey(x, key);
      X509_NAME* name = X509_get_subject_name(x);
      ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                            reinterpret_cast<const unsigned char*>("kestrova"), -1,
                                            -1, 0);
      ok = ok && X509_set_issuer_name(x, name) && X509_sign(x, key, EVP_sha256()) > 0;
    }
    if (ok) {
      BIO* b = BIO_new(BIO_s_mem());
      ok = b && PEM_write_bio_X509(b, x);
      char* p = nullptr;
      long n = ok ? BIO_get_mem_data(b, &p) : 0;
      if (ok) c.certPEM.assign(p, static_cast<size_t>(n));
      BIO_free(b);
      BIO* kb = BIO_new(BIO_s_mem());
      ok = ok && kb && PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
      n = ok ? BIO_get_mem_data(kb, &p) : 0;
      if (ok) {
        c.keyPEM = std::make_shared<const base::SecretBytes>(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(p), static_cast<size_t>(n)));
        OPENSSL_cleanse(p, static_cast<size_t>(n));
      }
      BIO_free(kb);
      c.der = PemToDer(c.certPEM);
      ok = ok && !c.der.empty();
    }
    X509_free(x);
    EVP_PKEY_free(key);
    if (!ok) return base::Fail(base::Error::New("webrtc: make DTLS certificate failed"));
    return c;
  }

  base::Result<std::unique_ptr<PeerConnection>> NewPeerConnection(const Options& options,
                                                                  PeerHandlers handlers) override {
    if (options.network)
      return base::Fail(base::Errorf("webrtc: substituted network: %w", ErrUnsupported));
    auto conn = std::make_unique<Conn>(options, std::move(handlers));
    if (base::Error err = conn->Build()) {
      conn->Close();
      return base::Fail(err);
    }
    return std::unique_ptr<PeerConnection>(std::move(conn));
  }
};

}  // namespace

base::Result<std::unique_ptr<Stack>> NewGstStack() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    GError* err = nullptr;
    ok = gst_init_check(nullptr, nullptr, &err);
    if (err) g_error_free(err);
    internal::EndIdleGLibThreads();
  });
  if (!ok) return base::Fail(base::Error::New("webrtc: GStreamer does not start"));
  for (const char* name : {"webrtcbin", "nicesrc", "dtlssrtpdec", "sctpenc", "rtph264pay",
                           "rtph264depay", "rtpopuspay", "rtpopusdepay", "appsrc", "appsink"}) {
    GstElementFactory* f = gst_element_factory_find(name);
    if (!f) return base::Fail(base::Errorf("webrtc: GStreamer element %s missing", name));
    gst_object_unref(f);
  }
  return std::unique_ptr<Stack>(std::make_unique<GstStack>());
}

}  // namespace kestrova::webrtc
