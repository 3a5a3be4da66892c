#include "desktop/service/guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "testing/error_matchers.h"
#include "winhook/fake.h"
#include "winhook/sys.h"

namespace kestrova::service {
namespace {

using ::kestrova::testing::IsError;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A bar that records its texts.
class FakeIndicator final : public Indicator {
 public:
  struct Shared {
    std::mutex mu;
    std::vector<std::vector<IndicatorRow>> shown;
    base::Error show_err, close_err;
    int closes = 0;
    base::Context done;
    base::CancelFunc end;
    Shared() { std::tie(done, end) = base::WithCancel(base::Context::Background()); }
  };
  explicit FakeIndicator(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  base::Error show(const std::vector<IndicatorRow>& rows, base::Duration) override {
    std::lock_guard lock(s_->mu);
    if (s_->show_err) return s_->show_err;
    s_->shown.push_back(rows);
    return base::Error();
  }
  base::Error Close() override {
    std::lock_guard lock(s_->mu);
    ++s_->closes;
    return s_->close_err;
  }
  const base::Context& Done() const override { return s_->done; }

 private:
  std::shared_ptr<Shared> s_;
};

// The guard over the fake hook engine, a fake bar and a scripted last-input query.
struct GuardRig {
  winhook::FakeSys sys;
  base::FakeClock clock;
  std::shared_ptr<ApprovalGate> gate = std::make_shared<ApprovalGate>(clock);
  std::shared_ptr<FakeIndicator::Shared> bar = std::make_shared<FakeIndicator::Shared>();
  base::Error start_bar_err, start_hook_err;
  std::vector<uint32_t> keys_down;
  uint32_t tick_now = 10'000;

  std::mutex mu;
  std::condition_variable cv;
  int queries = 0;
  base::Result<uint32_t> last_input = 10'000u;

  GuardSystem System() {
    GuardSystem s;
    s.StartHook = [this](const base::Context& ctx) -> base::Result<std::unique_ptr<winhook::Hook>> {
      if (start_hook_err) return base::Fail(start_hook_err);
      return winhook::internal::start(ctx, 0, &sys);
    };
    s.LastInputTick = [this]() -> base::Result<uint32_t> {
      std::lock_guard lock(mu);
      ++queries;
      cv.notify_all();
      return last_input;
    };
    s.TickCount = [this] { return tick_now; };
    s.KeysDown = [this] { return keys_down; };
    s.StartIndicator =
        [this](const std::vector<IndicatorRow>& rows) -> base::Result<std::unique_ptr<Indicator>> {
      if (start_bar_err) return base::Fail(start_bar_err);
      std::lock_guard lock(bar->mu);
      bar->shown.push_back(rows);
      return std::unique_ptr<Indicator>(std::make_unique<FakeIndicator>(bar));
    };
    s.Clock = &clock;
    return s;
  }

  base::Result<std::unique_ptr<HelperGuard>> Start() {
    return startSecureGuard(base::Context::Background(), Lang::kEnglish, gate, System());
  }

  void SetLastInput(base::Result<uint32_t> v) {
    std::lock_guard lock(mu);
    last_input = std::move(v);
  }
  // One watchdog period: waits for its timer, moves the clock and waits for its query.
  void Tick() {
    int before = 0;
    {
      std::lock_guard lock(mu);
      before = queries;
    }
    ASSERT_TRUE(clock.WaitForPending(1));
    clock.Advance(kHookWatchEvery);
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return queries > before; }));
  }
};

winhook::FakeSys::Answer Press(winhook::FakeSys& sys, uint32_t vk, bool up = false,
                               uint32_t time = 0, uint32_t flags = 0) {
  winhook::KeyboardRecord r;
  r.vk = vk;
  r.flags = flags | (up ? 0x80 : 0);
  r.time = time;
  return sys.Key(r, up ? 0x101 : 0x100);
}

TEST(SecureGuardTest, TheEmergencyHotkeySignalsOncePerPressAndF12StillPasses) {
  GuardRig r;
  auto g = r.Start();
  ASSERT_OK(g);
  for (uint32_t vk : {0xA2u, 0xA4u, 0xA0u}) Press(r.sys, vk);
  for (int press = 0; press < 2; ++press) {
    auto a = Press(r.sys, 0x7B);
    EXPECT_TRUE(a.passed_on);
    EXPECT_EQ(a.result, 0);
    Press(r.sys, 0x7B);  // auto-repeat adds nothing
    Press(r.sys, 0x7B, true);
    auto [ctx, cancel] =
        base::WithTimeout(base::Context::Background(), base::SystemClock(), base::seconds(10));
    EXPECT_TRUE((*g)->Emergency().Wait(ctx));
  }
  // Injected presses never trigger it; Close waits for every delivery.
  Press(r.sys, 0x7B, false, 0, 0x10);
  Press(r.sys, 0x7B, true, 0, 0x10);
  ASSERT_OK((*g)->Close());
  EXPECT_FALSE((*g)->Emergency().TryTake());
}

TEST(SecureGuardTest, TheOwnersCodeIsSwallowedAndDecidesThroughTheEngine) {
  GuardRig r;
  auto g = r.Start();
  ASSERT_OK(g);
  const uint32_t gen = r.gate->NewRound(Code{{2, 0, 7}});
  r.keys_down = {0x32, 0x41};  // a digit held while the code is shown
  ASSERT_OK((*g)->SetPhase(IndicatorPhase::kCodePrompt, Code{{2, 0, 7}}));
  r.gate->Open(gen, r.clock.Monotonic());
  r.clock.Advance(kRoundOpenDelay);

  EXPECT_TRUE(Press(r.sys, 0x32).passed_on);  // held: it passes and does not count
  EXPECT_TRUE(Press(r.sys, 0x32, true).passed_on);
  for (uint32_t vk : {0x32u, 0x30u, 0x67u}) {
    auto a = Press(r.sys, vk);
    EXPECT_FALSE(a.passed_on) << vk;
    EXPECT_NE(a.result, 0) << vk;
    EXPECT_FALSE(Press(r.sys, vk, true).passed_on) << vk;
  }
  EXPECT_TRUE(r.gate->Approved());
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), base::SystemClock(), base::seconds(10));
  EXPECT_TRUE(r.gate->Decided().Wait(ctx));
  EXPECT_TRUE(Press(r.sys, 0x33).passed_on);  // the keyboard is the desktop's again
  ASSERT_OK((*g)->Close());

  std::lock_guard lock(r.bar->mu);
  ASSERT_EQ(r.bar->shown.size(), 2u);
  EXPECT_EQ(r.bar->shown[0][0].Code, "…");
  EXPECT_EQ(r.bar->shown[1][0].Code, "207");
}

TEST(SecureGuardTest, DesktopAndSessionEventsAreNamedLocationChangesAreNot) {
  GuardRig r;
  auto g = r.Start();
  ASSERT_OK(g);
  auto& switched = (*g)->DesktopSwitch();
  auto next = [&] {
    auto [ctx, cancel] =
        base::WithTimeout(base::Context::Background(), base::SystemClock(), base::seconds(10));
    auto v = switched.Recv(ctx);
    return v ? *v : std::string("none");
  };
  r.sys.WinEvent(winhook::kEventLocationChange, 0x10, 0, 0);
  r.sys.WinEvent(winhook::kEventDesktopSwitch, 0);
  EXPECT_EQ(next(), "desktop-switch");
  r.sys.Session(winhook::kSessionLock);
  EXPECT_EQ(next(), "session-lock");
  r.sys.Session(winhook::kSessionUnlock);
  EXPECT_EQ(next(), "session-unlock");
  ASSERT_OK((*g)->Close());
  EXPECT_FALSE(switched.TryRecv().has_value());
}

TEST(SecureGuardTest, TheWatchdogEndsTheGuardWhenTheHookMissesInput) {
  GuardRig r;
  auto g = r.Start();
  ASSERT_OK(g);
  r.SetLastInput(12'000u);  // 2 s newer than the hook's last event
  for (int i = 0; i < 4; ++i) r.Tick();
  r.SetLastInput(11'000u);  // exactly 1 s: not stale
  r.Tick();
  r.SetLastInput(12'000u);
  for (int i = 0; i < 4; ++i) r.Tick();
  // A fresh key event moves the hook's time along.
  Press(r.sys, 0x41, false, 11'500);
  r.Tick();
  r.SetLastInput(13'000u);
  for (int i = 0; i < 4; ++i) r.Tick();
  EXPECT_FALSE((*g)->Done().Done());
  r.Tick();
  EXPECT_TRUE((*g)->Done().WaitFor(base::seconds(10)));
  ASSERT_OK((*g)->Close());
}

TEST(SecureGuardTest, TheWatchdogEndsTheGuardAfterFiveFailedQueries) {
  GuardRig r;
  auto g = r.Start();
  ASSERT_OK(g);
  const base::Error failed = base::Error::New("x11: screen-saver query failed");
  // Failures do not reset the stale count, and one good query resets the failures.
  r.SetLastInput(12'000u);
  for (int i = 0; i < 3; ++i) r.Tick();
  r.SetLastInput(base::Fail(failed));
  for (int i = 0; i < 4; ++i) r.Tick();
  r.SetLastInput(10'000u);
  r.Tick();
  r.SetLastInput(base::Fail(failed));
  for (int i = 0; i < 4; ++i) r.Tick();
  EXPECT_FALSE((*g)->Done().Done());
  r.Tick();
  EXPECT_TRUE((*g)->Done().WaitFor(base::seconds(10)));
  ASSERT_OK((*g)->Close());
}

TEST(SecureGuardTest, ATickWrapAroundIsNotStale) {
  internal::hookWatch w;
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(w.observe(0x00000100u, 0xFFFFFF00u));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(w.observe(0x00000500u, 0xFFFFFF00u));
  EXPECT_TRUE(w.observe(0x00000500u, 0xFFFFFF00u));
}

TEST(SecureGuardTest, StartFailuresLeaveNothingRunning) {
  {
    GuardRig r;
    EXPECT_THAT(startSecureGuard(base::Context::Background(), Lang::kEnglish, nullptr, r.System()),
                IsError(ErrNoApprovalGate));
  }
  {
    GuardRig r;
    r.start_bar_err = base::Error::New("indicator already shown");
    auto g = r.Start();
    EXPECT_THAT(g, IsError(r.start_bar_err));
    EXPECT_EQ(g.error().Text(), "indicator already shown");
  }
  {
    GuardRig r;
    r.start_hook_err = base::Error::New("winhook: a hook engine is already running");
    auto g = r.Start();
    EXPECT_THAT(g, IsError(r.start_hook_err));
    EXPECT_THAT(g.error().Text(), HasSubstr("emergency hotkey: winhook"));
    EXPECT_EQ(r.bar->closes, 1);
  }
  {
    GuardRig r;
    r.sys.FailSetHook(winhook::kHookKeyboardLL, base::Error::New("no keyboard"));
    auto g = r.Start();
    EXPECT_THAT(g.error().Text(), HasSubstr("emergency hotkey: "));
    EXPECT_EQ(r.bar->closes, 1);
  }
}

TEST(SecureGuardTest, TheEndOfTheEngineOrTheBarClosesDoneAndCloseReportsBoth) {
  {
    GuardRig r;
    auto g = r.Start();
    ASSERT_OK(g);
    const base::Error lost = base::Error::New("display lost");
    r.sys.FailNextMessage(lost);
    EXPECT_TRUE((*g)->Done().WaitFor(base::seconds(10)));
    r.bar->close_err = base::Error::New("indicator window did not close");
    const base::Error err = (*g)->Close();
    EXPECT_THAT(err, IsError(lost));
    EXPECT_THAT(err, IsError(r.bar->close_err));
    EXPECT_EQ((*g)->Close().Text(), err.Text());  // once
    EXPECT_EQ(r.bar->closes, 1);
  }
  {
    GuardRig r;
    auto g = r.Start();
    ASSERT_OK(g);
    r.bar->end();
    EXPECT_TRUE((*g)->Done().WaitFor(base::seconds(10)));
    ASSERT_OK((*g)->Close());
  }
}

TEST(SecureGuardTest, SetPhaseShowsTheTextOrFails) {
  GuardRig r;
  auto g = r.Start();
  ASSERT_OK(g);
  ASSERT_OK((*g)->SetPhase(IndicatorPhase::kRemoteControl, Code{}));
  r.bar->show_err = base::Error::New("indicator text not shown in time");
  EXPECT_THAT((*g)->SetPhase(IndicatorPhase::kCodePrompt, Code{{1, 2, 3}}),
              IsError(r.bar->show_err));
  ASSERT_OK((*g)->Close());
  std::lock_guard lock(r.bar->mu);
  ASSERT_EQ(r.bar->shown.size(), 2u);
  EXPECT_THAT(r.bar->shown[1],
              ElementsAre(IndicatorRow{"Kestrova: remote control — Ctrl+Alt+Shift+F12 stops it"}));
}

}  // namespace
}  // namespace kestrova::service
