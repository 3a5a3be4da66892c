#include "agent/session/session.h"

#include <algorithm>
#include <utility>

#include "agent/session/host.h"
#include "kep/b64u.h"
#include "signalclient/errors.h"

namespace kestrova::session::internal {

namespace {

constexpr std::string_view kEndReasons[] = {"user", "error", "revoked", "timeout", "host_closed"};

bool isEndReason(std::string_view r) {
  return std::find(std::begin(kEndReasons), std::end(kEndReasons), r) != std::end(kEndReasons);
}

}  // namespace

std::string normalEndReason(std::string_view reason) {
  return isEndReason(reason) ? std::string(reason) : std::string("error");
}

std::string endReasonOf(const base::Error& err) {
  if (!err) return "user";
  // The signalling client ends a session with its typed ended-session error, which does not
  // wrap the plain sentinel: the reason is read from the payload wherever it is in the chain.
  if (const auto* e = base::As<signalclient::EndedError>(err)) {
    if (isEndReason(e->Reason.String())) return e->Reason.String();
  }
  return "error";
}

stopReq handlerEnd(const std::string& reason) {
  return {reason, {}, reason == "user" ? "viewer" : ""};
}

std::string endedByOf(const base::Error& err) {
  if (!err) return "viewer";
  const auto* e = base::As<signalclient::EndedError>(err);
  return e != nullptr && e->Remote && e->Reason.String() == "user" ? "viewer" : "";
}

sess::sess(Host& host, const base::Context& hostCtx, std::shared_ptr<Incoming> request, Event base,
           std::vector<kep::Cap> grantedCaps)
    : h(&host), in(std::move(request)), granted(std::move(grantedCaps)), req(std::move(base)) {
  sid = in->SID();
  csid.bytes = sid;
  sidText = kep::EncodeB64u(sid);
  peer = in->Peer();
  auto [c, cancelFn] = base::WithCancel(base::WithoutCancel(hostCtx));
  ctx = c;
  cancel = cancelFn;
  wg = std::make_unique<base::TaskGroup>(ctx);
  aud.audit = host.audit_.get();
  aud.subject = subjectOf(sid, peer);
  aud.clock = host.cfg_.Clock;
  aud.emit = [this](Event ev) { emit(std::move(ev)); };
}

sess::~sess() {
  cancel();
  base::IgnoreError(wg->Wait(), "session tasks report through stop requests and events");
}

void sess::setHandler(std::shared_ptr<control::Handler> handler) {
  handlerPtr_.store(std::move(handler));
}

bool sess::stop(stopReq r) {
  const bool put = stopCh.TrySend(std::move(r));
  if (put) wake();
  return put;
}

void sess::emit(Event ev) {
  if (ev.SID.empty()) ev.SID = sidText;
  if (ev.PeerID.empty()) ev.PeerID = peer.ID;
  h->emit(ev);
}

bool sess::offers(std::string_view feature) const {
  return std::any_of(features.begin(), features.end(),
                     [&](const kep::Feature& f) { return f == feature; });
}

Info sess::info() {
  Info out;
  out.SID = sid;
  out.PeerID = peer.ID;
  out.ViewerName = req.ViewerName;
  out.Granted = granted;
  {
    std::lock_guard lock(mu);
    out.Active = active;
  }
  out.PeerKey = peer.Key;
  out.ExtraTrust = extra;
  out.SAS = req.SAS;
  return out;
}

void sess::OnChat(const base::Context&, const control::ChatMessage& m) {
  Event ev;
  ev.Kind = EventChat;
  ev.Text = m.Text;
  ev.ChatID = m.ID;
  emit(std::move(ev));
}

void sess::finish(std::string_view reasonIn, base::Error err) {
  if (finished_) return;
  finished_ = true;
  Config& cfg = h->cfg_;
  // 1.
  const std::string reason = normalEndReason(reasonIn);
  const kep::EndReason end(reason);
  // 2.
  auto [endCtx, endCancel] =
      base::WithTimeout(base::WithoutCancel(ctx), *cfg.Clock, cfg.Timeouts.End);
  // 3. Held keys and buttons are released; no more input.
  if (inputGate) inputGate->Close();
  // 4.
  if (files) files->close();
  // 5.
  if (auto hd = handler()) {
    if (ctrlOpened.load()) {
      base::IgnoreError(hd->End(endCtx, end), "the viewer also hears the signalling end");
    }
    hd->Close(endCtx);
  }
  // 6. + 7.
  cancel();
  base::IgnoreError(wg->Wait(), "session tasks report through stop requests and events");
  // 8.
  if (enc) enc->Close();
  // 9.
  if (video) base::IgnoreError(video->Close(), "the stream's last error changes nothing now");
  // 10. The peer's delivery tasks call into this session: they end before it is torn down.
  if (rp) {
    rp->Close();
    rp->Done().wait(base::Context::Background());
  }
  if (capturer) base::IgnoreError(capturer->Stop(), "stopping twice is harmless; the session ends");
  // 11.
  base::Error serr = base::CatchPanic([&] { return in->End(endCtx, reason); });
  if (serr && !base::Is(serr, signalclient::ErrNotAllowed)) {
    Event ev;
    ev.Kind = EventWarning;
    ev.Detail = std::string(DetailSessionEndNotSent);
    ev.Err = serr;
    emit(std::move(ev));
  }
  // 12.
  base::IgnoreError(h->engine_->EndSession(csid, end),
                    "a session the engine already ended has nothing left to drop");
  // 13. Only this session's mark is lifted; another on the secure desktop keeps the flag.
  h->markSecureDesktop(sid, false);
  // 14.
  aud.auditEnd(reason, by);
  // 15.
  Event ev;
  ev.Kind = EventEnded;
  ev.Reason = reason;
  ev.Err = err;
  emit(std::move(ev));
  // 16.
  endCancel();
}

}  // namespace kestrova::session::internal
