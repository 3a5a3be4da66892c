// The browsers a program starts end with it, however it ends: a child process of this test
// opens windows through the same code the program uses and is then killed outright, which
// leaves it no chance to close anything itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "base/task.h"
#include "platform/webview/chromium.h"
#include "platform/webview/chromium_window.h"
#include "platform/webview/pages.h"
#include "platform/webview/reports_test.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace kestrova::webview {
namespace {

// One process as /proc shows it; the start time tells a process from a later one that
// reuses its id.
struct ownerProc {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  char state = '?';
  unsigned long long start = 0;
  std::string cmd;
  auto operator<=>(const ownerProc& o) const {
    return std::tie(pid, start) <=> std::tie(o.pid, o.start);
  }
  bool operator==(const ownerProc& o) const { return pid == o.pid && start == o.start; }
};

std::optional<ownerProc> readOwnerProc(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  try {
    stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    // The file was opened while the process lived and read after it ended: the read fails
    // with "No such process" (the stream library throws for it), and the process is gone.
    return std::nullopt;
  }
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  ownerProc p;
  p.pid = pid;
  p.cmd = stat.substr(stat.find('(') + 1, close - stat.find('(') - 1);
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  std::vector<std::string> f;
  while (rest >> field) f.push_back(field);
  // After the name: state(3) ppid(4) pgrp(5) ... starttime(22).
  if (f.size() < 20) return std::nullopt;
  p.state = f[0][0];
  p.ppid = std::stoi(f[1]);
  p.pgid = std::stoi(f[2]);
  p.start = std::stoull(f[19]);
  return p;
}

std::vector<ownerProc> allOwnerProcs() {
  std::vector<ownerProc> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto p = readOwnerProc(std::stoi(name))) out.push_back(*p);
  }
  return out;
}

// Still running: a process that has ended but waits for whoever adopted it to reap it holds
// nothing (no window, no socket, no session).
bool ownerProcRuns(const ownerProc& p) {
  auto now = readOwnerProc(p.pid);
  return now && now->start == p.start && now->state != 'Z' && now->state != 'X';
}

// The browsers the child started (under its direct children, each leading a group of its own)
// and every process in their groups.
std::set<ownerProc> browsersOf(pid_t owner) {
  std::set<pid_t> groups;
  const auto procs = allOwnerProcs();
  for (const auto& p : procs) {
    if (p.ppid == owner && p.pgid == p.pid) groups.insert(p.pid);
  }
  std::set<ownerProc> out;
  for (const auto& p : procs) {
    if (groups.count(p.pgid) != 0 && ownerProcRuns(p)) out.insert(p);
  }
  return out;
}

// Waits (bounded generously: the machine may be loaded) until none of procs runs; returns the
// ones left.
std::vector<ownerProc> waitOwnerProcsGone(const std::set<ownerProc>& procs) {
  std::vector<ownerProc> left;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    left.clear();
    for (const auto& p : procs) {
      if (ownerProcRuns(p)) left.push_back(p);
    }
    if (left.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < until);
  return left;
}

std::string describeOwnerProcs(const std::vector<ownerProc>& procs) {
  std::string out;
  for (const auto& p : procs) out += std::to_string(p.pid) + " " + p.cmd + "; ";
  return out;
}

// Opens from a thread that ends at once (as a page's call may run on one): the browser must
// outlive the thread that started it and end only with the process.
base::Error openFromPassingThread(const std::function<base::Error()>& open) {
  base::TaskGroup once;
  std::atomic<pid_t> tid{0};
  once.Go([&](const base::Context&) {
    tid = gettid();
    return open();
  });
  base::Error err = once.Wait();
  // Joined is not yet gone: the thread leaves the task list only once its exit, and any
  // signal that exit sends, is done.
  const auto task = "/proc/self/task/" + std::to_string(tid.load());
  while (std::filesystem::exists(task)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return err;
}

// A stand-in browser that only waits.
KESTROVA_TEST_CHILD(owner_fake_browser) {
  const auto& args = testing::ChildArgs();
  ChromiumLaunch launch;
  launch.executable = args.at(0);
  launch.data_dir = args.at(1);
  launch.orphan_grace = base::Duration::zero();
  std::unique_ptr<ChromiumProcess> proc;
  base::Error err = openFromPassingThread([&]() -> base::Error {
    auto p = ChromiumProcess::Start(launch, nullptr);
    if (!p) return p.error();
    proc = std::move(*p);
    return {};
  });
  if (err) {
    std::printf("failed %s\n", err.Text().c_str());
    return 1;
  }
  std::printf("started %d\n", static_cast<int>(proc->pid()));
  std::fflush(stdout);
  pause();
  return 0;
}

TEST(ChromiumOwnerTest, AStartedBrowserEndsWithTheProcessThatStartedIt) {
  testing::TempDir dir;
  const std::string browser = (dir / "fake-chromium").string();
  {
    std::ofstream f(browser);
    f << "#!/bin/sh\nexec sleep 1000\n";
  }
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  auto child = testing::ChildProcess::Start("owner_fake_browser", {browser, dir.path().string()});
  const std::string line = child.ReadLine();
  ASSERT_THAT(line, ::testing::StartsWith("started ")) << line;
  const pid_t main = std::stoi(line.substr(8));
  // The thread that started it has ended; the browser still runs.
  auto main_proc = readOwnerProc(main);
  ASSERT_TRUE(main_proc.has_value());
  ASSERT_TRUE(ownerProcRuns(*main_proc)) << "the browser ended with the thread that started it";

  child.Kill();
  EXPECT_THAT(describeOwnerProcs(waitOwnerProcsGone({*main_proc})), ::testing::IsEmpty());
  if (ownerProcRuns(*main_proc)) kill(main, SIGKILL);
}

// The real browser on a test page, opened the way the program opens a session window.
KESTROVA_TEST_CHILD(owner_real_browser) {
  const auto& args = testing::ChildArgs();
  Core core(nullptr, base::Context::Background());
  Reports reports;
  if (base::Error err = core.Bind(reports.AsService())) return 2;
  ChromiumConfig cfg;
  cfg.data_dir = args.at(0);
  cfg.executable = std::string(kChromiumPath);
  cfg.orphan_grace = std::chrono::milliseconds(std::stoll(args.at(1)));
  AssetHandler pages = EmbeddedFileAssets(internal::TestPageFiles());
  cfg.assets = pages;
  std::promise<void> connected;
  std::atomic<bool> once{false};
  cfg.on_connect = [&](const std::string&) {
    if (!once.exchange(true)) connected.set_value();
  };
  auto host = ChromiumHost::Start(core, cfg);
  if (!host) return 3;
  std::shared_ptr<Window> w;
  base::Error err = openFromPassingThread([&]() -> base::Error {
    auto opened = (*host)->NewWindow(WindowOptions{.name = "session", .url = "/test/bridge.html"});
    if (!opened) return opened.error();
    w = *opened;
    return {};
  });
  if (err) {
    std::printf("failed %s\n", err.Text().c_str());
    return 1;
  }
  if (connected.get_future().wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
    std::printf("failed: the page never connected\n");
    return 1;
  }
  std::printf("connected\n");
  std::fflush(stdout);
  pause();
  return 0;
}

TEST(ChromiumOwnerTest, EveryBrowserProcessEndsWhenTheWindowsOwnerIsKilled) {
  if (access(std::string(kChromiumPath).c_str(), X_OK) != 0) GTEST_SKIP() << "no chromium";
  testing::TempDir dir;
  struct ownerCase {
    std::string name;
    base::Duration grace;
  };
  const std::vector<ownerCase> cases = {
      // Far beyond the wait below: only the page, finding its bridge closed, can end the
      // browser in time.
      {"the page closes its window", base::minutes(10)},
      // No time for the page: whatever runs is killed at once, helpers included.
      {"the rest is killed after the grace", base::Duration::zero()},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto grace_ms = std::chrono::duration_cast<std::chrono::milliseconds>(c.grace).count();
    auto child = testing::ChildProcess::Start(
        "owner_real_browser", {(dir / std::to_string(i)).string(), std::to_string(grace_ms)});
    const std::string line = child.ReadLine();
    ASSERT_EQ(line, "connected");
    // The browser, its zygotes, its GPU, network and storage helpers and its renderers.
    const std::set<ownerProc> procs = browsersOf(child.pid());
    ASSERT_GE(procs.size(), 2u);
    std::set<pid_t> groups;
    for (const auto& p : procs) groups.insert(p.pgid);
    // The browser itself is the program's own child: the program's checks of its windows'
    // owners rely on it.
    EXPECT_TRUE(std::any_of(procs.begin(), procs.end(), [&](const ownerProc& p) {
      return p.ppid == child.pid() && p.pid != p.pgid && p.cmd == "chromium";
    }));

    const auto t0 = std::chrono::steady_clock::now();
    child.Kill();
    const auto left = waitOwnerProcsGone(procs);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    std::printf("%s: killed -> every browser process gone: %lld ms\n", c.name.c_str(),
                static_cast<long long>(ms));
    EXPECT_THAT(describeOwnerProcs(left), ::testing::IsEmpty());
    // Nothing the test left behind survives it either way.
    for (const auto& p : allOwnerProcs()) {
      if (groups.count(p.pgid) != 0) kill(p.pid, SIGKILL);
    }
  }
}

}  // namespace
}  // namespace kestrova::webview
