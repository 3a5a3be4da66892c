#include "desktop/service/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/task.h"
#include "desktop/service/server_fixture_test.h"
#include "desktop/service/server_internal.h"
#include "desktop/service/testutil_test.h"
#include "platform/net/conn.h"
#include "testing/error_matchers.h"

namespace kestrova::service {
namespace {

using kestrova::testing::IsError;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testutil::Conn;
using testutil::FakeHelper;
using testutil::FakeLauncher;

class ServerTest : public testutil::ServerFixture {};

TEST_F(ServerTest, SilentAppIsCutOffAfterTheHelloTimeout) {
  Conn c(MakeServer());
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(base::seconds(5));
  base::Error err = c.Join();
  EXPECT_THAT(err.Text(), HasSubstr("app handshake: "));
  EXPECT_THAT(err, IsError(base::DeadlineExceeded));
  // The service closed its end.
  auto m = c.r->Read();
  EXPECT_THAT(m, IsError(net::ErrEOF));
}

TEST_F(ServerTest, BadHelloEndsTheConnection) {
  Conn c(MakeServer());
  c.Send(Arm{.Input = true});
  base::Error err = c.Join();
  EXPECT_THAT(err, IsError(ErrProtocol));
  EXPECT_THAT(err.Text(), HasSubstr("app handshake: "));
}

TEST_F(ServerTest, SecondHelloEndsTheConnection) {
  Conn c(MakeServer());
  c.Hello();
  c.Send(Hello{kProtocolVersion, Role::kApp});
  base::Error err = c.Join();
  EXPECT_THAT(err, IsError(ErrProtocol));
  EXPECT_EQ(err.Text(), "service: protocol violation: second hello");
}

TEST_F(ServerTest, AppClosingEndsTheConnectionCleanly) {
  Conn c(MakeServer());
  c.Hello();
  base::IgnoreError(c.appPipe->Close(), "test");
  EXPECT_OK(c.Join());
}

TEST_F(ServerTest, ArmingEmitsOnlyChanges) {
  using Send = std::function<void(Conn&)>;
  const Send arm = [](Conn& c) { c.Send(Arm{.Input = true}); };
  const Send armRu = [](Conn& c) { c.Send(Arm{.Input = true, .Lang = Lang::kRussian}); };
  const Send armFalse = [](Conn& c) { c.Send(Arm{.Input = false}); };
  const Send disarm = [](Conn& c) { c.Send(Disarm{}); };
  struct Case {
    std::string name;
    std::vector<Send> steps;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"arm twice", {arm, armRu, disarm}, {"armed", "disarmed"}},
      {"arm false on a fresh connection", {armFalse}, {}},
      {"disarm on a fresh connection", {disarm, disarm}, {}},
      {"arm false disarms", {arm, armFalse, armFalse}, {"armed", "disarmed"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Conn c(MakeServer());
    c.Hello();
    for (const Send& step : tc.steps) step(c);
    // Not armed any more: the request is refused at once, which also shows every step before
    // it was handled.
    c.Send(SecureRequest{9});
    SecureState st = c.NextState();
    EXPECT_EQ(st.State, SecureStateValue::kSecureRefused);
    EXPECT_EQ(st.ID, 9u);
    std::vector<std::string> want = tc.events;
    want.push_back("secure_refused");
    EXPECT_THAT(c.events.All(), ElementsAreArray(want));
  }
  EXPECT_EQ(launcher->Launches(), 0);
}

TEST_F(ServerTest, EmergencyLatchesTheConnectionAndBlocksArmingEverywhere) {
  std::mutex mu;
  std::optional<base::Duration> lastEmergency;
  Server s = MakeServer();
  s.OnEmergency = [&] {
    std::lock_guard lock(mu);
    lastEmergency = clock.Monotonic();
  };
  s.ArmAllowed = [&] {
    std::lock_guard lock(mu);
    return armRefusal(base::Error(), lastEmergency, clock.Monotonic());
  };

  Conn a(s);
  a.Hello();
  auto h = ActiveHelper(a, 1);
  ASSERT_NE(h, nullptr);
  h->Send(Emergency{});
  a.Next<Emergency>();
  SecureState st = a.NextState();
  EXPECT_EQ(st.State, SecureStateValue::kSecureInactive);
  EXPECT_EQ(st.ID, 1u);
  h->ExpectStopped();
  EXPECT_THAT(a.events.All(),
              ElementsAre("armed", "secure_enter", "emergency", "disarmed", "secure_leave"));
  EXPECT_TRUE(Logged("emergency hotkey on the secure desktop: disarmed"));

  // Another connection 3 s later may not arm.
  Advance(base::seconds(3));
  {
    Conn b(s);
    b.Hello();
    b.Send(Arm{.Input = true});
    b.Send(SecureRequest{2});
    EXPECT_EQ(b.NextState().State, SecureStateValue::kSecureRefused);
    EXPECT_THAT(b.events.All(), ElementsAre("arm_refused", "secure_refused"));
    EXPECT_TRUE(Logged("\"msg\":\"arm refused\",\"err\":\"emergency hotkey pressed 3s ago\""));
  }

  // The latched connection stays refused after the 10 s are over.
  Advance(base::seconds(10));
  a.Send(Arm{.Input = true});
  a.Send(SecureRequest{3});
  EXPECT_EQ(a.NextState().State, SecureStateValue::kSecureRefused);
  EXPECT_EQ(a.events.Count("arm_refused"), 1);
  EXPECT_TRUE(Logged("\"err\":\"emergency hotkey pressed on this connection\""));

  // A new connection now arms again.
  Conn d(s);
  d.Hello();
  d.Send(Arm{.Input = true});
  d.Send(Disarm{});
  ASSERT_TRUE(d.events.WaitFor("disarmed"));
  EXPECT_THAT(d.events.All(), ElementsAre("armed", "disarmed"));
}

TEST_F(ServerTest, ArmRefusalRule) {
  const base::Error installErr = base::Error::New("install directory not trusted");
  const base::Duration t = base::seconds(1000);
  EXPECT_EQ(armRefusal(installErr, std::nullopt, t), installErr);
  EXPECT_EQ(armRefusal(installErr, t - base::seconds(1), t), installErr);
  EXPECT_OK(armRefusal(base::Error(), std::nullopt, t));
  EXPECT_EQ(armRefusal(base::Error(), t - base::milliseconds(2600), t).Text(),
            "emergency hotkey pressed 3s ago");
  EXPECT_EQ(armRefusal(base::Error(), t - base::milliseconds(9999), t).Text(),
            "emergency hotkey pressed 10s ago");
  EXPECT_OK(armRefusal(base::Error(), t - base::seconds(10), t));
}

TEST_F(ServerTest, CtrlAltDelFollowsItsRule) {
  for (const bool withSAS : {true, false}) {
    SCOPED_TRACE(withSAS ? "SAS configured" : "no SAS");
    budget = std::make_shared<LaunchBudget>();
    std::atomic<int> calls{0};
    Server s = MakeServer();
    if (withSAS) {
      s.SAS = [&] {
        ++calls;
        return base::Error();
      };
    }
    Conn c(s);
    c.Hello();
    auto h = ActiveHelper(c, 1);
    ASSERT_NE(h, nullptr);
    // Not before the owner approved.
    c.Send(SAS{});
    ASSERT_TRUE(c.events.WaitFor("sas_refused"));
    h->Send(Approval{.State = ApprovalState::kApprove});
    c.Next<Approval>();

    const char* first = withSAS ? "sas" : "sas_refused";
    c.Send(SAS{});
    ASSERT_TRUE(c.events.WaitFor(first, withSAS ? 1 : 2));
    Advance(base::seconds(1));
    c.Send(SAS{});
    ASSERT_TRUE(c.events.WaitFor("sas_refused", withSAS ? 2 : 3));
    Advance(base::seconds(1));
    c.Send(SAS{});
    ASSERT_TRUE(c.events.WaitFor(first, withSAS ? 2 : 4));
    EXPECT_EQ(calls.load(), withSAS ? 2 : 0);

    // Only the launch took a token.
    int left = 0;
    while (budget->Allow(clock.Monotonic())) ++left;
    EXPECT_EQ(left, 3);
  }
}

// Ctrl+Alt+Del starts no helper, so it takes nothing from the launch budget: however often a
// viewer presses it, the next secure desktop still gets its helper.
TEST_F(ServerTest, CtrlAltDelLeavesTheLaunchBudgetToLaunches) {
  budget = std::make_shared<LaunchBudget>(LaunchBudget::Options{.Burst = 2});
  std::atomic<int> calls{0};
  Server s = MakeServer();
  s.SAS = [&] {
    ++calls;
    return base::Error::New("access denied");
  };
  Conn c(s);
  c.Hello();
  auto h = ApprovedHelper(c, 1);
  ASSERT_NE(h, nullptr);
  // More presses than the budget has tokens left, each after the 2 s a connection must wait; a
  // monitor choice behind each press shows when the service has handled it.
  constexpr int kPresses = 3;
  for (int i = 0; i < kPresses; ++i) {
    Advance(base::seconds(2));
    c.Send(SAS{});
    c.Send(Select{static_cast<uint8_t>(i)});
    EXPECT_EQ(testutil::Expect<Select>(h->r).Monitor, i);
  }
  EXPECT_EQ(calls.load(), kPresses);
  // Each failure is only logged.
  EXPECT_TRUE(Logged("\"msg\":\"SendSAS failed\",\"err\":\"access denied\""));
  EXPECT_FALSE(Logged("too many launches"));
  EXPECT_EQ(c.events.Count("sas"), 0);
  EXPECT_EQ(c.events.Count("sas_refused"), 0);

  // The helper ends; the next secure-desktop request gets the token the presses left.
  h->Exit();
  EXPECT_EQ(c.NextState().State, SecureStateValue::kSecureInactive);
  c.Send(SecureRequest{2});
  auto next = NextHelper();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(c.events.Count("launch_limited"), 0);
  EXPECT_EQ(launcher->Launches(), 2);
}

TEST_F(ServerTest, InputReachesTheHelperOnlyAfterApproval) {
  Conn c(MakeServer());
  c.Hello();
  auto h = ActiveHelper(c, 1);
  ASSERT_NE(h, nullptr);
  c.Send(Input{.Kind = InputKind::kKey, .Down = true, .Usage = 4});
  // The Select passes, so the Input before it was handled (and dropped).
  c.Send(Select{2});
  EXPECT_EQ(testutil::Expect<Select>(h->r).Monitor, 2);

  h->Send(Approval{.State = ApprovalState::kApprove});
  c.Next<Approval>();
  c.Send(Input{.Kind = InputKind::kKey, .Down = true, .Usage = 5});
  Input in = testutil::Expect<Input>(h->r);
  EXPECT_EQ(in.Kind, InputKind::kKey);
  EXPECT_EQ(in.Usage, 5);

  // After a disarm nothing more reaches it.
  c.Send(Disarm{});
  h->ExpectStopped();
}

TEST_F(ServerTest, AppThatStopsReadingLosesHelperAndConnection) {
  Conn c(MakeServer());
  c.Hello();
  auto h = ApprovedHelper(c, 1);
  ASSERT_NE(h, nullptr);
  // The helper streams far more than the socket holds; the app reads nothing.
  base::TaskGroup stream;
  stream.Go([&h](const base::Context&) {
    std::vector<uint8_t> pix(size_t{4} * 64 * 64, 0x7f);
    if (h->w.Write(FrameBegin{.W = 640, .H = 640, .Full = true})) return base::Error();
    for (int i = 0; i < 200; ++i) {
      if (h->w.Write(Tile{.X = 0, .Y = 0, .W = 64, .H = 64, .Pix = pix})) return base::Error();
    }
    base::IgnoreError(h->w.Write(FrameEnd{}), "the service may be gone");
    return base::Error();
  });
  // The app writer waits on a write and the relay on room in the app queue.
  ASSERT_TRUE(clock.WaitForPending(2));
  clock.Advance(base::seconds(2));
  ASSERT_TRUE(c.events.WaitFor("app_stalled"));
  EXPECT_OK(c.Join());
  EXPECT_TRUE(
      Logged("the app does not read its pipe: stopping the helper and dropping the connection"));
  h->ExpectStopped();
  base::IgnoreError(h->pipe->Close(), "ends the streaming task");
  base::IgnoreError(stream.Wait(), "test");
  EXPECT_EQ(c.events.Count("disarmed"), 0);
}

TEST_F(ServerTest, AppClosingStopsTheHelper) {
  Conn c(MakeServer());
  c.Hello();
  auto h = ApprovedHelper(c, 1);
  ASSERT_NE(h, nullptr);
  base::IgnoreError(c.appPipe->Close(), "test");
  h->ExpectStopped();
  EXPECT_OK(c.Join());
  // The helper's last state report may meet the closed pipe, which counts as a stall.
  std::vector<std::string> events = c.events.All();
  std::erase(events, "app_stalled");
  EXPECT_THAT(events, ElementsAre("armed", "secure_enter", "secure_approved", "secure_leave"));
}

TEST_F(ServerTest, EndedContextStopsTheHelperAndEndsTheConnection) {
  auto [parent, cancel] = base::WithCancel(base::Context::Background());
  Conn c(MakeServer(), /*gated=*/false, parent);
  c.Hello();
  auto h = ApprovedHelper(c, 1);
  ASSERT_NE(h, nullptr);
  cancel();
  h->ExpectStopped();
  EXPECT_OK(c.Join());
  EXPECT_THAT(c.r->Read(), IsError(net::ErrEOF));
}

TEST_F(ServerTest, HelperThatCannotTakeStopIsClosedAfterTheGrace) {
  Conn c(MakeServer());
  c.Hello();
  auto h = ActiveHelper(c, 1);
  ASSERT_NE(h, nullptr);
  launcher->LastGate()->SetOpen(false);
  WaitIdle();
  c.Send(Disarm{});
  // The stopper waits for the Stop write on the grace timer.
  ASSERT_TRUE(clock.WaitForPending(1));
  EXPECT_EQ(c.events.Count("disarmed"), 0);
  clock.Advance(base::seconds(2));
  // Closed without a Stop.
  auto m = h->r.Read();
  EXPECT_THAT(m, IsError(net::ErrEOF));
  ASSERT_TRUE(c.events.WaitFor("disarmed"));
  EXPECT_EQ(c.NextState().State, SecureStateValue::kSecureInactive);
}

}  // namespace
}  // namespace kestrova::service
