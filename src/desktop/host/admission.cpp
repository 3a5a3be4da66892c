// Admission of incoming requests: paused declines, the one-at-a-time start-up of the shield,
// the codec and the host loop, the hand-over to the session host and refusals.
#include <utility>

#include "agent/audit/events.h"
#include "base/format.h"
#include "desktop/host/controller.h"
#include "desktop/host/controller_internal.h"
#include "kep/codes.h"

namespace kestrova::host {

namespace internal {

// ---- hub

hub::hub(std::shared_ptr<LiveSettings> live, base::Clock& clock)
    : live_(std::move(live)),
      clock_(&clock),
      in_(std::make_shared<base::Queue<std::shared_ptr<session::Incoming>>>(1)) {}

std::shared_ptr<base::Queue<std::shared_ptr<session::Incoming>>> hub::Incoming(
    const base::Context&) {
  return in_;
}

std::optional<kep::TURNInfo> hub::TURN() {
  std::optional<kep::TURNInfo> out;
  base::IgnoreError(base::CatchPanicVoid([&] { out = live_->TURN(); }),
                    "a failing relay source means no relay servers");
  return out;
}

bool hub::offer(const base::Context& deadline, std::shared_ptr<session::Incoming> in,
                std::function<std::string()> name) {
  if (slot_.Send(deadline, true)) return false;
  auto taken = std::make_shared<base::Queue<bool>>(1);
  auto wrapped =
      std::make_shared<named>(std::move(in), std::move(name), [taken] { taken->TrySend(true); });
  bool ok = true;
  // The slot holder is the only sender, and lets go only once the queue is empty again.
  if (!in_->TrySend(wrapped)) ok = false;
  if (ok && !taken->Recv(deadline)) {
    // Not touched in time: still queued means the host never took it; gone means it did and
    // is about to serve it.
    if (in_->TryRecv()) ok = false;
  }
  static_cast<void>(slot_.TryRecv());  // not an error: frees a slot
  return ok;
}

// ---- named

void named::touch() const {
  std::call_once(once_, [this] {
    if (taken_) taken_();
  });
}
kep::SessionID named::SID() const {
  touch();
  return in_->SID();
}
signalclient::Peer named::Peer() const {
  touch();
  return in_->Peer();
}
std::string named::ViewerName() const {
  touch();
  return in_->ViewerName();
}
std::string named::SAS() const {
  touch();
  return in_->SAS();
}
std::vector<kep::Cap> named::Caps() const {
  touch();
  return in_->Caps();
}
std::string named::Reason() const {
  touch();
  return in_->Reason();
}
base::Error named::Accept(const base::Context& ctx, std::vector<kep::Cap> granted,
                          std::string_view hostName) {
  touch();
  std::string now;
  if (name_) {
    base::IgnoreError(base::CatchPanicVoid([&] { now = name_(); }),
                      "the host name given by the session host stays");
  }
  return in_->Accept(ctx, std::move(granted), now.empty() ? hostName : std::string_view(now));
}
base::Error named::Reject(const base::Context& ctx, std::string_view reason) {
  touch();
  return in_->Reject(ctx, reason);
}
base::Error named::Send(const base::Context& ctx, std::string_view type, std::string_view body) {
  touch();
  return in_->Send(ctx, type, body);
}
base::Queue<signalclient::Message>& named::Messages() {
  touch();
  return in_->Messages();
}
const base::Context& named::Done() const {
  touch();
  return in_->Done();
}
base::Error named::Err() const {
  touch();
  return in_->Err();
}
base::Error named::End(const base::Context& ctx, std::string_view reason) {
  touch();
  return in_->End(ctx, reason);
}

// ---- paused notices

pausedTable::due pausedTable::pausedDue(const std::string& deviceID) {
  std::lock_guard lock(mu_);
  if (table_.size() >= kPausedTableMax) table_.clear();
  const base::Duration now = clock_->Monotonic();
  auto it = table_.find(deviceID);
  if (it == table_.end()) {
    table_.emplace(deviceID, entry{now, 0});
    return {true, 0};
  }
  if (now - it->second.last < kPausedNoticeInterval) {
    ++it->second.suppressed;
    return {false, 0};
  }
  due d{true, it->second.suppressed};
  it->second = entry{now, 0};
  return d;
}

}  // namespace internal

// ---- admission

void Controller::Handle(const base::Context& ctx, std::shared_ptr<session::Incoming> in) {
  if (!in) return;
  if (internal::callBool([l = live_.get()] { return l->Paused(); })) {
    const signalclient::Peer peer = in->Peer();
    bool blocked = false;
    base::IgnoreError(base::CatchPanicVoid([&] { blocked = live_->Blocked(peer.ID); }),
                      "an unreadable block list blocks nobody here; the host checks again");
    if (!blocked) {
      declinePaused(std::move(in));
      return;
    }
  }
  // A viewer who withdraws the request stops every wait below.
  auto [c, cancel] = base::WithCancel(ctx);
  base::OnDoneGuard gone(in->Done(), cancel);
  if (base::Error err = ensure(c)) {
    refuse(*in, err);
  } else if (!deliver(c, in) && !c.Done()) {
    reject(*in, kep::RejectBusy.String());
  }
  gone.Stop();
  cancel();
}

void Controller::declinePaused(std::shared_ptr<session::Incoming> in) {
  if (in->Done().Done()) return;
  const signalclient::Peer peer = in->Peer();
  const auto due = paused_->pausedDue(peer.ID);
  if (due.notify) {
    log_.Info("incoming request declined: incoming connections are paused",
              {{"code", kNoticePaused}});
    if (AuditLog* log = cfg_.Stores.Audit; log != nullptr) {
      audit::RequestPaused ev;
      ev.By = audit::Actor("auto");
      ev.Suppressed = due.suppressed;
      audit::Subject subject;
      subject.PeerID = audit::PeerID(peer.ID);
      subject.PeerKey = audit::PeerKey(peer.Fingerprint);
      auto [c, cancel] =
          base::WithTimeout(base::Context::Background(), *clock_, kPausedAuditTimeout);
      base::Error err = base::CatchPanic([&] { return log->Write(c, subject, ev); });
      cancel();
      if (err) log_.Warn("audit request.paused", {{"err", err}});
    }
    Notice(NoticeEvent{std::string(kNoticePaused), peer.ID});
  }
  reject(*in, kep::RejectPaused.String());
}

base::Error Controller::ensure(const base::Context& ctx) {
  if (base::Error err = bring_.Send(ctx, true)) return ctx.Err() ? ctx.Err() : err;
  base::Error err = ensureLocked(ctx);
  static_cast<void>(bring_.TryRecv());  // not an error: frees a slot
  return err;
}

base::Error Controller::ensureLocked(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrControllerClosed;
  }
  if (base::Error err = ensureGuard()) return base::Errorf("%w: %w", ErrGuardUnavailable, err);
  {
    std::lock_guard lock(mu_);
    if (running_) return {};
  }
  base::Error err = base::CatchPanic([&] { return ensureCodec_(ctx); });
  ask_->finish(err);
  if (err) {
    if (ctx.Done()) return err;
    if (!base::Is(err, openh264::ErrDeclined)) {
      return base::Errorf("%w: %w", ErrEncoderUnavailable, err);
    }
    if (base::Error hw = useHardwareOnly(ctx)) {
      log_.Warn("OpenH264 declined and no hardware encoder works", {{"err", hw}});
      return err;
    }
    log_.Info("OpenH264 download declined: using the hardware encoder only");
  }
  startHost();
  return {};
}

base::Error Controller::ensureGuard() {
  {
    std::lock_guard lock(mu_);
    if (guard_) return {};
  }
  auto sink = consentwin::NewRedactSink(host_->Redact(), log_);
  if (!sink) return sink.error();
  auto run = std::make_shared<guardRun>();
  run->sink = std::move(*sink);
  base::Result<std::shared_ptr<Guard>> g = base::Fail(ErrNoShield);
  base::Error thrown = base::CatchPanicVoid([&] { g = desktop_->StartGuard(ctx_, *run->sink); });
  if (thrown) return thrown;
  if (!g) return g.error();
  if (!*g) return ErrNoShield;
  run->guard = std::move(*g);
  bool closed = false;
  {
    std::lock_guard lock(mu_);
    closed = closed_;
    if (!closed) guard_ = run;
  }
  if (closed) {
    run->guard->Close();
    return ErrControllerClosed;
  }
  lazy_->set(run);
  watchGuard(run);
  return {};
}

base::Error Controller::useHardwareOnly(const base::Context& ctx) {
  hwOnly_->store(true);
  encode::EncoderConfig probe;
  probe.Width = 640;
  probe.Height = 360;
  probe.BitrateBps = 1'500'000;
  auto chain = gated_->Open(ctx, encode::kMIMEH264, probe);
  if (!chain) {
    hwOnly_->store(false);
    return base::Errorf("probe the hardware encoder: %w", chain.error());
  }
  if (base::Error err = (*chain)->Close()) log_.Info("close the probe encoder", {{"err", err}});
  return {};
}

void Controller::refuse(session::Incoming& in, const base::Error& err) {
  if (in.Done().Done()) return;
  std::string_view code = kNoticeRefused;
  if (base::Is(err, openh264::ErrDeclined)) {
    code = kNoticeCodecDeclined;
  } else if (base::Is(err, ErrEncoderUnavailable)) {
    code = kNoticeCodecFailed;
  } else if (base::Is(err, ErrGuardUnavailable)) {
    code = kNoticeGuardFailed;
  }
  log_.Warn("incoming request refused", {{"code", code}, {"err", err}});
  Notice(NoticeEvent{std::string(code), in.Peer().ID});
  reject(in, kep::RejectDenied.String());
}

void Controller::reject(session::Incoming& in, std::string_view reason) {
  auto [c, cancel] = base::WithTimeout(base::Context::Background(), *clock_, kRejectTimeout);
  base::Error err = in.Reject(c, reason);
  cancel();
  if (err) log_.Info("reject incoming request", {{"err", err}});
}

bool Controller::deliver(const base::Context& ctx, std::shared_ptr<session::Incoming> in) {
  auto [c, cancel] = base::WithTimeout(ctx, *clock_, kHandOverTimeout);
  const bool taken = hub_->offer(c, std::move(in), [this] { return hostNameNow(); });
  cancel();
  return taken;
}

}  // namespace kestrova::host
