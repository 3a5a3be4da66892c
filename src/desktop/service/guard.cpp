#include "desktop/service/guard.h"

#include <utility>

#include "agent/guard/shield.h"
#include "base/format.h"

namespace kestrova::service {

namespace internal {
bool hookWatch::observe(const base::Result<uint32_t>& last_input, uint32_t last_hook) {
  if (!last_input) {
    // A failed query leaves the stale count as it was.
    return ++failed_ >= kHookWatchLimit;
  }
  failed_ = 0;
  // The tick counter wraps after 49.7 days: the signed difference stays right across it.
  const auto ahead = static_cast<int32_t>(*last_input - last_hook);
  if (ahead > kHookStaleMillis) return ++stale_ >= kHookWatchLimit;
  stale_ = 0;
  return false;
}
}  // namespace internal

namespace {

class secureGuard final : public HelperGuard {
 public:
  secureGuard(const base::Context& ctx, Lang lang, std::shared_ptr<ApprovalGate> gate,
              GuardSystem sys)
      : lang_(lang), gate_(std::move(gate)), sys_(std::move(sys)) {
    std::tie(done_, close_done_) = base::WithCancel(base::Context::Background());
    std::tie(dead_, close_dead_) = base::WithCancel(base::Context::Background());
    std::tie(stop_, close_stop_) = base::WithCancel(ctx);
  }

  ~secureGuard() override { base::IgnoreError(Close(), "nobody is left to hear it"); }

  base::Error start() {
    auto ind = sys_.StartIndicator(indicatorStartRows(lang_));
    if (!ind) return ind.error();
    ind_ = std::move(*ind);

    auto hook = sys_.StartHook(stop_);
    if (!hook) {
      base::IgnoreError(ind_->Close(), "the start error is the one to report");
      ind_.reset();
      return base::Errorf("emergency hotkey: %w", hook.error());
    }
    hook_ = std::move(*hook);

    if (base::Error err = addFilters()) {
      base::IgnoreError(hook_->Close(), "the registration error is the one to report");
      base::IgnoreError(ind_->Close(), "the registration error is the one to report");
      hook_.reset();
      ind_.reset();
      return err;
    }

    // done closes on the first of: the engine stopped, the bar ended, the hook found dead.
    auto close_done = close_done_;
    regs_.push_back(hook_->Done().OnDone(close_done));
    regs_.push_back(ind_->Done().OnDone(close_done));
    regs_.push_back(dead_.OnDone(close_done));

    tasks_ = std::make_unique<base::TaskGroup>(stop_);
    tasks_->Go([this](const base::Context& c) {
      watchHook(c);
      return base::Error();
    });
    return base::Error();
  }

  base::Error Close() override {
    std::call_once(close_once_, [this] {
      close_stop_();
      if (tasks_) base::IgnoreError(tasks_->Wait(), "the watchdog returns no error");
      std::vector<base::Error> errs;
      if (hook_) errs.push_back(hook_->Close());
      if (ind_) errs.push_back(ind_->Close());
      close_err_ = base::Join(std::move(errs));
    });
    return close_err_;
  }

  base::Queue<std::string>& DesktopSwitch() override { return switched_; }
  const base::Context& Done() const override { return done_; }
  base::Signal& Emergency() override { return *emergency_; }

  base::Error SetPhase(IndicatorPhase phase, const Code& code) override {
    if (base::Error err = ind_->show(IndicatorRows(phase, lang_, code), kPhaseShowLimit)) {
      return err;
    }
    if (phase == IndicatorPhase::kCodePrompt) {
      const std::vector<uint32_t> down = sys_.KeysDown();
      gate_->MarkHeld(down);
    }
    return base::Error();
  }

 private:
  base::Error addFilters() {
    auto hotkey = std::make_shared<guard::EmergencyHotkey>();
    winhook::Filter emergency;
    emergency.Name = "helper.emergency-hotkey";
    emergency.Keyboard = [hotkey](const winhook::KeyboardEvent& e) { return hotkey->Keyboard(e); };
    emergency.System = [hotkey](const winhook::SystemEvent& e) { return hotkey->System(e); };
    emergency.Deliver = [sig = emergency_](const winhook::Event& e) {
      if (e.kind == winhook::Kind::kKeyboard) sig->Notify();
    };
    if (auto r = hook_->Add(std::move(emergency)); !r) {
      return base::Errorf("emergency hotkey filter: %w", r.error());
    }

    winhook::Filter approval;
    approval.Name = "helper.approval";
    approval.Keyboard = [g = gate_](const winhook::KeyboardEvent& e) { return g->Keyboard(e); };
    approval.System = [g = gate_](const winhook::SystemEvent& e) { return g->System(e); };
    approval.Deliver = [g = gate_](const winhook::Event&) { g->Signal(); };
    if (auto r = hook_->Add(std::move(approval)); !r) {
      return base::Errorf("approval keys filter: %w", r.error());
    }

    last_hook_->store(sys_.TickCount());
    winhook::Filter watch;
    watch.Name = "helper.watch";
    watch.Keyboard = [last = last_hook_](const winhook::KeyboardEvent& e) {
      last->store(e.Time);
      return winhook::ActionPass;
    };
    watch.Mouse = [last = last_hook_](const winhook::MouseEvent& e) {
      last->store(e.Time);
      return winhook::ActionPass;
    };
    watch.System = [](const winhook::SystemEvent& e) {
      return winhook::InputStale(e.Code) ? winhook::ActionQueue : winhook::ActionPass;
    };
    watch.Deliver = [this](const winhook::Event& e) {
      if (e.kind == winhook::Kind::kSystem) {
        switched_.TrySend(std::string(winhook::String(e.System.Code)));
      }
    };
    if (auto r = hook_->Add(std::move(watch)); !r) {
      return base::Errorf("desktop watch filter: %w", r.error());
    }
    return base::Error();
  }

  void watchHook(const base::Context& ctx) {
    internal::hookWatch counters;
    while (!hook_->Done().Done()) {
      if (sys_.Clock->Sleep(ctx, kHookWatchEvery)) return;
      if (counters.observe(sys_.LastInputTick(), last_hook_->load())) {
        close_dead_();
        return;
      }
    }
  }

  Lang lang_;
  std::shared_ptr<ApprovalGate> gate_;
  GuardSystem sys_;
  std::unique_ptr<Indicator> ind_;
  std::unique_ptr<winhook::Hook> hook_;
  // Shared with the filters and deliveries, which the engine may still hold while stopping.
  std::shared_ptr<base::Signal> emergency_ = std::make_shared<base::Signal>();
  std::shared_ptr<std::atomic<uint32_t>> last_hook_ = std::make_shared<std::atomic<uint32_t>>(0);
  base::Queue<std::string> switched_{1};
  base::Context done_, dead_, stop_;
  base::CancelFunc close_done_, close_dead_, close_stop_;
  std::vector<base::Context::Registration> regs_;
  std::unique_ptr<base::TaskGroup> tasks_;
  std::once_flag close_once_;
  base::Error close_err_;
};

}  // namespace

base::Result<std::unique_ptr<HelperGuard>> startSecureGuard(const base::Context& ctx, Lang lang,
                                                            std::shared_ptr<ApprovalGate> gate,
                                                            GuardSystem sys) {
  if (!gate) return base::Fail(ErrNoApprovalGate);
  auto g = std::make_unique<secureGuard>(ctx, lang, std::move(gate), std::move(sys));
  if (base::Error err = g->start()) return base::Fail(err);
  return std::unique_ptr<HelperGuard>(std::move(g));
}

}  // namespace kestrova::service

#include "platform/x11/secureinput.h"

namespace kestrova::service {

GuardSystem DefaultGuardSystem() {
  // One connection for the watchdog's queries and the held-key reads; when it cannot be had
  // every query fails, and five failures in a row end the episode.
  auto opened = x11::InputState::Open();
  std::shared_ptr<x11::InputState> input;
  base::Error open_err;
  if (opened) {
    input = std::move(*opened);
  } else {
    open_err = opened.error();
  }
  GuardSystem s;
  // On X11 only grabbed keys can be kept from the desktop: the gate's answer keys.
  s.StartHook = [](const base::Context& ctx) {
    return winhook::Start(ctx, {.SwallowKeys = {AnswerKeys.begin(), AnswerKeys.end()}});
  };
  s.LastInputTick = [input, open_err]() -> base::Result<uint32_t> {
    if (!input) return base::Fail(open_err);
    return input->LastInputTick();
  };
  s.TickCount = [] { return x11::TickCount(); };
  s.KeysDown = [input]() -> std::vector<uint32_t> {
    if (!input) return {};
    auto keys = input->KeysDown();
    if (!keys) return {};
    return *keys;
  };
  s.StartIndicator = [](const std::vector<IndicatorRow>& rows) { return StartIndicator(rows); };
  return s;
}

}  // namespace kestrova::service
