#include "desktop/service/approval.h"

#include <utility>

#include "base/format.h"
#include "base/random.h"

namespace kestrova::service {

namespace {
constexpr uint32_t kPending = static_cast<uint32_t>(ApprovalState::kPending);
}  // namespace

std::string Code::String() const {
  std::string s;
  for (size_t i = 0; i < Digits.size(); ++i) {
    if (i > 0) s += ' ';
    s += static_cast<char>('0' + Digits[i]);
  }
  return s;
}

namespace internal {
base::Result<Code> newCodeFrom(const std::function<base::Error(std::span<uint8_t>)>& random) {
  Code c;
  for (uint8_t& d : c.Digits) {
    for (;;) {
      uint8_t b = 0;
      if (base::Error err = random(std::span<uint8_t>(&b, 1))) {
        return base::Fail(base::Errorf("approval code: %w", err));
      }
      // 250 is the largest multiple of 10 a byte holds: dropping the rest keeps every digit
      // equally likely.
      if (b >= 250) continue;
      d = static_cast<uint8_t>(b % 10);
      break;
    }
  }
  return c;
}
}  // namespace internal

base::Result<Code> NewCode() { return internal::newCodeFrom(base::TryRandomFill); }

ApprovalGate::ApprovalGate(base::Clock& clock, base::Duration timeout)
    : clock_(&clock),
      base_(clock.Monotonic()),
      timeout_(timeout > base::Duration::zero() ? timeout : ApprovalTimeout) {}

int64_t ApprovalGate::offset() const { return (clock_->Monotonic() - base_).count(); }

uint32_t ApprovalGate::NewRound(const Code& code) {
  auto r = std::make_shared<gateRound>();
  r->gen = gens_.fetch_add(1) + 1;
  r->code = code;
  round_.store(r);
  return r->gen;
}

bool ApprovalGate::Open(uint32_t gen, base::Duration now) {
  auto r = round_.load();
  if (!r || r->gen != gen) return false;
  int64_t expected = -1;
  const int64_t from = (now - base_ + kRoundOpenDelay).count();
  return r->from.compare_exchange_strong(expected, from);
}

void ApprovalGate::MarkHeld(std::span<const uint32_t> vks) {
  uint32_t mask = 0;
  for (uint32_t vk : vks) {
    if (int bit = keyBit(vk); bit >= 0) mask |= 1u << bit;
  }
  held_.fetch_or(mask);
}

std::optional<ApprovalGate::RoundInfo> ApprovalGate::Round() const {
  auto r = round_.load();
  if (!r) return std::nullopt;
  return RoundInfo{r->gen, r->code, r->from.load() >= 0};
}

bool ApprovalGate::RoundClosed(uint32_t gen) const {
  auto r = round_.load();
  return r && r->gen == gen && r->closed.load();
}

bool ApprovalGate::decide(ApprovalState s) {
  uint32_t expected = kPending;
  return state_.compare_exchange_strong(expected, static_cast<uint32_t>(s));
}

bool ApprovalGate::Expire() {
  if (!decide(ApprovalState::kTimeout)) return false;
  Signal();
  return true;
}

bool ApprovalGate::Revoke() {
  if (State() != ApprovalState::kApprove) return false;
  round_.store(nullptr);
  uint32_t expected = static_cast<uint32_t>(ApprovalState::kApprove);
  if (!state_.compare_exchange_strong(expected, kPending)) return false;
  wrong_.store(0);
  return true;
}

winhook::Action ApprovalGate::Keyboard(const winhook::KeyboardEvent& e) {
  constexpr winhook::Action kDecided = winhook::ActionSwallow | winhook::ActionQueue;
  const int bit = keyBit(e.VK);
  if (bit < 0) return winhook::ActionPass;
  // Consent comes from the person at the keyboard, never from synthesised input (the viewer's
  // included).
  if (e.Injected()) return winhook::ActionPass;
  const uint32_t mask = 1u << bit;
  if (e.Up()) {
    held_.fetch_and(~mask);
    if ((swallowed_ & mask) != 0) {
      swallowed_ &= ~mask;
      return winhook::ActionSwallow;
    }
    return winhook::ActionPass;
  }
  if ((held_.load() & mask) != 0) return winhook::ActionPass;
  if ((swallowed_ & mask) != 0) return winhook::ActionSwallow;  // auto-repeat of a taken key
  if (state_.load() != kPending) return winhook::ActionPass;
  swallowed_ |= mask;

  if (e.VK == kVkEscape) return decide(ApprovalState::kDeny) ? kDecided : winhook::ActionSwallow;

  auto r = round_.load();
  if (!r || r->closed.load()) return winhook::ActionSwallow;
  const int64_t from = r->from.load();
  if (from < 0 || offset() < from) return winhook::ActionSwallow;
  if (pos_gen_ != r->gen) {
    pos_gen_ = r->gen;
    pos_ = 0;
  }
  const uint8_t digit = static_cast<uint8_t>(bit % 10);
  if (digit == r->code.Digits[static_cast<size_t>(pos_)]) {
    if (++pos_ < static_cast<int>(r->code.Digits.size())) return winhook::ActionSwallow;
    pos_ = 0;
    return decide(ApprovalState::kApprove) ? kDecided : winhook::ActionSwallow;
  }
  pos_ = 0;
  if (r->closed.exchange(true)) return winhook::ActionSwallow;
  if (wrong_.fetch_add(1) + 1 >= kWrongCodesToRefuse) decide(ApprovalState::kDeny);
  return kDecided;
}

winhook::Action ApprovalGate::System(const winhook::SystemEvent& e) {
  if (winhook::InputStale(e.Code)) {
    pos_ = 0;
    swallowed_ = 0;
  }
  return winhook::ActionPass;
}

ApprovalTask::ApprovalTask(ApprovalGate& gate, ApprovalRun& run, const base::Logger& log,
                           base::Clock& clock)
    : gate_(&gate), run_(&run), log_(&log), clock_(&clock) {}

namespace {

// Stops a timer when the scope ends, so that no timer of a finished request fires later.
struct TimerStop {
  base::TimerPtr t;
  ~TimerStop() {
    if (t) t->Stop();
  }
};

}  // namespace

bool ApprovalTask::ask(const base::Context& ctx) {
  // The request's timer and the pause timer only raise flags and wake the gate's signal, so
  // the task waits on one thing.
  struct Flags {
    std::atomic<bool> expired{false};
    std::atomic<bool> paused{false};
  };
  auto flags = std::make_shared<Flags>();
  std::shared_ptr<base::Signal> wake = gate_->decided_;
  TimerStop request{clock_->AfterFunc(gate_->Timeout(), [flags, wake] {
    flags->expired.store(true);
    wake->Notify();
  })};

  for (;;) {
    auto code = NewCode();
    if (!code) {
      run_->codeFailed(code.error());
      return false;
    }
    const uint32_t gen = gate_->NewRound(*code);
    if (base::Error err = run_->setPhase(IndicatorPhase::kCodePrompt, *code)) return false;
    if (!run_->onDesktop()) {
      run_->leave(LeaveReason::kNotWinlogon);
      return false;
    }
    if (LeaveReason why = run_->onWinlogon(); why != LeaveReason::kNone) {
      run_->leave(why);
      return false;
    }
    gate_->Open(gen, clock_->Monotonic());

    for (;;) {
      if (!wake->Wait(ctx)) return false;
      if (flags->expired.load()) {
        gate_->Expire();
        return true;
      }
      if (gate_->State() != ApprovalState::kPending) return true;
      if (gate_->RoundClosed(gen)) break;
    }

    if (base::Error err = run_->setPhase(IndicatorPhase::kWrongCode, *code)) return false;
    flags->paused.store(false);
    TimerStop pause{clock_->AfterFunc(wrongPause, [flags, wake] {
      flags->paused.store(true);
      wake->Notify();
    })};
    for (;;) {
      if (!wake->Wait(ctx)) return false;
      if (flags->expired.load()) {
        gate_->Expire();
        return true;
      }
      // An Esc during the pause is acted on when the pause ends.
      if (flags->paused.load()) break;
    }
    if (gate_->State() != ApprovalState::kPending) return true;
  }
}

bool ApprovalTask::waitLifetime(const base::Context& ctx, base::Duration until) {
  const base::Duration left = until - clock_->Monotonic();
  if (left <= base::Duration::zero()) return !ctx.Done();
  auto done = std::make_shared<base::Signal>();
  TimerStop t{clock_->AfterFunc(left, [done] { done->Notify(); })};
  return done->Wait(ctx);
}

void ApprovalTask::approvalLoop(const base::Context& ctx) {
  for (;;) {
    if (!ask(ctx)) return;
    const ApprovalState state = gate_->State();
    switch (state) {
      case ApprovalState::kApprove: {
        const base::Duration until = run_->approve();
        const Code code = gate_->Round() ? gate_->Round()->Code : Code{};
        if (base::Error err = run_->setPhase(IndicatorPhase::kRemoteControl, code)) return;
        log_->Info("the owner approved control on the secure desktop");
        if (base::Error err = run_->report(ApprovalState::kApprove)) return;
        run_->granted();
        if (!waitLifetime(ctx, until)) return;
        run_->revoke();
        gate_->Revoke();
        log_->Info("the approval on the secure desktop expired: asking again");
        if (base::Error err = run_->report(ApprovalState::kExpire)) return;
        continue;
      }
      case ApprovalState::kDeny:
      case ApprovalState::kTimeout: {
        run_->halt();
        log_->Info("control on the secure desktop refused", {{"state", String(state)}});
        const Code code = gate_->Round() ? gate_->Round()->Code : Code{};
        if (base::Error err = run_->setPhase(IndicatorPhase::kRefused, code)) return;
        base::IgnoreError(run_->report(state),
                          "the task ends here either way; a service that is gone ends the run "
                          "through its read side");
        return;
      }
      default:
        return;
    }
  }
}

}  // namespace kestrova::service
