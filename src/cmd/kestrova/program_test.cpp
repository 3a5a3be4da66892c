// The built programs of both editions on the test display and session bus, each in a home
// folder of its own and against a service address nothing answers on: they start, log
// "started", hand a second start over to the first, and stop on SIGTERM.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "cmd/kestrova/desktop.h"
#include "platform/x11/testwindow.h"
#include "platform/x11/xtest.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace kestrova::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Nothing listens on the discard port of the loopback address: the device loops keep retrying.
constexpr const char* kServer = "https://127.0.0.1:9";

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits (bounded) for a top-level window titled title on the test display and closes it as a
// window manager's close button would; false when none came.
bool closeWindowTitled(const std::string& title) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < end) {
    auto closed = x11::CloseWindowTitled(title);
    if (!closed) return false;
    if (*closed) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest() {
    fs::create_directories(home_ / "rt");
    fs::permissions(home_ / "rt", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(home_ / "tmp");
  }
  ~ProgramTest() override {
    for (pid_t pid : running_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // Starts the program of the edition ("kestrova" or "kestrova-support") with args, its
  // standard error into <home>/<errName>.
  pid_t start(const std::string& program, std::vector<std::string> args, const std::string& errName,
              std::vector<std::string> dropEnv = {}) {
    const char* dir = std::getenv("KESTROVA_PROGRAM_DIR");
    EXPECT_NE(dir, nullptr);
    const std::string path = std::string(dir ? dir : ".") + "/" + program;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string v = *e;
      for (const char* drop :
           {"HOME=", "XDG_DATA_HOME=", "XDG_CONFIG_HOME=", "XDG_RUNTIME_DIR=", "TMPDIR="}) {
        if (v.starts_with(drop)) v.clear();
      }
      for (const std::string& name : dropEnv) {
        if (v.starts_with(name + "=")) v.clear();
      }
      if (!v.empty()) env.push_back(v);
    }
    env.push_back("HOME=" + home_.path().string());
    env.push_back("XDG_RUNTIME_DIR=" + (home_ / "rt").string());
    env.push_back("TMPDIR=" + (home_ / "tmp").string());
    args.insert(args.begin(), path);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string errPath = (home_ / errName).string();
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    if (pid > 0) running_.push_back(pid);
    return pid;
  }

  // The exit code, or -1 when the process did not end within limit.
  int wait(pid_t pid, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        std::erase(running_, pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

  // Waits (bounded: the page engine is slow to start under the sanitizers) for text in file.
  bool waitFor(const fs::path& file, const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < end) {
      if (readFile(file).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // The log of the support run started in home_, whose run directory is somewhere below the
  // private runtime folder; empty when none appeared in time.
  fs::path supportRunLog() {
    fs::path log;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (log.empty() && std::chrono::steady_clock::now() < end) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(home_ / "rt", ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().filename() == "kestrova.log") log = it->path();
      }
      if (log.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return log;
  }

  ::kestrova::testing::TempDir home_;
  std::vector<pid_t> running_;
};

TEST_F(ProgramTest, TheFullEditionRunsOncePerDataDirectoryAndStopsOnTerm) {
  const fs::path log = home_ / ".local/share/Kestrova/logs/kestrova.log";
  pid_t first = start("kestrova", {"--server", kServer}, "first.err");
  ASSERT_TRUE(waitFor(log, R"("msg":"started")")) << readFile(home_ / "first.err");
  EXPECT_THAT(readFile(log), HasSubstr(R"("edition":"full","platform":"linux"})"));

  // A second start with the same folder hands over and leaves at once.
  pid_t second = start("kestrova", {"--server", kServer}, "second.err");
  EXPECT_EQ(wait(second, std::chrono::seconds(60)), 0) << readFile(home_ / "second.err");
  EXPECT_EQ(wait(first, std::chrono::seconds(0)), -1) << "the first one runs on";

  // Another data directory is another instance.
  const fs::path other = home_ / "other";
  pid_t third = start("kestrova", {"--server", kServer, "--data-dir", other.string()}, "third.err");
  ASSERT_TRUE(waitFor(other / "logs/kestrova.log", R"("msg":"started")"))
      << readFile(home_ / "third.err");

  for (pid_t pid : {third, first}) {
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(wait(pid, std::chrono::seconds(60)), 0);
  }
  EXPECT_THAT(readFile(log), HasSubstr(R"("msg":"stopped")"));
  EXPECT_THAT(readFile(other / "logs/kestrova.log"), HasSubstr(R"("msg":"stopped")"));
}

// Started by hand or by the demo, a sanitizer build gets none of the options the tests set in
// its environment; it must still outlive its page engine's first seconds and stop cleanly.
TEST_F(ProgramTest, ADevelopmentBuildRunsWithoutTheTestsRuntimeOptions) {
  const fs::path log = home_ / ".local/share/Kestrova/logs/kestrova.log";
  pid_t pid = start("kestrova", {"--server", kServer}, "bare.err",
                    {"UBSAN_OPTIONS", "LSAN_OPTIONS", "ASAN_OPTIONS"});
  ASSERT_TRUE(waitFor(log, R"("msg":"started")")) << readFile(home_ / "bare.err");
  // The enrollment retries back off (about 2, 4, 8 s): the fourth one comes well after the
  // main window's page has loaded and run, which is when the engine's report came.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  size_t retries = 0;
  int ended = -1;
  while (std::chrono::steady_clock::now() < end && retries < 4 && ended == -1) {
    const std::string text = readFile(log);
    retries = 0;
    for (size_t at = text.find("enrollment failed"); at != std::string::npos;
         at = text.find("enrollment failed", at + 1)) {
      ++retries;
    }
    ended = wait(pid, std::chrono::seconds(0));
    if (ended == -1) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(ended, -1) << "the program ended by itself: " << readFile(home_ / "bare.err");
  EXPECT_GE(retries, 4u);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait(pid, std::chrono::seconds(60)), 0) << readFile(home_ / "bare.err");
  EXPECT_THAT(readFile(home_ / "bare.err"), Not(HasSubstr("runtime error")));
}

// Started from a menu nobody reads standard error: a start that fails says why in a window,
// and the program ends once the person has closed it.
TEST_F(ProgramTest, AFailedStartIsShownInAWindow) {
  { std::ofstream blocker(home_ / "blocker"); }
  const fs::path data = home_ / "blocker" / "data";
  pid_t pid = start("kestrova", {"--server", kServer, "--data-dir", data.string()}, "fail.err");
  ASSERT_TRUE(closeWindowTitled("Kestrova could not start")) << readFile(home_ / "fail.err");
  EXPECT_EQ(wait(pid, std::chrono::seconds(60)), 1);
  EXPECT_THAT(readFile(home_ / "fail.err"), HasSubstr("kestrova: data directory:"));
}

// What to do follows the system condition under the error, however deeply it is wrapped.
TEST(StartFailureAdviceTest, FollowsTheConditionUnderTheError) {
  struct Case {
    int errnum;
    std::string says;
  };
  const std::vector<Case> cases = {
      {ENOSPC, "is full. Free some space"},
      {EACCES, "may not write to /data/k"},
      {EROFS, "may not write to /data/k"},
      {ENOTDIR, "Start Kestrova again"},
  };
  for (const Case& c : cases) {
    const base::Error e = base::Errorf("kestrova: data directory: %w",
                                       base::Error::FromErrno(c.errnum, "mkdir /data/k"));
    EXPECT_THAT(startFailureAdvice(e, "/data/k"), HasSubstr(c.says)) << c.errnum;
  }
  EXPECT_THAT(startFailureAdvice(base::Error::New("no cause"), ""),
              HasSubstr("Start Kestrova again"));
}

TEST_F(ProgramTest, ASupportRunIsWipedWhenItStops) {
  pid_t first = start("kestrova-support", {"--server", kServer}, "first.err");
  const fs::path log = supportRunLog();
  ASSERT_FALSE(log.empty()) << readFile(home_ / "first.err");
  ASSERT_TRUE(waitFor(log, R"("msg":"started")")) << readFile(home_ / "first.err");
  EXPECT_THAT(readFile(log), HasSubstr(R"("edition":"support")"));
  const fs::path run = log.parent_path().parent_path();

  pid_t second = start("kestrova-support", {"--server", kServer}, "second.err");
  EXPECT_EQ(wait(second, std::chrono::seconds(60)), 0) << readFile(home_ / "second.err");

  ASSERT_EQ(::kill(first, SIGTERM), 0);
  EXPECT_EQ(wait(first, std::chrono::seconds(60)), 0) << readFile(home_ / "first.err");
  EXPECT_FALSE(fs::exists(run)) << "the run directory goes with the run";
}

// A run that finishes keeps the single-instance lock until it has let go of the kept identity:
// a start meanwhile hands over (and leaves) instead of running beside it without the identity
// lock. Here the run has been asked to keep its ID, and the exit waits for the identity lock,
// which the test holds until the run gives up on it.
TEST_F(ProgramTest, ASupportRunGivesUpItsSingleInstanceLockLast) {
  pid_t first = start("kestrova-support", {"--server", kServer}, "first.err");
  const fs::path log = supportRunLog();
  ASSERT_FALSE(log.empty()) << readFile(home_ / "first.err");
  ASSERT_TRUE(waitFor(log, R"("msg":"started")")) << readFile(home_ / "first.err");

  const fs::path local = home_ / ".local/share/Kestrova-Support";
  fs::create_directories(local);
  { std::ofstream marker(local / "keep-id"); }
  const int identity =
      ::open((local / "identity.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(identity, 0);
  ASSERT_EQ(::flock(identity, LOCK_EX | LOCK_NB), 0);
  const int single =
      ::open((home_ / "rt" / "net.kestrova.support.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(single, 0);
  ASSERT_NE(::flock(single, LOCK_EX | LOCK_NB), 0) << "the run holds the single-instance lock";

  ASSERT_EQ(::kill(first, SIGTERM), 0);
  int code = -1;
  bool freedEarly = false;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (code == -1 && !freedEarly && std::chrono::steady_clock::now() < limit) {
    code = wait(first, std::chrono::seconds(1));  // a zero limit would not even look
    if (code == -1 && ::flock(single, LOCK_EX | LOCK_NB) == 0) {
      // The keep's failure is reported at the end of the run's clean-ups: a lock free before
      // that went too early.
      freedEarly =
          readFile(home_ / "first.err").find("keep the support identity") == std::string::npos;
      ::flock(single, LOCK_UN);
    }
  }
  ::close(identity);
  ::close(single);
  EXPECT_FALSE(freedEarly) << "the single-instance lock went while the run still finished";
  if (code == -1) code = wait(first, std::chrono::seconds(60));
  EXPECT_EQ(code, 0) << readFile(home_ / "first.err");
  // The keep could not take the identity lock in time: the choice is forgotten.
  EXPECT_THAT(readFile(home_ / "first.err"), HasSubstr("kestrova: keep the support identity:"));
}

TEST_F(ProgramTest, TheSetupWindowRunsOnceAndStopsOnTerm) {
  // The setup window's own instance: its socket appears once the first holds the lock.
  const fs::path sock = home_ / "rt" / "net.kestrova.setup.sock";
  pid_t first = start("kestrova", {"--install"}, "setup.err");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!fs::exists(sock) && std::chrono::steady_clock::now() < end) {
    ASSERT_EQ(wait(first, std::chrono::seconds(0)), -1) << readFile(home_ / "setup.err");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(fs::exists(sock)) << readFile(home_ / "setup.err");

  // A second setup process, whichever its mode, hands over and leaves.
  pid_t second = start("kestrova", {"--uninstall"}, "second.err");
  EXPECT_EQ(wait(second, std::chrono::seconds(60)), 0) << readFile(home_ / "second.err");
  EXPECT_EQ(wait(first, std::chrono::seconds(0)), -1) << "the first window stays";

  ASSERT_EQ(::kill(first, SIGTERM), 0);
  EXPECT_EQ(wait(first, std::chrono::seconds(60)), 0) << readFile(home_ / "setup.err");
  EXPECT_THAT(readFile(home_ / "setup.err"), Not(HasSubstr("kestrova:")));
  EXPECT_TRUE(fs::is_directory(home_ / "rt/kestrova/Kestrova-Setup"));
  EXPECT_FALSE(fs::exists(home_ / ".local/share/Kestrova")) << "the setup opens no data directory";
}

TEST_F(ProgramTest, TheUninstallViewsCancelEndsTheSetupWindow) {
  // Keys go to whatever window is under the pointer: a display of this test's own.
  auto server = x11::PrivateXServer::Start();
  ASSERT_OK(server);
  auto keys = x11::XTestInjection::Open((*server)->display());
  ASSERT_OK(keys);
  pid_t setup = start("kestrova", {"--uninstall"}, "setup.err");

  // The view gives its Cancel button the focus; Return is pressed until the page is there to
  // take it. The window is the only one on the display, at its origin.
  constexpr uint32_t kReturn = 36;  // the Return key's X keycode
  const std::vector<x11::InputEvent> press{
      {.kind = x11::InputEvent::Kind::kMotion, .x = 280, .y = 280},
      {.kind = x11::InputEvent::Kind::kKey, .code = kReturn, .down = true},
      {.kind = x11::InputEvent::Kind::kKey, .code = kReturn, .down = false},
  };
  int code = -1;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (code == -1 && std::chrono::steady_clock::now() < end) {
    EXPECT_OK((*keys)->Send(press).second);
    code = wait(setup, std::chrono::seconds(1));
  }
  EXPECT_EQ(code, 0) << readFile(home_ / "setup.err");
}

}  // namespace
}  // namespace kestrova::cmd
