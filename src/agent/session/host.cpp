#include "agent/session/host.h"

#include <algorithm>
#include <utility>

#include "agent/fs/quarantine/quarantine.h"
#include "agent/session/host_internal.h"
#include "agent/session/session.h"
#include "agent/session/video.h"
#include "kep/b64u.h"
#include "signalclient/errors.h"

namespace kestrova::session {

namespace internal {

void jointAudit::Record(const consent::AuditEvent& ev) {
  first_->Record(ev);
  base::IgnoreError(base::CatchPanicVoid([&] { second_->Record(ev); }),
                    "the other receiver's failure is its own");
}

kep::RejectReason refusalReason(const kep::RejectReason& r) {
  static const kep::RejectReason* const kPass[] = {
      &kep::RejectBusy,
      &kep::RejectDenied,
      &kep::RejectPaused,
      &kep::RejectBlocked,
      &kep::RejectTimeout,
      &kep::RejectViewOnly,
      &kep::RejectKeyChanged,
      &kep::RejectCertInvalid,
      &kep::RejectCertRevoked,
      &kep::RejectRateLimited,
      &kep::RejectUnsupportedVersion,
  };
  for (const auto* p : kPass) {
    if (*p == r) return r;
  }
  return kep::RejectDenied;
}

void holdSession(sess& s) {
  auto [wait, cancelWait] = base::WithCancel(s.ctx);
  base::OnDoneGuard viewerGone(s.in->Done(), cancelWait);
  auto got = s.stopCh.Recv(wait);
  viewerGone.Stop();
  cancelWait();
  if (got) {
    s.by = got->by;
    s.finish(got->reason, got->err);
    return;
  }
  if (s.in->Done().Done()) {
    const base::Error err = s.in->Err();
    s.by = endedByOf(err);
    s.finish(endReasonOf(err), {});
    return;
  }
  s.finish("host_closed", {});
}

}  // namespace internal

using internal::sess;

namespace {

consent::SessionID consentID(const kep::SessionID& sid) {
  consent::SessionID out;
  out.bytes = sid;
  return out;
}

consent::PeerStatus statusOf(signalclient::PinState pin) {
  switch (pin) {
    case signalclient::PinMatch:
      return consent::PeerKnown;
    case signalclient::PinChanged:
      return consent::PeerKeyChanged;
    default:
      return consent::PeerNew;
  }
}

// A desktop predicate; one that throws counts as yes, which refuses rather than admits.
template <class F>
bool ask(const F& fn) {
  bool out = true;
  base::IgnoreError(base::CatchPanicVoid([&] { out = fn(); }),
                    "a failing predicate refuses the request");
  return out;
}

// What the consent engine is asked about the viewer of in.
consent::SessionRequest consentRequestOf(Incoming& in, const kep::SessionID& sid,
                                         const signalclient::Peer& peer, const Event& base) {
  consent::SessionRequest creq;
  creq.SID = consentID(sid);
  creq.Peer.PeerID = peer.ID;
  creq.Peer.PeerKey = peer.Fingerprint;
  creq.Peer.ViewerName = base.ViewerName;
  creq.Peer.Reason = in.Reason();
  creq.Peer.SAS = base.SAS;
  creq.Peer.Status = statusOf(peer.Pin);
  creq.Peer.RevocationUnchecked = peer.RevocationUnknown;
  creq.Key.assign(peer.Key.begin(), peer.Key.end());
  creq.Caps = base.Caps;
  return creq;
}

}  // namespace

base::Result<std::unique_ptr<Host>> Host::New(Config cfg) {
  return internal::newHost(std::move(cfg), {});
}

base::Result<std::unique_ptr<Host>> internal::newHost(Config cfg, hooks hk) {
  auto norm = Normalize(std::move(cfg));
  if (!norm) return base::Fail(norm.error());
  if (!hk.warm) {
    // Only a screen source warms up, and it always has a registry.
    encode::Registry* reg = norm->Required.Video.Encoders();
    hk.warm = [reg](const base::Context& ctx) { return warmEncoder(ctx, *reg); };
  }
  if (!hk.run) hk.run = [](sess& s) { s.run(); };
  std::unique_ptr<Host> h(new Host(std::move(*norm), std::move(hk.warm), std::move(hk.run)));

  if (h->cfg_.Parts.Clipboard) {
    h->clip_ = std::make_unique<clipboard::Executor>(h->cfg_.Parts.Clipboard);
  }
  Host* raw = h.get();
  if (h->cfg_.Audit) {
    h->audit_ = std::make_unique<hostAudit>(
        h->cfg_.Audit,
        [raw](const base::Error& err) {
          Event ev;
          ev.Kind = EventWarning;
          ev.Detail = std::string(DetailAuditWriteFailed);
          ev.Err = err;
          raw->emit(ev);
        },
        [raw](const base::Error& err) { raw->auditFailed(err); }, *h->cfg_.Clock);
  }
  consent::AuditSink* sink = nullptr;
  if (h->audit_ && h->cfg_.ConsentAudit) {
    h->joint_ = std::make_unique<jointAudit>(h->audit_.get(), h->cfg_.ConsentAudit);
    sink = h->joint_.get();
  } else if (h->audit_) {
    sink = h->audit_.get();
  } else {
    sink = h->cfg_.ConsentAudit;
  }

  consent::Config cc;
  cc.prompter = &h->cfg_.Required.Prompter.get();
  cc.audit = sink;
  cc.clock = h->cfg_.Clock;
  cc.platform = h->cfg_.Platform;
  cc.trust = h->cfg_.Trust;
  cc.Revoked = [raw](const consent::SessionID& sid) { return raw->peerRevocation(sid); };
  if (h->cfg_.Parts.Files) {
    quarantine::Config rules{h->cfg_.Parts.Files->DataDir, h->cfg_.Parts.Files->ExtraForbidden};
    cc.ValidDest = [rules](std::string_view dir) { return rules.Validate(dir); };
    cc.ExtraSensitive = h->cfg_.Parts.Files->ExtraSensitive;
  }
  auto engine = consent::Engine::New(std::move(cc));
  if (!engine) return base::Fail(base::Errorf("session: consent engine: %w", engine.error()));
  h->engine_ = std::move(*engine);
  return h;
}

Host::Host(Config cfg, std::function<base::Error(const base::Context&)> warm,
           std::function<void(sess&)> run)
    : cfg_(std::move(cfg)), warm_(std::move(warm)), run_(std::move(run)) {}

Host::~Host() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  base::IgnoreError(bg_.Wait(), "audit-failure tasks report nothing");
  if (engine_) base::IgnoreError(engine_->Close(), "no session is left to end");
}

base::Error Host::Run(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (running_) return ErrHostRunning;
    running_ = true;
  }
  auto clear = [this] {
    std::lock_guard lock(mu_);
    running_ = false;
  };
  if (!cfg_.Required.Video.IsPreEncoded()) {
    base::Error err = base::CatchPanic([&] { return warm_(ctx); });
    if (err) {
      clear();
      return err;
    }
  }
  auto queue = cfg_.Required.Signal.get().Incoming(ctx);
  base::Error out;
  {
    base::TaskGroup serving(ctx);
    for (;;) {
      auto got = queue ? queue->Recv(ctx)
                       : base::Result<std::shared_ptr<Incoming>>(base::Fail(base::ErrQueueClosed));
      if (got) {
        if (!*got) continue;
        serving.Go([this, in = std::move(*got)](const base::Context& c) {
          serve(c, in);
          return base::Error();
        });
        continue;
      }
      if (base::Is(got.error(), base::ErrQueueClosed) && !ctx.Done()) out = ErrSignalClosed;
      break;
    }
    // Serving tasks see the host's cancellation before the sessions are told to end, so one
    // that is accepting right now ends its own session (serve, step 11).
    serving.Cancel();
    DisconnectAll("host_closed");
    base::IgnoreError(serving.Wait(), "serving tasks report through events");
  }
  clear();
  return out;
}

void Host::emit(const Event& ev) { Emit(cfg_.OnEvent, ev); }

std::vector<std::shared_ptr<sess>> Host::snapshot() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<sess>> out;
  out.reserve(sessions_.size());
  for (const auto& [sid, s] : sessions_) out.push_back(s);
  return out;
}

std::shared_ptr<sess> Host::find(const kep::SessionID& sid) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(sid);
  return it == sessions_.end() ? nullptr : it->second;
}

void Host::remove(const kep::SessionID& sid) {
  {
    std::lock_guard lock(mu_);
    sessions_.erase(sid);
  }
  if (cfg_.Parts.Overlay) cfg_.Parts.Overlay->Clear(consentID(sid));
}

void Host::reject(const base::Context& ctx, Incoming& in, const kep::RejectReason& reason,
                  const Event& base) {
  auto [sendCtx, cancel] =
      base::WithTimeout(base::WithoutCancel(ctx), *cfg_.Clock, cfg_.Timeouts.End);
  base::Error err = base::CatchPanic([&] { return in.Reject(sendCtx, reason.String()); });
  cancel();
  Event ev = base;
  ev.Kind = EventRejected;
  ev.Reason = reason.String();
  if (err && !base::Is(err, signalclient::ErrSessionEnded)) ev.Err = err;
  emit(ev);
}

void Host::serve(const base::Context& ctx, std::shared_ptr<Incoming> in) {
  // 1. What the request says.
  const kep::SessionID sid = in->SID();
  const signalclient::Peer peer = in->Peer();
  Event base;
  base.SID = kep::EncodeB64u(sid);
  base.PeerID = peer.ID;
  base.ViewerName = in->ViewerName();
  base.SAS = in->SAS();
  base.Caps = in->Caps();

  // 2-4.
  if (turnedAway(ctx, *in, peer, base)) return;
  // 5.
  {
    Event ev = base;
    ev.Kind = EventRequest;
    emit(ev);
  }

  // 6. Consent, withdrawn when the viewer goes away.
  auto [consentCtx, cancelConsent] = base::WithCancel(ctx);
  base::OnDoneGuard watcher(in->Done(), cancelConsent);
  auto [res, err] = engine_->RequestSession(consentCtx, consentRequestOf(*in, sid, peer, base));

  // 7.
  const bool consentEnded = consentCtx.Done();
  cancelConsent();
  watcher.Stop();

  // 8.
  if (err && base::Is(err, consent::ErrBusy)) {
    reject(ctx, *in, kep::RejectBusy, base);
    return;
  }
  // 9.
  if (consentEnded && !res.Accepted) {
    if (ctx.Done()) {
      reject(ctx, *in, kep::RejectDenied, base);
      return;
    }
    Event ev = base;
    ev.Kind = EventRejected;
    ev.Reason = "canceled";
    emit(ev);
    return;
  }
  // 10.
  if (err || !res.Accepted) {
    reject(ctx, *in, internal::refusalReason(res.Reject), base);
    return;
  }

  // 11. Accepted.
  std::shared_ptr<sess> s = newSess(ctx, in, base, res.Granted);
  s->extra = res.ExtraTrust;
  {
    std::lock_guard lock(mu_);
    sessions_[sid] = s;
  }
  struct leave {
    Host* h;
    kep::SessionID sid;
    ~leave() { h->remove(sid); }
  } removeOnReturn{this, sid};
  // The host began closing before the session was in the map: DisconnectAll missed it.
  if (ctx.Done()) s->stop({"host_closed", {}, "host"});

  // 12.
  if (!acceptViewer(ctx, *in, *s, res.Granted, base)) return;
  // 13.
  {
    Event ev = base;
    ev.Kind = EventAccepted;
    ev.Granted = res.Granted;
    ev.ExtraTrust = s->extra;
    ev.RelayOnly = s->relayOnly;
    emit(ev);
  }
  // 14.
  if (base::Error aerr = s->aud.auditStart(peer.Pin, s->extra)) {
    s->finish("error", base::Errorf("%w: session.start: %w", ErrAuditUnwritable, aerr));
    return;
  }
  // 15.
  base::IgnoreError(base::CatchPanicVoid([&] { run_(*s); }),
                    "a failing session runner still leaves the session to be removed");
  // A runner that returned without finishing still owes the viewer and the engine an end.
  s->finish("error", {});
}

bool Host::turnedAway(const base::Context& ctx, Incoming& in, const signalclient::Peer& peer,
                      const Event& base) {
  // 2. Blocked viewers.
  if (ask([&] { return cfg_.Switches->Blocked(peer.ID); })) {
    audit::PeerBlocked rec;
    rec.Reason = "blocked_id";
    rec.By = "auto";
    audit::Subject subject;
    subject.PeerID = peer.ID;
    subject.PeerKey = peer.Fingerprint;
    base::IgnoreError(internal::tryWrite(audit_.get(), subject, rec),
                      "latched and reported through warn");
    reject(ctx, in, kep::RejectBlocked, base);
    return true;
  }
  // 3. The desktop says busy.
  if (ask([&] { return cfg_.Switches->Busy(base.SID, peer.ID); })) {
    reject(ctx, in, kep::RejectBusy, base);
    return true;
  }
  // 4. No session without an audit log that can be written.
  if (!auditReady()) {
    Event ev = base;
    ev.Kind = EventWarning;
    ev.Detail = std::string(DetailAuditUnavailable);
    ev.Err = ErrAuditUnwritable;
    emit(ev);
    reject(ctx, in, kep::RejectBusy, base);
    return true;
  }
  return false;
}

bool Host::acceptViewer(const base::Context& ctx, Incoming& in, sess& s,
                        const std::vector<kep::Cap>& granted, const Event& base) {
  auto [acceptCtx, cancel] =
      base::WithTimeout(base::WithoutCancel(ctx), *cfg_.Clock, cfg_.Timeouts.End);
  base::Error aerr = base::CatchPanic([&] { return in.Accept(acceptCtx, granted, cfg_.HostName); });
  cancel();
  if (!aerr) return true;
  s.cancel();
  base::IgnoreError(engine_->EndSession(s.csid, kep::EndError),
                    "the session may already have ended in the engine");
  Event ev = base;
  ev.Kind = EventRejected;
  ev.Reason = "accept_failed";
  ev.Err = aerr;
  emit(ev);
  return false;
}

std::shared_ptr<sess> Host::newSess(const base::Context& ctx, std::shared_ptr<Incoming> in,
                                    const Event& base, std::vector<kep::Cap> granted) {
  auto s = std::make_shared<sess>(*this, ctx, std::move(in), base, std::move(granted));
  s->relayOnly = ask([&] { return cfg_.Switches->RelayOnly().value_or(cfg_.RTC.RelayOnly); });
  s->features = sessionFeatures(&s->liveFeatures);
  return s;
}

std::vector<Info> Host::Sessions() {
  std::vector<Info> out;
  for (const auto& s : snapshot()) {
    Info info = s->info();
    if (s->extra) {
      std::pair<bool, bool> rev{false, s->peer.RevocationUnknown};
      base::IgnoreError(base::CatchPanicVoid([&] { rev = s->peer.Revocation(); }),
                        "a failing re-check leaves the recorded flags");
      info.RevocationInvalid = rev.first;
      info.RevocationUnknown = rev.second;
    }
    out.push_back(std::move(info));
  }
  return out;
}

base::Error Host::Disconnect(const kep::SessionID& sid, std::string_view reason) {
  auto s = find(sid);
  if (!s) return consent::ErrUnknownSession;
  s->stop({std::string(reason), {}, "host"});
  return {};
}

base::Error Host::CancelTransfer(const kep::SessionID& sid, std::string_view xferID) {
  auto s = find(sid);
  // The shared pointer keeps the session, and so its file side, alive for the call.
  return internal::cancelTransfer(s != nullptr, s ? s->filesRunning() : nullptr, xferID);
}

void Host::DisconnectAll(std::string_view reason) {
  for (const auto& s : snapshot()) s->stop({std::string(reason), {}, "host"});
}

void Host::PauseInput(bool paused) {
  // The engine recomputes the suspension and tells its subscribers (handlers, input gates).
  engine_->SetHostPaused(paused);
}

void Host::SetAnnotations(bool on) {
  if (!cfg_.Parts.Overlay) return;
  cfg_.Parts.Overlay->SetEnabled(on);
  for (const auto& s : snapshot()) {
    auto handler = s->handler();
    if (!handler || !s->offers("overlay.v1")) continue;
    auto [ctx, cancel] = base::WithTimeout(s->ctx, *cfg_.Clock, base::seconds(5));
    base::IgnoreError(handler->SendOverlayState(ctx, on),
                      "a viewer that cannot be told keeps its own state until it asks");
    cancel();
  }
}

void Host::auditFailed(const base::Error&) {
  std::lock_guard lock(mu_);
  if (closing_) return;
  bg_.Go([this](const base::Context&) {
    endControlled();
    return base::Error();
  });
}

void Host::endControlled() {
  for (const auto& s : snapshot()) {
    bool controlled =
        std::find(s->granted.begin(), s->granted.end(), kep::CapInputControl) != s->granted.end();
    if (!controlled) {
      auto st = engine_->State(s->csid);
      if (st) {
        controlled =
            std::any_of(st->Granted.begin(), st->Granted.end(),
                        [](const consent::GrantInfo& g) { return g.cap == kep::CapInputControl; });
      }
    }
    if (controlled) s->stop({"error", ErrAuditUnwritable, "host"});
  }
}

bool Host::auditReady() {
  if (!audit_ || !audit_->unwritable()) return true;
  return !audit_->tryWrite({}, audit::Probe{});
}

std::pair<bool, bool> Host::peerRevocation(const consent::SessionID& sid) {
  auto s = find(sid.bytes);
  if (!s) return {false, true};
  std::pair<bool, bool> rev{false, s->peer.RevocationUnknown};
  base::IgnoreError(base::CatchPanicVoid([&] { rev = s->peer.Revocation(); }),
                    "a failing re-check leaves the recorded flags");
  return rev;
}

void Host::markSecureDesktop(const kep::SessionID& sid, bool secure) {
  uint64_t mine = 0;
  bool any = false;
  {
    std::lock_guard lock(secMu_);
    if (secure) {
      secure_.insert(sid);
    } else {
      secure_.erase(sid);
    }
    mine = ++secGen_;
    any = !secure_.empty();
  }
  for (;;) {
    engine_->SetSecureDesktop(any);
    std::lock_guard lock(secMu_);
    if (secGen_ == mine) return;
    mine = secGen_;
    any = !secure_.empty();
  }
}

base::Error Host::RecordEnvelopeRejected(std::string_view reason) {
  return internal::recordEnvelopeRejected(audit_.get(), reason);
}

}  // namespace kestrova::session
