// The helper's guard as a test drives it: desktop events, the emergency hotkey, the guard's
// end and the texts shown are in the test's hands; the owner's keys go to the gate directly.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "base/signal.h"
#include "desktop/service/approval.h"
#include "desktop/service/guard.h"

namespace kestrova::service::testutil {

// The guard as the helper sees it, driven by the test.
class FakeGuard final : public HelperGuard {
 public:
  explicit FakeGuard(std::shared_ptr<ApprovalGate> g) : gate(std::move(g)) {
    auto [c, cancel] = base::WithCancel(base::Context::Background());
    done = std::move(c);
    stop = std::move(cancel);
  }
  base::Error Close() override {
    if (closes != nullptr) closes->fetch_add(1);
    return {};
  }
  base::Queue<std::string>& DesktopSwitch() override { return switched; }
  const base::Context& Done() const override { return done; }
  base::Signal& Emergency() override { return emergency; }
  base::Error SetPhase(IndicatorPhase p, const Code&) override {
    std::lock_guard l(mu);
    phases.push_back(p);
    return phaseErr;
  }
  std::vector<IndicatorPhase> Phases() {
    std::lock_guard l(mu);
    return phases;
  }

  std::shared_ptr<ApprovalGate> gate;
  base::Queue<std::string> switched{1};
  base::Context done;
  base::CancelFunc stop;
  base::Signal emergency;
  std::atomic<int>* closes = nullptr;
  std::mutex mu;
  std::vector<IndicatorPhase> phases;
  base::Error phaseErr;
};

// What the helper owns: a view of a guard the test keeps, so that the test can still look at
// the guard after the run that closed it has ended.
class SharedGuard final : public HelperGuard {
 public:
  explicit SharedGuard(std::shared_ptr<FakeGuard> g) : g_(std::move(g)) {}
  base::Error Close() override { return g_->Close(); }
  base::Queue<std::string>& DesktopSwitch() override { return g_->DesktopSwitch(); }
  const base::Context& Done() const override { return g_->Done(); }
  base::Signal& Emergency() override { return g_->Emergency(); }
  base::Error SetPhase(IndicatorPhase p, const Code& code) override {
    return g_->SetPhase(p, code);
  }

 private:
  std::shared_ptr<FakeGuard> g_;
};

// The owner presses and releases the key vk on the physical keyboard.
inline void Press(ApprovalGate& gate, uint32_t vk) {
  winhook::KeyboardEvent e;
  e.Message = 0x100;
  e.VK = vk;
  gate.Keyboard(e);
  e.Message = 0x101;
  e.Flags = 0x80;
  gate.Keyboard(e);
}

}  // namespace kestrova::service::testutil
