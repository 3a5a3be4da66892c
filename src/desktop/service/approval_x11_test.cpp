// The owner's answer on a real display: the guard with the X11 hook engine, the gate and a
// focused window standing for the desktop, typed through XTest on a server of the test's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "base/clock.h"
#include "desktop/service/approval.h"
#include "desktop/service/guard.h"
#include "platform/x11/inputwatch_keywindow.h"
#include "platform/x11/testwindow.h"
#include "platform/x11/xtest.h"
#include "testing/error_matchers.h"
#include "winhook/winhook.h"

namespace kestrova::service {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Keycodes of the test server's keymap (evdev + 8): the top row's 4 and 7, the keypad's 0
// (Num Lock off: its first keysym is Insert), Esc.
constexpr uint32_t kKeycode4 = 13, kKeycode7 = 16, kKeycodeKP0 = 90, kKeycodeEsc = 9;

// Waits until the gate has decided (or the context ended).
bool WaitDecided(ApprovalGate& gate, const base::Context& ctx) {
  while (gate.State() == ApprovalState::kPending) {
    if (!gate.Decided().Wait(ctx)) return false;
  }
  return true;
}

struct Case {
  const char* name;
  bool xtest_physical;
  ApprovalState state;                   // after the code and Esc were typed
  std::vector<uint32_t> window_pressed;  // what the focused window received
};

class ApprovalX11Test : public ::testing::TestWithParam<Case> {};

// The code typed on the keyboard (the XTEST one counted as physical) approves, and none of its
// digits reaches the focused window; Esc typed afterwards does, and changes nothing. Typed as
// synthetic input, the same keys are no answer at all: they reach the window untouched.
TEST_P(ApprovalX11Test, TypedCodeAnswersTheGateWithoutReachingTheDesktop) {
  const Case& c = GetParam();
  auto server = x11::PrivateXServer::Start();
  ASSERT_OK(server);
  auto win = x11::KeyWindow::Open();
  ASSERT_OK(win);

  base::FakeClock clock;
  auto gate = std::make_shared<ApprovalGate>(clock);
  GuardSystem sys = DefaultGuardSystem();
  sys.StartHook = [physical = c.xtest_physical](const base::Context& ctx) {
    return winhook::Start(ctx, {.SwallowKeys = {AnswerKeys.begin(), AnswerKeys.end()},
                                .XTestKeysPhysical = physical});
  };
  auto guard = startSecureGuard(base::Context::Background(), Lang::kEnglish, gate, std::move(sys));
  ASSERT_OK(guard);

  const Code code{{4, 0, 7}};
  const uint32_t gen = gate->NewRound(code);
  ASSERT_OK((*guard)->SetPhase(IndicatorPhase::kCodePrompt, code));
  ASSERT_TRUE(gate->Open(gen, clock.Monotonic()));
  clock.Advance(kRoundOpenDelay);

  auto inj = x11::XTestInjection::Open();
  ASSERT_OK(inj);
  using K = x11::InputEvent::Kind;
  const std::vector<x11::InputEvent> digits = {
      {K::kKey, kKeycode4, true},    {K::kKey, kKeycode4, false}, {K::kKey, kKeycodeKP0, true},
      {K::kKey, kKeycodeKP0, false}, {K::kKey, kKeycode7, true},  {K::kKey, kKeycode7, false}};
  ASSERT_EQ((*inj)->Send(digits).first, digits.size());

  // Real time only bounds the server's round trips.
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), base::SystemClock(), base::seconds(10));
  if (c.state == ApprovalState::kApprove) {
    ASSERT_TRUE(WaitDecided(*gate, ctx));
  } else {
    // The digits went through before the window saw them.
    ASSERT_TRUE((*win)->WaitForPress(ctx, 0x37));
  }
  const std::vector<x11::InputEvent> esc = {{K::kKey, kKeycodeEsc, true},
                                            {K::kKey, kKeycodeEsc, false}};
  ASSERT_EQ((*inj)->Send(esc).first, esc.size());
  // Input reaches the window in order: once Esc is there, every digit has been dealt with.
  ASSERT_TRUE((*win)->WaitForPress(ctx, 0x1B));
  EXPECT_THAT((*win)->Pressed(), ElementsAreArray(c.window_pressed));
  EXPECT_EQ(gate->State(), c.state);
  EXPECT_FALSE((*guard)->Done().Done());
  EXPECT_OK((*guard)->Close());
}

INSTANTIATE_TEST_SUITE_P(
    Keyboards, ApprovalX11Test,
    ::testing::Values(Case{"physical", true, ApprovalState::kApprove, {0x1B}},
                      Case{"injected", false, ApprovalState::kPending, {0x34, 0x60, 0x37, 0x1B}}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kestrova::service
