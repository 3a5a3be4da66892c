// The peer's events, the supervision of its connection and its closing.
#include "agent/rtc/peer.h"
#include "base/format.h"
#include "base/utf8.h"
#include "platform/unicode/unicode.h"

namespace kestrova::rtc {

namespace internal {

std::string sanitizeLabel(std::string_view label) {
  constexpr size_t kMax = 64;
  std::string out;
  for (size_t i = 0; i < label.size();) {
    auto [cp, n] = base::DecodeRune(label.substr(i));
    if (out.size() + n > kMax) break;
    const bool replace = cp == 0xfffd || cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f) || cp == 0x2028 ||
                         cp == 0x2029 || unicode::IsFormat(cp);
    if (replace) {
      out.push_back('?');
    } else {
      out.append(label.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace internal

// ---- queueing and delivery

bool Peer::push(Event ev) { return events_.push(std::move(ev)); }

bool Peer::pushForce(Event ev) { return events_.pushForce(std::move(ev)); }

void Peer::deliverEvent(Event ev) {
  if (ev.Kind == EventKind::keyframe_requested) keyframePending_.store(false);
  if (cfg_.OnEvent) safeCall([&] { cfg_.OnEvent(ev); });
}

// ---- what the stack reports

void Peer::onLocalCandidate(std::optional<webrtc::Candidate> c) {
  if (!c) {
    push(Event{.Kind = EventKind::ice_gathering_done});
    return;
  }
  Candidate out{
      .Candidate = c->candidate,
      .SDPMid = c->sdpMid,
      .SDPMLineIndex = c->sdpMLineIndex,
      .Ufrag = c->usernameFragment,
  };
  if (out.Ufrag.empty() || out.SDPMid.empty()) {
    std::string local = pc_->LocalDescription();
    if (!local.empty()) {
      if (out.Ufrag.empty()) out.Ufrag = internal::parseUfrag(local);
      if (out.SDPMid.empty()) out.SDPMid = internal::parseMid(local);
    }
  }
  push(Event{.Kind = EventKind::ice_candidate, .Candidate = std::move(out)});
}

void Peer::onSelectedPair(const webrtc::CandidatePair& pair) {
  if (closedFlag_.load()) return;
  auto type = [](const std::string& t) {
    return t == "host" || t == "srflx" || t == "prflx" || t == "relay" ? t : std::string("unknown");
  };
  const std::string proto =
      pair.protocol == "udp" || pair.protocol == "tcp" ? pair.protocol : std::string("unknown");
  push(Event{.Kind = EventKind::transport,
             .Transport = {.LocalType = type(pair.localType),
                           .RemoteType = type(pair.remoteType),
                           .Protocol = proto}});
}

void Peer::onPCState(webrtc::PeerState s) {
  switch (s) {
    case webrtc::PeerState::kConnected: {
      bool first = false;
      {
        std::lock_guard lock(mu_);
        if (closed_) return;
        first = !connectedSet_;
        connectedSet_ = true;
      }
      if (first) connected_.release();
      push(Event{.Kind = EventKind::connected});
      return;
    }
    case webrtc::PeerState::kFailed: {
      bool iceFailed = false;
      {
        std::lock_guard lock(mu_);
        iceFailed = iceState_ == webrtc::ICEState::kFailed;
      }
      if (iceFailed) {
        terminalEvent(Event{.Kind = EventKind::timeout, .Reason = "ice_failed"});
      } else {
        terminalEvent(Event{
            .Kind = EventKind::failed, .Reason = "connection_failed", .Err = ErrConnectionFailed});
      }
      return;
    }
    case webrtc::PeerState::kClosed:
      closeAsync(ErrConnectionFailed, Event{.Kind = EventKind::failed,
                                            .Reason = "connection_failed",
                                            .Err = ErrConnectionFailed});
      return;
    default:
      return;
  }
}

void Peer::onICEState(webrtc::ICEState s) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || terminal_) return;
    iceState_ = s;
    if (s == webrtc::ICEState::kDisconnected) {
      armGraceLocked();
      return;
    }
    if (s != webrtc::ICEState::kFailed) {
      disarmLocked();
      return;
    }
  }
  terminalEvent(Event{.Kind = EventKind::timeout, .Reason = "ice_failed"});
}

void Peer::armGraceLocked() {
  if (graceTimer_) return;
  const uint64_t gen = ++graceGen_;
  // The timer may fire while the peer is being destroyed, so it holds the peer only weakly;
  // the restart offer blocks, so it is made on a task of the peer's, not the clock's thread.
  graceTimer_ = cfg_.Clock->AfterFunc(cfg_.DisconnectGrace, [weak = weak_from_this(), gen] {
    if (auto p = weak.lock()) {
      p->tasks_.Go([raw = p.get(), gen](const base::Context&) {
        raw->onGraceExpired(gen);
        return base::Error();
      });
    }
  });
}

void Peer::disarmLocked() {
  if (graceTimer_) {
    graceTimer_->Stop();
    graceTimer_.reset();
  }
  ++graceGen_;
}

void Peer::onGraceExpired(uint64_t gen) {
  bool exhausted = false;
  {
    std::lock_guard lock(mu_);
    if (closed_ || terminal_ || gen != graceGen_ || iceState_ != webrtc::ICEState::kDisconnected) {
      return;
    }
    graceTimer_.reset();
    const base::Duration now = cfg_.Clock->Monotonic();
    while (!restarts_.empty() && now - restarts_.front() >= kRestartWindow) restarts_.pop_front();
    exhausted = restarts_.size() >= static_cast<size_t>(kMaxRestarts);
    if (!exhausted) {
      restarts_.push_back(now);
      answered_ = false;
    }
  }
  if (exhausted) {
    terminalEvent(Event{.Kind = EventKind::timeout, .Reason = "restart_exhausted"});
    return;
  }
  auto offer = makeRestartOffer_();
  if (!offer) {
    terminalEvent(
        Event{.Kind = EventKind::failed, .Reason = "restart_error", .Err = offer.error()});
    return;
  }
  std::lock_guard lock(mu_);
  if (closed_ || terminal_) return;
  if (iceState_ == webrtc::ICEState::kDisconnected) armGraceLocked();
  pushForce(Event{.Kind = EventKind::restart_offer, .SDP = *offer});
}

void Peer::terminalEvent(Event ev) {
  std::lock_guard lock(mu_);
  if (closed_ || terminal_) return;
  terminal_ = true;
  disarmLocked();
  terminalCh_.release();
  pushForce(std::move(ev));
}

void Peer::onRemoteChannel(std::shared_ptr<webrtc::DataChannel> dc) {
  if (!dc) return;
  if (acceptFile(dc)) return;
  const std::string label = internal::sanitizeLabel(dc->Label());
  base::IgnoreError(dc->Close(), "a refused channel that fails to close dies with the connection");
  int n = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    n = ++unexpected_;
  }
  if (n <= kMaxUnexpectedEvents) {
    push(Event{.Kind = EventKind::unexpected_channel, .Label = label});
  } else if (n == kMaxUnexpectedEvents + 1) {
    closeAsync(ErrTooManyUnexpected, Event{.Kind = EventKind::failed,
                                           .Reason = "protocol_violation",
                                           .Err = ErrTooManyUnexpected});
  }
}

// ---- closing

bool Peer::beginClose(base::Error err, std::optional<Event> ev) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = true;
    closedFlag_.store(true);
    const bool queueEvent = ev.has_value() && !terminal_;
    terminal_ = true;
    disarmLocked();
    pending_.clear();
    pendingDone_ = false;
    done_.release();
    if (queueEvent) pushForce(std::move(*ev));
    events_.finishWith(Event{.Kind = EventKind::closed, .Err = std::move(err)});
  }
  for (auto& [label, ch] : channels_) ch->discard();
  // A reader of TargetBitrate waits no longer.
  {
    std::lock_guard slot(slotMu_);
    slotCv_.notify_all();
  }
  return true;
}

void Peer::finishClose() {
  if (pc_) pc_->Close();
  std::vector<const onceSignal*> boxes;
  for (auto& [label, ch] : channels_) boxes.push_back(&ch->queueDone());
  tasks_.Go([this, boxes](const base::Context&) {
    runFinisher(wg_, events_.done(), boxes, finished_);
    return base::Error();
  });
}

void Peer::Close() {
  if (beginClose(base::Error(), std::nullopt)) finishClose();
}

void Peer::fail(base::Error err, std::string reason) {
  Event ev{.Kind = EventKind::failed, .Reason = std::move(reason), .Err = err};
  if (beginClose(std::move(err), std::move(ev))) finishClose();
}

void Peer::closeAsync(base::Error err, std::optional<Event> ev) {
  if (!beginClose(std::move(err), std::move(ev))) return;
  // The caller is a stack callback or a channel's delivery, where the connection must not be
  // closed (that waits for the stack's callbacks to finish).
  tasks_.Go([this](const base::Context&) {
    finishClose();
    return base::Error();
  });
}

}  // namespace kestrova::rtc
