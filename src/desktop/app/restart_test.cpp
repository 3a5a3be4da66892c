#include "desktop/app/restart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop/app/restart_internal.h"
#include "testing/child_process.h"
#include "testing/error_matchers.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/test_clock.h"

extern char** environ;

namespace kestrova::app {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const std::string kVar(kRestartOfEnv);

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeAtomically(const fs::path& path, const std::string& text) {
  std::ofstream(path.string() + ".tmp", std::ios::binary) << text;
  fs::rename(path.string() + ".tmp", path);
}

// Waits (real time, bounded) for a file that another process writes.
bool awaitFile(const fs::path& path) {
  for (int i = 0; i < 2000; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(RestartTest, TheVariableIsAlwaysRemovedAndOnlyAPositiveIdWaits) {
  struct Case {
    const char* value;
    int64_t pid;
    bool handed;
  };
  for (const Case& c : {
           Case{"4242", 4242, true},
           Case{"+7", 7, true},
           Case{"0", 0, false},
           Case{"-1", 0, false},
           Case{"abc", 0, false},
           Case{"", 0, false},
           Case{" 12", 0, false},
           Case{"12 ", 0, false},
           Case{"0x10", 0, false},
           Case{"99999999999999999999", 0, false},
       }) {
    testing::ScopedEnv env({{kVar, std::optional<std::string>(c.value)}});
    EXPECT_EQ(restartPredecessor(), std::make_pair(c.pid, c.handed)) << c.value;
    EXPECT_EQ(std::getenv(kVar.c_str()), nullptr) << c.value;
  }
  testing::ScopedEnv unset({{kVar, std::nullopt}});
  EXPECT_EQ(restartPredecessor(), std::make_pair(int64_t{0}, false));
}

TEST(RestartTest, ParsesDecimalIntegersOnly) {
  using internal::parseRestartOf;
  EXPECT_EQ(parseRestartOf("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parseRestartOf("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parseRestartOf("9223372036854775808"), std::nullopt);
  EXPECT_EQ(parseRestartOf("-9223372036854775809"), std::nullopt);
  EXPECT_EQ(parseRestartOf("007"), 7);
  EXPECT_EQ(parseRestartOf("-0"), 0);
  for (const char* bad : {"", "+", "-", "1e3", "1.0", "١", "1\n", "++1"}) {
    EXPECT_EQ(parseRestartOf(bad), std::nullopt) << bad;
  }
}

TEST(RestartTest, AwaitProcessExitPollsUntilGoneOrOutOfTime) {
  base::FakeClock clock;
  // Gone already: no wait at all (nothing advances the clock here).
  int asked = 0;
  EXPECT_OK(awaitProcessExit(
      base::Context::Background(), 42,
      [&](int64_t pid) {
        EXPECT_EQ(pid, 42);
        ++asked;
        return false;
      },
      kRestartPoll, clock));
  EXPECT_EQ(asked, 1);

  // Ends after three polls.
  asked = 0;
  base::Duration elapsed{};
  base::Error err = testing::RunDriven(
      clock, kRestartPoll,
      [&] {
        return awaitProcessExit(
            base::Context::Background(), 42, [&](int64_t) { return ++asked <= 3; }, kRestartPoll,
            clock);
      },
      &elapsed);
  EXPECT_OK(err);
  EXPECT_EQ(elapsed, base::milliseconds(300));

  // Runs on: given up when the limit ends.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), clock, kRestartWait);
  err = testing::RunDriven(
      clock, kRestartPoll,
      [&] {
        return awaitProcessExit(
            ctx, 42, [](int64_t) { return true; }, kRestartPoll, clock);
      },
      &elapsed);
  cancel();
  EXPECT_EQ(err.Text(), "app: process 42 still running: context deadline exceeded");
  EXPECT_THAT(err, testing::IsError(base::DeadlineExceeded));
  EXPECT_EQ(elapsed, base::seconds(30));
}

// A process that runs until killed: /bin/sleep, cheaper to start than this test program.
pid_t startSleeper() {
  char prog[] = "/bin/sleep";
  char secs[] = "60";
  char* argv[] = {prog, secs, nullptr};
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, prog, nullptr, nullptr, argv, environ), 0);
  return pid;
}

TEST(RestartTest, APredecessorThatRunsOnIsLeftAfterThirtySeconds) {
  const pid_t pid = startSleeper();
  ASSERT_GT(pid, 0);
  testing::ScopedEnv env({{kVar, std::optional<std::string>(std::to_string(pid))}});
  base::FakeClock clock;
  base::Duration elapsed{};
  // The deadline and the poll are both armed while it waits.
  auto got = testing::RunDriven(
      clock, base::seconds(1), [&] { return AwaitRestartPredecessor(clock); }, &elapsed, {}, 2);
  EXPECT_EQ(got, std::make_pair(int64_t{pid}, true));
  EXPECT_EQ(elapsed, base::seconds(30));
  EXPECT_EQ(std::getenv(kVar.c_str()), nullptr);

  // Once it has ended (a zombie until reaped counts as ended) the wait is over at once.
  kill(pid, SIGKILL);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);
  testing::ScopedEnv again({{kVar, std::optional<std::string>(std::to_string(pid))}});
  EXPECT_EQ(AwaitRestartPredecessor(clock), std::make_pair(int64_t{pid}, true));
  int status = 0;
  waitpid(pid, &status, 0);
}

// Drops to the unprivileged "nobody" id, reports whether its parent (root) is alive, and runs
// on until killed.
KESTROVA_TEST_CHILD(restart_alive_as_nobody) {
  const pid_t parent = getppid();
  if (setgid(65534) != 0 || setuid(65534) != 0) return 3;
  std::printf("%d\n", processAlive(parent) ? 1 : 0);
  std::fflush(stdout);
  for (;;) pause();
}

TEST(RestartTest, ProcessAlive) {
  EXPECT_TRUE(processAlive(getpid()));
  for (int64_t pid : {int64_t{0}, int64_t{-5}, int64_t{2147483648}})
    EXPECT_FALSE(processAlive(pid));
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a child as another user";
  auto child = testing::ChildProcess::Start("restart_alive_as_nobody");
  EXPECT_EQ(child.ReadLine(), "1");
  EXPECT_TRUE(processAlive(child.pid()));
  kill(child.pid(), SIGKILL);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, child.pid(), &info, WEXITED | WNOWAIT), 0);  // ended, not reaped
  EXPECT_FALSE(processAlive(child.pid()));
  child.Wait();
  EXPECT_FALSE(processAlive(child.pid()));
}

struct recorded {
  std::string path;
  std::vector<std::string> args;
  std::vector<std::string> env;
  int starts = 0;
  int quits = 0;
};

Relauncher fakeRelauncher(recorded& rec, base::Error startErr = {}) {
  Relauncher r;
  r.executable = [] { return base::Result<std::string>("/opt/kestrova/kestrova"); };
  r.args = [] { return std::vector<std::string>{"--wait-pid", "77", "--server", "https://x"}; };
  r.start = [&rec, startErr](const std::string& path, const std::vector<std::string>& args,
                             const std::vector<std::string>& env) {
    ++rec.starts;
    rec.path = path;
    rec.args = args;
    rec.env = env;
    return startErr;
  };
  r.quit = [&rec] { ++rec.quits; };
  return r;
}

TEST(RestartTest, RestartStartsTheSameProgramAndQuits) {
  testing::ScopedEnv env({{kVar, std::nullopt}, {"KESTROVA_RESTART_TEST", "1"}});
  std::vector<std::string> before;
  for (char** e = environ; *e != nullptr; ++e) before.emplace_back(*e);

  recorded rec;
  ASSERT_OK(Restart("full", fakeRelauncher(rec)));
  EXPECT_EQ(rec.starts, 1);
  EXPECT_EQ(rec.quits, 1);
  EXPECT_EQ(rec.path, "/opt/kestrova/kestrova");
  EXPECT_THAT(rec.args, ElementsAre("--wait-pid", "77", "--server", "https://x"));
  std::vector<std::string> want = before;
  want.push_back(kVar + "=" + std::to_string(getpid()));
  EXPECT_THAT(rec.env, ElementsAreArray(want));
  EXPECT_EQ(std::getenv(kVar.c_str()), nullptr);  // never in our own environment
}

TEST(RestartTest, RestartFailures) {
  recorded rec;
  for (const char* edition : {"support", "Full", ""}) {
    EXPECT_THAT(Restart(edition, fakeRelauncher(rec)), testing::IsError(ErrRestartUnavailable));
  }
  EXPECT_EQ(Restart("support", fakeRelauncher(rec)).Text(),
            "app: restart is not available in this edition");
  EXPECT_EQ(rec.starts, 0);

  const base::Error boom = base::Error::New("boom");
  base::Error err = Restart("full", fakeRelauncher(rec, boom));
  EXPECT_EQ(err.Text(), "app: restart: start /opt/kestrova/kestrova: boom");
  EXPECT_THAT(err, testing::IsError(boom));
  EXPECT_EQ(rec.quits, 0);

  Relauncher lost = fakeRelauncher(rec);
  lost.executable = [boom] { return base::Result<std::string>(base::Fail(boom)); };
  EXPECT_EQ(Restart("full", lost).Text(), "app: restart: find the program: boom");
  EXPECT_EQ(rec.starts, 1);
}

TEST(RestartTest, RetryConnection) {
  struct counter : Retrier {
    void RetryNow() override { ++calls; }
    int calls = 0;
  } retrier;
  EXPECT_OK(RetryConnection(&retrier));
  EXPECT_EQ(retrier.calls, 1);
  base::Error err = RetryConnection(nullptr);
  EXPECT_THAT(err, testing::IsError(ErrRetryUnavailable));
  EXPECT_EQ(err.Text(), "app: retrying is not available");
}

// Both sides of a real restart, told apart by the variable. The old process (a child of the
// test) restarts itself and, like a real program in its stop sequence, lingers until the new
// one is waiting for it, then notes its exit; the new one reports what it got into the folder
// named by its last argument. The new side is AwaitRestartPredecessor with a note in between.
KESTROVA_TEST_CHILD(restart_hand_over) {
  auto [pred, handed] = restartPredecessor();
  const std::vector<std::string>& args = testing::ChildArgs();
  const fs::path dir = args.back();
  if (handed) {
    writeAtomically(dir / "waiting", "");
    auto [ctx, cancel] =
        base::WithTimeout(base::Context::Background(), base::SystemClock(), kRestartWait);
    base::Error waited = awaitProcessExit(ctx, pred, processAlive, kRestartPoll);
    cancel();
    std::ostringstream report;
    report << "pred=" << pred << "\n";
    report << "waited=" << (waited ? waited.Text() : "ok") << "\n";
    report << "old_gone=" << fs::exists(dir / "old-exited") << "\n";
    report << "var=" << (std::getenv(kVar.c_str()) != nullptr) << "\n";
    for (const std::string& a : args) report << "arg=" << a << "\n";
    writeAtomically(dir / "report", report.str());
    return 0;
  }
  RecordProcessStart(args);
  std::atomic<int> quits = 0;
  base::Error err = Restart("full", osRelauncher([&] { ++quits; }));
  if (err) {
    std::printf("%s\n", err.Text().c_str());
    return 1;
  }
  std::printf("restarted quits=%d var=%d\n", quits.load(),
              std::getenv(kVar.c_str()) != nullptr ? 1 : 0);
  std::fflush(stdout);
  if (!awaitFile(dir / "waiting")) return 2;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a poll or two of the new one
  writeAtomically(dir / "old-exited", "");
  return 0;
}

TEST(RestartTest, ARealRestartHandsOverToANewProcess) {
  testing::TempDir tmp;
  const std::string dir = fs::canonical(tmp.path()).string();
  auto old = testing::ChildProcess::Start(
      "restart_hand_over", {"--wait-pid", "1", "--server", "https://edge.example:8443", dir});
  EXPECT_EQ(old.ReadLine(), "restarted quits=1 var=0");
  EXPECT_EQ(old.Wait(), 0);
  ASSERT_TRUE(awaitFile(tmp / "report"));
  EXPECT_EQ(read(tmp / "report"), "pred=" + std::to_string(old.pid()) +
                                      "\n"
                                      "waited=ok\n"
                                      "old_gone=1\n"
                                      "var=0\n"
                                      "arg=--wait-pid\n"
                                      "arg=1\n"
                                      "arg=--server\n"
                                      "arg=https://edge.example:8443\n"
                                      "arg=" +
                                      dir + "\n");
}

}  // namespace
}  // namespace kestrova::app
