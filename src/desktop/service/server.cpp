#include "desktop/service/server.h"

#include <chrono>
#include <utility>

#include "base/format.h"
#include "base/task.h"
#include "desktop/service/server_internal.h"
#include "platform/net/conn.h"

namespace kestrova::service {
namespace internal {
namespace {

base::Duration serverOrDefault(base::Duration d, base::Duration def) {
  return d > base::Duration::zero() ? d : def;
}

}  // namespace

ConnState::ConnState(const Server& srv, const base::Context& parent, Pipe& pipe)
    : s(srv),
      clock(srv.Now != nullptr ? srv.Now : &base::SystemClock()),
      helloTimeout(serverOrDefault(srv.HelloTimeout, kDefaultHelloTimeout)),
      stopGrace(serverOrDefault(srv.StopGrace, kDefaultStopGrace)),
      minLaunchInterval(srv.MinLaunchInterval == base::Duration::zero() ? kDefaultMinLaunchInterval
                                                                        : srv.MinLaunchInterval),
      appWriteTimeout(serverOrDefault(srv.AppWriteTimeout, kDefaultAppWriteTimeout)),
      app(pipe) {
  auto [c, cancelFn] = base::WithCancel(parent);
  ctx = c;
  cancel = cancelFn;
  stallSignal = Signal(ctx);
}

ConnState::~ConnState() {
  cancel();
  base::IgnoreError(wg.Wait(), "the connection's tasks report nothing through the group");
}

void ConnState::emit(ServerEvent e) const {
  if (!s.OnEvent) return;
  if (auto err = base::CatchPanicVoid([&] { s.OnEvent(e); })) {
    s.Log.Warn("event callback failed", {{"event", e}, {"err", err}});
  }
}

void ConnState::start() {
  wg.Go([this](const base::Context&) {
    appWriter();
    return base::Error();
  });
  wg.Go([this](const base::Context&) {
    stallWatch();
    return base::Error();
  });
}

bool ConnState::toApp(const Tile& t) {
  // The helper's reader reuses its buffer for the next frame.
  auto pix = std::make_shared<const std::vector<uint8_t>>(t.Pix.begin(), t.Pix.end());
  Tile copy = t;
  copy.Pix = *pix;
  return toAppItem(AppItem{Message(copy), std::move(pix)});
}

bool ConnState::toAppItem(AppItem item) {
  if (appQ.TrySend(item)) return true;
  if (ctx.Done()) return false;
  auto [limited, release] = base::WithTimeout(ctx, *clock, appWriteTimeout);
  base::Error err = appQ.Send(limited, std::move(item));
  release();
  if (!err) return true;
  if (!ctx.Done()) triggerStall();
  return false;
}

void ConnState::appWriter() {
  // Armed around each write; it only signals, since the stall reaction must not run on the
  // clock's thread.
  base::TimerPtr timer =
      clock->AfterFunc(appWriteTimeout, [stall = stallSignal.close] { stall(); });
  timer->Stop();
  for (;;) {
    auto item = appQ.Recv(ctx);
    if (!item) break;
    timer->Reset(appWriteTimeout);
    base::Error err = app.Write(item->m);
    timer->Stop();
    if (err) {
      triggerStall();
      break;
    }
  }
  timer->Stop();
}

void ConnState::stallWatch() {
  stallSignal.ctx.Wait();
  if (ctx.Done()) return;
  s.Log.Warn("the app does not read its pipe: stopping the helper and dropping the connection");
  emit("app_stalled");
  std::shared_ptr<HelperRun> run;
  {
    std::lock_guard lock(mu);
    armed = false;
    run = helper;
  }
  if (run) {
    wg.Go([this, run](const base::Context&) {
      stopHelper(run);
      return base::Error();
    });
  }
  cancel();
}

void ConnState::emergency(const std::shared_ptr<HelperRun>& run) {
  bool wasArmed;
  {
    std::lock_guard lock(mu);
    wasArmed = armed;
    armed = false;
    latched = true;
  }
  stopHelper(run);
  s.Log.Warn("emergency hotkey on the secure desktop: disarmed");
  emit("emergency");
  if (wasArmed) emit("disarmed");
  if (s.OnEmergency) {
    if (auto err = base::CatchPanicVoid(s.OnEmergency)) {
      s.Log.Warn("emergency callback failed", {{"err", err}});
    }
  }
  toApp(Emergency{});
}

void ConnState::disarm() {
  bool wasArmed;
  std::shared_ptr<HelperRun> run;
  {
    std::lock_guard lock(mu);
    wasArmed = armed;
    armed = false;
    run = helper;
  }
  if (run) stopHelper(run);
  if (wasArmed) emit("disarmed");
}

void ConnState::arm(const Arm& a) {
  base::Error err;
  if (s.ArmAllowed) {
    err = base::CatchPanic(s.ArmAllowed);
  }
  bool wasArmed;
  {
    std::lock_guard lock(mu);
    if (!err && latched) err = ErrArmLatched;
    wasArmed = armed;
    if (!err) {
      armed = true;
      lang = a.Lang;
    }
  }
  if (err) {
    s.Log.Warn("arm refused", {{"err", err}});
    emit("arm_refused");
    disarm();
    return;
  }
  if (!wasArmed) emit("armed");
}

void ConnState::sas() {
  // The launch budget is left alone: a Ctrl+Alt+Del starts no helper, and a token spent here
  // would keep the next secure desktop from getting one. The request needs a helper that the
  // owner approved, and the interval bounds how often it is made.
  bool allowed = false;
  {
    std::lock_guard lock(mu);
    const base::Duration t = now();
    allowed = armed && s.SAS && helper && helper->active && helper->approved &&
              (!lastSAS || t - *lastSAS >= kSASInterval);
    if (allowed) lastSAS = t;
  }
  if (!allowed) {
    emit("sas_refused");
    return;
  }
  if (auto err = base::CatchPanic(s.SAS)) {
    s.Log.Warn("SendSAS failed", {{"err", err}});
    return;
  }
  emit("sas");
}

void ConnState::handle(const Message& m, base::Error& err) {
  switch (Type(m)) {
    case MsgType::kSelect: {
      const uint8_t idx = std::get<Select>(m).Monitor;
      std::shared_ptr<HelperRun> run;
      {
        std::lock_guard lock(mu);
        monitor = idx;
        if (helper && helper->w) run = helper;
      }
      if (run) toHelper(run, Select{idx});
      return;
    }
    case MsgType::kSecureRequest:
      secureRequest(std::get<SecureRequest>(m).ID);
      return;
    case MsgType::kInput: {
      std::shared_ptr<HelperRun> run;
      {
        std::lock_guard lock(mu);
        if (armed && helper && helper->active && helper->approved) run = helper;
      }
      if (run) toHelper(run, m);
      return;
    }
    case MsgType::kArm: {
      const auto& a = std::get<Arm>(m);
      if (a.Input) {
        arm(a);
      } else {
        disarm();
      }
      return;
    }
    case MsgType::kDisarm:
      disarm();
      return;
    case MsgType::kSAS:
      sas();
      return;
    case MsgType::kHello:
      err = base::Errorf("%w: second hello", ErrProtocol);
      return;
    default:
      err = base::Errorf("%w: unexpected type %d from app", ErrProtocol, static_cast<int>(Type(m)));
      return;
  }
}

base::Error ConnState::readLoop(Reader& r) {
  for (;;) {
    auto m = r.Read();
    if (!m) {
      if (ctx.Done() || base::Is(m.error(), net::ErrEOF)) return {};
      return base::Errorf("read app: %w", m.error());
    }
    base::Error err;
    handle(*m, err);
    if (err) return err;
  }
}

void ConnState::shutdown() {
  std::shared_ptr<HelperRun> run;
  {
    std::lock_guard lock(mu);
    armed = false;
    run = helper;
  }
  if (run) stopHelper(run);
  cancel();
  base::IgnoreError(wg.Wait(), "the connection's tasks report nothing through the group");
}

}  // namespace internal

base::Error Server::ServeConn(const base::Context& parent, std::unique_ptr<Pipe> pipe) const {
  Pipe* const p = pipe.get();
  auto closePipe = [p] { base::IgnoreError(p->Close(), "closing only ends the connection"); };
  auto c = std::make_unique<internal::ConnState>(*this, parent, *p);
  // The pipe closes as soon as the connection ends, which ends a read or write stuck on it.
  base::OnDoneGuard closeOnEnd(c->ctx, closePipe);

  Reader r(*p, Role::kApp);
  {
    auto [hello, release] = base::WithTimeout(c->ctx, *c->clock, c->helloTimeout);
    base::OnDoneGuard cut(hello, closePipe);
    base::Error err = handshake(r, c->app, Role::kService, Role::kApp, /*first=*/false);
    const bool fired = !cut.Stop();
    const base::Error why = hello.Err();
    release();
    if (err || fired) {
      // A handshake cut short failed because of the limit (or the caller), whatever it read.
      c->cancel();
      c.reset();
      closePipe();
      return base::Errorf("app handshake: %w", fired ? why : err);
    }
  }

  c->start();
  base::Error err = c->readLoop(r);
  c->shutdown();
  closeOnEnd.Stop();
  c.reset();
  closePipe();
  return err;
}

base::Error armRefusal(const base::Error& installErr, std::optional<base::Duration> lastEmergency,
                       base::Duration now) {
  if (installErr) return installErr;
  if (lastEmergency) {
    const base::Duration ago = now - *lastEmergency;
    if (ago < internal::kEmergencyArmBlock) {
      return base::Errorf("emergency hotkey pressed %s ago",
                          base::FormatDuration(std::chrono::round<base::seconds>(ago)));
    }
  }
  return {};
}

}  // namespace kestrova::service
