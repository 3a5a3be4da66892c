// The pipeline: webrtcbin, its ICE configuration, one appsrc and payloader per sending
// transceiver, the media written into them, and closing it all.
#include <gst/app/gstappsrc.h>
#include <gst/rtp/gstrtphdrext.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cstdlib>

#include "base/format.h"
#include "platform/webrtc/gst/gst_internal.h"

namespace kestrova::webrtc::internal {

namespace {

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

// The least a video time stamp moves on: one tick of the 90 kHz RTP clock, so that two
// pictures never share an RTP time stamp (receivers would take them for one).
constexpr GstClockTime kMinVideoStep = GST_SECOND / 90'000 + 1;

// Pictures or audio frames a sending transceiver's queue holds: about a second of either.
constexpr guint64 kSendQueue = 30;

// The appsrc and payloader that feed one sending transceiver, configured for its codec but not
// yet in the pipeline (floating references, as gst_element_factory_make gives).
struct SendBranch {
  GstElement* src = nullptr;
  GstElement* pay = nullptr;
};

base::Result<SendBranch> NewSendBranch(const Codec& codec, bool video, bool transportWide) {
  GstElement* src = gst_element_factory_make("appsrc", nullptr);
  GstElement* pay = gst_element_factory_make(video ? "rtph264pay" : "rtpopuspay", nullptr);
  auto drop = [&] {
    if (src) gst_object_unref(gst_object_ref_sink(src));
    if (pay) gst_object_unref(gst_object_ref_sink(pay));
  };
  if (!src || !pay) {
    drop();
    return base::Fail(base::Error::New("webrtc: missing payloader"));
  }
  GstCaps* srcCaps;
  if (video) {
    // rtph264pay wants a level in its sink caps once the preferences carry
    // profile-level-id.
    srcCaps = gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING, "byte-stream",
                                  "alignment", G_TYPE_STRING, "au", "profile", G_TYPE_STRING,
                                  "constrained-baseline", "level", G_TYPE_STRING,
                                  LevelName(LevelFromFmtp(codec.fmtp)), nullptr);
    // No parameter sets added: every key frame the encoders hand over carries its own, and
    // the payloader would put them before each key-frame slice, where they end the picture
    // for a receiver and split a key frame of several slices into broken ones.
    g_object_set(pay, "pt", static_cast<guint>(codec.payloadType), "mtu", 1200u, "config-interval",
                 0, "aggregate-mode", 1 /* zero-latency */, nullptr);
  } else {
    srcCaps = gst_caps_new_simple(
        "audio/x-opus", "channel-mapping-family", G_TYPE_INT, 0, "channels", G_TYPE_INT,
        static_cast<int>(codec.channels ? codec.channels : 2), "rate", G_TYPE_INT, 48000, nullptr);
    g_object_set(pay, "pt", static_cast<guint>(codec.payloadType), nullptr);
  }
  // Audio frames stand alone, and a full queue drops its oldest; video decides for itself
  // what a full queue leaves out (videogate.h), so its queue never drops one.
  g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, "caps",
               srcCaps, "max-buffers", kSendQueue, "leaky-type",
               video ? 0 /* none */ : 2 /* downstream */, nullptr);
  gst_caps_unref(srcCaps);
  if (transportWide) {
    // The payloader reserves the extension in every packet; the RTP session, which sees
    // both media, numbers them in one sequence and keeps each packet's send time.
    GstRTPHeaderExtension* ext = gst_rtp_header_extension_create_from_uri(kTransportWideURI);
    if (!ext) {
      drop();
      return base::Fail(ErrHeaderExtension);
    }
    gst_rtp_header_extension_set_id(ext, kTransportWideID);
    g_signal_emit_by_name(pay, "add-extension", ext);
    gst_object_unref(ext);
  }
  return SendBranch{src, pay};
}

}  // namespace

base::Error Conn::Build() {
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
    g_object_set(webrtc_, "latency", static_cast<guint>(std::max<int64_t>(0, ms.count())), nullptr);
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
    estimator_ = std::make_shared<ConnEstimator>(opts_.congestion, opts_.bandwidth, loop_, pacer_);
    pacer_->onFeedback = [est = std::weak_ptr<ConnEstimator>(estimator_)](
                             base::Duration now, std::span<const PacerLink::Packet> packets) {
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

void Conn::AddServer(const std::string& url, const std::string& user, const std::string& pass) {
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

base::Error Conn::ConfigureICE() {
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

base::Error Conn::AddTransceiver(const Transceiver& t, int& sinkIndex) {
  const bool video = t.codec.mime == "video/H264";
  const bool audio = t.codec.mime == "audio/opus";
  if (!video && !audio) return base::Errorf("webrtc: codec %s: %w", t.codec.mime, ErrUnsupported);
  GstWebRTCRTPTransceiverDirection dir =
      t.direction == Direction::kSendOnly   ? GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY
      : t.direction == Direction::kRecvOnly ? GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY
                                            : GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV;
  if (t.direction == Direction::kRecvOnly) {
    GstCaps* prefs = PreferenceCaps(t.codec, opts_.transportWideCC);
    GstWebRTCRTPTransceiver* tr = nullptr;
    g_signal_emit_by_name(webrtc_, "add-transceiver", dir, prefs, &tr);
    gst_caps_unref(prefs);
    if (!tr) return base::Error::New("webrtc: add receive transceiver failed");
    gst_object_unref(tr);
    return {};
  }
  auto branch = NewSendBranch(t.codec, video, opts_.transportWideCC);
  if (!branch) return branch.error();
  auto [src, pay] = *branch;
  gst_bin_add_many(GST_BIN(pipe_), src, pay, nullptr);
  if (!gst_element_link(src, pay)) return base::Error::New("webrtc: link payloader failed");
  // webrtcbin 1.22 never attaches a pad requested after add-transceiver to that
  // transceiver: request the named sink pad and configure the transceiver it made.
  std::string padName = base::Sprintf("sink_%d", sinkIndex++);
  GstPadTemplate* tmpl = gst_element_get_pad_template(webrtc_, "sink_%u");
  GstPad* sink = gst_element_request_pad(webrtc_, tmpl, padName.c_str(), nullptr);
  GstPad* paySrc = gst_element_get_static_pad(pay, "src");
  bool linked = sink && paySrc && gst_pad_link(paySrc, sink) == GST_PAD_LINK_OK;
  if (paySrc) gst_object_unref(paySrc);
  if (!linked) {
    if (sink) gst_object_unref(sink);
    return base::Error::New("webrtc: link to webrtcbin failed");
  }
  GstWebRTCRTPTransceiver* tr = nullptr;
  g_object_get(sink, "transceiver", &tr, nullptr);
  gst_object_unref(sink);
  if (!tr) return base::Error::New("webrtc: no transceiver for the sink pad");
  GstCaps* prefs = PreferenceCaps(t.codec, opts_.transportWideCC);
  g_object_set(tr, "codec-preferences", prefs, "direction", dir, "do-nack", video ? TRUE : FALSE,
               nullptr);
  gst_caps_unref(prefs);
  gst_object_unref(tr);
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

GstCaps* Conn::PreferenceCaps(const Codec& c, bool transportWide) {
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

GstClockTime Conn::RunningTime() {
  GstClock* clock = gst_element_get_clock(pipe_);
  if (!clock) return 0;
  GstClockTime now = gst_clock_get_time(clock);
  gst_object_unref(clock);
  GstClockTime base = gst_element_get_base_time(pipe_);
  return now > base ? now - base : 0;
}

base::Error Conn::WriteVideo(std::span<const uint8_t> au, base::Duration duration) {
  if (closed_.load()) return ErrClosed;
  if (!videoSrc_) return base::Error::New("webrtc: no video transceiver");
  if (au.empty()) return {};
  const bool keyframe = IsIDR(au);
  GstBuffer* buf;
  {
    std::lock_guard lock(videoMu_);
    const auto gate = videoGate_.Next(
        keyframe, gst_app_src_get_current_level_buffers(GST_APP_SRC(videoSrc_)), kSendQueue);
    if (gate.askKeyframe) AskKeyframe();
    // webrtcbin holds each outgoing buffer until the clock reaches its time stamp. The
    // durations are the gaps between captures, but the first access unit took longer from
    // capture to here (a key frame, the encoder's start) than later ones do, so stamps
    // counted from it would run ahead of the clock by that difference and hold every later
    // picture back as long: a stamp is never later than now.
    const GstClockTime now = RunningTime();
    const GstClockTime due =
        videoStarted_
            ? std::min(
                  videoPTS_ + static_cast<GstClockTime>(std::max<int64_t>(0, duration.count())),
                  now)
            : now;
    if (!gate.queue) {
      // The time the picture left out stood for still passes for the viewer: the next stamp
      // counts it.
      if (videoStarted_) videoPTS_ = std::max(videoPTS_, due);
      return {};  // not an error: the viewer gets the key frame that follows
    }
    videoPTS_ = videoStarted_ ? std::max(due, videoPTS_ + kMinVideoStep) : now;
    videoStarted_ = true;
    buf = gst_buffer_new_memdup(au.data(), au.size());
    GST_BUFFER_PTS(buf) = videoPTS_;
    GST_BUFFER_DTS(buf) = videoPTS_;
  }
  if (!keyframe) GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
  GstFlowReturn r = gst_app_src_push_buffer(GST_APP_SRC(videoSrc_), buf);
  if (r != GST_FLOW_OK) return base::Errorf("webrtc: push video: %s", gst_flow_get_name(r));
  return {};
}

base::Error Conn::WriteAudio(std::span<const uint8_t> frame, base::Duration duration) {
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

void Conn::Close() {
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
  for (GstDataChannel* c : closing) (void)c->WaitClosed(deadline);  // not an error: late is closed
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

// Hands fn to the event loop unless the connection is closing.
void Conn::Post(std::function<void()> fn) {
  if (closed_.load()) return;
  (void)loop_->Post([this, fn = std::move(fn)] {  // not an error: refused only once closed
    if (!closed_.load()) fn();
  });
}

GstBusSyncReply Conn::OnBus(GstBus*, GstMessage* msg, gpointer data) {
  auto* self = static_cast<Conn*>(data);
  switch (GST_MESSAGE_TYPE(msg)) {
    case GST_MESSAGE_STREAM_STATUS:
      UseTaskPool(msg, self->taskPool_);
      break;
    case GST_MESSAGE_LATENCY:
      // Not on a streaming thread: recalculating takes the bin's locks.
      (void)self->loop_->Post([self] {  // not an error: a closed connection needs no latency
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
GstElement* Conn::OnRequestAuxSender(GstElement*, GstWebRTCDTLSTransport*, gpointer data) {
  auto* self = static_cast<Conn*>(data);
  return NewPacerElement(self->pacer_);
}

GstPadProbeReturn Conn::OnUpstreamEvent(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* self = static_cast<Conn*>(data);
  GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
  if (ev && gst_video_event_is_force_key_unit(ev)) self->AskKeyframe();
  return GST_PAD_PROBE_OK;
}

void Conn::AskKeyframe() {
  // One signal for any number of requests until it is delivered.
  if (!keyframePending_.exchange(true)) {
    Post([this] {
      keyframePending_.store(false);
      if (h_.onKeyframeRequest) h_.onKeyframeRequest();
    });
  }
}

}  // namespace kestrova::webrtc::internal
