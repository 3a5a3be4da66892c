// The host side's door: every relayed "session.request" is dropped, refused or turned into a
// prompting host session offered to the host on the incoming queue, and waiting prompts are
// withdrawn when the viewer's chain stops verifying.
#include <algorithm>

#include "base/format.h"
#include "base/time.h"
#include "kep/envelope.h"
#include "kep/sas.h"
#include "signalclient/client.h"
#include "signalclient/session_internal.h"

namespace kestrova::signalclient {

IncomingRequest::IncomingRequest(std::shared_ptr<internal::sessionLayer> layer, kep::SessionID sid,
                                 std::shared_ptr<const signalclient::Peer> peer, std::string sas,
                                 const kep::SessionRequest& req)
    : Session(std::move(layer), signalclient::Role::Host, sid, std::move(peer), std::move(sas),
              req.Caps, false, req.Chain, signalclient::State::Prompting),
      viewerName_(req.ViewerName),
      client_(req.Client),
      features_(req.Features),
      reason_(req.Reason) {}

base::Error IncomingRequest::Accept(const base::Context& ctx, std::vector<kep::Cap> granted,
                                    std::string_view hostName) {
  auto l = layer();
  if (!l) return base::Errorf("signalclient: accept: %w", ErrClosed);
  return l->accept(shared_from_this(), ctx, std::move(granted), hostName);
}

base::Error IncomingRequest::Reject(const base::Context& ctx, std::string_view reason) {
  auto l = layer();
  if (!l) return base::Errorf("signalclient: reject: %w", ErrClosed);
  return l->reject(shared_from_this(), ctx, reason);
}

namespace internal {

namespace {

// Reverifications and refusals of the host road do not wait longer for the connection.
constexpr base::Duration kReplyTimeout = base::seconds(10);
constexpr base::Duration kAcceptRefreshTimeout = base::seconds(10);
constexpr base::Duration kKickAge = base::hours(1);

kep::SessionReject rejectBody(const kep::RejectReason& reason) {
  kep::SessionReject r;
  r.Reason = reason;
  return r;
}

bool offersKep1(const kep::SessionRequest& req) {
  return std::find(req.Protos.begin(), req.Protos.end(), "kep/1") != req.Protos.end();
}

}  // namespace

std::optional<std::string_view> sessionLayer::dropRequestEarly(const kep::Envelope& env) {
  if (c_->throttle.dropEarly(env.From)) return "sender is throttled";
  if (c_->chainFail.exceeded(env.From)) return "sender exceeded the chain-failure budget";
  if (c_->sids.over(env.From)) return "sender holds its share of the replay guard";
  if (guardNearlyFull()) return "replay guard is nearly full";
  return std::nullopt;
}

bool sessionLayer::guardNearlyFull() {
  const int64_t cap = c_->sizes.guardCapacity;
  const size_t limit = static_cast<size_t>(cap - cap / 16);
  // Len is cheap; the pruning count runs only when the table looks full.
  return c_->guard().Len() >= limit && c_->guard().LiveLen() >= limit;
}

void sessionLayer::handleRequest(const std::string& raw) {
  const uint64_t gen = c_->crl->generation();
  const auto& dev = *cfg().c.Device;

  struct chainCheck {
    bool ran = false;
    std::optional<kep::DeviceCert> cert;
    bool unknown = false;
  } chk;
  kep::IncomingOptions opts;
  opts.LocalID = dev.ID();
  opts.Guard = &c_->guard();
  opts.CertKey = [&](const kep::Envelope& env,
                     const kep::SessionBody* body) -> base::Result<crypto::Bytes> {
    chk.ran = true;
    const auto* req = dynamic_cast<const kep::SessionRequest*>(body);
    if (req == nullptr) {
      return base::Fail(base::Errorf("session.request body: %w", kep::ErrBadMessage));
    }
    auto v = c_->verifyDevice(req->Chain, env.From, env.FromPub);
    if (!v) return base::Fail(v.error());
    chk.cert = std::move(v->first);
    chk.unknown = v->second;
    return crypto::Bytes(chk.cert->Key.begin(), chk.cert->Key.end());
  };
  kep::IncomingResult res = kep::VerifyIncoming(raw, opts);
  if (res.Err) {
    refuseUnverified(raw, res.Err, chk.ran && !chk.cert);
    return;
  }

  const kep::Envelope& env = res.In->Env;
  const std::string& from = env.From;
  c_->sids.charge(from);
  // From here every refusal closes the session ID, so a repeat of the request is a replay.
  auto closeSID = [&] { c_->guard().Close(env.SID); };
  const auto* req = dynamic_cast<const kep::SessionRequest*>(res.In->Body.get());
  if (req == nullptr || !chk.cert) {
    closeSID();
    return;
  }
  const kep::DeviceCert& cert = *chk.cert;
  const crypto::ByteView viewerKey(cert.Key.data(), cert.Key.size());
  auto peer = newPeer(from, viewerKey, chk.unknown, cfg().c.Pins.get());
  if (!peer) {
    closeSID();
    rejected(nullptr, peer.error());
    return;
  }
  if ((*peer)->Pin == PinChanged) {
    base::Error err = base::Errorf("session.request from %s: %w", from, kep::ErrKeyChanged);
    closeSID();
    c_->emit(EventKeyChanged, err, {}, *peer);
    replyReject(env, kep::RejectKeyChanged);
    return;
  }
  if (!offersKep1(*req)) {
    closeSID();
    replyReject(env, kep::RejectUnsupportedVersion);
    return;
  }
  auto sas = kep::SAS(env.SID, dev.PublicKey(), viewerKey);
  if (!sas) {
    closeSID();
    return;
  }

  // The host may ask again later whether the viewer still verifies; the client may be gone by
  // then, and then nothing can be said about it.
  std::weak_ptr<clientImpl> wc = c_;
  (*peer)->recheck = [wc, chain = req->Chain, id = from,
                      key = env.FromPub]() -> std::pair<bool, bool> {
    auto c = wc.lock();
    if (!c) return {false, true};
    auto v = c->verifyDevice(chain, id, key);
    if (!v) return {true, false};
    return {false, v->second};
  };
  auto s = std::make_shared<IncomingRequest>(shared_from_this(), env.SID, std::move(*peer),
                                             std::move(*sas), *req);
  offerPrompt(s, env, *req, cert, gen);
}

void sessionLayer::refuseUnverified(const std::string& raw, const base::Error& err,
                                    bool certFailed) {
  rejected(nullptr, err);
  // Only a sender whose signature held but whose certificate did not is told why; every
  // other failure could be anybody's forgery.
  if (!certFailed) return;
  const bool revoked = base::Is(err, kep::ErrCertRevoked);
  if (!revoked && !base::Is(err, kep::ErrCertInvalid) &&
      !base::Is(err, kep::ErrSenderKeyMismatch)) {
    return;
  }
  auto env = kep::ParseEnvelope(raw);
  if (!env) return;
  replyRejectOnce(*env, revoked ? kep::RejectCertRevoked : kep::RejectCertInvalid);
}

void sessionLayer::offerPrompt(const std::shared_ptr<IncomingRequest>& s, const kep::Envelope& env,
                               const kep::SessionRequest& req, const kep::DeviceCert& cert,
                               uint64_t gen) {
  const std::string& from = env.From;
  switch (admitPrompt(s)) {
    case admission::busy:
      c_->guard().Close(env.SID);
      replyReject(env, kep::RejectBusy);
      return;
    case admission::rateLimited:
      c_->guard().Close(env.SID);
      c_->throttle.noteReply(from);
      cfg().logger.Info("session.request rejected: rate limited", {{"from", from}});
      replyReject(env, kep::RejectRateLimited);
      return;
    case admission::admitted:
      break;
  }
  c_->throttle.admitted(from);
  c_->crl->kickIfDue(cert.CA);
  // A list installed while the chain was being checked may revoke it.
  if (c_->crl->generation() != gen) {
    if (auto v = verifyPartner(*s); !v) {
      base::IgnoreError(partnerFailed(s, v.error()), "the prompt is withdrawn; nobody waits");
      return;
    }
  }
  // Only a request admitted to prompting is checked, so a flood of refused requests starts none.
  c_->observeTransparency(from, req.Chain);
  if (!incoming.TrySend(s)) {
    finishWith(s, base::Errorf("incoming queue full: %w", kep::ErrBusy),
               rejectBody(kep::RejectBusy));
  }
}

bool sessionLayer::activeHostLocked(const Session* except) {
  for (const auto& [sid, t] : table_) {
    if (t.get() == except || t->role_ != Role::Host) continue;
    if (t->State() == State::Accepted) return true;
  }
  return false;
}

sessionLayer::admission sessionLayer::admitPrompt(const std::shared_ptr<Session>& s) {
  int prompting = 0;
  {
    std::lock_guard lock(mu_);
    if (activeHostLocked(nullptr)) return admission::busy;
    for (const auto& [sid, t] : table_) {
      if (t->role_ != Role::Host || t->State() != State::Prompting) continue;
      if (t->peer_->ID == s->peer_->ID) return admission::busy;
      ++prompting;
    }
  }
  // Requests are handled one at a time, so nobody enters a prompt between the count and the
  // entry below.
  if (prompting >= kMaxPrompts) return admission::busy;
  if (c_->throttle.blocked(s->peer_->ID)) return admission::rateLimited;
  if (!addSession(s, kPromptTimeout,
                  [this](const std::shared_ptr<Session>& x) { promptTimedOut(x); })) {
    return admission::busy;
  }
  return admission::admitted;
}

void sessionLayer::replyRejectOnce(const kep::Envelope& req, const kep::RejectReason& reason) {
  auto& log = cfg().logger;
  if (req.Seq != 1) {
    log.Info("session.reject not sent: session.request with a seq other than 1");
    return;
  }
  const int64_t now = base::UnixMilli(cfg().clock->Now() + c_->guard().ClockOffset());
  if (req.TS < now - kep::kReplayWindowMillis || req.TS > now + kep::kReplayWindowMillis) {
    log.Info("session.reject not sent: request is outside the clock window");
    return;
  }
  if (!c_->chainFail.note(req.From)) {
    log.Info("session.reject not sent: chain-failure budget of the sender is used up",
             {{"from", req.From}});
    return;
  }
  if (!c_->answered.add(req.From, req.SID)) {
    log.Info("session.reject not sent: request already answered or the table is full");
    return;
  }
  replyReject(req, reason);
}

void sessionLayer::replyReject(const kep::Envelope& req, const kep::RejectReason& reason) {
  auto [ctx, cancel] = base::WithTimeout(c_->ctx(), *cfg().clock, kReplyTimeout);
  base::Error err = [&]() -> base::Error {
    auto body = kep::MarshalSessionBody(rejectBody(reason));
    if (!body) return body.error();
    auto env = buildEnvelope(req.From, req.SID, 1, kep::kTypeSessionReject, std::move(*body));
    if (!env) return env.error();
    kep::RelaySend m;
    m.To = req.From;
    m.Env = std::move(*env);
    return c_->reply(ctx, m);
  }();
  cancel();
  if (err) {
    cfg().logger.Warn("session.reject not sent", {{"reason", reason.String()}, {"err", err}});
  }
}

base::Result<std::pair<kep::DeviceCert, bool>> sessionLayer::verifyPartner(const Session& s) {
  const auto& key = s.peer_->Key;
  return c_->verifyDevice(s.chain_, s.peer_->ID, crypto::Bytes(key.begin(), key.end()));
}

base::Error sessionLayer::partnerFailed(const std::shared_ptr<Session>& s, base::Error cause) {
  const kep::RejectReason reason =
      base::Is(cause, kep::ErrCertRevoked) ? kep::RejectCertRevoked : kep::RejectCertInvalid;
  base::Error err = base::Errorf("partner %s no longer verifies: %w", s->peer_->ID, cause);
  // not an error: only a prompt ends here
  (void)finishFromWith(s, State::Prompting, err, rejectBody(reason));
  return base::Errorf("signalclient: accept: %w", err);
}

base::Error sessionLayer::accept(const std::shared_ptr<Session>& s, const base::Context& ctx,
                                 std::vector<kep::Cap> granted, std::string_view hostName) {
  if (base::Error err = kep::CheckGranted(s->caps_, granted)) {
    return base::Errorf("signalclient: accept: %w", err);
  }
  kep::SessionAccept a;
  a.Proto = "kep/1";
  a.Granted = std::move(granted);
  a.HostName = std::string(hostName);
  a.Features = cfg().c.Features;
  a.Chain = cfg().c.Device->Chain();
  if (auto m = kep::MarshalSessionBody(a); !m) {
    return base::Errorf("signalclient: accept: %w", m.error());
  }
  // Bring the lists up to date before the final check, within the caller's patience.
  if (s->role_ == Role::Host && !s->chain_.empty()) {
    auto [rctx, rcancel] = base::WithTimeout(ctx, *cfg().clock, kAcceptRefreshTimeout);
    (void)c_->crl->refreshDue(rctx, kKickAge);  // not an error: an incomplete cache is no refusal
    rcancel();
  }

  std::shared_ptr<const kep::SessionAccept> body;
  base::Error partnerErr, busyErr, endedErr;
  State st;
  {
    std::lock_guard table(mu_);
    // Read before this session's state lock is taken, so no two state locks are ever held at
    // once; only an accept makes a host session accepted, and accepts hold the table lock.
    const bool otherActive = activeHostLocked(s.get());
    std::lock_guard state(s->mu_);
    st = s->state_;
    if (st == State::Prompting) {
      if (s->role_ == Role::Host && !s->chain_.empty()) {
        if (auto v = verifyPartner(*s); !v) partnerErr = v.error();
      }
      if (!partnerErr && otherActive) {
        busyErr = base::Errorf("another host session is active: %w", kep::ErrBusy);
      }
      if (!partnerErr && !busyErr) {
        s->state_ = State::Accepted;
        body = std::make_shared<const kep::SessionAccept>(a);
        s->accept_ = body;
        s->closeAccepted_();
      }
    } else {
      endedErr = s->err_;
    }
  }
  if (partnerErr) return partnerFailed(s, partnerErr);
  if (busyErr) {
    finishWith(s, busyErr, rejectBody(kep::RejectBusy));
    return base::Errorf("signalclient: accept: %w", busyErr);
  }
  if (st != State::Prompting) {
    if (st == State::Ended && endedErr) {
      return base::Errorf("signalclient: accept in state %v: %w: %w", StateString(st),
                          ErrSessionEnded, endedErr);
    }
    return base::Errorf("signalclient: accept in state %v: %w", StateString(st), ErrSessionEnded);
  }
  c_->throttle.accepted(s->peer_->ID);
  if (base::Error err = sendBody(ctx, *s, *body)) {
    finish(s, err);
    return base::Errorf("signalclient: send session.accept: %w", err);
  }
  return {};
}

base::Error sessionLayer::reject(const std::shared_ptr<Session>& s, const base::Context& ctx,
                                 std::string_view reason) {
  const kep::RejectReason r{std::string(reason)};
  if (!r.Valid()) {
    return base::Errorf("signalclient: reject reason %q: %w", reason, kep::ErrBadMessage);
  }
  {
    std::lock_guard lock(s->mu_);
    if (s->state_ != State::Prompting) {
      return base::Errorf("signalclient: reject in state %v: %w", StateString(s->state_),
                          ErrSessionEnded);
    }
    s->state_ = State::Ended;
    s->err_ = NewRejectedError({r});
  }
  if (r == kep::RejectDenied || r == kep::RejectBlocked) c_->throttle.refused(s->peer_->ID);
  if (base::Error err = s->sendThenRelease(ctx, rejectBody(r))) {
    return base::Errorf("signalclient: send session.reject: %w", err);
  }
  return {};
}

void sessionLayer::promptTimedOut(const std::shared_ptr<Session>& s) {
  (void)finishFromWith(  // not an error: false when the session had already ended
      s, State::Prompting,
      base::Errorf("no decision within %s: %w", base::FormatDuration(kPromptTimeout), ErrTimeout),
      rejectBody(kep::RejectTimeout));  // an answered prompt keeps its answer
}

void sessionLayer::revalidatePrompts() {
  std::vector<std::shared_ptr<Session>> prompts;
  {
    std::lock_guard lock(mu_);
    for (const auto& [sid, s] : table_) {
      if (s->role_ == Role::Host && !s->chain_.empty() && s->State() == State::Prompting) {
        prompts.push_back(s);
      }
    }
  }
  for (const auto& s : prompts) {
    if (auto v = verifyPartner(*s); !v) {
      base::IgnoreError(partnerFailed(s, v.error()), "the prompt is withdrawn; nobody waits");
    }
  }
}

}  // namespace internal
}  // namespace kestrova::signalclient
