#include "signalclient/client.h"

#include <cmath>

#include "base/format.h"
#include "base/random.h"
#include "kep/account.h"
#include "kep/id.h"
#include "signalclient/loops_internal.h"
#include "signalclient/session_internal.h"

namespace kestrova::signalclient {
namespace internal {

base::Duration backoffDelay(int n, double x) {
  const base::Duration base = n < 6 ? base::seconds(1) * (int64_t{1} << n) : kMaxBackoff;
  if (!(x >= 0 && x < 1)) x = 0.5;
  const auto d =
      base::Duration(static_cast<int64_t>(static_cast<double>(base.count()) * (0.8 + 0.4 * x)));
  return std::min(d, kMaxBackoff);
}

base::Duration backoffDelay(int n) { return backoffDelay(n, base::RandomFraction()); }

clientImpl::clientImpl(config c, crypto::Certificate ownCA)
    : client(std::move(c)),
      throttle(*cfg_.clock),
      sids(*cfg_.clock, sizes.sidQuota),
      answered(*cfg_.clock, sizes.answeredCap, sizes.answeredPeer),
      chainFail(*cfg_.clock) {
  auto current = currentOwnCA(cfg_, ownCA);
  crl = std::make_unique<crlCache>(cfg_.c.CRL, *cfg_.clock, cfg_.logger, std::move(ownCA),
                                   std::move(current));
  auto [ctx, cancel] = base::WithCancel(base::Context());
  ctx_ = ctx;
  cancel_ = cancel;
}

clientImpl::~clientImpl() { close(); }

void clientImpl::setHooks(sessionHooks h) {
  std::lock_guard lock(hooksMu_);
  hooks_ = std::move(h);
}

sessionHooks clientImpl::hooks() {
  std::lock_guard lock(hooksMu_);
  return hooks_;
}

bool clientImpl::closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

void clientImpl::start(std::shared_ptr<wsConn> first) {
  publish(first);
  tasks_ = std::make_unique<base::TaskGroup>(ctx_);
  tasks_->Go([this](const base::Context&) {
    crlLoop();
    return base::Error();
  });
  tasks_->Go([this](const base::Context&) {
    dispatchLoop();
    return base::Error();
  });
  tasks_->Go([this, first](const base::Context&) {
    runLoop(first);
    return base::Error();
  });
}

void clientImpl::close() {
  std::shared_ptr<wsConn> c;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    c = conn_;
  }
  if (auto h = hooks(); h.closeSessions) {
    base::IgnoreError(base::CatchPanicVoid([&] { h.closeSessions(ErrClosed); }),
                      "closing goes on regardless");
  }
  cancel_();
  connCv_.notify_all();
  // The reader of the connection is still reading, so the close frame goes out without a wait.
  if (c) base::IgnoreError(c->ws->Close(net::kCloseNormal, "", base::Duration(0)), "ending anyway");
  if (tasks_) base::IgnoreError(tasks_->Wait(), "the loops report nothing");
  // The loops that start checks are gone; the checks end with the cancelled lifetime.
  if (tlog_) tlog_->wait();
}

base::Error clientImpl::startTransparency() {
  const auto& t = cfg_.c.Transparency;
  if (!t) return {};
  if (t->Keys.empty()) {
    cfg_.logger.Info("transparency check off: no pinned log key");
    return {};
  }
  // The checker lives no longer than this client, which it reports to.
  auto checker = newTLogChecker(
      *t, *cfg_.clock, ctx_, [this](const TransparencyResult& r) { reportTransparency(*this, r); });
  if (!checker) return checker.error();
  tlog_ = std::move(*checker);
  return {};
}

void clientImpl::observeTransparency(const std::string& partner,
                                     const std::vector<crypto::Bytes>& chain) {
  if (tlog_) tlog_->observe(partner, chain);
}

void clientImpl::publish(std::shared_ptr<wsConn> conn) {
  setConn(std::move(conn));
  emit(EventConnected);
}

void clientImpl::setConn(std::shared_ptr<wsConn> conn) {
  std::map<int64_t, std::shared_ptr<replyQueue>> failed;
  {
    std::lock_guard lock(mu_);
    if (conn) {
      if (closed_) return;
      conn_ = std::move(conn);
    } else {
      if (!conn_) return;
      conn_.reset();
      failed.swap(pending_);
    }
  }
  connCv_.notify_all();
  for (auto& [rid, q] : failed) q->Close();  // each waiting request fails with ErrDisconnected
}

std::shared_ptr<wsConn> clientImpl::current() {
  std::lock_guard lock(mu_);
  return conn_;
}

int64_t clientImpl::nextRID() {
  std::lock_guard lock(mu_);
  return ++nextRID_;
}

base::Result<std::shared_ptr<wsConn>> clientImpl::currentConn(const base::Context& ctx) {
  auto wake = [this] {
    std::lock_guard lock(mu_);
    connCv_.notify_all();
  };
  auto r1 = ctx.OnDone(wake);
  auto r2 = ctx_.OnDone(wake);
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_ || ctx_.Done()) return base::Fail(ErrClosed);
    if (conn_) return conn_;
    if (ctx.Done()) return base::Fail(base::Errorf("wait for connection: %w", ctx.Err()));
    connCv_.wait(lock);
  }
}

base::Error clientImpl::sendOn(const base::Context& ctx, wsConn& conn, const kep::Message& msg) {
  auto data = kep::MarshalMessage(msg);
  if (!data) return base::Errorf("send %s: %w", msg.MessageType(), data.error());
  if (base::Error err = conn.write(ctx, *data)) {
    return base::Errorf("send %s: %w", msg.MessageType(), err);
  }
  return {};
}

base::Error clientImpl::send(const base::Context& ctx, const kep::Message& msg) {
  auto conn = currentConn(ctx);
  if (!conn) return base::Errorf("send %s: %w", msg.MessageType(), conn.error());
  return sendOn(ctx, **conn, msg);
}

base::Error clientImpl::reply(const base::Context& ctx, const kep::Message& msg) {
  auto conn = current();
  if (!conn) return base::Errorf("send %s: %w", msg.MessageType(), ErrNotSent);
  return sendOn(ctx, *conn, msg);
}

base::Result<std::shared_ptr<const kep::Message>> clientImpl::request(
    const base::Context& ctx, std::string_view type,
    const std::function<std::unique_ptr<kep::Message>(int64_t rid)>& build) {
  auto conn = currentConn(ctx);
  if (!conn) return base::Fail(conn.error());
  int64_t rid;
  auto q = std::make_shared<replyQueue>(1);
  {
    std::lock_guard lock(mu_);
    if (conn_ != *conn) return base::Fail(ErrDisconnected);
    rid = ++nextRID_;
    pending_[rid] = q;
  }
  struct remover {
    clientImpl* c;
    int64_t rid;
    ~remover() {
      std::lock_guard lock(c->mu_);
      c->pending_.erase(rid);
    }
  } cleanup{this, rid};
  if (base::Error err = sendOn(ctx, **conn, *build(rid))) return base::Fail(err);
  // Wait under both the caller's and the client's signal.
  auto [wctx, wcancel] = base::WithCancel(ctx);
  auto reg = ctx_.OnDone(wcancel);
  auto got = q->Recv(wctx);
  wcancel();
  if (!got) {
    if (ctx_.Done()) return base::Fail(ErrClosed);
    if (base::Is(got.error(), base::ErrQueueClosed)) {
      return base::Fail(base::Errorf("%s: %w", type, ErrDisconnected));
    }
    return base::Fail(base::Errorf("%s: %w", type, ctx.Err() ? ctx.Err() : got.error()));
  }
  if (const auto* e = dynamic_cast<const kep::ErrorMessage*>(got->get())) {
    return base::Fail(
        base::Errorf("%s: %w", type, NewServerError({e->Code, e->Message, e->Fatal})));
  }
  return *got;
}

void clientImpl::deliver(int64_t rid, std::shared_ptr<const kep::Message> msg) {
  std::shared_ptr<replyQueue> q;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(rid);
    if (it == pending_.end()) return;  // an unknown or finished request
    q = it->second;
    pending_.erase(it);
  }
  (void)q->TrySend(std::move(msg));  // not an error: the one slot is free
  q->Close();
}

void clientImpl::accountMessage(std::shared_ptr<const kep::Message> msg) {
  const std::string t(msg->MessageType());
  if (!accountOn.load()) {
    cfg_.logger.Warn("account message without account.v1 ignored", {{"t", t}});
    return;
  }
  if (!accountMsgs.TrySend(std::move(msg))) {
    cfg_.logger.Warn("account message dropped: queue full", {{"t", t}});
  }
}

base::Error clientImpl::handleMessage(const base::Context& ctx, std::string_view data) {
  auto parsed = kep::ParseServerMessage(data);
  if (!parsed) {
    if (base::Is(parsed.error(), kep::ErrUnknownType)) return {};
    cfg_.logger.Warn("malformed server message dropped", {{"err", parsed.error()}});
    return {};
  }
  std::shared_ptr<const kep::Message> msg(std::move(*parsed));
  const std::string_view t = msg->MessageType();
  if (const auto* e = dynamic_cast<const kep::ErrorMessage*>(msg.get())) {
    if (e->RID) deliver(*e->RID, msg);
    if (e->Fatal) return NewServerError({e->Code, e->Message, e->Fatal});
    cfg_.logger.Warn("server error", {{"code", e->Code.String()}});
    return {};
  }
  if (t == kep::Presence::kType || t == kep::AccountState::kType ||
      t == kep::AccountChanged::kType) {
    accountMessage(std::move(msg));
    return {};
  }
  if (t == kep::Pong::kType) return {};
  if (auto relay = std::dynamic_pointer_cast<const kep::RelayDeliver>(msg)) {
    const std::string from = relay->From;
    if (!relays.TrySend(std::move(relay))) {
      cfg_.logger.Warn("relay dropped: queue full", {{"from", from}});
    }
    return {};
  }
  if (const auto* f = dynamic_cast<const kep::RelayFail*>(msg.get())) {
    if (auto h = hooks(); h.relayFailed)
      base::IgnoreError(base::CatchPanicVoid([&] { h.relayFailed(*f); }), "the hook only informs");
    return {};
  }
  if (const auto* r = dynamic_cast<const kep::LookupResult*>(msg.get())) {
    deliver(r->RID, msg);
    return {};
  }
  if (const auto* r = dynamic_cast<const kep::TurnCredentials*>(msg.get())) {
    deliver(r->RID, msg);
    return {};
  }
  if (const auto* p = dynamic_cast<const kep::Ping*>(msg.get())) {
    kep::Pong pong;
    pong.TS = p->TS;
    base::Error err = reply(ctx, pong);
    // A pong that found no connection has nobody to answer.
    if (err && !base::Is(err, ErrNotSent)) return err;
    return {};
  }
  cfg_.logger.Warn("unexpected server message", {{"t", std::string(t)}});
  return {};
}

base::Error clientImpl::serve(const std::shared_ptr<wsConn>& conn) {
  auto [sctx, scancel] = base::WithCancel(ctx_);
  base::Clock& clock = *cfg_.clock;
  std::mutex frameMu;
  base::Time lastFrame = clock.Now();
  std::optional<base::Time> lastPing;
  int missed = 0;
  enum : int { kTick = 0, kReader = 1, kDone = 2 };
  auto wake = std::make_shared<base::Queue<int>>(8);
  auto errQ = std::make_shared<base::Queue<base::Error>>(1);
  // not an error: a full queue already holds one
  auto doneReg = sctx.OnDone([wake] { (void)wake->TrySend(kDone); });

  base::TaskGroup reader;
  reader.Go([&, wake, errQ](const base::Context&) {
    for (;;) {
      auto data = conn->read(sctx);
      base::Error err;
      if (!data) {
        err = data.error();
      } else {
        {
          std::lock_guard lock(frameMu);
          lastFrame = clock.Now();
          framesRead.fetch_add(1);
        }
        err = handleMessage(sctx, *data);
      }
      if (err) {
        (void)errQ->TrySend(err);      // not an error: a full queue already holds one
        (void)wake->TrySend(kReader);  // not an error: a full queue already holds one
        return base::Error();
      }
    }
  });

  base::Error result;
  for (;;) {
    // not an error: a full queue already holds one
    auto timer = clock.AfterFunc(kPingInterval, [wake] { (void)wake->TrySend(kTick); });
    pingTimersArmed.fetch_add(1);
    auto w = wake->Recv(base::Context());
    timer->Stop();
    if (*w == kDone) {
      result = sctx.Err();
      break;
    }
    if (*w == kReader) {
      result = errQ->TryRecv().value_or(ErrDisconnected);
      break;
    }
    bool silent;
    {
      std::lock_guard lock(frameMu);
      silent = lastPing && lastFrame < *lastPing;
    }
    missed = silent ? missed + 1 : 0;
    if (missed >= kMissedPings) {
      result =
          base::Errorf("no message from the server after %d pings: %w", missed, ErrDisconnected);
      break;
    }
    const base::Time now = clock.Now();
    kep::Ping ping;
    ping.TS = base::UnixMilli(now);
    if (base::Error err = sendOn(sctx, *conn, ping)) {
      result = err;
      break;
    }
    lastPing = now;
  }
  scancel();
  base::IgnoreError(conn->ws->Close(net::kCloseGoingAway, "", base::Duration(0)), "leaving anyway");
  base::IgnoreError(reader.Wait(), "the reader reports nothing");
  return result;
}

void clientImpl::runLoop(std::shared_ptr<wsConn> conn) {
  int n = 0;
  base::Clock& clock = *cfg_.clock;
  for (;;) {
    base::Error err = serve(conn);
    const base::Duration life = clock.Now() - conn->since;
    setConn(nullptr);
    if (ctx_.Done()) return;
    cfg_.logger.Info("signaling connection lost", {{"err", err}});
    emit(EventDisconnected, err);
    if (life >= kBackoffReset) n = 0;
    for (;;) {
      const base::Duration d = backoffDelay(n);
      auto [wctx, wcancel] = base::WithCancel(ctx_);
      auto timer = clock.AfterFunc(d, wcancel);
      lastBackoffNanos.store(d.count());
      backoffWaits.fetch_add(1);
      wctx.Wait();
      timer->Stop();
      if (ctx_.Done()) return;
      if (n < 6) ++n;
      auto next = connect(ctx_);
      if (next) {
        conn = *next;
        break;
      }
      if (ctx_.Done()) return;
      cfg_.logger.Info("signaling reconnect failed", {{"attempt", n}, {"err", next.error()}});
    }
    publish(conn);
  }
}

void clientImpl::crlLoop() {
  base::Clock& clock = *cfg_.clock;
  auto fired = std::make_shared<std::atomic<bool>>(false);
  base::Queue<int>& wake = crl->wake();
  base::TimerPtr timer;
  base::Time deadline;
  auto arm = [&](base::Duration d) {
    if (timer) timer->Stop();
    deadline = clock.Now() + d;
    timer = clock.AfterFunc(d, [fired, &wake] {
      fired->store(true);
      (void)wake.TrySend(1);  // not an error: a token already there wakes the loop as well
    });
  };
  auto fullPass = [&] {
    const bool inc = crl->refreshDue(ctx_, base::hours(6) - base::nanoseconds(1));
    arm(inc ? kCRLBackoff : base::hours(6));
  };
  auto revalidate = [&] {
    if (auto h = hooks(); h.revalidatePrompts)
      base::IgnoreError(base::CatchPanicVoid([&] { h.revalidatePrompts(); }),
                        "the next pass tries again");
  };
  fullPass();
  for (;;) {
    auto w = wake.Recv(ctx_);
    if (!w) break;
    if (fired->exchange(false)) {
      fullPass();
    } else {
      const bool inc = crl->refreshDue(ctx_, base::hours(1));
      if (inc && clock.Now() + kCRLBackoff < deadline) arm(kCRLBackoff);
    }
    if (ctx_.Done()) break;
    revalidate();
  }
  if (timer) timer->Stop();
}

void clientImpl::dispatchLoop() {
  for (;;) {
    auto relay = relays.Recv(ctx_);
    if (!relay) return;
    if (auto h = hooks(); h.processRelay) {
      base::IgnoreError(base::CatchPanicVoid([&] { h.processRelay(ctx_, **relay); }),
                        "loses this relay only");
    }
  }
}

base::Result<std::pair<kep::DeviceCert, bool>> clientImpl::verifyDevice(
    const std::vector<crypto::Bytes>& chain, std::string_view id,
    std::optional<crypto::Bytes> key) {
  revCheck rc = crl->newRevCheck(chain);
  kep::DeviceChainOptions opts;
  opts.ExpectID = std::string(id);
  opts.ExpectPub = std::move(key);
  opts.IsRevoked = [&rc](const crypto::Certificate& cert) { return rc.isRevoked(cert); };
  auto dc = kep::VerifyDeviceChain(chain, &cfg_.c.Roots->certs(), cfg_.clock->Now(), opts);
  if (!dc) return base::Fail(dc.error());
  return std::make_pair(std::move(*dc), rc.unknown());
}

}  // namespace internal

// ---- Client

base::Result<std::unique_ptr<Client>> Client::dial(const base::Context& ctx, const Config& cfg,
                                                   std::vector<kep::Feature> features) {
  auto n = internal::validate(cfg);
  if (!n) return base::Fail(n.error());
  auto ca = internal::verifyOwnChain(*n);
  if (!ca) return base::Fail(ca.error());
  auto impl = std::make_shared<internal::clientImpl>(std::move(*n), std::move(*ca));
  if (base::Error err = impl->startTransparency()) return base::Fail(err);
  impl->features = std::move(features);
  // not an error: failures are logged by the cache
  (void)impl->crl->refreshDue(ctx, base::hours(6));
  auto conn = impl->connect(ctx);
  if (!conn) {
    impl->close();
    return base::Fail(base::Errorf("signalclient: connect: %w", conn.error()));
  }
  auto layer = std::make_shared<internal::sessionLayer>(impl);
  layer->install();
  impl->start(*conn);
  auto c = std::unique_ptr<Client>(new Client(std::move(impl)));
  c->sessions_ = std::move(layer);
  return c;
}

Client::Client(std::shared_ptr<internal::clientImpl> impl) : impl_(std::move(impl)) {}

base::Result<std::shared_ptr<Session>> Client::RequestSessionReason(const base::Context& ctx,
                                                                    std::string_view partnerID,
                                                                    std::vector<kep::Cap> caps,
                                                                    std::string_view viewerName,
                                                                    std::string_view reason) {
  return sessions_->requestSession(ctx, *this, partnerID, std::move(caps), viewerName, reason);
}

base::Result<std::shared_ptr<Session>> Client::RequestSession(const base::Context& ctx,
                                                              std::string_view partnerID,
                                                              std::vector<kep::Cap> caps,
                                                              std::string_view viewerName) {
  return RequestSessionReason(ctx, partnerID, std::move(caps), viewerName, "");
}

Client::~Client() { base::IgnoreError(Close(), "a caller that wanted it called Close"); }

base::Error Client::Close() {
  impl_->close();
  return {};
}

base::Queue<Event>& Client::Events() { return impl_->events(); }

base::Queue<std::shared_ptr<IncomingRequest>>& Client::Incoming() { return sessions_->incoming; }

base::Queue<std::shared_ptr<const kep::Message>>& Client::Account() { return impl_->accountMsgs; }

std::string Client::ID() const { return impl_->cfg().c.Device->ID(); }

base::Duration Client::ClockOffset() const { return impl_->guard().ClockOffset(); }

bool Client::RevocationUnknown() const { return impl_->crl->stale(); }

std::pair<kep::TURNInfo, bool> Client::TURN() const {
  auto c = impl_->current();
  if (!c) return {kep::TURNInfo{}, false};
  return {c->welcome.TURN, true};
}

base::Result<kep::TURNInfo> Client::RefreshTURN(const base::Context& ctx) {
  auto got = impl_->request(ctx, kep::TurnRefresh::kType, [](int64_t rid) {
    auto m = std::make_unique<kep::TurnRefresh>();
    m->RID = rid;
    return m;
  });
  if (!got) return base::Fail(base::Errorf("signalclient: turn.refresh: %w", got.error()));
  const auto* tc = dynamic_cast<const kep::TurnCredentials*>(got->get());
  if (!tc) {
    return base::Fail(base::Errorf("signalclient: turn.refresh answered with %q: %w",
                                   (*got)->MessageType(), kep::ErrBadMessage));
  }
  return tc->TURN;
}

base::Result<LookupResult> Client::Lookup(const base::Context& ctx, std::string_view text) {
  auto id = kep::ParseID(text);
  if (!id) return base::Fail(base::Errorf("signalclient: lookup: %w", id.error()));
  auto got = impl_->request(ctx, kep::Lookup::kType, [&](int64_t rid) {
    auto m = std::make_unique<kep::Lookup>();
    m->RID = rid;
    m->ID = *id;
    return m;
  });
  if (!got) return base::Fail(base::Errorf("signalclient: lookup %s: %w", *id, got.error()));
  const auto* r = dynamic_cast<const kep::LookupResult*>(got->get());
  if (!r) {
    return base::Fail(base::Errorf("signalclient: lookup %s answered with %q: %w", *id,
                                   (*got)->MessageType(), kep::ErrBadMessage));
  }
  if (r->ID != *id) {
    return base::Fail(base::Errorf("signalclient: lookup %s answered for %s: %w", *id, r->ID,
                                   kep::ErrBadMessage));
  }
  LookupResult out{*id, r->Online, r->Revoked, r->Platform, r->Label, nullptr};
  if (r->Chain.empty()) return out;
  const uint64_t gen = impl_->crl->generation();
  auto v = impl_->verifyDevice(r->Chain, *id, std::nullopt);
  if (v) {
    (void)impl_->crl->refreshDue(ctx, base::hours(1));  // not an error: the cache logs its failures
    if (impl_->crl->generation() != gen) v = impl_->verifyDevice(r->Chain, *id, std::nullopt);
  }
  if (!v) return base::Fail(base::Errorf("signalclient: lookup %s: %w", *id, v.error()));
  auto peer = newPeer(*id, v->first.Key, v->second, impl_->cfg().c.Pins.get());
  if (!peer) return base::Fail(base::Errorf("signalclient: lookup %s: %w", *id, peer.error()));
  (*peer)->Label = r->Label;
  out.Peer = std::move(*peer);
  return out;
}

base::Error Client::PresenceSync(const base::Context& ctx) {
  if (!impl_->accountOn.load()) {
    return base::Errorf("signalclient: presence.sync without account.v1: %w", ErrNotAllowed);
  }
  kep::PresenceSync m;
  m.RID = impl_->nextRID();
  return impl_->send(ctx, m);
}

bool Client::AccountEnabled() const { return impl_->accountOn.load(); }

base::Duration Client::BeaconInterval() const { return base::seconds(impl_->beaconSeconds.load()); }

base::Error Client::SendBeacon(const base::Context& ctx, const kep::SessionBeacon& beacon) {
  if (impl_->beaconSeconds.load() == 0) return {};
  if (impl_->closed()) return ErrClosed;
  auto c = impl_->current();
  if (!c) return base::Errorf("signalclient: beacon without a connection: %w", ErrNotAllowed);
  return impl_->sendOn(ctx, *c, beacon);
}

}  // namespace kestrova::signalclient
