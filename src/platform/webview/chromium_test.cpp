#include "platform/webview/chromium.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "base/clock.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"

namespace kestrova::webview {
namespace {

using ::kestrova::testing::IsError;
using ::testing::Contains;
using ::testing::Not;

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// A stand-in for the browser: records what it was given and then runs body.
std::string FakeBrowser(const testing::TempDir& dir, const std::string& body) {
  const std::string out = dir.path().string();
  const std::string path = out + "/fake-chromium";
  std::ofstream f(path);
  f << "#!/bin/sh\n"
    << "for a in \"$@\"; do case \"$a\" in --user-data-dir=*) d=\"${a#--user-data-dir=}\";; "
       "esac; done\n"
    << "printf '%s\\n' \"$@\" > " << out << "/args\n"
    << "stat -c %a \"$d\" > " << out << "/mode\n"
    << "cut -d' ' -f5 /proc/$$/stat > " << out << "/pgid\n"
    << "touch \"$d/Cookies\"\n"
    << body << "\n";
  f.close();
  chmod(path.c_str(), 0755);
  return path;
}

// Waits for the child to get to its marker (it runs on its own; no timer is involved).
void WaitForFile(const std::filesystem::path& p) {
  for (int i = 0; i < 5000 && !std::filesystem::exists(p); ++i) usleep(1000);
  ASSERT_TRUE(std::filesystem::exists(p)) << p;
}

struct Exits {
  std::atomic<int> count{0};
  std::promise<void> promise;
  std::shared_future<void> done = promise.get_future().share();
  std::function<void()> Hook() {
    return [this] {
      if (count.fetch_add(1) == 0) promise.set_value();
    };
  }
};

TEST(ChromiumTest, ArgumentsOpenOneAppWindowWithEverythingQuiet) {
  auto args =
      ChromiumArgs("http://127.0.0.1:5/s.html#ab", "/d/chromium/profile-1", "kestrova-7", false);
  EXPECT_THAT(args,
              ::testing::IsSupersetOf(
                  {"--app=http://127.0.0.1:5/s.html#ab", "--user-data-dir=/d/chromium/profile-1",
                   "--class=kestrova-7", "--no-first-run", "--disable-sync",
                   "--disable-background-networking", "--disable-component-update",
                   "--disable-features=WebRtcHideLocalIpsWithMdns"}));
  EXPECT_THAT(args, Not(Contains("--no-sandbox")));
  EXPECT_THAT(ChromiumArgs("u", "p", "c", true), Contains("--no-sandbox"));
  // Only the development switch opens a debugger port, and only on loopback.
  EXPECT_THAT(args, Not(Contains(::testing::StartsWith("--remote-debugging"))));
  EXPECT_THAT(ChromiumArgs("u", "p", "c", false, true),
              ::testing::IsSupersetOf(
                  {"--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0"}));
}

TEST(ChromiumTest, DebuggingPortIsReadFromTheProfileOnceWritten) {
  testing::TempDir dir;
  ChromiumLaunch launch;
  launch.data_dir = dir.path();
  // Written in two steps, as a reader may find it: first incomplete, then whole.
  launch.executable =
      FakeBrowser(dir,
                  "printf '92' > \"$d/DevToolsActivePort.tmp\"\n"
                  "mv \"$d/DevToolsActivePort.tmp\" \"$d/DevToolsActivePort\"\n"
                  "sleep 0.2; printf '9222\\n/devtools/browser/x\\n' > \"$d/DevToolsActivePort\"\n"
                  "exec sleep 1000");
  launch.debugging = true;
  Exits exits;
  auto p = ChromiumProcess::Start(launch, exits.Hook());
  ASSERT_OK(p);
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), base::SystemClock(), base::seconds(30));
  EXPECT_THAT((*p)->DebuggingPort(ctx), testing::HoldsValue(9222));
  cancel();
  // An ended wait fails rather than hangs.
  auto [done, stop] = base::WithCancel(base::Context::Background());
  stop();
  testing::TempDir other;
  launch.data_dir = other.path();
  launch.executable = FakeBrowser(other, "exec sleep 1000");
  auto q = ChromiumProcess::Start(launch, [] {});
  ASSERT_OK(q);
  EXPECT_FALSE((*q)->DebuggingPort(done).has_value());
}

TEST(ChromiumTest, MissingBrowserFailsToOpenAndLeavesNoProfile) {
  testing::TempDir dir;
  ChromiumLaunch launch;
  launch.executable = (dir / "no-such-chromium").string();
  launch.data_dir = dir.path();
  auto p = ChromiumProcess::Start(launch, nullptr);
  EXPECT_THAT(p, IsError(ErrNoChromium));
  EXPECT_FALSE(std::filesystem::exists(dir / "chromium") &&
               !std::filesystem::is_empty(dir / "chromium"));
}

TEST(ChromiumTest, RunsInItsOwnGroupOnAPrivateProfileRemovedAfterExit) {
  testing::TempDir dir;
  ChromiumLaunch launch;
  launch.executable = FakeBrowser(dir, "exit 0");
  launch.data_dir = dir / "data";
  launch.url = "http://127.0.0.1:9/session.html#00ff";
  launch.window_class = "kestrova-session-1";
  Exits exits;
  auto p = ChromiumProcess::Start(launch, exits.Hook());
  ASSERT_OK(p);
  const std::filesystem::path profile = (*p)->profile();
  EXPECT_EQ(profile.parent_path(), launch.data_dir / "chromium");
  exits.done.wait();
  EXPECT_TRUE((*p)->Exited());
  EXPECT_FALSE(std::filesystem::exists(profile));
  EXPECT_EQ(ReadFile(dir / "mode"), "700");
  EXPECT_EQ(ReadFile(dir / "pgid"), std::to_string((*p)->group()));
  EXPECT_THAT(ReadFile(dir / "args"), ::testing::HasSubstr("--app=" + launch.url));
  p->reset();
  EXPECT_EQ(exits.count.load(), 1);

  // Two windows never share a profile.
  Exits a, b;
  auto pa = ChromiumProcess::Start(launch, a.Hook());
  auto pb = ChromiumProcess::Start(launch, b.Hook());
  ASSERT_OK(pa);
  ASSERT_OK(pb);
  EXPECT_NE((*pa)->profile(), (*pb)->profile());
}

TEST(ChromiumTest, CloseEscalatesToTermThenKillOnTheClock) {
  testing::TempDir dir;
  base::FakeClock clock;
  ChromiumLaunch launch;
  launch.data_dir = dir / "data";

  // A browser that ignores SIGTERM, with a helper in its group.
  launch.executable = FakeBrowser(dir, "trap '' TERM\nsleep 1000 &\ntouch " +
                                           (dir / "ready").string() + "\nwhile :; do wait; done");
  Exits stubborn;
  auto p = ChromiumProcess::Start(launch, stubborn.Hook(), clock);
  ASSERT_OK(p);
  WaitForFile(dir / "ready");
  (*p)->Terminate();
  clock.Advance(kTermAfter);
  EXPECT_EQ(stubborn.done.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_FALSE((*p)->Exited());
  clock.Advance(kKillAfter - kTermAfter);
  stubborn.done.wait();
  EXPECT_TRUE((*p)->Exited());
  std::filesystem::remove(dir / "ready");

  // A browser that ends on SIGTERM is not killed as well, and its end is reported once.
  launch.executable = FakeBrowser(dir, "touch " + (dir / "ready").string() + "\nexec sleep 1000");
  Exits polite;
  auto q = ChromiumProcess::Start(launch, polite.Hook(), clock);
  ASSERT_OK(q);
  WaitForFile(dir / "ready");
  (*q)->Terminate();
  (*q)->Terminate();
  clock.Advance(kTermAfter);
  polite.done.wait();
  clock.Advance(kKillAfter);
  q->reset();
  EXPECT_EQ(polite.count.load(), 1);
}

TEST(ChromiumTest, DroppingTheProcessEndsARunningBrowser) {
  testing::TempDir dir;
  ChromiumLaunch launch;
  launch.data_dir = dir / "data";
  launch.executable = FakeBrowser(dir, "touch " + (dir / "ready").string() + "\nexec sleep 1000");
  Exits exits;
  auto p = ChromiumProcess::Start(launch, exits.Hook());
  ASSERT_OK(p);
  WaitForFile(dir / "ready");
  const auto profile = (*p)->profile();
  const pid_t pid = (*p)->pid();
  p->reset();
  EXPECT_EQ(exits.count.load(), 1);
  EXPECT_FALSE(std::filesystem::exists(profile));
  EXPECT_NE(kill(pid, 0), 0);
}

}  // namespace
}  // namespace kestrova::webview
