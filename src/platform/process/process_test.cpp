#include "platform/process/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "platform/process/fake.h"
#include "platform/process/process_internal.h"
#include "testing/child_process.h"
#include "testing/error_matchers.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace kestrova::process {
namespace {

using ::kestrova::testing::IsError;
namespace fs = std::filesystem;

const base::Error ErrRefused = base::Error::New("update: the administrator prompt was refused");

base::Time realNow() {
  return std::chrono::time_point_cast<base::nanoseconds>(std::chrono::system_clock::now());
}

// Runs fn on a thread of its own and moves clock on by step whenever that thread waits on a
// timer of it. Returns fn's result and stores the fake time that passed in *elapsed.
template <class F>
base::Error runDriven(base::FakeClock& clock, base::Duration step, F fn,
                      base::Duration* elapsed = nullptr) {
  const base::Duration start = clock.Monotonic();
  std::promise<std::thread::id> id_promise;
  auto id_future = id_promise.get_future();
  auto result = std::async(std::launch::async, [&] {
    id_promise.set_value(std::this_thread::get_id());
    return fn();
  });
  const std::thread::id id = id_future.get();
  while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (clock.WaitForPendingFrom(id, 1, base::milliseconds(2))) clock.Advance(step);
  }
  base::Error err = result.get();
  if (elapsed != nullptr) *elapsed = clock.Monotonic() - start;
  return err;
}

void writeScript(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

pid_t spawnPlain(const std::vector<std::string>& argv_in) {
  std::vector<std::string> storage = argv_in;
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

// Waits (in real time, for another process, bounded) until path holds a pid.
pid_t readPidFile(const fs::path& path) {
  for (int i = 0; i < 2000; ++i) {
    std::ifstream in(path);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "no pid in " << path;
  return -1;
}

void killAndReap(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(WaitPIDTest, RefusesIdsOutOfRange) {
  for (int64_t pid : {int64_t{0}, int64_t{-1}, int64_t{2147483648}}) {
    base::Error err = WaitPID(pid, base::seconds(1));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "install: pid " + std::to_string(pid));
  }
}

TEST(WaitPIDTest, GoneAndZombieProcessesHaveEnded) {
  pid_t gone = spawnPlain({"/bin/true"});
  int status = 0;
  ASSERT_EQ(waitpid(gone, &status, 0), gone);
  base::FakeClock clock;
  // Neither wait may need the clock to move.
  EXPECT_OK(WaitPID(gone, base::seconds(1), clock));

  pid_t zombie = spawnPlain({"/bin/true"});
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, zombie, &info, WEXITED | WNOWAIT), 0);  // ended, not reaped
  EXPECT_OK(WaitPID(zombie, base::seconds(1), clock));
  ASSERT_EQ(waitpid(zombie, &status, 0), zombie);
}

TEST(WaitPIDTest, ReturnsWhenTheProcessEnds) {
  pid_t pid = spawnPlain({"/bin/sleep", "30"});
  base::Error err;
  std::thread waiter([&] { err = WaitPID(pid, base::hours(1)); });
  killAndReap(pid);
  waiter.join();
  EXPECT_OK(err);
}

TEST(WaitPIDTest, TimesOut) {
  base::FakeClock clock(realNow());
  const int64_t self = getpid();
  base::Duration elapsed{};
  base::Error err = runDriven(
      clock, base::seconds(1), [&] { return WaitPID(self, base::seconds(1), clock); }, &elapsed);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "install: process " + std::to_string(self) + " did not exit in 1s");
  EXPECT_EQ(elapsed, base::seconds(1));
}

class ElevatorTest : public ::testing::Test {
 protected:
  // A stand-in for pkexec that records its folder and arguments, then runs body.
  PkexecElevator elevator(const std::string& body) {
    writeScript(pkexec_,
                "printf '%s\\n' \"$PWD\" \"$@\" > '" + (dir_ / "args").string() + "'\n" + body);
    return PkexecElevator(self_.string(), ErrRefused, pkexec_.string(), clock_);
  }

  testing::TempDir tmp_;
  fs::path dir_ = fs::canonical(tmp_.path());
  fs::path pkexec_ = dir_ / "pkexec";
  fs::path self_ = dir_ / "app dir" / "kestrova";
  base::FakeClock clock_{realNow()};

  void SetUp() override { fs::create_directories(self_.parent_path()); }
};

TEST_F(ElevatorTest, PassesArgumentsUnchangedAndMapsExitCodes) {
  auto e = elevator("exit 0\n");
  const std::vector<std::string> args = {"--apply-update", "/a b/\"c\" $x `y` \\z %", ""};
  ASSERT_OK(e.RunElevated(base::Context::Background(), args));
  EXPECT_EQ(readAll(dir_ / "args"), (self_.parent_path().string() + "\n" + self_.string() +
                                     "\n--apply-update\n/a b/\"c\" $x `y` \\z %\n\n"));

  base::Error refused = elevator("exit 126\n").RunElevated(base::Context::Background(), {});
  EXPECT_EQ(refused, ErrRefused);  // exactly the sentinel, not a wrap

  base::Error unauthorised = elevator("exit 127\n").RunElevated(base::Context::Background(), {});
  EXPECT_THAT(unauthorised, IsError(ErrRefused));
  EXPECT_EQ(unauthorised.Text(),
            "install: not authorised to run as administrator (pkexec exit code 127): "
            "update: the administrator prompt was refused");

  base::Error failed = elevator("exit 3\n").RunElevated(base::Context::Background(), {});
  ASSERT_TRUE(failed);
  EXPECT_FALSE(base::Is(failed, ErrRefused));
  EXPECT_EQ(failed.Text(), "install: the elevated process failed with exit code 3");

  base::Error killed = elevator("kill -9 $$\n").RunElevated(base::Context::Background(), {});
  EXPECT_EQ(killed.Text(), "install: the elevated process was killed by signal 9");

  PkexecElevator missing(self_.string(), ErrRefused, (dir_ / "nope").string(), clock_);
  base::Error err = missing.RunElevated(base::Context::Background(), {});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), ::testing::StartsWith("install: pkexec: "));
}

// At the deadline pkexec is asked to end (an unanswered prompt closes) and is reaped: given-up
// runs leave no zombies behind. One that ignores the request (as a run already elevated, which
// cannot be signalled) goes on and is reaped once it ends.
TEST_F(ElevatorTest, GivesUpAtTheDeadlineEndsPkexecAndReapsIt) {
  struct Case {
    std::string name;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"prompt", "echo $$ > '" + (dir_ / "pid").string() + "'\nexec sleep 30\n"},
      {"elevated", "trap '' TERM\necho $$ > '" + (dir_ / "pid").string() + "'\nwhile [ ! -e '" +
                       (dir_ / "go").string() + "' ]; do sleep 0.05; done\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "pid");
    fs::remove(dir_ / "go");
    pid_t pid = 0;
    {
      auto e = elevator(c.body);
      for (int round = 0; round < 3; ++round) {
        // Given up on once it runs (its pid written), as a deadline would.
        auto [ctx, cancel] = base::WithCancel(base::Context::Background());
        auto run = std::async(std::launch::async,
                              [&e, ctx = ctx] { return e.RunElevated(ctx, {"--install"}); });
        const auto start = std::chrono::steady_clock::now();
        std::error_code ec;
        while (!(fs::exists(dir_ / "pid") && fs::file_size(dir_ / "pid", ec) > 1) &&
               std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        cancel();
        base::Error err = run.get();
        EXPECT_THAT(err, IsError(base::Canceled));
        EXPECT_THAT(err.Text(),
                    ::testing::StartsWith("install: the elevated process did not finish: "));
        pid = readPidFile(dir_ / "pid");
        if (c.name == "elevated") {
          EXPECT_EQ(kill(pid, 0), 0) << "it goes on";
          std::ofstream(dir_ / "go").put('\n');
        }
        // Reaped, not left a zombie: the process disappears from the table (bounded wait).
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (kill(pid, 0) == 0 && std::chrono::steady_clock::now() < end) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_NE(kill(pid, 0), 0) << "round " << round << ": pid " << pid << " left behind";
        fs::remove(dir_ / "go");
        fs::remove(dir_ / "pid");
      }
    }
  }
}

TEST(LauncherTest, StartsInItsOwnSessionAndFolderWithNothingInherited) {
  testing::TempDir tmp;
  fs::path dir = fs::canonical(tmp.path());
  fs::create_directories(dir / "bin");
  fs::path prog = dir / "bin" / "prog";
  writeScript(prog, "echo $$ > \"$1\"\nexec sleep 30\n");

  // A lock held through a descriptor that would be inherited (no close-on-exec).
  int lock_fd = open((dir / "lock").c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(lock_fd, 0);
  ASSERT_EQ(flock(lock_fd, LOCK_EX | LOCK_NB), 0);

  ExecLauncher launcher;
  ASSERT_OK(launcher.Start(prog.string(), {(dir / "pid").string()}));
  pid_t pid = readPidFile(dir / "pid");
  ASSERT_GT(pid, 0);
  // The script writes its pid before it replaces itself with sleep; look only after that.
  for (int i = 0; i < 2000 && readAll("/proc/" + std::to_string(pid) + "/comm") != "sleep\n"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  EXPECT_EQ(getsid(pid), pid);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), dir / "bin");
  // sleep may still hold a file of its own start-up (a locale file) for a moment; such a
  // descriptor goes away, an inherited one never does, so look again until the list settles.
  auto openFds = [pid] {
    std::vector<std::string> fds;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      const fs::path target = fs::read_symlink(entry.path(), ec);
      if (!ec) fds.push_back(entry.path().filename().string() + "=" + target.string());
    }
    std::sort(fds.begin(), fds.end());
    return fds;
  };
  const std::vector<std::string> want = {"0=/dev/null", "1=/dev/null", "2=/dev/null"};
  std::vector<std::string> fds = openFds();
  for (int i = 0; i < 200 && fds != want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    fds = openFds();
  }
  EXPECT_THAT(fds, ::testing::UnorderedElementsAre("0=/dev/null", "1=/dev/null", "2=/dev/null"));

  // With our descriptor closed, nobody else holds the lock.
  close(lock_fd);
  int again = open((dir / "lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(again, 0);
  EXPECT_EQ(flock(again, LOCK_EX | LOCK_NB), 0);
  close(again);
  killAndReap(pid);
}

TEST(LauncherTest, ReportsAProgramThatCannotStart) {
  testing::TempDir tmp;
  ExecLauncher launcher;
  const std::string missing = (tmp.path() / "missing").string();
  base::Error err = launcher.Start(missing, {});
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::IsNotExist(err)) << err.Text();
  EXPECT_THAT(err.Text(), ::testing::StartsWith("install: start " + missing + ": "));
  EXPECT_TRUE(launcher.Start("", {}));
}

TEST(FakesTest, RecordCallsAndAnswerFromTheScript) {
  FakeElevator elevator;
  elevator.Script({ErrRefused});
  EXPECT_EQ(elevator.RunElevated(base::Context::Background(), {"--install"}), ErrRefused);
  EXPECT_OK(elevator.RunElevated(base::Context::Background(), {"--uninstall"}));
  EXPECT_EQ(elevator.Calls(),
            (std::vector<std::vector<std::string>>{{"--install"}, {"--uninstall"}}));

  FakeLauncher launcher;
  base::Error boom = base::Error::New("boom");
  launcher.Script({boom});
  EXPECT_EQ(launcher.Start("/opt/kestrova/kestrova", {"--wait-pid", "7"}), boom);
  EXPECT_OK(launcher.Start("/x", {}));
  EXPECT_EQ(launcher.Calls().size(), 2u);
  EXPECT_EQ(launcher.Calls()[0],
            (FakeLauncher::Call{"/opt/kestrova/kestrova", {"--wait-pid", "7"}}));
}

TEST(IsElevatedTest, FollowsTheEffectiveUser) { EXPECT_EQ(IsElevated(), geteuid() == 0); }

TEST(AliveTest, RunningReapedZombieAndOutOfRange) {
  EXPECT_TRUE(Alive(getpid()));
  EXPECT_TRUE(internal::AliveBySignal(getpid()));
  for (int64_t pid : {int64_t{0}, int64_t{-1}, int64_t{2147483648}}) {
    EXPECT_FALSE(Alive(pid)) << pid;
    EXPECT_FALSE(internal::AliveBySignal(pid)) << pid;
  }

  pid_t running = spawnPlain({"/bin/sleep", "30"});
  EXPECT_TRUE(Alive(running));
  EXPECT_TRUE(internal::AliveBySignal(running));
  kill(running, SIGKILL);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, running, &info, WEXITED | WNOWAIT), 0);  // ended, not reaped
  EXPECT_FALSE(Alive(running));
  EXPECT_FALSE(internal::AliveBySignal(running));
  int status = 0;
  ASSERT_EQ(waitpid(running, &status, 0), running);
  EXPECT_FALSE(Alive(running));
  EXPECT_FALSE(internal::AliveBySignal(running));
}

// Drops to the unprivileged "nobody" id and reports whether its parent (root) is alive, by
// both probes: "<descriptor> <signal>" as 0 or 1.
KESTROVA_TEST_CHILD(alive_as_nobody) {
  const pid_t parent = getppid();
  if (setgid(65534) != 0 || setuid(65534) != 0) return 3;
  if (kill(parent, 0) == 0 || errno != EPERM) return 4;  // the probe must really be denied
  std::printf("%d %d\n", Alive(parent) ? 1 : 0, internal::AliveBySignal(parent) ? 1 : 0);
  return 0;
}

TEST(AliveTest, AnotherUsersProcessIsAlive) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a child as another user";
  auto child = testing::ChildProcess::Start("alive_as_nobody");
  EXPECT_EQ(child.ReadLine(), "1 1");
  EXPECT_EQ(child.Wait(), 0);
}

TEST(StartDetachedTest, GivesExactlyTheEnvironmentWithTheLastOfEachName) {
  testing::TempDir tmp;
  fs::path dir = fs::canonical(tmp.path());
  fs::path prog = dir / "prog";
  writeScript(prog, "env > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"\n");
  ASSERT_OK(StartDetached(prog.string(), {(dir / "env").string()},
                          {"A=1", "KESTROVA_X=old", "B=two words", "KESTROVA_X=new"}));
  std::string env;
  for (int i = 0; i < 2000 && !fs::exists(dir / "env"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  env = readAll(dir / "env");
  std::vector<std::string> lines;
  std::istringstream in(env);
  for (std::string line; std::getline(in, line);) {
    // The shell adds a few of its own.
    if (line.starts_with("A=") || line.starts_with("B=") || line.starts_with("KESTROVA_")) {
      lines.push_back(line);
    }
  }
  EXPECT_THAT(lines, ::testing::UnorderedElementsAre("A=1", "B=two words", "KESTROVA_X=new"));

  base::Error err = StartDetached((dir / "missing").string(), {}, {});
  EXPECT_TRUE(base::IsNotExist(err)) << err.Text();
}

TEST(StartDetachedTest, LastOfEachName) {
  using V = std::vector<std::string>;
  EXPECT_EQ(internal::LastOfEachName({}), V{});
  EXPECT_EQ(internal::LastOfEachName({"A=1", "B=2", "A=3"}), (V{"B=2", "A=3"}));
  EXPECT_EQ(internal::LastOfEachName({"A=1", "AB=2", "A"}), (V{"AB=2", "A"}));
  EXPECT_EQ(internal::LastOfEachName({"=x", "A==", "=y"}), (V{"A==", "=y"}));
}

TEST(EnvironmentTest, TakeEnvReadsAndRemoves) {
  testing::ScopedEnv env({{"KESTROVA_PROCESS_TEST", std::optional<std::string>("42")}});
  EXPECT_THAT(Environment(), ::testing::Contains("KESTROVA_PROCESS_TEST=42"));
  EXPECT_EQ(TakeEnv("KESTROVA_PROCESS_TEST"), std::optional<std::string>("42"));
  EXPECT_EQ(std::getenv("KESTROVA_PROCESS_TEST"), nullptr);
  EXPECT_EQ(TakeEnv("KESTROVA_PROCESS_TEST"), std::nullopt);
  EXPECT_EQ(CurrentID(), getpid());
  auto exe = Executable();
  ASSERT_OK(exe);
  EXPECT_EQ(fs::path(*exe), fs::read_symlink("/proc/self/exe"));
}

}  // namespace
}  // namespace kestrova::process
