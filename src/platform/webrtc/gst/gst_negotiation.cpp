// Offers, answers and descriptions, ICE restart, and candidates both ways.
#include <gst/sdp/sdp.h>

#include <sstream>

#include "base/format.h"
#include "platform/webrtc/gst/gst_internal.h"
#include "platform/webrtc/netutil.h"

namespace kestrova::webrtc::internal {

base::Error WaitPromise(const base::Context& ctx, GstPromise* promise) {
  // Promise replies arrive on webrtcbin's thread; waiting is done on the caller's.
  base::OnDoneGuard interrupt(ctx, [promise] { gst_promise_interrupt(promise); });
  GstPromiseResult r = gst_promise_wait(promise);
  if (r == GST_PROMISE_RESULT_REPLIED) return {};
  if (ctx.Done()) return ctx.Err();
  return base::Error::New("webrtc: no reply from the stack");
}

namespace {

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  std::string tok;
  while (in >> tok) out.push_back(tok);
  return out;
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

}  // namespace

base::Result<std::string> Conn::CreateOffer(const base::Context& ctx, bool iceRestart) {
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

base::Result<std::string> Conn::CreateAnswer(const base::Context& ctx) {
  auto answer = Create(ctx, "create-answer", "answer");
  if (!answer || !opts_.transportWideCC) return answer;
  // webrtcbin answers without the extensions its own transceivers were not told of, though
  // its RTP session sends the feedback for this one once the answer names it.
  std::lock_guard lock(mu_);
  return KeepExtension(remoteOffer_, *answer, kTransportWideURI);
}

base::Error Conn::SetLocalDescription(const base::Context& ctx, SDPType type,
                                      const std::string& sdp) {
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

base::Error Conn::SetRemoteDescription(const base::Context& ctx, SDPType type,
                                       const std::string& sdp) {
  if (base::Error err = SetDescription(ctx, "set-remote-description", type, sdp)) return err;
  if (type == SDPType::kOffer) {
    std::lock_guard lock(mu_);
    remoteOffer_ = sdp;
  }
  return {};
}

std::string Conn::LocalDescription() const {
  std::lock_guard lock(mu_);
  return local_;
}

base::Error Conn::AddICECandidate(const Candidate& c) {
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

base::Result<std::string> Conn::Create(const base::Context& ctx, const char* signal,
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

base::Error Conn::SetDescription(const base::Context& ctx, const char* signal, SDPType type,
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

GstWebRTCDTLSTransport* Conn::DTLSTransport() const {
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

// The ICE agent and the stream id under the bundled transport.
bool Conn::IceStream(NiceAgent** agent, guint* stream) const {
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

void Conn::ResendLocalCandidates() {
  NiceAgent* agent = nullptr;
  guint stream = 0;
  if (!IceStream(&agent, &stream)) return;
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  (void)nice_agent_get_local_credentials(agent, stream, &ufrag, &pwd);  // not an error: empty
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

std::string Conn::ReplaceLines(const std::string& sdp, const std::string& prefix,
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

void Conn::OnICECandidate(GstElement*, guint mline, gchar* cand, gpointer data) {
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
std::string Conn::AppliedLocalUfrag(int64_t mline) const {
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

void Conn::OnGathering(GstElement* webrtc, GParamSpec*, gpointer data) {
  auto* self = static_cast<Conn*>(data);
  GstWebRTCICEGatheringState s{};
  g_object_get(webrtc, "ice-gathering-state", &s, nullptr);
  if (s != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  self->Post([self] {
    if (self->h_.onLocalCandidate) self->h_.onLocalCandidate(std::nullopt);
  });
}

void Conn::OnICEStateChanged(GstElement* webrtc, GParamSpec*, gpointer data) {
  auto* self = static_cast<Conn*>(data);
  GstWebRTCICEConnectionState s{};
  g_object_get(webrtc, "ice-connection-state", &s, nullptr);
  ICEState st = MapICE(s);
  self->Post([self, st] {
    if (self->h_.onICEState) self->h_.onICEState(st);
  });
}

void Conn::OnPeerStateChanged(GstElement* webrtc, GParamSpec*, gpointer data) {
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

}  // namespace kestrova::webrtc::internal
