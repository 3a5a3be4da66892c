#include "desktop/service/helper.h"

#include <chrono>
#include <utility>
#include <variant>

#include "base/format.h"
#include "desktop/service/helper_internal.h"
#include "platform/net/conn.h"

namespace kestrova::service {
namespace internal {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

template <class T>
T orDefault(T v, T def) {
  return v > T{} ? v : def;
}

}  // namespace

void onceEvent::Close() {
  {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
  }
  s_->cv.notify_all();
}

bool onceEvent::Closed() const {
  std::lock_guard lock(s_->mu);
  return s_->closed;
}

bool onceEvent::Wait(const base::Context& ctx) {
  std::shared_ptr<State> s = s_;
  base::OnDoneGuard wake(ctx, [s] {
    std::lock_guard lock(s->mu);
    s->cv.notify_all();
  });
  std::unique_lock lock(s->mu);
  s->cv.wait(lock, [&] { return s->closed || ctx.Done(); });
  return s->closed;
}

LeaveReason leaveReasonOf(std::string_view event) {
  if (event == "session-lock") return LeaveReason::kSessionLock;
  if (event == "session-unlock") return LeaveReason::kSessionUnlock;
  if (event == "session-change") return LeaveReason::kSessionChange;
  return LeaveReason::kDesktopSwitch;
}

helperState::helperState(const Helper& h, Pipe& stream, Writer& w, const base::Context& parent)
    : h_(&h),
      stream_(&stream),
      w_(&w),
      clock_(h.Clock != nullptr ? h.Clock : &base::SystemClock()),
      screen_(*this, w, h.Capture, h.Log, *clock_) {
  auto [ctx, cancel] = base::WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

helperState::~helperState() {
  cancel_();
  base::IgnoreError(stream_->Close(), "the run is over; nothing more is read or written");
  base::IgnoreError(tasks_.Wait(), "the tasks leave their results in the run's state");
}

base::Error helperState::run(Reader& r) {
  tasks_.Go([this, &r](const base::Context&) {
    base::Error err = readLoop(r);
    {
      std::lock_guard lock(ends_->mu);
      ends_->readDone = true;
      ends_->readErr = std::move(err);
    }
    ends_->cv.notify_all();
    cancel_();
    return base::Error();
  });
  tasks_.Go([this](const base::Context&) {
    base::Error err = captureLoop();
    {
      std::lock_guard lock(ends_->mu);
      ends_->episodeDone = true;
      ends_->episodeErr = std::move(err);
    }
    ends_->cv.notify_all();
    return base::Error();
  });

  {
    std::unique_lock lock(ends_->mu);
    ends_->cv.wait(lock, [&] { return ends_->episodeDone || ends_->exit; });
    // Once the episode has finished, its final message gets its grace even when the episode
    // task was quicker, so that closing the stream never cuts off the reason for leaving.
    if (ends_->exit) {
      std::shared_ptr<ends> e = ends_;
      const base::Duration grace = e->grace;
      lock.unlock();
      base::TimerPtr timer = clock_->AfterFunc(grace, [e] {
        {
          std::lock_guard l(e->mu);
          e->graceOver = true;
        }
        e->cv.notify_all();
      });
      lock.lock();
      ends_->cv.wait(lock, [&] { return ends_->lastSent || ends_->graceOver; });
      ends_->cv.wait(lock, [&] { return ends_->episodeDone || ends_->graceOver; });
      lock.unlock();
      timer->Stop();
    }
  }

  // No task may start a final message from here on.
  exitOnce_.store(true);
  halt();
  cancel_();
  if (HelperGuard* g = guard_.load()) {
    base::IgnoreError(g->Close(), "the episode is over; the guard's own failures were recorded");
  }

  base::Error episodeErr, readErr;
  bool readDone = false;
  {
    std::lock_guard lock(ends_->mu);
    episodeErr = ends_->episodeErr;
    readDone = ends_->readDone;
    readErr = ends_->readErr;
  }
  base::Error result;
  if (episodeErr) {
    result = episodeErr;
  } else if (base::Error g = guardErr()) {
    result = g;
  } else if (readDone) {
    result = readErr;
  }

  // Closing the stream is what ends a read or write still blocked on it.
  base::IgnoreError(stream_->Close(), "the run is over; nothing more is read or written");
  base::IgnoreError(tasks_.Wait(), "the tasks leave their results in the run's state");
  if (h_->Injector) {
    std::lock_guard lock(injMu_);
    releaseAllLocked();
  }
  cancel_();
  return result;
}

base::Error helperState::readLoop(Reader& r) {
  for (;;) {
    base::Result<Message> m = r.Read();
    if (!m) {
      if (base::Is(m.error(), net::ErrEOF)) return {};
      return base::Errorf("read service: %w", m.error());
    }
    if (const auto* in = std::get_if<Input>(&*m)) {
      inject(*in);
    } else if (std::holds_alternative<Stop>(*m)) {
      return {};
    } else if (const auto* sel = std::get_if<Select>(&*m)) {
      screen_.Select(sel->Monitor);
    } else if (const auto* cfg = std::get_if<HelperConfig>(&*m)) {
      if (gotCfg_) return base::Errorf("%w: second helper config", ErrProtocol);
      gotCfg_ = true;
      config_.TrySend(cfg->Lang);
    } else if (std::holds_alternative<Refresh>(*m)) {
      screen_.Refresh();
    } else {
      return base::Errorf("%w: unexpected type %d from service", ErrProtocol,
                          static_cast<int>(Type(*m)));
    }
  }
}

void helperState::releaseAllLocked() {
  if (!h_->Injector) return;
  base::IgnoreError(h_->Injector->ReleaseAll(),
                    "nothing more can be done about held input; the next release tries again");
}

void helperState::inject(const Input& in) {
  input::Injector* inj = h_->Injector.get();
  if (inj == nullptr) return;
  std::lock_guard lock(injMu_);
  if (halted_ || !validLocked(grant_.load())) return;
  base::Error err;
  switch (in.Kind) {
    case InputKind::kMove: {
      std::optional<capture::Monitor> m = screen_.MonitorAt(in.MonX, in.MonY, in.MonW, in.MonH);
      if (!m) {
        h_->Log.Warn("mouse move for an unknown monitor dropped");
        return;
      }
      err = inj->MouseMove(*m, in.PX, in.PY);
      break;
    }
    case InputKind::kButton:
      err = inj->MouseButton(in.Button, in.Down);
      break;
    case InputKind::kWheel:
      err = inj->Wheel(in.DX, in.DY);
      break;
    case InputKind::kKey:
      err = inj->Key(in.Usage, in.Down, in.Repeat);
      break;
    case InputKind::kText:
      err = inj->Text(in.Text);
      break;
    case InputKind::kReleaseAll:
      err = inj->ReleaseAll();
      break;
    default:
      return;
  }
  // A refused event is not retried, and one per pointer move could flood the log: this is a
  // debug line, and the logger keeps none.
  base::IgnoreError(err, "inject failed: a debug-level event, not retried");
}

bool helperState::validLocked(const std::shared_ptr<const grantRec>& g) {
  return g && g->epoch == epoch_.load() && onDesktop_.load() && clock_->Monotonic() < g->until;
}

bool helperState::grantValid() { return validLocked(grant_.load()); }

std::optional<uint64_t> helperState::grantEpoch() {
  std::shared_ptr<const grantRec> g = grant_.load();
  if (!g) return std::nullopt;
  return g->epoch;
}

bool helperState::capturingFor(uint64_t epoch) {
  std::shared_ptr<const grantRec> g = grant_.load();
  return g && g->epoch == epoch && validLocked(g);
}

base::Duration helperState::approve() {
  std::lock_guard lock(injMu_);
  const base::Duration now = clock_->Monotonic();
  if (halted_ || !onDesktop_.load()) return now;
  const uint64_t e = epoch_.fetch_add(1) + 1;
  const base::Duration until = now + orDefault(h_->ApprovalLifetime, ApprovalLifetime);
  grant_.store(std::make_shared<const grantRec>(grantRec{.epoch = e, .until = until}));
  return until;
}

void helperState::revoke() {
  std::lock_guard lock(injMu_);
  grant_.store(nullptr);
  epoch_.fetch_add(1);
  releaseAllLocked();
}

void helperState::halt() {
  std::lock_guard lock(injMu_);
  halted_ = true;
  grant_.store(nullptr);
  epoch_.fetch_add(1);
  releaseAllLocked();
}

void helperState::finishWith(std::optional<Message> final) {
  if (exitOnce_.exchange(true)) return;
  finishClaimed(std::move(final));
}

void helperState::finishClaimed(std::optional<Message> final) {
  {
    std::lock_guard lock(ends_->mu);
    ends_->grace =
        final && std::holds_alternative<Emergency>(*final) ? kEmergencyGrace : kExitGrace;
  }
  onDesktop_.store(false);
  halt();
  cancel_();
  auto sent = [e = ends_] {
    {
      std::lock_guard lock(e->mu);
      e->lastSent = true;
    }
    e->cv.notify_all();
  };
  if (final) {
    tasks_.Go([this, m = std::move(*final), sent](const base::Context&) {
      base::IgnoreError(w_->Write(m),
                        "the run ends either way; a service that is gone is seen by the read side");
      sent();
      return base::Error();
    });
  } else {
    sent();
  }
  {
    std::lock_guard lock(ends_->mu);
    ends_->exit = true;
  }
  ends_->cv.notify_all();
}

void helperState::leave(LeaveReason reason) {
  // Several watchers can see the desktop go at once; only the one that ends the run says why.
  if (exitOnce_.exchange(true)) return;
  h_->Log.Info("the secure desktop was left", {{"reason", String(reason)}});
  finishClaimed(SecureState{.State = SecureStateValue::kSecureInactive, .ID = 0, .Reason = reason});
}

LeaveReason helperState::onWinlogon() {
  base::Result<std::string> name = base::Fail(ErrWatchdog);
  if (h_->InputDesktop) {
    if (base::Error err = base::CatchPanicVoid([&] { name = h_->InputDesktop(); })) {
      name = base::Fail(err);
    }
  }
  if (!name) {
    h_->Log.Warn("input desktop unreadable: ending the episode", {{"err", name.error()}});
    return LeaveReason::kDesktopUnreadable;
  }
  if (equalFold(*name, kSecureDesktopName)) return LeaveReason::kNone;
  return LeaveReason::kNotWinlogon;
}

base::Error helperState::setPhase(IndicatorPhase phase, const Code& code) {
  HelperGuard* g = guard_.load();
  base::Error err = g != nullptr ? g->SetPhase(phase, code) : ErrIndicator;
  if (!err) return {};
  // Texts that fail while the episode is already ending (the guard closing under it) are not
  // the episode's failure.
  if (!ctx_.Done()) {
    recordGuardErr(base::Errorf("%w: indicator text: %w", ErrIndicator, err));
    finish();
  }
  return err;
}

void helperState::codeFailed(base::Error err) {
  recordGuardErr(base::Errorf("%w: %w", ErrIndicator, err));
  finish();
}

base::Error helperState::report(ApprovalState state) {
  if (!activeSent_.Wait(ctx_)) return ctx_.Err() ? ctx_.Err() : base::Canceled;
  return w_->Write(Approval{.State = state, .ID = 0});
}

void helperState::recordGuardErr(base::Error err) {
  std::lock_guard lock(guardErrMu_);
  if (!guardErr_) guardErr_ = std::move(err);
}

base::Error helperState::guardErr() const {
  std::lock_guard lock(guardErrMu_);
  return guardErr_;
}

HelperGuard* helperState::startGuard() {
  base::Result<Lang> lang = config_.Recv(ctx_);
  if (!lang || ctx_.Done()) return nullptr;
  if (!screen_.Selected().Wait(ctx_) || ctx_.Done()) return nullptr;

  if (!h_->InputDesktop) {
    recordGuardErr(ErrWatchdog);
    finish();
    return nullptr;
  }
  if (!h_->StartGuard) {
    recordGuardErr(ErrIndicator);
    finish();
    return nullptr;
  }
  auto gate = std::make_shared<ApprovalGate>(
      *clock_, orDefault(h_->ApprovalTimeout, service::ApprovalTimeout));
  {
    std::lock_guard lock(injMu_);
    gate_ = gate;
  }
  base::Result<std::unique_ptr<HelperGuard>> g = base::Fail(ErrIndicator);
  if (base::Error err = base::CatchPanicVoid([&] { g = h_->StartGuard(ctx_, *lang, gate); })) {
    g = base::Fail(err);
  }
  if (g && !*g) g = base::Fail(ErrNoApprovalGate);
  if (!g) {
    recordGuardErr(base::Errorf("%w: %w", ErrIndicator, g.error()));
    finish();
    return nullptr;
  }
  guardOwned_ = std::move(*g);
  guard_.store(guardOwned_.get());
  return guardOwned_.get();
}

base::Error helperState::captureLoop() {
  HelperGuard* g = startGuard();
  if (g == nullptr) return {};

  base::TaskGroup watchers;
  struct Cleanup {
    helperState* s;
    base::TaskGroup* watchers;
    HelperGuard* g;
    ~Cleanup() {
      s->cancel_();
      base::IgnoreError(watchers->Wait(), "the watchers report through the run's state");
      base::IgnoreError(g->Close(), "the episode is over; the guard's failures were recorded");
    }
  } cleanup{this, &watchers, g};

  if (LeaveReason why = onWinlogon(); why != LeaveReason::kNone) {
    leave(why == LeaveReason::kNotWinlogon ? LeaveReason::kNotWinlogonAtStart : why);
    return {};
  }
  {
    std::lock_guard lock(injMu_);
    if (halted_) return {};
    onDesktop_.store(true);
  }
  watchers.Go([this, g](const base::Context&) {
    watchGuard(*g);
    return base::Error();
  });
  watchers.Go([this, g](const base::Context&) {
    watchDesktop(*g);
    return base::Error();
  });

  if (base::Error err = w_->Write(SecureState{
          .State = SecureStateValue::kSecureActive, .ID = 0, .Reason = LeaveReason::kNone})) {
    return err;
  }
  activeSent_.Close();

  std::shared_ptr<ApprovalGate> gate;
  {
    std::lock_guard lock(injMu_);
    gate = gate_;
  }
  watchers.Go([this, gate](const base::Context&) {
    ApprovalTask(*gate, *this, h_->Log, *clock_).approvalLoop(ctx_);
    return base::Error();
  });

  const int fps = orDefault(h_->FPS, kDefaultFPS);
  const base::Duration interval =
      std::chrono::duration_cast<base::Duration>(std::chrono::seconds(1)) / fps;
  while (granted_.Wait(ctx_) && !ctx_.Done()) {
    if (!grantValid()) continue;
    if (!screen_.captureGranted(ctx_, interval)) break;
  }
  return {};
}

void helperState::watchDesktop(HelperGuard& g) {
  const base::Duration poll = orDefault(h_->DesktopPoll, kDesktopPoll);
  for (;;) {
    auto [tick, stop] = base::WithTimeout(ctx_, *clock_, poll);
    base::Result<std::string> name = g.DesktopSwitch().Recv(tick);
    if (!name && base::Is(name.error(), base::ErrQueueClosed)) {
      // A guard that no longer reports events still leaves the poll.
      base::IgnoreError(clock_->Sleep(tick, poll), "the tick's end is checked below");
    }
    stop();
    if (name) {
      leave(leaveReasonOf(*name));
      return;
    }
    if (ctx_.Done()) return;
    if (LeaveReason why = onWinlogon(); why != LeaveReason::kNone) {
      leave(why);
      return;
    }
  }
}

void helperState::watchGuard(HelperGuard& g) {
  auto [wait, cancel] = base::WithCancel(ctx_);
  bool emergency = false;
  {
    base::OnDoneGuard done(g.Done(), cancel);
    emergency = g.Emergency().Wait(wait);
  }
  cancel();
  if (emergency) {
    h_->Log.Warn("emergency hotkey pressed on the secure desktop");
    finishWith(Emergency{});
    return;
  }
  if (ctx_.Done()) return;
  recordGuardErr(base::Errorf("%w: the indicator or the hook stopped", ErrIndicator));
  finish();
}

}  // namespace internal

base::Error Helper::Run(const base::Context& ctx, Pipe& stream) const {
  Reader r(stream, Role::kService);
  Writer w(stream);
  {
    // The handshake waits as long as the service takes; only ctx ends it early.
    base::OnDoneGuard closeOnEnd(ctx, [&stream] {
      base::IgnoreError(stream.Close(), "closing is how a blocked read is ended");
    });
    if (base::Error err = handshake(r, w, Role::kHelper, Role::kService, false)) {
      return base::Errorf("helper handshake: %w", err);
    }
  }
  internal::helperState st(*this, stream, w, ctx);
  return st.run(r);
}

}  // namespace kestrova::service
