#include "signalclient/session.h"

#include <algorithm>

#include "base/format.h"
#include "base/time.h"
#include "kep/envelope.h"
#include "signalclient/session_internal.h"

namespace kestrova::signalclient {

std::string RoleString(Role r) {
  switch (r) {
    case Role::Viewer:
      return "viewer";
    case Role::Host:
      return "host";
  }
  return base::Sprintf("Role(%d)", static_cast<int>(r));
}

std::string StateString(State s) {
  switch (s) {
    case State::Requesting:
      return "requesting";
    case State::Prompting:
      return "prompting";
    case State::Accepted:
      return "accepted";
    case State::Ended:
      return "ended";
  }
  return base::Sprintf("State(%d)", static_cast<int>(s));
}

Session::Session(std::shared_ptr<internal::sessionLayer> layer, signalclient::Role role,
                 kep::SessionID sid, std::shared_ptr<const signalclient::Peer> peer,
                 std::string sas, std::vector<kep::Cap> caps, bool viewOnly,
                 std::vector<crypto::Bytes> chain, signalclient::State initial)
    : layer_(std::move(layer)),
      role_(role),
      sid_(sid),
      peer_(std::move(peer)),
      sas_(std::move(sas)),
      caps_(std::move(caps)),
      viewOnly_(viewOnly),
      chain_(std::move(chain)),
      state_(initial) {
  std::tie(accepted_, closeAccepted_) = base::WithCancel(base::Context());
  std::tie(done_, closeDone_) = base::WithCancel(base::Context());
}

Session::~Session() {
  closeAccepted_();
  closeDone_();
}

signalclient::State Session::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

base::Error Session::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::shared_ptr<const kep::SessionAccept> Session::Accepted() const {
  std::lock_guard lock(mu_);
  return accept_;
}

bool Session::markEnded(base::Error err) {
  std::lock_guard lock(mu_);
  if (state_ == signalclient::State::Ended) return false;
  state_ = signalclient::State::Ended;
  err_ = std::move(err);
  return true;
}

bool Session::markEndedFrom(signalclient::State from, base::Error err) {
  std::lock_guard lock(mu_);
  if (state_ != from) return false;
  state_ = signalclient::State::Ended;
  err_ = std::move(err);
  return true;
}

namespace {

bool sendAllowed(Role role, std::string_view type) {
  if (type == kep::kTypeICECandidate || type == kep::kTypeICEDone) return true;
  if (role == Role::Host) return type == kep::kTypeSDPOffer;
  return type == kep::kTypeSDPAnswer;
}

}  // namespace

base::Error Session::Send(const base::Context& ctx, std::string_view type, std::string_view body) {
  if (!sendAllowed(role_, type)) {
    return base::Errorf("signalclient: send %q as %v: %w", type, RoleString(role_), ErrNotAllowed);
  }
  auto parsed = kep::ParseSessionBody(type, body);
  if (!parsed) return base::Errorf("signalclient: send %s: %w", type, parsed.error());
  if (signalclient::State st = State(); st != signalclient::State::Accepted) {
    return base::Errorf("signalclient: send %s in state %v: %w", type, StateString(st),
                        ErrNotAllowed);
  }
  auto l = layer_.lock();
  if (!l) return base::Errorf("signalclient: send %s: %w", type, ErrClosed);
  if (base::Error err = l->sendBody(ctx, *this, **parsed)) {
    return base::Errorf("signalclient: send %s: %w", type, err);
  }
  return {};
}

base::Error Session::End(const base::Context& ctx, std::string_view reason) {
  const kep::EndReason r{std::string(reason)};
  if (!r.Valid())
    return base::Errorf("signalclient: end reason %q: %w", reason, kep::ErrBadMessage);
  {
    std::lock_guard lock(mu_);
    if (state_ != signalclient::State::Accepted) {
      return base::Errorf("signalclient: end in state %v: %w", StateString(state_), ErrNotAllowed);
    }
    state_ = signalclient::State::Ended;
    err_ = NewEndedError({r, false});
  }
  kep::SessionEnd end;
  end.Reason = r;
  if (base::Error err = sendThenRelease(ctx, end)) {
    return base::Errorf("signalclient: send session.end: %w", err);
  }
  return {};
}

base::Error Session::Cancel(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (role_ != signalclient::Role::Viewer || state_ != signalclient::State::Requesting) {
      return base::Errorf("signalclient: cancel in state %v: %w", StateString(state_),
                          ErrNotAllowed);
    }
    state_ = signalclient::State::Ended;
    err_ = NewCanceledError({kep::CancelUser});
  }
  kep::SessionCancel c;
  c.Reason = kep::CancelUser;
  if (base::Error err = sendThenRelease(ctx, c)) {
    return base::Errorf("signalclient: send session.cancel: %w", err);
  }
  return {};
}

base::Error Session::sendThenRelease(const base::Context& ctx, const kep::SessionBody& body) {
  auto l = layer_.lock();
  if (!l) {
    // The client is gone, and with it the connection and the session table.
    if (!released_.exchange(true)) closeDone_();
    return ErrClosed;
  }
  base::Error err = l->sendBody(ctx, *this, body);
  l->release(*this);
  return err;
}

base::Error Session::Await(const base::Context& ctx) {
  auto wake = std::make_shared<base::Queue<int>>(3);
  // not an error: a full queue already holds one
  base::OnDoneGuard g1(ctx, [wake] { (void)wake->TrySend(0); });
  // not an error: a full queue already holds one
  base::OnDoneGuard g2(accepted_, [wake] { (void)wake->TrySend(1); });
  // not an error: a full queue already holds one
  base::OnDoneGuard g3(done_, [wake] { (void)wake->TrySend(2); });
  auto w = wake->Recv(base::Context());
  // Acceptance wins over a release or a deadline that came at the same time.
  if (accepted_.Done()) return {};
  if (*w == 2 || done_.Done()) return Err();
  return ctx.Err();
}

namespace internal {

sessionLayer::sessionLayer(std::shared_ptr<clientImpl> c) : c_(std::move(c)) {}

void sessionLayer::install() {
  std::weak_ptr<sessionLayer> w = weak_from_this();
  sessionHooks h;
  h.processRelay = [w](const base::Context& ctx, const kep::RelayDeliver& r) {
    if (auto l = w.lock()) l->processRelay(ctx, r);
  };
  h.relayFailed = [w](const kep::RelayFail& f) {
    if (auto l = w.lock()) l->relayFailed(f);
  };
  h.revalidatePrompts = [w] {
    if (auto l = w.lock()) l->revalidatePrompts();
  };
  h.closeSessions = [w](const base::Error& err) {
    if (auto l = w.lock()) l->closeSessions(err);
  };
  c_->setHooks(std::move(h));
}

bool sessionLayer::addSession(const std::shared_ptr<Session>& s, base::Duration d,
                              std::function<void(const std::shared_ptr<Session>&)> expire) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || c_->closed()) return false;
    table_[s->SID()] = s;
    enum : int { kAccepted, kDone, kTimer };
    auto wake = std::make_shared<base::Queue<int>>(3);
    // Armed here, not on the task, so the time counts from the session's entry.
    // not an error: a full queue already holds one
    auto timer = cfg().clock->AfterFunc(d, [wake] { (void)wake->TrySend(kTimer); });
    timers_.Go([s, wake, timer, expire = std::move(expire)](const base::Context&) {
      // not an error: a full queue already holds one
      base::OnDoneGuard g1(s->accepted_, [wake] { (void)wake->TrySend(kAccepted); });
      // not an error: a full queue already holds one
      base::OnDoneGuard g2(s->done_, [wake] { (void)wake->TrySend(kDone); });
      auto w = wake->Recv(base::Context());
      timer->Stop();
      if (*w == kTimer)
        base::IgnoreError(base::CatchPanicVoid([&] { expire(s); }),
                          "a faulting expiry changes nothing more");
      return base::Error();
    });
  }
  return true;
}

std::shared_ptr<Session> sessionLayer::find(const kep::SessionID& sid) {
  std::lock_guard lock(mu_);
  auto it = table_.find(sid);
  return it == table_.end() ? nullptr : it->second;
}

base::Result<std::string> sessionLayer::buildEnvelope(Session& s, int64_t seq,
                                                      std::string_view type, std::string body) {
  return buildEnvelope(s.peer_->ID, s.SID(), seq, type, std::move(body));
}

base::Result<std::string> sessionLayer::buildEnvelope(std::string_view to,
                                                      const kep::SessionID& sid, int64_t seq,
                                                      std::string_view type, std::string body) {
  const auto& dev = *cfg().c.Device;
  kep::Envelope e;
  e.V = kep::kEnvelopeVersion;
  e.SID = sid;
  e.From = dev.ID();
  e.To = std::string(to);
  e.FromPub = dev.PublicKey();
  e.Seq = seq;
  e.TS = base::UnixMilli(cfg().clock->Now() + c_->guard().ClockOffset());
  e.Type = std::string(type);
  e.Body = std::move(body);
  auto signed_ = e.SignedBytes();
  if (!signed_) return base::Fail(base::Errorf("envelope %s: %w", type, signed_.error()));
  auto sig = dev.Sign(
      crypto::ByteView(reinterpret_cast<const uint8_t*>(signed_->data()), signed_->size()));
  if (!sig) return base::Fail(base::Errorf("envelope %s: sign: %w", type, sig.error()));
  e.Sig = std::move(*sig);
  // A key that does not match the presented one would only be refused by the partner.
  if (base::Error err = e.Verify()) {
    return base::Fail(base::Errorf("envelope %s: device signature does not verify: %w", type, err));
  }
  auto out = e.Marshal();
  if (!out) return base::Fail(base::Errorf("envelope %s: %w", type, out.error()));
  return out;
}

namespace {

base::Error sendEnvelope(sessionLayer& l, const base::Context& ctx, Session& s,
                         const kep::SessionBody& body, bool wait, std::mutex& sendMu, int64_t& seq,
                         const std::string& to) {
  auto raw = kep::MarshalSessionBody(body);
  if (!raw) return raw.error();
  std::lock_guard lock(sendMu);
  const int64_t n = ++seq;
  auto env = l.buildEnvelope(s, n, body.SessionType(), std::move(*raw));
  if (!env) return env.error();
  kep::RelaySend m;
  m.To = to;
  m.Env = std::move(*env);
  return wait ? l.client().send(ctx, m) : l.client().reply(ctx, m);
}

}  // namespace

base::Error sessionLayer::sendBody(const base::Context& ctx, Session& s,
                                   const kep::SessionBody& body) {
  return sendEnvelope(*this, ctx, s, body, true, s.sendMu_, s.seq_, s.peer_->ID);
}

base::Error sessionLayer::replyBody(const base::Context& ctx, Session& s,
                                    const kep::SessionBody& body) {
  return sendEnvelope(*this, ctx, s, body, false, s.sendMu_, s.seq_, s.peer_->ID);
}

void sessionLayer::finish(const std::shared_ptr<Session>& s, base::Error err) {
  if (s->markEnded(err)) {
    cfg().logger.Info("session ended", {{"peer", s->peer_->ID}, {"err", err}});
  }
  release(*s);
}

void sessionLayer::finishWith(const std::shared_ptr<Session>& s, base::Error err,
                              const kep::SessionBody& final) {
  if (s->markEnded(err)) {
    sendFinal(s, err, final);
    return;
  }
  release(*s);
}

bool sessionLayer::finishFromWith(const std::shared_ptr<Session>& s, State from, base::Error err,
                                  const kep::SessionBody& final) {
  if (!s->markEndedFrom(from, err)) return false;
  sendFinal(s, err, final);
  return true;
}

void sessionLayer::fail(const std::shared_ptr<Session>& s, base::Error err) {
  bool accepted;
  {
    std::lock_guard lock(s->mu_);
    accepted = s->state_ == State::Accepted;
  }
  if (!accepted) {
    finish(s, std::move(err));
    return;
  }
  kep::SessionEnd end;
  end.Reason = kep::EndError;
  finishWith(s, std::move(err), end);
}

void sessionLayer::sendFinal(const std::shared_ptr<Session>& s, base::Error err,
                             const kep::SessionBody& final) {
  cfg().logger.Info("session ended", {{"peer", s->peer_->ID}, {"err", err}});
  auto [ctx, cancel] = base::WithTimeout(c_->ctx(), *cfg().clock, kFinalMessageTimeout);
  if (base::Error serr = replyBody(ctx, *s, final)) {
    cfg().logger.Warn("final session message not sent",
                      {{"type", std::string(final.SessionType())}, {"err", serr}});
  }
  cancel();
  release(*s);
}

void sessionLayer::release(Session& s) {
  if (s.released_.exchange(true)) return;
  s.closeDone_();
  c_->guard().Close(s.SID());
  std::lock_guard lock(mu_);
  auto it = table_.find(s.SID());
  if (it != table_.end() && it->second.get() == &s) table_.erase(it);
}

void sessionLayer::processRelay(const base::Context&, const kep::RelayDeliver& relay) {
  auto env = relay.Envelope();
  if (!env) {
    rejected(nullptr, base::Errorf("relay from %s: %w", relay.From, env.error()));
    return;
  }
  // The service authenticated the relay's sender; a signature of another device proves nothing
  // about who sent it.
  if (env->From != relay.From) {
    rejected(nullptr, base::Errorf("relay from %s carries an envelope from %s: %w", relay.From,
                                   env->From, kep::ErrBadEnvelope));
    return;
  }
  if (env->Type == kep::kTypeSessionRequest) {
    if (c_->answered.seen(env->SID)) {
      rejected(nullptr, base::Errorf("session.request from %s: sid already answered: %w", env->From,
                                     kep::ErrReplay));
      return;
    }
    if (auto why = dropRequestEarly(*env)) {
      cfg().logger.Info("session.request dropped before verification",
                        {{"why", std::string(*why)}, {"from", env->From}});
      return;
    }
    handleRequest(relay.Env);
    return;
  }
  auto s = find(env->SID);
  if (s && s->peer_->ID == env->From) {
    handleEnvelope(s, relay);
    return;
  }
  rejected(nullptr, base::Errorf("%s from %s for an unknown session: %w", env->Type, env->From,
                                 kep::ErrReplay));
}

void sessionLayer::rejected(std::shared_ptr<const Peer> peer, const base::Error& err) {
  cfg().logger.Warn("incoming envelope rejected",
                    {{"code", kep::ErrorCode(err).String()}, {"err", err}});
  c_->emit(EventEnvelopeRejected, err, {}, std::move(peer));
}

void sessionLayer::handleEnvelope(const std::shared_ptr<Session>& s,
                                  const kep::RelayDeliver& relay) {
  kep::IncomingOptions opts;
  opts.LocalID = cfg().c.Device->ID();
  opts.Guard = &c_->guard();
  opts.CertKey = [this, s](const kep::Envelope& env,
                           const kep::SessionBody* body) -> base::Result<crypto::Bytes> {
    if (s->role_ == Role::Viewer && env.Type == kep::kTypeSessionAccept) {
      return acceptKey(*s, env, body);
    }
    return crypto::Bytes(s->peer_->Key.begin(), s->peer_->Key.end());
  };
  kep::IncomingResult res = kep::VerifyIncoming(relay.Env, opts);
  if (res.Err) {
    if (res.In && base::Is(res.Err, kep::ErrUnknownType)) return;
    if (s->role_ == Role::Viewer && base::Is(res.Err, kep::ErrGrantLacksScreenView) &&
        s->State() == State::Requesting && verifiedAcceptWithoutView(*s, relay.Env)) {
      rejectGrant(s);
      return;
    }
    rejected(std::make_shared<const Peer>(*s->peer_), res.Err);
    fail(s, res.Err);
    return;
  }
  apply(s, *res.In);
}

void sessionLayer::apply(const std::shared_ptr<Session>& s, const kep::Incoming& in) {
  const State st = s->State();
  const Role role = s->role_;
  const kep::SessionBody* body = in.Body.get();
  if (body == nullptr) return;
  const std::string_view t = body->SessionType();
  if (const auto* c = dynamic_cast<const kep::SessionCancel*>(body)) {
    if (role == Role::Host && st == State::Prompting) finish(s, NewCanceledError({c->Reason}));
    return;
  }
  if (const auto* a = dynamic_cast<const kep::SessionAccept*>(body)) {
    if (role == Role::Viewer && st == State::Requesting) applyAccept(s, *a);
    return;
  }
  if (const auto* r = dynamic_cast<const kep::SessionReject*>(body)) {
    if (role == Role::Viewer && st == State::Requesting) finish(s, NewRejectedError({r->Reason}));
    return;
  }
  if (const auto* e = dynamic_cast<const kep::SessionEnd*>(body)) {
    if (st == State::Accepted) finish(s, NewEndedError({e->Reason, true}));
    return;
  }
  bool queue = false;
  if (st == State::Accepted) {
    if (t == kep::kTypeSDPOffer) queue = role == Role::Viewer;
    if (t == kep::kTypeSDPAnswer) queue = role == Role::Host;
    if (t == kep::kTypeICECandidate || t == kep::kTypeICEDone) queue = true;
  }
  if (!queue) return;
  // The parsed body moves to the owner; the envelope itself is not needed any more.
  auto parsed =
      std::shared_ptr<const kep::SessionBody>(const_cast<kep::Incoming&>(in).Body.release());
  if (!s->msgs_.TrySend(Message{std::string(t), in.Env.Body, std::move(parsed)})) {
    kep::SessionEnd end;
    end.Reason = kep::EndError;
    finishWith(s, base::Errorf("session message queue full: %w", kep::ErrBusy), end);
  }
}

void sessionLayer::relayFailed(const kep::RelayFail& f) {
  if (f.SID.bytes.size() != 16) return;
  kep::SessionID sid{};
  std::copy(f.SID.bytes.begin(), f.SID.bytes.end(), sid.begin());
  auto s = find(sid);
  if (!s || s->peer_->ID != f.To) return;
  if (f.Code == kep::CodeRateLimited && s->State() == State::Accepted) {
    cfg().logger.Warn("relay rate limited by the server; the accepted session continues",
                      {{"peer", s->peer_->ID}});
    return;
  }
  const int64_t secs = std::clamp<int64_t>(f.RetryAfter, 0, 86400);
  finish(s, NewRelayFailError({f.Code, f.Reason, base::seconds(secs)}));
}

void sessionLayer::closeSessions(const base::Error& err) {
  std::map<kep::SessionID, std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    all = table_;
  }
  for (auto& [sid, s] : all) finish(s, err);
  base::IgnoreError(timers_.Wait(), "the timer tasks report nothing");
}

}  // namespace internal
}  // namespace kestrova::signalclient
