#include "desktop/service/accept.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/format.h"
#include "base/log.h"
#include "base/task.h"
#include "desktop/service/authorize.h"
#include "desktop/service/install.h"
#include "desktop/service/server_fixture_test.h"
#include "platform/net/conn.h"
#include "platform/sessions/fake.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"
#include "winsec/pipe.h"
#include "winsec/winsec.h"

namespace kestrova::service {
namespace {

using kestrova::testing::IsError;
using ::testing::HasSubstr;

TEST(SessionEffects, Table) {
  constexpr uint32_t kConsole = 2;
  struct Case {
    const char* name;
    sessionEvent e;
    std::optional<uint32_t> conn;  // the connection's session, when one is listening or served
    sessionEffect want;
  };
  const std::vector<Case> cases = {
      {"no session record", {kSessionLock, 0, false}, 2, {false, true}},
      {"no session record, no connection", {kSessionLogon, 0, false}, std::nullopt, {false, true}},
      {"logon on the console", {kSessionLogon, kConsole, true}, 2, {true, true}},
      {"logoff on the console", {kSessionLogoff, kConsole, true}, 2, {true, true}},
      {"unlock on the console", {kSessionUnlock, kConsole, true}, 2, {true, true}},
      {"lock on the console", {kSessionLock, kConsole, true}, 2, {false, true}},
      {"logon elsewhere, no connection for it", {kSessionLogon, 5, true}, 2, {false, false}},
      {"logon elsewhere, nothing listening",
       {kSessionLogon, 5, true},
       std::nullopt,
       {false, false}},
      {"logoff of the connection's session", {kSessionLogoff, 5, true}, 5, {false, true}},
      {"console connect elsewhere", {kConsoleConnect, 7, true}, 2, {false, true}},
      {"console disconnect elsewhere", {kConsoleDisconnect, 7, true}, std::nullopt, {false, true}},
      {"remote connect elsewhere", {kRemoteConnect, 7, true}, 2, {false, false}},
      {"unlock elsewhere", {kSessionUnlock, 7, true}, 2, {false, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sessionEffects(c.e, kConsole, c.conn), c.want) << c.name;
  }
}

class AcceptTest : public ::testing::Test {
 protected:
  AcceptTest() {
    src.AddSession({"2", 1000, "user"});
    src.AddSession({"3", 1001, "user"});
    src.SetActive("2");
    src.SetSessionOf(::getpid(), "2");
  }

  acceptConfig Config() {
    acceptConfig c;
    c.exe = std::filesystem::read_symlink("/proc/self/exe").string();
    c.installDir = std::filesystem::path(c.exe).parent_path().string();
    c.log = base::Logger(sink, clock);
    c.pipe = pipe;
    c.sessions = &src;
    c.clock = &clock;
    c.startHelper = [](const std::string&,
                       uint32_t) -> base::Result<std::unique_ptr<HelperProcess>> {
      return base::Fail(base::Error::New("no helper in this test"));
    };
    return c;
  }

  // Dials until the loop listens (a real wait for the loop's thread, bounded).
  std::unique_ptr<winsec::PipeConn> DialWhenListening() {
    for (int i = 0; i < 2000; ++i) {
      auto c = winsec::Dial(base::Context::Background(), pipe);
      if (c) return std::move(*c);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "the loop never listened";
    return nullptr;
  }

  std::vector<std::string> Lines(std::string_view msg) const {
    std::vector<std::string> out;
    for (const std::string& l : sink->Lines()) {
      if (l.find("\"msg\":\"" + std::string(msg) + "\"") != std::string::npos) out.push_back(l);
    }
    return out;
  }

  testing::TempDir dir;
  const std::string pipe = (dir / "service.sock").string();
  sessions::FakeSource src;
  base::FakeClock clock;
  std::shared_ptr<base::MemorySink> sink = std::make_shared<base::MemorySink>();
};

TEST_F(AcceptTest, ArmingIsRefusedWhileUntrustedAndForTenSecondsAfterAnEmergency) {
  {
    acceptConfig c = Config();
    c.installErr = base::Errorf("%w: owner 1000", ErrInstallUntrusted);
    acceptLoop loop(std::move(c));
    EXPECT_THAT(loop.armAllowed(), IsError(ErrInstallUntrusted));
  }
  acceptLoop loop(Config());
  EXPECT_OK(loop.armAllowed());
  loop.onEmergency();
  clock.Advance(base::seconds(3));
  EXPECT_EQ(loop.armAllowed().Text(), "emergency hotkey pressed 3s ago");
  clock.Advance(base::milliseconds(6999));
  EXPECT_TRUE(loop.armAllowed());
  clock.Advance(base::milliseconds(1));
  EXPECT_OK(loop.armAllowed());
}

TEST_F(AcceptTest, WithoutAConsoleUserEveryRoundWarnsAndPausesTwoSeconds) {
  src.SetActive(std::nullopt);
  acceptLoop loop(Config());
  base::TaskGroup g;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  g.Go([&, ctx = ctx](const base::Context&) {
    loop.run(ctx);
    return base::Error();
  });
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock.WaitForPending(1));
    EXPECT_EQ(Lines("service connection").size(), static_cast<size_t>(i + 1));
    clock.Advance(base::milliseconds(1999));
    EXPECT_EQ(Lines("service connection").size(), static_cast<size_t>(i + 1));
    clock.Advance(base::milliseconds(1));
  }
  ASSERT_TRUE(clock.WaitForPending(1));
  cancel();
  EXPECT_OK(g.Wait());
  const auto lines = Lines("service connection");
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines[0], HasSubstr(R"("level":"warning")"));
  EXPECT_THAT(lines[0], HasSubstr(R"("err":"console user: user token of session 4294967295: )"));
}

// A client dialling in a loop must not keep the console user's program out: every refused
// client is dropped and the socket opens again at once (the clock stands still), while the
// warnings come at most every 2 s, counting the refusals in between.
TEST_F(AcceptTest, RefusedClientIsDroppedAndTheNextListenComesAtOnce) {
  acceptLoop loop(Config());
  base::TaskGroup g;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  g.Go([&, ctx = ctx](const base::Context&) {
    loop.run(ctx);
    return base::Error();
  });
  // A failed expectation must not leave the loop pausing on the fake clock for ever.
  struct stopLoop {
    base::CancelFunc cancel;
    ~stopLoop() { cancel(); }
  } stop{cancel};
  // This test runs as root, not as the console's user 1000: every client is refused.
  size_t dialled = 0;
  const auto refused = [&] {
    auto c = DialWhenListening();
    if (!c) return false;
    ++dialled;
    std::array<uint8_t, 8> buf{};
    auto r = c->Read(buf);
    const bool eof = !r.has_value() && base::Is(r.error(), net::ErrEOF);
    // The refusal is counted or logged after its socket is closed: the loop has dealt with it
    // once it listens again, and only then may the test move the clock. Every round listens
    // once, so the round after the n-th client is the (n+1)-th "listening"; counting from the
    // lines seen after the close would miss a round that had already begun.
    for (int i = 0; i < 5000 && Lines("listening").size() <= dialled; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return eof && Lines("listening").size() == dialled + 1;
  };
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(refused()) << i;
  EXPECT_EQ(clock.Pending(), 0u) << "no pause after a refusal";
  auto lines = Lines("service connection");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(R"("err":"refused client: service: client not authorized: )"
                                  R"(client user 0 is not the console user")"));
  EXPECT_THAT(lines[0], ::testing::Not(HasSubstr("suppressed")));

  clock.Advance(base::milliseconds(1999));
  ASSERT_TRUE(refused());
  EXPECT_EQ(Lines("service connection").size(), 1u);
  clock.Advance(base::milliseconds(1));
  ASSERT_TRUE(refused());
  lines = Lines("service connection");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], HasSubstr(R"(client user 0 is not the console user","suppressed":10})"));
  cancel();
  EXPECT_OK(g.Wait());
}

TEST_F(AcceptTest, SessionChangeEndsThePendingAcceptAndTheNextRoundListensForTheNewUser) {
  acceptLoop loop(Config());
  base::TaskGroup g;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  g.Go([&, ctx = ctx](const base::Context&) {
    loop.run(ctx);
    return base::Error();
  });
  ASSERT_TRUE(DialWhenListening());  // refused: the next round listens at once, for user 1000
  // The console moves to session 3 of user 1001; the round after the next refusal listens
  // for that user.
  src.SetActive("3");
  auto probe = DialWhenListening();
  ASSERT_TRUE(probe);
  std::array<uint8_t, 8> buf{};
  EXPECT_THAT(probe->Read(buf), IsError(net::ErrEOF));
  // Wait until the new round listens, then switch: the pending accept ends without a warning.
  struct stat st {};
  for (int i = 0; i < 2000; ++i) {
    if (::stat(pipe.c_str(), &st) == 0 && st.st_uid == 1001u) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(::stat(pipe.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1001u);  // only the console's user (and root) may connect
  const size_t warnings = Lines("service connection").size();
  src.SetActive("2");
  loop.sessionChanged({kConsoleConnect, 2, true});
  for (int i = 0; i < 2000; ++i) {
    if (::stat(pipe.c_str(), &st) == 0 && st.st_uid == 1000u) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(Lines("service connection").size(), warnings);
  const auto changes = Lines("session change");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_THAT(changes[0], HasSubstr(R"("msg":"session change","type":1,"session":2,"known":true,)"
                                    R"("console":2,"episode_end":false,"drop":true})"));
  cancel();
  EXPECT_OK(g.Wait());
}

TEST_F(AcceptTest, LogonUnlockAndLogoffOnTheConsoleEndTheRefusedEpisode) {
  acceptLoop loop(Config());
  const base::Duration t0 = clock.Monotonic();
  for (uint32_t type : {kSessionLock, kSessionLogon}) {
    loop.refusals()->Refuse(t0);
    clock.Advance(base::seconds(61));
    loop.sessionChanged({type, 2, true});
    // A lock keeps the episode (the refusal holds); a logon ends it (60 s have passed).
    EXPECT_EQ(loop.refusals()->Blocked(clock.Monotonic()), type == kSessionLock);
  }
}

// The server the accept loop hands an admitted client, with the secure attention sequence the
// loop installs on this system; its helpers are the fixture's, behind the loop's session check.
class AcceptServerTest : public testutil::ServerFixture {
 protected:
  AcceptServerTest() {
    src.AddSession({"2", 1000, "user"});
    src.SetActive("2");
  }
  acceptConfig LoopConfig() {
    acceptConfig c;
    c.exe = "/opt/kestrova/kestrova";
    c.log = base::Logger(logSink, clock);
    c.sessions = &src;
    c.clock = &clock;
    c.startHelper = [l = launcher](const std::string&, uint32_t) {
      return l->Launch(base::Context::Background());
    };
    return c;
  }

  sessions::FakeSource src;
};

TEST_F(AcceptServerTest, CtrlAltDelThisSystemCannotSendIsRefusedAndCostsNoHelperLaunch) {
  ASSERT_FALSE(winsec::SASSupported());
  acceptLoop loop(LoopConfig());
  testutil::Conn c(loop.connServer(2, base::Logger(logSink, clock)));
  c.Hello();
  auto h = ApprovedHelper(c, 1);
  ASSERT_NE(h, nullptr);
  // More presses than the launch budget holds, each after the 2 s a connection must wait; a
  // monitor choice behind each press shows when the service has handled it.
  constexpr int kPresses = 4;
  for (int i = 0; i < kPresses; ++i) {
    Advance(base::seconds(2));
    c.Send(SAS{});
    c.Send(Select{static_cast<uint8_t>(i)});
    EXPECT_EQ(testutil::Expect<Select>(h->r).Monitor, i);
  }
  EXPECT_EQ(c.events.Count("sas_refused"), kPresses);
  EXPECT_EQ(c.events.Count("sas"), 0);
  EXPECT_FALSE(Logged("SendSAS"));

  // The helper ends; the next secure-desktop request still gets one.
  h->Exit();
  EXPECT_EQ(c.NextState().State, SecureStateValue::kSecureInactive);
  Advance(base::seconds(2));
  c.Send(SecureRequest{2});
  auto next = NextHelper();
  ASSERT_NE(next, nullptr);
  next->Send(SecureState{.State = SecureStateValue::kSecureActive});
  SecureState st = c.NextState();
  EXPECT_EQ(st.State, SecureStateValue::kSecureActive);
  EXPECT_EQ(st.ID, 2u);
  EXPECT_EQ(c.events.Count("launch_limited"), 0);
  EXPECT_EQ(launcher->Launches(), 2);
}

TEST(SessionLauncher, StartsOnlyIntoItsOwnConsoleSession) {
  sessions::FakeSource src;
  src.SetActive("3");
  int started = 0;
  sessionLauncher l("/opt/kestrova/kestrova", 2, src,
                    [&](const std::string& exe,
                        uint32_t session) -> base::Result<std::unique_ptr<HelperProcess>> {
                      ++started;
                      EXPECT_EQ(exe, "/opt/kestrova/kestrova");
                      EXPECT_EQ(session, 2u);
                      return base::Fail(base::Error::New("started"));
                    });
  auto h = l.Launch(base::Context::Background());
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().Text(), "console session changed from 2 to 3");
  EXPECT_EQ(started, 0);
  src.SetActive("2");
  EXPECT_EQ(l.Launch(base::Context::Background()).error().Text(), "started");
  EXPECT_EQ(started, 1);
}

TEST(AdmitFirst, AdmitsBeforeEveryStartAndStartsNothingWhenThatFails) {
  std::vector<std::string> calls;
  base::Error admitErr;
  HelperStarter start = admitFirst(
      [&](const std::string& exe,
          uint32_t session) -> base::Result<std::unique_ptr<HelperProcess>> {
        calls.push_back(base::Sprintf("start %s %d", exe, session));
        return base::Fail(base::Error::New("started"));
      },
      [&] {
        calls.push_back("admit");
        return admitErr;
      });
  EXPECT_EQ(start("/opt/kestrova/kestrova", 2).error().Text(), "started");
  EXPECT_EQ(start("/opt/kestrova/kestrova", 2).error().Text(), "started");
  const base::Error refused =
      base::Error::New("x11: cannot open display \":7\": connection failed");
  admitErr = refused;
  auto h = start("/opt/kestrova/kestrova", 2);
  EXPECT_THAT(h, testing::IsError(refused));
  EXPECT_EQ(h.error().Text(),
            "secure display access: x11: cannot open display \":7\": connection failed");
  EXPECT_THAT(calls, ::testing::ElementsAre("admit", "start /opt/kestrova/kestrova 2", "admit",
                                            "start /opt/kestrova/kestrova 2", "admit"));
}

}  // namespace
}  // namespace kestrova::service
