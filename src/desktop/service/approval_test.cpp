#include "desktop/service/approval.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/task.h"
#include "testing/error_matchers.h"

namespace kestrova::service {
namespace {

using ::kestrova::testing::IsError;
using ::testing::ElementsAre;
using winhook::ActionPass;
using winhook::ActionSwallow;
constexpr winhook::Action kDecided = winhook::ActionSwallow | winhook::ActionQueue;

winhook::KeyboardEvent Key(uint32_t vk, bool up = false, uint32_t extra_flags = 0) {
  winhook::KeyboardEvent e;
  e.Message = up ? 0x101 : 0x100;
  e.VK = vk;
  e.Flags = (up ? 0x80 : 0) | extra_flags;
  return e;
}

constexpr uint32_t Top(int d) { return 0x30 + static_cast<uint32_t>(d); }
constexpr uint32_t Pad(int d) { return 0x60 + static_cast<uint32_t>(d); }

// A gate with one open round of code 1 2 3, opened so that its digits count.
struct OpenGate {
  base::FakeClock clock;
  ApprovalGate gate{clock};
  uint32_t gen = 0;
  explicit OpenGate(Code code = Code{{1, 2, 3}}) {
    gen = gate.NewRound(code);
    EXPECT_TRUE(gate.Open(gen, clock.Monotonic()));
    clock.Advance(kRoundOpenDelay);
  }
  // A press and release; the press's answer.
  winhook::Action Tap(uint32_t vk) {
    const winhook::Action a = gate.Keyboard(Key(vk));
    EXPECT_EQ(gate.Keyboard(Key(vk, true)), a == ActionPass ? ActionPass : ActionSwallow) << vk;
    return a;
  }
};

TEST(ApprovalCodeTest, DigitsAreUniformAndFailuresWrap) {
  std::deque<uint8_t> bytes = {250, 255, 7, 13, 249};
  auto code = internal::newCodeFrom([&](std::span<uint8_t> out) {
    out[0] = bytes.front();
    bytes.pop_front();
    return base::Error();
  });
  ASSERT_OK(code);
  EXPECT_EQ(*code, (Code{{7, 3, 9}}));
  EXPECT_EQ(code->String(), "7 3 9");

  const base::Error boom = base::Error::New("boom");
  auto failed = internal::newCodeFrom([&](std::span<uint8_t>) { return boom; });
  EXPECT_THAT(failed, IsError(boom));
  EXPECT_EQ(failed.error().Text(), "approval code: boom");

  for (int i = 0; i < 20; ++i) {
    auto c = NewCode();
    ASSERT_OK(c);
    for (uint8_t d : c->Digits) EXPECT_LT(d, 10);
  }
}

TEST(ApprovalGateTest, DigitsBeforeTheRoundOpensAreSwallowedAndIgnored) {
  base::FakeClock clock;
  ApprovalGate gate(clock);
  const uint32_t gen = gate.NewRound(Code{{1, 2, 3}});
  for (uint32_t vk : {Top(1), Top(2), Top(3)}) EXPECT_EQ(gate.Keyboard(Key(vk)), ActionSwallow);
  for (uint32_t vk : {Top(1), Top(2), Top(3)}) gate.Keyboard(Key(vk, true));
  EXPECT_TRUE(gate.Open(gen, clock.Monotonic()));
  EXPECT_FALSE(gate.Open(gen, clock.Monotonic()));
  EXPECT_FALSE(gate.Open(gen + 1, clock.Monotonic()));
  clock.Advance(kRoundOpenDelay - base::milliseconds(1));
  for (uint32_t vk : {Top(1), Top(2), Top(3)}) {
    EXPECT_EQ(gate.Keyboard(Key(vk)), ActionSwallow);
    gate.Keyboard(Key(vk, true));
  }
  EXPECT_EQ(gate.State(), ApprovalState::kPending);
  EXPECT_FALSE(gate.RoundClosed(gen));

  clock.Advance(base::milliseconds(1));
  EXPECT_EQ(gate.Keyboard(Key(Top(1))), ActionSwallow);
  EXPECT_EQ(gate.Keyboard(Key(Top(2))), ActionSwallow);
  EXPECT_EQ(gate.Keyboard(Key(Top(3))), kDecided);
  EXPECT_TRUE(gate.Approved());
}

TEST(ApprovalGateTest, TypingTheCode) {
  struct Case {
    const char* name;
    std::vector<uint32_t> keys;
    ApprovalState want;
  };
  const Case cases[] = {
      {"top row", {Top(1), Top(2), Top(3)}, ApprovalState::kApprove},
      {"keypad", {Pad(1), Pad(2), Pad(3)}, ApprovalState::kApprove},
      {"mixed", {Pad(1), Top(2), Pad(3)}, ApprovalState::kApprove},
      {"other keys do not matter", {Top(1), 0x41, 0x0D, Top(2), Top(3)}, ApprovalState::kApprove},
      {"esc", {Top(1), 0x1B}, ApprovalState::kDeny},
      {"wrong digit", {Top(1), Top(3), Top(2), Top(3)}, ApprovalState::kPending},
  };
  for (const Case& c : cases) {
    OpenGate g;
    for (uint32_t vk : c.keys) g.Tap(vk);
    EXPECT_EQ(g.gate.State(), c.want) << c.name;
  }
}

TEST(ApprovalGateTest, InjectedKeysPassAndNeverCount) {
  for (uint32_t flag : {0x10u, 0x02u}) {
    OpenGate g;
    for (uint32_t vk : {Top(1), Top(2), Top(3)}) {
      EXPECT_EQ(g.gate.Keyboard(Key(vk, false, flag)), ActionPass);
      EXPECT_EQ(g.gate.Keyboard(Key(vk, true, flag)), ActionPass);
    }
    EXPECT_EQ(g.gate.Keyboard(Key(0x1B, false, flag)), ActionPass);
    EXPECT_EQ(g.gate.State(), ApprovalState::kPending) << flag;
    // A wrong injected digit does not close the round either.
    EXPECT_EQ(g.gate.Keyboard(Key(Top(9), false, flag)), ActionPass);
    EXPECT_FALSE(g.gate.RoundClosed(g.gen));
  }
}

TEST(ApprovalGateTest, AKeyHeldWhenTheCodeWasShownPassesUntilReleased) {
  OpenGate g;
  const uint32_t held[] = {Top(1), 0x1B, 0x41};
  g.gate.MarkHeld(held);
  // Repeats of the held digit and Esc pass and count for nothing.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(g.gate.Keyboard(Key(Top(1))), ActionPass);
    EXPECT_EQ(g.gate.Keyboard(Key(0x1B)), ActionPass);
  }
  EXPECT_EQ(g.gate.State(), ApprovalState::kPending);
  EXPECT_EQ(g.gate.Keyboard(Key(Top(1), true)), ActionPass);
  EXPECT_EQ(g.gate.Keyboard(Key(0x1B, true)), ActionPass);
  // Released once, the keys are the owner's again.
  EXPECT_EQ(g.Tap(Top(1)), ActionSwallow);
  EXPECT_EQ(g.Tap(Top(2)), ActionSwallow);
  EXPECT_EQ(g.Tap(Top(3)), kDecided);
  EXPECT_TRUE(g.gate.Approved());
}

TEST(ApprovalGateTest, AutoRepeatOfATakenDigitCountsOnce) {
  OpenGate g(Code{{1, 1, 2}});
  EXPECT_EQ(g.gate.Keyboard(Key(Top(1))), ActionSwallow);
  EXPECT_EQ(g.gate.Keyboard(Key(Top(1))), ActionSwallow);  // repeat: not the second 1
  EXPECT_EQ(g.gate.Keyboard(Key(Top(1))), ActionSwallow);
  EXPECT_EQ(g.gate.Keyboard(Key(Top(1), true)), ActionSwallow);
  EXPECT_EQ(g.Tap(Top(2)), kDecided);  // wrong: the code's second digit is 1
  EXPECT_TRUE(g.gate.RoundClosed(g.gen));
  EXPECT_EQ(g.gate.State(), ApprovalState::kPending);
}

TEST(ApprovalGateTest, AWrongDigitClosesTheRoundAndTheThirdWrongCodeRefuses) {
  OpenGate g;
  EXPECT_EQ(g.Tap(Top(1)), ActionSwallow);
  EXPECT_EQ(g.Tap(Top(9)), kDecided);
  EXPECT_TRUE(g.gate.RoundClosed(g.gen));
  EXPECT_EQ(g.gate.Wrong(), 1);
  // The rest of this round is swallowed and ignored, the right code included.
  for (uint32_t vk : {Top(1), Top(2), Top(3), Top(7)}) EXPECT_EQ(g.Tap(vk), ActionSwallow);
  EXPECT_EQ(g.gate.Wrong(), 1);
  EXPECT_EQ(g.gate.State(), ApprovalState::kPending);

  for (int wrong = 2; wrong <= 3; ++wrong) {
    const uint32_t gen = g.gate.NewRound(Code{{4, 5, 6}});
    EXPECT_FALSE(g.gate.RoundClosed(g.gen));
    g.gate.Open(gen, g.clock.Monotonic());
    g.clock.Advance(kRoundOpenDelay);
    EXPECT_EQ(g.Tap(Top(4)), ActionSwallow);
    EXPECT_EQ(g.Tap(Top(4)), kDecided);
    EXPECT_EQ(g.gate.Wrong(), wrong);
  }
  EXPECT_EQ(g.gate.State(), ApprovalState::kDeny);
}

TEST(ApprovalGateTest, AfterADecisionKeysPassToTheDesktop) {
  OpenGate g;
  EXPECT_EQ(g.gate.Keyboard(Key(0x1B)), kDecided);
  EXPECT_EQ(g.gate.State(), ApprovalState::kDeny);
  // The Esc that decided keeps its release; everything after passes.
  EXPECT_EQ(g.gate.Keyboard(Key(0x1B, true)), ActionSwallow);
  for (uint32_t vk : {Top(1), Top(2), Top(3), Pad(4), 0x1Bu}) EXPECT_EQ(g.Tap(vk), ActionPass);
  EXPECT_FALSE(g.gate.Expire());
  EXPECT_FALSE(g.gate.Revoke());
  EXPECT_EQ(g.gate.State(), ApprovalState::kDeny);
}

TEST(ApprovalGateTest, ASystemEventRestartsTheCode) {
  struct Case {
    winhook::SystemCode code;
    bool restarts;
  };
  for (const Case& c : {Case{winhook::SystemCode::kDesktopSwitch, true},
                        Case{winhook::SystemCode::kSessionLock, true},
                        Case{winhook::SystemCode::kSessionUnlock, true},
                        Case{winhook::SystemCode::kSessionChange, true},
                        Case{winhook::SystemCode::kLocationChange, false}}) {
    OpenGate g;
    g.Tap(Top(1));
    EXPECT_EQ(g.gate.Keyboard(Key(Top(2))), ActionSwallow);
    EXPECT_EQ(g.gate.System(winhook::SystemEvent{c.code}), ActionPass);
    // The release of a key taken before a reset is no longer the gate's to swallow.
    EXPECT_EQ(g.gate.Keyboard(Key(Top(2), true)), c.restarts ? ActionPass : ActionSwallow);
    g.Tap(Top(3));
    const auto name = winhook::String(c.code);
    if (c.restarts) {
      EXPECT_TRUE(g.gate.RoundClosed(g.gen)) << name;
      EXPECT_EQ(g.gate.State(), ApprovalState::kPending) << name;
    } else {
      EXPECT_TRUE(g.gate.Approved()) << name;
    }
  }
}

TEST(ApprovalGateTest, RevokeAndExpire) {
  OpenGate g;
  EXPECT_FALSE(g.gate.Revoke());
  g.Tap(Top(5));  // one wrong code
  const uint32_t gen = g.gate.NewRound(Code{{1, 2, 3}});
  g.gate.Open(gen, g.clock.Monotonic());
  g.clock.Advance(kRoundOpenDelay);
  for (uint32_t vk : {Top(1), Top(2), Top(3)}) g.Tap(vk);
  ASSERT_TRUE(g.gate.Approved());
  EXPECT_EQ(g.gate.Wrong(), 1);
  EXPECT_TRUE(g.gate.Revoke());
  EXPECT_EQ(g.gate.State(), ApprovalState::kPending);
  EXPECT_EQ(g.gate.Wrong(), 0);
  EXPECT_FALSE(g.gate.Round().has_value());
  // Without a round digits are swallowed and count for nothing.
  EXPECT_EQ(g.Tap(Top(1)), ActionSwallow);

  g.gate.Decided().TryTake();
  EXPECT_TRUE(g.gate.Expire());
  EXPECT_TRUE(g.gate.Decided().TryTake());
  EXPECT_FALSE(g.gate.Expire());
  EXPECT_EQ(g.gate.State(), ApprovalState::kTimeout);
  EXPECT_EQ(ApprovalGate(g.clock, base::Duration{}).Timeout(), ApprovalTimeout);
}

// The helper's run as the approval task sees it, recording what the task did.
class FakeRun final : public ApprovalRun {
 public:
  explicit FakeRun(base::Clock& clock) : clock_(&clock) {}

  base::Error setPhase(IndicatorPhase phase, const Code& code) override {
    return record("phase " + std::to_string(static_cast<int>(phase)) +
                      (phase == IndicatorPhase::kCodePrompt ? " " + code.String() : ""),
                  phase_err_);
  }
  bool onDesktop() override { return on_desktop_.load(); }
  LeaveReason onWinlogon() override { return LeaveReason::kNone; }
  void leave(LeaveReason r) override { base::IgnoreError(record("leave " + String(r)), ""); }
  void codeFailed(base::Error err) override {
    base::IgnoreError(record("code failed " + err.Text()), "");
  }
  base::Duration approve() override {
    base::IgnoreError(record("approve"), "");
    return clock_->Monotonic() + ApprovalLifetime;
  }
  void revoke() override { base::IgnoreError(record("revoke"), ""); }
  void halt() override { base::IgnoreError(record("halt"), ""); }
  base::Error report(ApprovalState s) override { return record("report " + String(s)); }
  void granted() override { base::IgnoreError(record("granted"), ""); }

  // Waits until n steps were recorded; all of them.
  std::vector<std::string> WaitSteps(size_t n) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [&] { return steps_.size() >= n; }))
        << "only " << steps_.size() << " steps";
    return steps_;
  }
  std::vector<std::string> Steps() {
    std::lock_guard lock(mu_);
    return steps_;
  }
  void FailPhases(base::Error err) {
    std::lock_guard lock(mu_);
    phase_err_ = err;
  }
  std::atomic<bool> on_desktop_{true};

 private:
  base::Error record(std::string step, base::Error err = base::Error()) {
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(step));
    cv_.notify_all();
    return err;
  }
  base::Clock* clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> steps_;
  base::Error phase_err_;
};

// The approval task on its own thread over a fake clock; the test types as the hook thread.
struct TaskRig {
  base::FakeClock clock;
  ApprovalGate gate{clock};
  FakeRun run{clock};
  base::Logger log;
  ApprovalTask task{gate, run, log, clock};
  base::TaskGroup tasks;
  std::atomic<bool> ended{false};

  void Start(bool loop = true) {
    tasks.Go([this, loop](const base::Context& ctx) {
      if (loop) {
        task.approvalLoop(ctx);
      } else {
        asked = task.ask(ctx);
      }
      ended.store(true);
      return base::Error();
    });
  }
  ~TaskRig() {
    tasks.Cancel();
    base::IgnoreError(tasks.Wait(), "tasks return no error");
  }
  // Waits until round gen (or a later one) is open and returns its code.
  Code WaitOpen(uint32_t gen) {
    for (int i = 0; i < 10000; ++i) {
      if (auto r = gate.Round(); r && r->Gen >= gen && r->Opened) return r->Code;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "round " << gen << " never opened";
    return Code{};
  }
  // Types keys as the hook thread would, signalling as the filter's delivery does.
  void Type(std::initializer_list<uint32_t> vks) {
    for (uint32_t vk : vks) {
      if (gate.Keyboard(Key(vk)) & winhook::ActionQueue) gate.Signal();
      gate.Keyboard(Key(vk, true));
    }
  }
  void TypeCode(const Code& c) {
    for (uint8_t d : c.Digits) Type({Top(d)});
  }
  void TypeWrong(const Code& c) { Type({Top((c.Digits[0] + 1) % 10)}); }
  // Advances the clock once a timer beyond the request's own is armed.
  void AdvanceWhenArmed(size_t timers, base::Duration d) {
    ASSERT_TRUE(clock.WaitForPending(timers));
    clock.Advance(d);
  }
  std::atomic<bool> asked{false};
};

TEST(ApprovalTaskTest, AnApprovalLastsItsLifeAndTheOwnerIsAskedAgain) {
  TaskRig r;
  r.Start();
  const Code first = r.WaitOpen(1);
  r.clock.Advance(kRoundOpenDelay);
  r.TypeCode(first);
  auto steps = r.run.WaitSteps(5);
  EXPECT_THAT(steps, ElementsAre("phase 0 " + first.String(), "approve", "phase 1",
                                 "report approve", "granted"));
  // Typing after the approval reaches the desktop.
  EXPECT_EQ(r.gate.Keyboard(Key(Top(first.Digits[0]))), ActionPass);
  r.gate.Keyboard(Key(Top(first.Digits[0]), true));

  r.AdvanceWhenArmed(1, ApprovalLifetime - base::milliseconds(1));
  EXPECT_EQ(r.run.Steps().size(), 5u);
  r.clock.Advance(base::milliseconds(1));
  steps = r.run.WaitSteps(8);
  EXPECT_THAT(std::vector<std::string>(steps.begin() + 5, steps.begin() + 8),
              ElementsAre("revoke", "report expire", ::testing::StartsWith("phase 0 ")));
  const Code second = r.WaitOpen(2);
  EXPECT_EQ(r.gate.Round()->Gen, 2u);
  EXPECT_EQ(steps[7], "phase 0 " + second.String());
  EXPECT_EQ(r.gate.State(), ApprovalState::kPending);
  EXPECT_FALSE(r.ended.load());
}

TEST(ApprovalTaskTest, TheRequestTimesOutSixtySecondsAfterItBeganWhateverTheRounds) {
  TaskRig r;
  r.Start();
  const Code first = r.WaitOpen(1);
  r.clock.Advance(kRoundOpenDelay);
  r.TypeWrong(first);
  r.run.WaitSteps(2);                  // phase 0, phase 3
  r.AdvanceWhenArmed(2, wrongPause);   // the request timer and the pause
  const Code second = r.WaitOpen(2);   // at 3.5 s
  r.clock.Advance(base::seconds(56));  // 59.5 s
  r.clock.Advance(base::milliseconds(499));
  EXPECT_EQ(r.gate.State(), ApprovalState::kPending);
  r.clock.Advance(base::milliseconds(1));
  const auto steps = r.run.WaitSteps(6);
  EXPECT_THAT(steps,
              ElementsAre("phase 0 " + first.String(), "phase 3", "phase 0 " + second.String(),
                          "halt", "phase 2", "report timeout"));
  r.tasks.Cancel();
  ASSERT_OK(r.tasks.Wait());
  EXPECT_EQ(r.gate.State(), ApprovalState::kTimeout);
}

TEST(ApprovalTaskTest, TheThirdWrongCodeRefusesWithoutAPause) {
  TaskRig r;
  r.Start();
  for (uint32_t gen = 1; gen <= 3; ++gen) {
    const Code c = r.WaitOpen(gen);
    r.clock.Advance(kRoundOpenDelay);
    r.TypeWrong(c);
    if (gen < 3) {
      r.run.WaitSteps(gen * 2);
      r.AdvanceWhenArmed(2, wrongPause);
    }
  }
  const auto steps = r.run.WaitSteps(8);
  EXPECT_EQ(steps[5], "halt");
  EXPECT_THAT(std::vector<std::string>(steps.begin() + 5, steps.end()),
              ElementsAre("halt", "phase 2", "report deny"));
  EXPECT_EQ(r.gate.State(), ApprovalState::kDeny);
}

TEST(ApprovalTaskTest, EscDuringThePauseIsActedOnWhenThePauseEnds) {
  TaskRig r;
  r.Start();
  const Code c = r.WaitOpen(1);
  r.clock.Advance(kRoundOpenDelay);
  r.TypeWrong(c);
  r.run.WaitSteps(2);
  r.Type({0x1B});
  EXPECT_EQ(r.gate.State(), ApprovalState::kDeny);
  ASSERT_TRUE(r.clock.WaitForPending(2));
  EXPECT_EQ(r.run.Steps().size(), 2u);
  r.clock.Advance(wrongPause);
  const auto steps = r.run.WaitSteps(5);
  EXPECT_THAT(steps,
              ElementsAre("phase 0 " + c.String(), "phase 3", "halt", "phase 2", "report deny"));
}

TEST(ApprovalTaskTest, ARequestEndsWithoutAnAnswer) {
  {
    SCOPED_TRACE("the helper left the desktop");
    TaskRig r;
    r.run.on_desktop_.store(false);
    r.Start(false);
    const auto steps = r.run.WaitSteps(2);
    EXPECT_THAT(steps, ElementsAre(::testing::StartsWith("phase 0"), "leave not-winlogon"));
    r.tasks.Cancel();
    ASSERT_OK(r.tasks.Wait());
    EXPECT_FALSE(r.asked.load());
  }
  {
    SCOPED_TRACE("the code's text was not shown");
    TaskRig r;
    r.run.FailPhases(base::Error::New("indicator text not shown in time"));
    r.Start();
    r.run.WaitSteps(1);
    ASSERT_OK(r.tasks.Wait());
    EXPECT_EQ(r.run.Steps().size(), 1u);
  }
  {
    SCOPED_TRACE("cancelled while waiting");
    TaskRig r;
    r.Start(false);
    r.WaitOpen(1);
    r.tasks.Cancel();
    ASSERT_OK(r.tasks.Wait());
    EXPECT_FALSE(r.asked.load());
    EXPECT_EQ(r.gate.State(), ApprovalState::kPending);
  }
}

}  // namespace
}  // namespace kestrova::service
