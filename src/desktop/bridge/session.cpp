// One outgoing session from its request to its end: the host's decision and messages, the
// page's answer and candidates, the order both must keep, and the single end.
#include <algorithm>
#include <cmath>
#include <utility>

#include "base/format.h"
#include "desktop/bridge/bridge_internal.h"
#include "kep/sdp.h"
#include "signalclient/errors.h"

namespace kestrova::bridge::internal {

bool iceLimiter::allow(base::Duration now) {
  if (!started) {
    started = true;
    tokens = kICEBurst;
    last = now;
  }
  if (now > last) {
    const double ns = static_cast<double>((now - last).count());
    tokens = std::min(kICEBurst, tokens + ns * kICERefill / 1e9);
    last = now;
  }
  if (tokens < 1) return false;
  tokens -= 1;
  return true;
}

EndedPayload endedFor(const std::string& sid, const base::Error& err) {
  EndedPayload p;
  p.sid = sid;
  p.reason = "error";
  if (!err) {
    p.code = "internal";
    return p;
  }
  if (const auto* e = base::As<signalclient::EndedError>(err)) {
    p.reason = e->Reason.String();
    return p;
  }
  if (const auto* c = base::As<signalclient::CanceledError>(err)) {
    p.reason = c->Reason.String();
    return p;
  }
  if (const auto* r = base::As<signalclient::RelayFailError>(err)) {
    p.code = r->Code.String();
    p.relay_reason = r->Reason.String();
    const int64_t ns = std::max<int64_t>(0, r->RetryAfter.count());
    p.retry_after = (ns + 999'999'999) / 1'000'000'000;
    return p;
  }
  p.code = kep::ErrorCode(err).String();
  return p;
}

viewerSession::viewerSession(ViewerService* svc, std::shared_ptr<Session> sess, std::string sid,
                             bool replacing)
    : svc_(svc), sess_(std::move(sess)), sid_(std::move(sid)), replacing_(replacing) {
  std::tie(ctx_, cancel_) = base::WithCancel(svc_->tasks_.ctx());
}

phase viewerSession::current() const {
  std::lock_guard lock(mu_);
  return phase_;
}

bool viewerSession::stopped() const { return current() == phaseEnded; }

void viewerSession::push(std::string_view name, Payload payload) {
  svc_->out_->push(name, std::move(payload));
}

// What wakes the run loop's wait for the next host message: the signalling session's end, the
// session's token, or the offer timer.
struct viewerSession::offerTimer {
  std::mutex mu;
  bool fired = false;     // guarded by mu
  base::CancelFunc wake;  // guarded by mu: ends the current wait
};

void viewerSession::run() {
  if (base::Error err = sess_->Await(ctx_)) {
    if (ctx_.Done() && !sess_->Done().Done()) {
      // The token ended while the host had not decided: the application is shutting down (or
      // the session already finished, and finish does nothing).
      EndedPayload p{sid_, "error", "internal", "", 0};
      // not an error: false when the session had already finished
      (void)finish(std::nullopt, kEventEnded, std::move(p), "error", false);
      return;
    }
    endFromSignal(err);
    return;
  }
  auto timer = std::make_shared<offerTimer>();
  base::TimerPtr t = onAccepted(timer);
  bool watch = t != nullptr;
  for (;;) {
    auto [wctx, wcancel] = base::WithCancel(ctx_);
    base::OnDoneGuard onEnd(sess_->Done(), wcancel);
    {
      std::lock_guard lock(timer->mu);
      timer->wake = wcancel;
      if (watch && timer->fired) wcancel();
    }
    auto m = sess_->Messages().Recv(wctx);
    {
      std::lock_guard lock(timer->mu);
      timer->wake = nullptr;
    }
    if (m) {
      onMessage(*m);
      continue;
    }
    if (sess_->Done().Done()) {
      endFromSignal(sess_->Err());
      break;
    }
    bool fired = false;
    {
      std::lock_guard lock(timer->mu);
      fired = timer->fired;
    }
    if (watch && fired) {
      watch = false;
      EndedPayload p{sid_, "timeout", "", "", 0};
      if (finish(phaseAccepted, kEventEnded, std::move(p), "timeout", false)) break;
      continue;
    }
    if (ctx_.Done()) {
      EndedPayload p{sid_, "error", "internal", "", 0};
      // not an error: false when the session had already finished
      (void)finish(std::nullopt, kEventEnded, std::move(p), "error", false);
      break;
    }
  }
  if (t) t->Stop();
}

base::TimerPtr viewerSession::onAccepted(const std::shared_ptr<offerTimer>& timer) {
  std::shared_ptr<const kep::SessionAccept> acc = sess_->Accepted();
  const signalclient::Peer host = sess_->Peer();
  std::lock_guard lock(mu_);
  if (phase_ != phaseRequested || !acc) return nullptr;
  // Armed before the event leaves, so the 15 s count from the moment the page can know.
  base::TimerPtr t = svc_->clock_->AfterFunc(kOfferTimeout, [timer] {
    std::lock_guard lock(timer->mu);
    timer->fired = true;
    if (timer->wake) timer->wake();
  });
  phase_ = phaseAccepted;
  AcceptedPayload p;
  p.sid = sid_;
  for (const kep::Cap& c : acc->Granted) p.granted.push_back(c.String());
  p.host_name = acc->HostName;
  for (const kep::Feature& f : acc->Features) p.features.push_back(f.String());
  p.fingerprint = host.Fingerprint;
  p.pin = pinText(host.Pin, replacing_);
  push(kEventAccepted, std::move(p));
  return t;
}

void viewerSession::onMessage(const signalclient::Message& m) {
  const kep::SessionBody* body = m.Parsed.get();
  if (body == nullptr) return;
  if (const auto* o = dynamic_cast<const kep::SDPOffer*>(body)) {
    onOffer(*o);
  } else if (const auto* c = dynamic_cast<const kep::ICECandidate*>(body)) {
    onCandidate(false, c);
  } else if (dynamic_cast<const kep::ICEDone*>(body) != nullptr) {
    onCandidate(true, nullptr);
  }
}

void viewerSession::onOffer(const kep::SDPOffer& offer) {
  if (!kep::ExtractDTLSFingerprint(offer.SDP)) {
    base::IgnoreError(violation("host offer fingerprint", kep::CodeBadRequest),
                      "the host's fault: the page sees the end event");
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (phase_ == phaseEnded) return;
    if (phase_ == phaseAccepted || (phase_ == phaseAnswered && offer.ICERestart)) {
      phase_ = phaseOffered;
      push(kEventOffer, OfferPayload{sid_, offer.SDP, offer.ICERestart});
      return;
    }
  }
  base::IgnoreError(violation("host offer out of order", kep::CodeBadRequest),
                    "the host's fault: the page sees the end event");
}

void viewerSession::onCandidate(bool done, const kep::ICECandidate* c) {
  {
    std::lock_guard lock(mu_);
    if (phase_ == phaseEnded) return;
    if (phase_ == phaseOffered || phase_ == phaseAnswered) {
      ICEPayload p;
      p.sid = sid_;
      p.done = done;
      if (!done && c != nullptr) {
        p.candidate = Candidate{c->Candidate, c->SDPMid, c->SDPMLineIndex, c->Ufrag};
      }
      push(kEventICE, std::move(p));
      return;
    }
  }
  base::IgnoreError(violation("host candidate out of order", kep::CodeBadRequest),
                    "the host's fault: the page sees the end event");
}

base::Error viewerSession::advance(phase from, phase to, std::string_view kind) {
  {
    std::lock_guard lock(mu_);
    if (phase_ == phaseEnded) return ErrNoSession;
    if (phase_ == from) {
      phase_ = to;
      return {};
    }
  }
  return violation(kind, kep::CodeBadRequest);
}

base::Error viewerSession::sendAnswer(std::string_view sdp) {
  if (sdp.size() > kMaxAnswer) return violation("answer too large", kep::CodeTooLarge);
  if (!kep::ExtractDTLSFingerprint(sdp))
    return violation("answer fingerprint", kep::CodeBadRequest);
  kep::SDPAnswer a;
  a.SDP = std::string(sdp);
  auto body = kep::MarshalSessionBody(a);
  if (!body) return violation("answer body", kep::CodeBadRequest);
  std::lock_guard send(sendMu_);
  if (base::Error err = advance(phaseOffered, phaseAnswered, "answer out of order")) return err;
  return this->send(kep::kTypeSDPAnswer, *body);
}

base::Error viewerSession::sendCandidate(const kep::ICECandidate& c) {
  if (c.Candidate.size() + c.SDPMid.size() + c.Ufrag.size() > kMaxCandidateText) {
    return violation("candidate too large", kep::CodeTooLarge);
  }
  auto body = kep::MarshalSessionBody(c);
  if (!body) return violation("candidate fields", kep::CodeBadRequest);
  return sendAnswered(kep::kTypeICECandidate, *body, true);
}

base::Error viewerSession::sendDone() {
  auto body = kep::MarshalSessionBody(kep::ICEDone{});
  if (!body) return base::Errorf("bridge: ice.done: %w", body.error());
  return sendAnswered(kep::kTypeICEDone, *body, false);
}

base::Error viewerSession::sendAnswered(std::string_view type, const std::string& body,
                                        bool limited) {
  std::lock_guard send(sendMu_);
  std::string kind;
  kep::Code code = kep::CodeBadRequest;
  {
    std::lock_guard lock(mu_);
    if (phase_ == phaseEnded) return ErrNoSession;
    if (phase_ == phaseAnswered) {
      if (!limited || ice_.allow(svc_->clock_->Monotonic())) {
        kind.clear();
      } else {
        kind = std::string(type) + " rate";
        code = kep::CodeRateLimited;
      }
    } else {
      kind = std::string(type) + " out of order";
    }
  }
  if (!kind.empty()) return violation(kind, code);
  return this->send(type, body);
}

base::Error viewerSession::send(std::string_view type, const std::string& body) {
  auto [ctx, cancel] = base::WithTimeout(ctx_, *svc_->clock_, kSendTimeout);
  base::Error err = sess_->Send(ctx, type, body);
  cancel();
  if (!err) return {};
  EndedPayload p{sid_, "error", kep::ErrorCode(err).String(), "", 0};
  // not an error: false when the session had already finished
  (void)finish(std::nullopt, kEventEnded, std::move(p), "error", false);
  return base::Errorf("bridge: send %s: %w", type, err);
}

base::Error viewerSession::activate() {
  const phase ph = current();
  if (ph == phaseEnded) return ErrNoSession;
  if (ph != phaseAnswered) return violation("activate out of order", kep::CodeBadRequest);
  const signalclient::Peer host = sess_->Peer();
  if (host.Pin == signalclient::PinChanged) {
    return violation("activate with a changed key", kep::CodeBadRequest);
  }
  if (svc_->cfg_.Pins) {
    base::Error err;
    if (base::Error p = base::CatchPanicVoid([&] {
          err = svc_->cfg_.Pins->Set(host.ID, crypto::ByteView(host.Key.data(), host.Key.size()));
        })) {
      err = p;
    }
    if (err) return base::Errorf("bridge: store the pin of the host: %w", err);
  }
  if (replacing_) svc_->clearTrust();
  return {};
}

base::Error viewerSession::end(std::string_view reason) {
  phase ph = current();
  if (ph == phaseEnded) return ErrNoSession;
  if (ph == phaseRequested) return violation("end before accept", kep::CodeBadRequest);
  EndedPayload p{sid_, std::string(reason), "", "", 0};
  if (!finish(std::nullopt, kEventEnded, std::move(p), reason, false)) return ErrNoSession;
  return {};
}

base::Error viewerSession::violation(std::string_view kind, const kep::Code& code) {
  svc_->log_.Warn("viewer bridge: session ended after a violation",
                  {{"kind", kind}, {"code", code.String()}});
  EndedPayload p{sid_, "error", code.String(), "", 0};
  // not an error: false when the session had already finished
  (void)finish(std::nullopt, kEventEnded, std::move(p), "error", false);
  return base::Errorf("bridge: %s: %w", kind, ErrNotAllowed);
}

bool viewerSession::finish(std::optional<phase> expected, std::string_view name, Payload payload,
                           std::string_view reason, bool quiet) {
  phase prev;
  {
    std::lock_guard lock(mu_);
    if (phase_ == phaseEnded || (expected && phase_ != *expected)) return false;
    prev = phase_;
    phase_ = phaseEnded;
    push(name, std::move(payload));
  }
  cancel_();
  svc_->retire(this);
  if (!quiet) signalEnd(prev, reason);
  return true;
}

void viewerSession::signalEnd(phase prev, std::string_view reason) {
  auto [ctx, cancel] =
      base::WithTimeout(base::WithoutCancel(svc_->tasks_.ctx()), *svc_->clock_, kFinalTimeout);
  base::Error err;
  const bool known = reason == "user" || reason == "error" || reason == "revoked" ||
                     reason == "timeout" || reason == "host_closed";
  if (prev == phaseRequested) {
    err = sess_->Cancel(ctx);
    // The host may have accepted while we withdrew: a request can no longer be cancelled then,
    // and the host would wait for an answer that never comes. End the accepted session instead.
    if (err && sess_->Accepted() && !sess_->Done().Done()) {
      err = sess_->End(ctx, known ? reason : "user");
    }
  } else if (known) {
    err = sess_->End(ctx, reason);
  }
  cancel();
  if (err) svc_->log_.Info("viewer bridge: final signaling message not sent", {{"err", err}});
}

void viewerSession::endFromSignal(const base::Error& err) {
  if (stopped()) return;
  const phase ph = current();
  if (const auto* r = base::As<signalclient::RejectedError>(err); r && ph == phaseRequested) {
    // not an error: false when the session had already finished
    (void)finish(std::nullopt, kEventRejected, RejectedPayload{sid_, r->Reason.String()}, "", true);
    return;
  }
  if (base::Is(err, signalclient::ErrTimeout) && ph == phaseRequested) {
    // not an error: false when the session had already finished
    (void)finish(std::nullopt, kEventRejected, RejectedPayload{sid_, "timeout"}, "", true);
    return;
  }
  // not an error: false when the session had already finished
  (void)finish(std::nullopt, kEventEnded, endedFor(sid_, err), "", true);
}

}  // namespace kestrova::bridge::internal
