#include "platform/webview/chromium.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>

#include "base/format.h"
#include "base/random.h"
#include "platform/webview/devswitch.h"

extern char** environ;

namespace kestrova::webview {
namespace {

base::Error SysErr(std::string_view op, int err) {
  return base::Errorf("webview: %s: %w", op, base::Error::FromErrno(err, op));
}

}  // namespace

std::vector<std::string> ChromiumArgs(const std::string& url, const std::filesystem::path& profile,
                                      const std::string& window_class, bool as_root,
                                      bool debugging) {
  std::vector<std::string> args = {
      "--app=" + url,
      "--user-data-dir=" + profile.string(),
      "--class=" + window_class,
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-sync",
      "--disable-background-networking",
      "--disable-component-update",
      // The host's peer (webrtcbin) leaves ".local" names to the system resolver, which may
      // not answer them: candidates keep their addresses.
      "--disable-features=WebRtcHideLocalIpsWithMdns",
  };
  if (as_root) args.emplace_back("--no-sandbox");
  if (debugging) {
    // Port 0: the browser takes a free one and names it in its profile (devswitch.h).
    args.emplace_back("--remote-debugging-address=127.0.0.1");
    args.emplace_back("--remote-debugging-port=0");
  }
  return args;
}

base::Result<std::unique_ptr<ChromiumProcess>> ChromiumProcess::Start(const ChromiumLaunch& launch,
                                                                      std::function<void()> on_exit,
                                                                      base::Clock& clock) {
  if (access(launch.executable.c_str(), X_OK) != 0) {
    return base::Fail(base::Errorf("webview: %s: %w", launch.executable, ErrNoChromium));
  }
  std::unique_ptr<ChromiumProcess> p(new ChromiumProcess(clock));
  p->on_exit_ = std::move(on_exit);

  std::error_code ec;
  const std::filesystem::path parent = launch.data_dir / "chromium";
  std::filesystem::create_directories(parent, ec);
  if (ec) return base::Fail(base::Errorf("webview: profile folder: %s", ec.message()));
  for (int attempt = 0; attempt < 8 && p->profile_.empty(); ++attempt) {
    auto candidate = parent / ("profile-" + base::RandomDigits());
    // mkdir with 0700 fails when the name exists, so no one else's folder is ever taken over.
    if (mkdir(candidate.c_str(), 0700) == 0) {
      p->profile_ = candidate;
    } else if (errno != EEXIST) {
      return base::Fail(SysErr("create profile folder", errno));
    }
  }
  if (p->profile_.empty()) return base::Fail(base::Errorf("webview: no free profile folder name"));
  auto drop_profile = [&] {
    std::error_code ignored;
    std::filesystem::remove_all(p->profile_, ignored);
  };

  std::vector<std::string> args =
      ChromiumArgs(launch.url, p->profile_, launch.window_class, launch.as_root, launch.debugging);
  args.insert(args.begin(), launch.executable);

  p->wake_ = eventfd(0, EFD_CLOEXEC);
  if (p->wake_ < 0) {
    int err = errno;
    drop_profile();
    return base::Fail(SysErr("watch chromium", err));
  }
  // Started on the thread that then waits for its end.
  std::promise<base::Error> started;
  auto started_future = started.get_future();
  p->tasks_ = std::make_unique<base::TaskGroup>();
  ChromiumProcess* self = p.get();
  p->tasks_->Go([self, &started, executable = launch.executable, grace = launch.orphan_grace,
                 args = std::move(args)](const base::Context& ctx) mutable {
    base::Error err = self->Spawn(executable, args, grace);
    const bool ok = !err;
    started.set_value(std::move(err));
    if (!ok) return base::Error();
    return self->WaitForExit(ctx);
  });
  if (base::Error err = started_future.get()) {
    base::IgnoreError(p->tasks_->Wait(), "the watcher returned without starting anything");
    p->tasks_.reset();
    drop_profile();
    if (base::Is(err, ErrNoChromium)) {
      return base::Fail(base::Errorf("webview: %s: %w", launch.executable, ErrNoChromium));
    }
    return base::Fail(err);
  }
  return p;
}

namespace {

// Closes every descriptor from 3 up except keep.
void closeAllBut(int keep) {
  if (keep > 3) close_range(3, static_cast<unsigned>(keep) - 1, 0);
  close_range(static_cast<unsigned>(keep) + 1, ~0U, 0);
}

// The standard streams on /dev/null: nothing of the program's own (a terminal, a pipe someone
// reads to its end) stays open in a process that may outlive it.
void quietStdio() {
  int devnull = open("/dev/null", O_RDWR);
  if (devnull < 0) return;
  dup2(devnull, 0);
  dup2(devnull, 1);
  dup2(devnull, 2);
  if (devnull > 2) close(devnull);
}

// fd itself when it lies above the standard streams, else a close-on-exec copy that does (the
// original closed): a child's own descriptor must survive quietStdio.
int aboveStdio(int fd) {
  if (fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

void defaultSignals() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
}

// The watchdog: a fork of the program that leads the browser's process group and outlives the
// program for a grace only. The program sends it the browser's id through the owner pipe and
// keeps the pipe's write end; when the program ends, however it ends, the pipe closes. The
// browser's pages lose their bridge then too and may still end their sessions and close; what
// runs after the grace (or at once, without a browser to wait for) is killed, the watchdog
// included. While the program lives, the program ends the group itself. Runs after fork in a
// program with other threads: only async-signal-safe calls.
[[noreturn]] void runOrphanWatchdog(int owner, int grace_ms) {
  setpgid(0, 0);
  defaultSignals();
  // The group's polite end is the browser's to take.
  struct sigaction ign = {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGTERM, &ign, nullptr);
  closeAllBut(owner);
  quietStdio();
  pid_t browser = 0;
  ssize_t got;
  while ((got = read(owner, &browser, sizeof(browser))) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof(browser)) && browser > 0) {
    // Until the program is gone: nothing more is ever written.
    for (;;) {
      char rest;
      const ssize_t r = read(owner, &rest, 1);
      if (r == 0 || (r < 0 && errno != EINTR)) break;
    }
    // Real time: the program and its clock are gone.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, browser, 0));
    if (pidfd >= 0) {
      pollfd ended = {pidfd, POLLIN, 0};
      while (poll(&ended, 1, grace_ms) < 0 && errno == EINTR) {
      }
    }
  }
  kill(0, SIGKILL);
  _exit(127);
}

// Starts the orphan watchdog in a process group of its own (dog, also the group's ID);
// owner_w is the write end of the pipe whose closing tells it that this program is gone.
base::Error StartOrphanWatchdog(int grace_ms, int* owner_w, pid_t* dog) {
  int owner[2];
  if (pipe2(owner, O_CLOEXEC) != 0) return SysErr("start chromium", errno);
  owner[0] = aboveStdio(owner[0]);
  if (owner[0] < 0) {
    int err = errno;
    close(owner[1]);
    return SysErr("start chromium", err);
  }
  const pid_t pid = fork();
  if (pid == 0) runOrphanWatchdog(owner[0], grace_ms);
  if (pid < 0) {
    int err = errno;
    close(owner[0]);
    close(owner[1]);
    return SysErr("start chromium", err);
  }
  // Its group is made here as well as in the watchdog, so that it exists before the browser
  // joins it, whichever of the two runs first.
  setpgid(pid, pid);
  close(owner[0]);
  *owner_w = owner[1];
  *dog = pid;
  return {};
}

// The browser's side of the fork: joins the watchdog's group dog and runs executable, or
// writes why it could not to report_w.
[[noreturn]] void ExecBrowser(const std::string& executable, char* const* argv, pid_t dog,
                              int report_w) {
  // Only async-signal-safe calls from here to the exec: the parent has other threads.
  // In the watchdog's group, so that ending the group reaches every helper it starts.
  // Never outside it: a browser no group signal reaches could outlive everything.
  if (setpgid(0, dog) == 0) {
    defaultSignals();
    closeAllBut(report_w);
    quietStdio();
    execve(executable.c_str(), argv, environ);
  }
  int err = errno;
  ssize_t put = write(report_w, &err, sizeof(err));
  (void)put;  // the parent sees a short report as a failure all the same
  _exit(127);
}

}  // namespace

base::Error ChromiumProcess::Spawn(const std::string& executable, std::vector<std::string>& args,
                                   base::Duration orphan_grace) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int grace_ms = static_cast<int>(std::clamp<int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(orphan_grace).count(), 0, INT32_MAX));
  // The watchdog first: a browser never runs without one.
  pid_t dog = -1;
  if (base::Error err = StartOrphanWatchdog(grace_ms, &owner_, &dog)) return err;
  group_ = dog;
  auto abandon = [&](pid_t browser, base::Error err) {
    kill(-dog, SIGKILL);
    if (browser > 0) {
      while (waitpid(browser, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    while (waitpid(dog, nullptr, 0) < 0 && errno == EINTR) {
    }
    close(owner_);
    owner_ = -1;
    group_ = -1;
    return err;
  };
  // The browser, a child of this program, reports a failed exec through this pipe; a
  // successful one closes it.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return abandon(0, SysErr("start chromium", errno));
  report[1] = aboveStdio(report[1]);
  if (report[1] < 0) {
    int err = errno;
    close(report[0]);
    return abandon(0, SysErr("start chromium", err));
  }
  const pid_t pid = fork();
  if (pid == 0) ExecBrowser(executable, argv.data(), dog, report[1]);
  const int fork_err = errno;
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    return abandon(0, SysErr("start chromium", fork_err));
  }
  // Set here as well: whichever of the two runs first, the browser is in the group before
  // either goes on.
  setpgid(pid, dog);
  ssize_t sent;
  while ((sent = write(owner_, &pid, sizeof(pid))) < 0 && errno == EINTR) {
  }
  int child_err = 0;
  ssize_t got;
  while ((got = read(report[0], &child_err, sizeof(child_err))) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (got != 0) {
    const bool whole = got == static_cast<ssize_t>(sizeof(child_err));
    if (whole && child_err == ENOENT) return abandon(pid, ErrNoChromium);
    return abandon(pid, SysErr("start chromium", whole ? child_err : ECHILD));
  }
  if (sent != static_cast<ssize_t>(sizeof(pid))) {
    return abandon(pid, SysErr("start chromium watchdog", errno));
  }
  pid_ = pid;
  {
    std::lock_guard lock(shared_->mu);
    shared_->pid = dog;
  }
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd_ < 0) {
    int err = errno;
    pid_ = -1;
    return abandon(pid, SysErr("watch chromium", err));
  }
  return {};
}

base::Error ChromiumProcess::WaitForExit(const base::Context& ctx) {
  for (;;) {
    pollfd fds[2] = {{pidfd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysErr("wait for chromium", errno);
    if (fds[0].revents != 0) break;
    // Woken to stop: kill what runs and go on waiting for the end.
    if (fds[1].revents != 0) {
      uint64_t v;
      ssize_t got = read(wake_, &v, sizeof(v));
      (void)got;  // only the wake-up counts
      Signal(SIGKILL);
    }
    (void)ctx;
  }
  // Helpers of the browser may outlive its main process; none may keep the profile in use.
  // The group is killed before the main process is reaped, while its id cannot be reused.
  Signal(SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  while (waitpid(group_, nullptr, 0) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(shared_->mu);
    shared_->exited = true;
  }
  exited_ = true;
  {
    std::lock_guard lock(mu_);
    if (term_) term_->Stop();
    if (kill_) kill_->Stop();
  }
  std::error_code ignored;
  std::filesystem::remove_all(profile_, ignored);
  if (on_exit_) {
    base::Error panic = base::CatchPanicVoid(on_exit_);
    base::IgnoreError(panic, "the exit hook's failure does not change the exit");
  }
  return {};
}

base::Result<uint16_t> ChromiumProcess::DebuggingPort(const base::Context& ctx) const {
  const std::filesystem::path file = profile_ / std::string(kDevToolsPortFile);
  for (;;) {
    // The browser writes the file once it listens: the port and a line end, then the path. A
    // first line without its end may be half written.
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (auto eol = text.find('\n'); eol != std::string::npos) {
      uint16_t port = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + eol, port);
      if (ec == std::errc() && end == text.data() + eol && port != 0) return port;
    }
    if (exited_)
      return base::Fail(base::Errorf("webview: chromium exited without a debugging port"));
    if (ctx.Err())
      return base::Fail(base::Errorf("webview: chromium debugging port: %w", ctx.Err()));
    // Real time, whatever clock the process has: this waits for another program, not a timer.
    base::IgnoreError(base::SystemClock().Sleep(ctx, base::milliseconds(20)),
                      "the loop checks the context itself");
  }
}

void ChromiumProcess::Signal(int sig) {
  // The group's id stays taken while its leader is unreaped or any member lives, so it never
  // names another group.
  if (group_ > 0) kill(-group_, sig);
}

void ChromiumProcess::Terminate() {
  std::lock_guard lock(mu_);
  if (exited_ || terminating_) return;
  terminating_ = true;
  // The timers hold only the shared state: one firing as the process object goes must not
  // touch it, nor signal a group after its leader was reaped.
  auto signal = [shared = shared_](int sig) {
    std::lock_guard l(shared->mu);
    if (!shared->exited) kill(-shared->pid, sig);
  };
  term_ = clock_.AfterFunc(kTermAfter, [signal] { signal(SIGTERM); });
  kill_ = clock_.AfterFunc(kKillAfter, [signal] { signal(SIGKILL); });
}

ChromiumProcess::~ChromiumProcess() {
  if (tasks_) {
    if (!exited_) {
      uint64_t one = 1;
      ssize_t put = write(wake_, &one, sizeof(one));
      (void)put;  // an eventfd write of 1 cannot fail short of overflow
    }
    base::IgnoreError(tasks_->Wait(), "the wait's own failure leaves nothing to clean up");
  }
  {
    std::lock_guard lock(mu_);
    if (term_) term_->Stop();
    if (kill_) kill_->Stop();
  }
  if (pidfd_ >= 0) close(pidfd_);
  if (wake_ >= 0) close(wake_);
  if (owner_ >= 0) close(owner_);
}

}  // namespace kestrova::webview
