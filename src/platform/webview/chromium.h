// Chromium app windows' processes: Debian's chromium started on one page address, with a
// fresh private profile, in a process group of its own, ended politely and then by force, and
// its end reported once. A browser never outlives the program that started it for long: when the
// program ends, however that happens, its pages lose their bridge and close (ending their
// sessions first), and whatever of the browser still runs after kOrphanGrace is killed.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "base/time.h"

namespace kestrova::webview {

inline const base::Error ErrNoChromium =
    base::Error::New("webview: chromium is not installed (install the Debian package chromium)");

inline constexpr std::string_view kChromiumPath = "/usr/bin/chromium";
// After a close request, the group gets SIGTERM at kTermAfter and SIGKILL at kKillAfter.
inline constexpr base::Duration kTermAfter = base::seconds(5);
inline constexpr base::Duration kKillAfter = base::seconds(10);
// How long a browser may outlive the program that started it.
inline constexpr base::Duration kOrphanGrace = base::seconds(5);

struct ChromiumLaunch {
  std::string executable = std::string(kChromiumPath);
  // The web-view data folder; each window's profile is a new 0700 folder under
  // data_dir/"chromium", removed once the browser has exited.
  std::filesystem::path data_dir;
  // The page address, secret fragment included.
  std::string url;
  // The window class the browser's top-level gets, unique per window.
  std::string window_class;
  // The browser's sandbox cannot start as root; only then is it turned off.
  bool as_root = false;
  // The development switch (devswitch.h): a debugger port on 127.0.0.1, chosen by the browser.
  bool debugging = false;
  // How long the browser may outlive the program (kOrphanGrace); real time, since the program
  // and its clock are gone by then.
  base::Duration orphan_grace = kOrphanGrace;
};

// The browser's arguments (without the program name).
std::vector<std::string> ChromiumArgs(const std::string& url, const std::filesystem::path& profile,
                                      const std::string& window_class, bool as_root,
                                      bool debugging = false);

class ChromiumProcess {
 public:
  // Starts the browser. A missing executable fails with ErrNoChromium. on_exit runs once, on a
  // thread of the process's own, after the browser's main process has ended (its group is
  // killed and its profile removed by then).
  static base::Result<std::unique_ptr<ChromiumProcess>> Start(
      const ChromiumLaunch& launch, std::function<void()> on_exit,
      base::Clock& clock = base::SystemClock());
  // Kills the group at once when it still runs and waits for the end to be handled.
  ~ChromiumProcess();
  ChromiumProcess(const ChromiumProcess&) = delete;
  ChromiumProcess& operator=(const ChromiumProcess&) = delete;

  // The browser's main process, a child of this program.
  pid_t pid() const { return pid_; }
  // The browser's process group, led by its watchdog (a child of this program as well).
  pid_t group() const { return group_; }
  const std::filesystem::path& profile() const { return profile_; }
  bool Exited() const { return exited_.load(); }
  // The debugging port of a browser started with ChromiumLaunch::debugging, once it has
  // written it; fails when ctx ends first or the browser has exited.
  base::Result<uint16_t> DebuggingPort(const base::Context& ctx) const;

  // Starts the escalation after the caller's polite request (the window manager's close):
  // SIGTERM to the group after kTermAfter, SIGKILL after kKillAfter, unless it has ended.
  void Terminate();

 private:
  ChromiumProcess(base::Clock& clock) : clock_(clock) {}
  // Starts the browser and the watchdog that ends it once the program is gone (chromium.cpp).
  base::Error Spawn(const std::string& executable, std::vector<std::string>& args,
                    base::Duration orphan_grace);
  base::Error WaitForExit(const base::Context& ctx);
  void Signal(int sig);

  base::Clock& clock_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int wake_ = -1;
  pid_t group_ = -1;
  // The write end of the pipe whose closing tells the watchdog that the program is gone.
  int owner_ = -1;
  std::filesystem::path profile_;
  std::function<void()> on_exit_;
  std::atomic<bool> exited_{false};
  struct Shared {
    std::mutex mu;
    // The group.
    pid_t pid = -1;
    bool exited = false;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::mutex mu_;
  base::TimerPtr term_;
  base::TimerPtr kill_;
  bool terminating_ = false;
  std::unique_ptr<base::TaskGroup> tasks_;
};

}  // namespace kestrova::webview
