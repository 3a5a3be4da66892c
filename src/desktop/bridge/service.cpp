// The viewer service: requests, the single session slot, key-change confirmation, relay
// servers, transport reports and the page's operations on the current session.
#include <cstdio>
#include <map>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "desktop/bridge/bridge_internal.h"
#include "kep/b64u.h"
#include "kep/id.h"
#include "signalclient/errors.h"

namespace kestrova::bridge {
namespace {}  // namespace

namespace internal {

std::string pinText(signalclient::PinState pin, bool replacing) {
  switch (pin) {
    case signalclient::PinNone:
      return "none";
    case signalclient::PinMatch:
      return replacing ? "none" : "match";
    case signalclient::PinChanged:
      return "changed";
  }
  return "unknown";
}

base::Result<std::vector<kep::Cap>> parseCaps(const std::vector<std::string>& caps) {
  std::vector<kep::Cap> out;
  out.reserve(caps.size());
  for (const std::string& c : caps) {
    kep::Cap cap{c};
    bool known = false;
    for (const kep::Cap& k : kep::kAllCaps) known = known || k == cap;
    bool repeated = false;
    for (const kep::Cap& seen : out) repeated = repeated || seen == cap;
    if (!known || repeated) {
      return base::Fail(base::Errorf("bridge: connect: capability %q: %w", c, ErrBadArgument));
    }
    out.push_back(std::move(cap));
  }
  bool view = false;
  for (const kep::Cap& c : out) view = view || c == kep::CapScreenView;
  if (!view) {
    return base::Fail(base::Errorf("bridge: connect: %q is required: %w",
                                   kep::CapScreenView.String(), ErrBadArgument));
  }
  return out;
}

bool candidateType(std::string_view t) {
  static constexpr std::array<std::string_view, 4> kTypes = {"host", "srflx", "prflx", "relay"};
  for (std::string_view k : kTypes) {
    if (k == t) return true;
  }
  return false;
}

// ---- Outbox

void outbox::push(std::string_view name, Payload payload) {
  {
    std::lock_guard lock(mu_);
    list_.push_back(event{std::string(name), std::move(payload)});
  }
  // A wake already waiting is enough: run takes the whole list.
  (void)wake_.TrySend(0);  // not an error: a full queue already holds one
}

void outbox::run(const base::Context& ctx) {
  while (wake_.Recv(ctx)) {
    std::deque<event> batch;
    {
      std::lock_guard lock(mu_);
      batch.swap(list_);
    }
    for (const event& ev : batch) emit(ev);
  }
  std::lock_guard lock(mu_);
  stopped_ = true;
  stoppedCv_.notify_all();
}

void outbox::emit(const event& ev) {
  base::Error err = base::CatchPanicVoid([&] { emitter_->Emit(ev.name, ev.payload); });
  if (err) log_.Error("viewer bridge: emitter panicked", {{"event", ev.name}, {"panic", err}});
}

std::vector<event> outbox::left() const {
  std::lock_guard lock(mu_);
  return {list_.begin(), list_.end()};
}

bool outbox::waitStopped(base::Duration timeout) const {
  std::unique_lock lock(mu_);
  return stoppedCv_.wait_for(lock, timeout, [&] { return stopped_; });
}

}  // namespace internal

// ---- Service

base::Result<std::shared_ptr<ViewerService>> NewViewerService(const base::Context& ctx,
                                                              Config cfg) {
  if (!cfg.Signaling || !cfg.Emitter) {
    return base::Fail(
        base::Error::New("bridge: new viewer service: signaling and emitter are required"));
  }
  std::shared_ptr<ViewerService> s(new ViewerService(ctx, std::move(cfg)));
  internal::outbox* out = s->out_.get();
  s->tasks_.Go([out](const base::Context& c) {
    out->run(c);
    return base::Error();
  });
  return s;
}

ViewerService::ViewerService(const base::Context& ctx, Config cfg)
    : cfg_(std::move(cfg)),
      clock_(cfg_.Clock ? cfg_.Clock : &base::SystemClock()),
      log_(cfg_.Logger ? *cfg_.Logger : base::StderrLogger()),
      out_(std::make_unique<internal::outbox>(cfg_.Emitter, log_)),
      tasks_(ctx) {}

ViewerService::~ViewerService() {
  tasks_.Cancel();
  base::IgnoreError(tasks_.Wait(), "the service's tasks return no errors");
}

base::Result<std::string> ViewerService::Connect(std::string_view peer,
                                                 const std::vector<std::string>& caps,
                                                 std::string_view viewerName) {
  auto id = kep::ParseID(peer);
  if (!id) return base::Fail(base::Errorf("bridge: connect: %w: %w", ErrBadArgument, id.error()));
  auto list = internal::parseCaps(caps);
  if (!list) return base::Fail(list.error());
  bool replacing = false;
  {
    std::lock_guard lock(mu_);
    if (cur_ || pending_) return base::Fail(ErrSessionOpen);
    pending_ = true;
    replacing = takeConfirmed(*id);
  }

  auto [rctx, rcancel] = base::WithTimeout(tasks_.ctx(), *clock_, kRequestTimeout);
  base::Result<std::shared_ptr<Session>> sess =
      base::Fail(base::Error::New("bridge: the signaling request panicked"));
  if (base::Error p = base::CatchPanicVoid([&, rctx = rctx] {
        sess = cfg_.Signaling->RequestSession(rctx, *id, *list, viewerName);
      })) {
    sess = base::Fail(p);
  }
  rcancel();
  if (!sess || !*sess) {
    base::Error cause =
        sess ? base::Error::New("bridge: the signaling request gave no session") : sess.error();
    base::Error err = base::Errorf("bridge: connect: %w", cause);
    clearTrust();
    if (const auto* kc = base::As<app::KeyChangedError>(err)) noteKeyChange(*kc);
    std::lock_guard lock(mu_);
    pending_ = false;
    return base::Fail(err);
  }

  const kep::SessionID sidBytes = (*sess)->SID();
  std::string sid = kep::EncodeB64u(crypto::ByteView(sidBytes.data(), sidBytes.size()));
  auto s = std::make_shared<internal::viewerSession>(this, *sess, sid, replacing);
  const signalclient::Peer host = (*sess)->Peer();
  SASPayload sas;
  sas.sid = sid;
  sas.sas = (*sess)->SAS();
  sas.peer_id = host.ID;
  sas.fingerprint = host.Fingerprint;
  sas.pin = internal::pinText(host.Pin, replacing);
  if (const auto* v = dynamic_cast<const ViewOnlySession*>(sess->get())) {
    sas.view_only = v->ViewOnly();
  }
  out_->push(kEventSAS, std::move(sas));
  {
    std::lock_guard lock(mu_);
    pending_ = false;
    cur_ = s;
  }
  tasks_.Go([s](const base::Context&) {
    s->run();
    return base::Error();
  });
  return sid;
}

bool ViewerService::takeConfirmed(const std::string& id) {
  if (confirmed_.empty() || confirmed_ != id) return false;
  confirmed_.clear();
  return true;
}

void ViewerService::noteKeyChange(const app::KeyChangedError& e) {
  internal::keyChange c{e.ID, e.NewKey, clock_->Monotonic()};
  std::lock_guard lock(mu_);
  change_ = std::move(c);
}

base::Error ViewerService::ConfirmKeyChange(std::string_view peer) {
  auto id = kep::ParseID(peer);
  if (!id) {
    return base::Errorf("bridge: confirm key change: %w: %w", ErrBadArgument, id.error());
  }
  if (!cfg_.Trust)
    return base::Errorf("bridge: confirm key change: no pin store: %w", ErrBadArgument);
  std::array<uint8_t, 32> key{};
  {
    std::lock_guard lock(mu_);
    const base::Duration now = clock_->Monotonic();
    if (!change_ || change_->id != *id || now - change_->at > kConfirmWindow) return ErrNoSession;
    key = change_->key;
    change_.reset();
    confirmed_ = *id;
  }
  cfg_.Trust->Allow(*id, key);
  return {};
}

void ViewerService::clearTrust() {
  {
    std::lock_guard lock(mu_);
    confirmed_.clear();
  }
  if (cfg_.Trust) cfg_.Trust->Clear();
}

void ViewerService::retire(const internal::viewerSession* s) {
  {
    std::lock_guard lock(mu_);
    if (cur_.get() == s) cur_.reset();
  }
  if (s->replacing()) clearTrust();
}

base::Result<std::shared_ptr<internal::viewerSession>> ViewerService::current(
    std::string_view sid) const {
  std::lock_guard lock(mu_);
  if (!cur_ || cur_->sid() != sid) return base::Fail(ErrNoSession);
  return cur_;
}

base::Error ViewerService::SendAnswer(std::string_view sid, std::string_view sdp) {
  auto s = current(sid);
  if (!s) return s.error();
  return (*s)->sendAnswer(sdp);
}

base::Error ViewerService::SendIce(std::string_view sid, const Candidate& c) {
  auto s = current(sid);
  if (!s) return s.error();
  kep::ICECandidate k;
  k.Candidate = c.candidate;
  k.SDPMid = c.sdp_mid;
  k.SDPMLineIndex = c.sdp_mline_index;
  k.Ufrag = c.ufrag;
  return (*s)->sendCandidate(k);
}

base::Error ViewerService::SendIceDone(std::string_view sid) {
  auto s = current(sid);
  if (!s) return s.error();
  return (*s)->sendDone();
}

base::Error ViewerService::Activate(std::string_view sid) {
  auto s = current(sid);
  if (!s) return s.error();
  return (*s)->activate();
}

std::vector<IceServer> ViewerService::IceServers() const {
  if (!cfg_.TURN) return {};
  std::pair<kep::TURNInfo, bool> t;
  if (base::Error err = base::CatchPanicVoid([&] { t = cfg_.TURN(); })) {
    log_.Error("viewer bridge: TURN source panicked", {{"panic", err}});
    return {};
  }
  if (!t.second || t.first.URLs.empty()) return {};
  return {IceServer{t.first.URLs, t.first.Username, t.first.Credential}};
}

base::Error ViewerService::ReportTransport(std::string_view sid, std::string_view local,
                                           std::string_view remote) {
  if (!internal::candidateType(local) || !internal::candidateType(remote)) {
    return base::Errorf("bridge: report transport: candidate type: %w", ErrBadArgument);
  }
  auto s = current(sid);
  if (!s) return s.error();
  if ((*s)->current() != internal::phaseAnswered) {
    return base::Errorf("bridge: report transport before the answer: %w", ErrNoSession);
  }
  if (!cfg_.OnTransport) return {};
  const bool relayed = local == "relay" || remote == "relay";
  const std::string id = (*s)->sid();
  if (base::Error err = base::CatchPanicVoid([&] { cfg_.OnTransport(id, relayed); })) {
    log_.Error("viewer bridge: transport observer panicked", {{"panic", err}});
  }
  return {};
}

base::Error ViewerService::Cancel(std::string_view sid) {
  auto s = current(sid);
  if (!s) return s.error();
  EndedPayload p;
  p.sid = (*s)->sid();
  p.reason = "user";
  if (!(*s)->finish(std::nullopt, kEventEnded, std::move(p), "user", false)) return ErrNoSession;
  return {};
}

base::Error ViewerService::End(std::string_view sid, std::string_view reason) {
  if (reason != "user" && reason != "timeout" && reason != "error") {
    return base::Errorf("bridge: end: reason %q: %w", reason, ErrBadArgument);
  }
  auto s = current(sid);
  if (!s) return s.error();
  return (*s)->end(reason);
}

// ---- Errors for the pages

std::string ErrorCode(const base::Error& err) {
  if (!err) return "";
  if (base::Is(err, ErrSessionOpen)) return "busy";
  if (base::Is(err, ErrBadArgument) || base::Is(err, ErrNoSession) ||
      base::Is(err, ErrNotAllowed)) {
    return "bad_request";
  }
  if (base::Is(err, signalclient::ErrPartnerOffline)) return "offline";
  if (base::Is(err, signalclient::ErrNotHost)) return "not_a_host";
  if (base::Is(err, signalclient::ErrTimeout) || base::Is(err, base::DeadlineExceeded)) {
    return "timeout";
  }
  return kep::ErrorCode(err).String();
}

namespace {

// The fields of the first error in the chain that carries some (depth first).
const app::KeyChangedError* fielder(const base::Error& err) {
  return base::As<app::KeyChangedError>(err);
}

}  // namespace

std::string MarshalError(const base::Error& err) {
  std::map<std::string, std::string> fields;
  if (const auto* kc = fielder(err)) {
    fields["old_fingerprint"] = kc->OldFingerprint;
    fields["new_fingerprint"] = kc->NewFingerprint;
  }
  fields["code"] = ErrorCode(err);
  base::JSONWriter w;
  w.BeginObject();
  for (const auto& [k, v] : fields) w.Key(k).String(v);
  w.EndObject();
  return w.Take();
}

}  // namespace kestrova::bridge
