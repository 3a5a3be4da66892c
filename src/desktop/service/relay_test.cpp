// The helper side of a served connection: launching, relaying and stopping the helper.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "desktop/service/server.h"
#include "desktop/service/server_fixture_test.h"
#include "platform/net/conn.h"
#include "testing/error_matchers.h"

namespace kestrova::service {
namespace {

using kestrova::testing::IsError;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using testutil::Conn;
using testutil::Expect;
using testutil::FakeHelper;

class RelayTest : public testutil::ServerFixture {
 protected:
  // Asks for the secure desktop and requires the answer st at once.
  void ExpectAnswer(Conn& c, uint32_t id, SecureStateValue st) {
    c.Send(SecureRequest{id});
    SecureState got = c.NextState();
    EXPECT_EQ(got.State, st);
    EXPECT_EQ(got.ID, id);
  }
  // Asks for the secure desktop and requires a launch; the helper ends at once.
  void ExpectLaunch(Conn& c, uint32_t id) {
    c.Send(SecureRequest{id});
    auto h = NextHelper();
    ASSERT_NE(h, nullptr);
    h->Exit();
    SecureState got = c.NextState();
    EXPECT_EQ(got.State, SecureStateValue::kSecureInactive);
    EXPECT_EQ(got.ID, id);
  }
};

TEST_F(RelayTest, HelperGetsLanguageAndMonitorBeforeAnythingElse) {
  Conn c(MakeServer());
  c.Hello();
  c.Send(Arm{.Input = true});
  c.Send(Select{3});
  c.Send(Arm{.Input = true, .Lang = Lang::kRussian});
  c.Send(SecureRequest{1});
  auto p = launcher->helpers.Recv(testutil::Patience());
  ASSERT_OK(p);
  FakeHelper h(std::move(*p));
  // Chosen while the helper was starting: queued behind its configuration.
  c.Send(Select{4});
  auto [lang, mon] = h.Start();
  EXPECT_EQ(lang, Lang::kRussian);
  EXPECT_EQ(mon, 3);
  EXPECT_EQ(Expect<Select>(h.r).Monitor, 4);

  h.Send(Monitors{.List = {{.X = -1920, .Y = 0, .W = 1920, .H = 1080, .Primary = false}}});
  EXPECT_EQ(c.Next<Monitors>().List.size(), 1u);
  c.Send(Select{1});
  EXPECT_EQ(Expect<Select>(h.r).Monitor, 1);
  EXPECT_EQ(c.events.All(), std::vector<std::string>{"armed"});
}

TEST_F(RelayTest, RequestWhileStartingIsAnsweredByTheHelpersReport) {
  Conn c(MakeServer());
  c.Hello();
  c.Send(Arm{.Input = true});
  c.Send(SecureRequest{1});
  auto p = launcher->helpers.Recv(testutil::Patience());
  ASSERT_OK(p);
  FakeHelper h(std::move(*p));
  c.Send(SecureRequest{2});
  c.Send(Select{5});  // passes only after the request was handled
  h.Start();
  EXPECT_EQ(Expect<Select>(h.r).Monitor, 5);
  h.Send(SecureState{.State = SecureStateValue::kSecureActive});
  SecureState st = c.NextState();
  EXPECT_EQ(st.State, SecureStateValue::kSecureActive);
  EXPECT_EQ(st.ID, 2u);
  EXPECT_EQ(launcher->Launches(), 1);
  EXPECT_THAT(c.events.All(), ElementsAre("armed", "secure_enter"));
}

TEST_F(RelayTest, RequestWhileApprovedIsAnsweredAtOnceWithTheNewID) {
  Conn c(MakeServer());
  c.Hello();
  auto h = ApprovedHelper(c, 1);
  ASSERT_NE(h, nullptr);
  c.Send(SecureRequest{7});
  SecureState st = c.NextState();
  EXPECT_EQ(st.State, SecureStateValue::kSecureActive);
  EXPECT_EQ(st.ID, 7u);
  Approval a = c.Next<Approval>();
  EXPECT_EQ(a.State, ApprovalState::kApprove);
  EXPECT_EQ(a.ID, 7u);
  // Later answers carry it too.
  h->Send(Approval{.State = ApprovalState::kExpire, .ID = 1});
  a = c.Next<Approval>();
  EXPECT_EQ(a.State, ApprovalState::kExpire);
  EXPECT_EQ(a.ID, 7u);
  EXPECT_EQ(launcher->Launches(), 1);
}

TEST_F(RelayTest, LaunchesTooCloseTogetherFail) {
  Conn c(MakeServer());
  c.Hello();
  c.Send(Arm{.Input = true});
  ExpectLaunch(c, 1);
  EXPECT_TRUE(Logged("the helper ended on its own"));
  Advance(base::milliseconds(500));
  ExpectAnswer(c, 2, SecureStateValue::kSecureFailed);
  EXPECT_EQ(c.events.Count("secure_failed"), 1);
  Advance(base::milliseconds(500));
  ExpectLaunch(c, 3);
  EXPECT_EQ(launcher->Launches(), 2);
}

TEST_F(RelayTest, LaunchBudgetRunsOutAndRefills) {
  Conn c(MakeServer());
  c.Hello();
  c.Send(Arm{.Input = true});
  for (uint32_t id = 1; id <= 4; ++id) {
    ExpectLaunch(c, id);
    Advance(base::milliseconds(1500));
  }
  ExpectAnswer(c, 5, SecureStateValue::kSecureFailed);
  EXPECT_EQ(c.events.Count("launch_limited"), 1);
  EXPECT_TRUE(Logged("helper launch refused: too many launches"));
  Advance(base::seconds(15));
  ExpectLaunch(c, 6);
  EXPECT_EQ(launcher->Launches(), 5);
}

TEST_F(RelayTest, FailedLaunchIsReported) {
  launcher->fail = base::Error::New("no console session");
  Conn c(MakeServer());
  c.Hello();
  c.Send(Arm{.Input = true});
  ExpectAnswer(c, 1, SecureStateValue::kSecureFailed);
  EXPECT_THAT(c.events.All(), ElementsAre("armed", "secure_failed"));
  EXPECT_TRUE(Logged("\"msg\":\"helper launch failed\",\"err\":\"no console session\""));
}

TEST_F(RelayTest, DenialBlocksLaunchesForItsEpisode) {
  for (const bool leaveReported : {true, false}) {
    SCOPED_TRACE(leaveReported ? "leave reported" : "leave never reported");
    latch = std::make_shared<RefusalLatch>();
    Conn c(MakeServer());
    c.Hello();
    auto h = ActiveHelper(c, 1);
    ASSERT_NE(h, nullptr);
    h->Send(Approval{.State = ApprovalState::kDeny, .ID = 1});
    Approval a = c.Next<Approval>();
    EXPECT_EQ(a.State, ApprovalState::kDeny);
    EXPECT_EQ(a.ID, 1u);
    if (leaveReported) {
      h->Send(SecureState{.State = SecureStateValue::kSecureInactive,
                          .Reason = LeaveReason::kDesktopSwitch});
      h->ExpectStopped();
    } else {
      h->Exit();
    }
    EXPECT_EQ(c.NextState().State, SecureStateValue::kSecureInactive);
    EXPECT_THAT(c.events.All(),
                ElementsAre("armed", "secure_enter", "secure_denied", "secure_leave"));

    Advance(base::seconds(59));
    ExpectAnswer(c, 2, SecureStateValue::kSecureRefused);
    EXPECT_EQ(c.events.Count("secure_latched"), 1);
    EXPECT_TRUE(Logged(std::string("\"retry_in\":\"1s\",\"after_episode_end\":") +
                       (leaveReported ? "false" : "true")));
    Advance(base::seconds(1));
    if (leaveReported) {
      ExpectLaunch(c, 3);
      continue;
    }
    ExpectAnswer(c, 3, SecureStateValue::kSecureRefused);
    Advance(base::seconds(539));
    ExpectAnswer(c, 4, SecureStateValue::kSecureRefused);
    Advance(base::seconds(1));
    ExpectLaunch(c, 5);
  }
}

TEST_F(RelayTest, UnansweredPromptBlocksLaunchesBriefly) {
  for (const bool disarm : {false, true}) {
    SCOPED_TRACE(disarm ? "app disarms" : "helper exits");
    latch = std::make_shared<RefusalLatch>();
    Conn c(MakeServer());
    c.Hello();
    auto h = ActiveHelper(c, 1);
    ASSERT_NE(h, nullptr);
    if (disarm) {
      c.Send(Disarm{});
      h->ExpectStopped();
    } else {
      h->Exit();
    }
    SecureState st = c.NextState();
    EXPECT_EQ(st.State, SecureStateValue::kSecureInactive);
    EXPECT_EQ(st.ID, 1u);
    ASSERT_TRUE(c.events.WaitFor("secure_unanswered"));
    if (disarm) c.Send(Arm{.Input = true});
    Advance(base::seconds(59));
    ExpectAnswer(c, 2, SecureStateValue::kSecureRefused);
    EXPECT_EQ(c.events.Count("secure_latched"), 1);
    Advance(base::seconds(1));
    ExpectLaunch(c, 3);
  }
}

TEST_F(RelayTest, PicturesReachTheAppOnlyApprovedAndWhenItKeepsUp) {
  const std::vector<uint8_t> px(4, 0x11);
  Conn c(MakeServer(), /*gated=*/true);
  c.Hello();
  auto h = ActiveHelper(c, 1);
  ASSERT_NE(h, nullptr);
  auto picture = [&](uint16_t w, bool full, int tiles) {
    h->Send(FrameBegin{.W = w, .H = 10, .Full = full});
    for (int i = 0; i < tiles; ++i) h->Send(Tile{.W = 1, .H = 1, .Pix = px});
    h->Send(FrameEnd{});
  };
  // Before approval: dropped, so the approval is the next thing the app sees.
  picture(10, true, 1);
  h->Send(Approval{.State = ApprovalState::kApprove, .ID = 1});
  EXPECT_EQ(c.Next<Approval>().State, ApprovalState::kApprove);

  // The app stops taking messages: the first picture's begin waits at the gate and its 31
  // tiles and end fill the queue to 32.
  c.gate->SetOpen(false);
  picture(100, true, 31);
  ASSERT_TRUE(c.gate->WaitHeld());
  picture(200, false, 1);  // no room: the helper is asked for a full picture
  EXPECT_THAT(Expect<Refresh>(h->r), ::testing::_);
  picture(300, false, 1);  // partial: dropped without asking again
  picture(400, true, 1);   // full, but still no room: asked again
  EXPECT_THAT(Expect<Refresh>(h->r), ::testing::_);

  c.gate->SetOpen(true);
  EXPECT_EQ(c.Next<FrameBegin>().W, 100);
  for (int i = 0; i < 31; ++i) c.Next<Tile>();
  c.Next<FrameEnd>();
  picture(500, false, 1);  // still waiting for a full one
  picture(600, true, 2);
  FrameBegin fb = c.Next<FrameBegin>();
  EXPECT_EQ(fb.W, 600);
  EXPECT_TRUE(fb.Full);
  Tile t = c.Next<Tile>();
  EXPECT_EQ(std::vector<uint8_t>(t.Pix.begin(), t.Pix.end()), px);
  c.Next<Tile>();
  c.Next<FrameEnd>();
  // No further Refresh was queued for the helper.
  c.Send(Select{1});
  EXPECT_EQ(Expect<Select>(h->r).Monitor, 1);
}

TEST_F(RelayTest, SecondApprovalStopsTheHelper) {
  Conn c(MakeServer());
  c.Hello();
  auto h = ApprovedHelper(c, 1);
  ASSERT_NE(h, nullptr);
  h->Send(Approval{.State = ApprovalState::kApprove, .ID = 1});
  h->ExpectStopped();
  EXPECT_EQ(c.NextState().State, SecureStateValue::kSecureInactive);
  EXPECT_TRUE(Logged("\"msg\":\"unexpected approval from the helper\",\"state\":\"approve\""));
  EXPECT_THAT(c.events.All(),
              ElementsAre("armed", "secure_enter", "secure_approved", "secure_leave"));
}

TEST_F(RelayTest, ExpiredApprovalStopsInput) {
  Conn c(MakeServer());
  c.Hello();
  auto h = ApprovedHelper(c, 1);
  ASSERT_NE(h, nullptr);
  h->Send(Approval{.State = ApprovalState::kExpire, .ID = 1});
  EXPECT_EQ(c.Next<Approval>().State, ApprovalState::kExpire);
  c.Send(Input{.Kind = InputKind::kReleaseAll});
  c.Send(Select{2});
  EXPECT_EQ(Expect<Select>(h->r).Monitor, 2);
  EXPECT_EQ(c.events.Count("secure_expired"), 1);
}

TEST_F(RelayTest, HelperThatDoesNotReadItsInputIsStopped) {
  Conn c(MakeServer());
  c.Hello();
  c.Send(Arm{.Input = true});
  c.Send(SecureRequest{1});
  auto p = launcher->helpers.Recv(testutil::Patience());
  ASSERT_OK(p);
  FakeHelper h(std::move(*p));
  // The helper never answers its hello, so nothing queued for it goes out.
  for (int i = 0; i < 257; ++i) c.Send(Select{static_cast<uint8_t>(i % 16)});
  // The relay's Hello may or may not have gone out before the Stop.
  bool stopped = false;
  for (;;) {
    auto m = h.r.Read();
    if (!m) {
      EXPECT_THAT(m, IsError(net::ErrEOF));
      break;
    }
    stopped = stopped || std::holds_alternative<Stop>(*m);
  }
  EXPECT_TRUE(stopped);
  SecureState st = c.NextState();
  EXPECT_EQ(st.State, SecureStateValue::kSecureInactive);
  EXPECT_EQ(st.ID, 1u);
  EXPECT_TRUE(Logged("helper does not read its input: stopping it"));
  EXPECT_THAT(c.events.All(), Not(Contains("secure_failed")));
}

TEST_F(RelayTest, HelperProtocolErrorEndsTheRun) {
  Conn c(MakeServer());
  c.Hello();
  auto h = ActiveHelper(c, 1);
  ASSERT_NE(h, nullptr);
  // A frame of a type the helper may not send.
  const testutil::Bytes bad = testutil::Frame(static_cast<uint8_t>(MsgType::kStop));
  ASSERT_OK(h->pipe->Write(bad));
  h->ExpectStopped();
  EXPECT_EQ(c.NextState().State, SecureStateValue::kSecureInactive);
  EXPECT_TRUE(Logged("helper connection ended"));
  // The connection itself goes on.
  c.Send(Disarm{});
  ASSERT_TRUE(c.events.WaitFor("disarmed"));
}

}  // namespace
}  // namespace kestrova::service
