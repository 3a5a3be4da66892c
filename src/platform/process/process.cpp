#include "platform/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>

#include "base/fd.h"
#include "base/format.h"
#include "platform/process/process_internal.h"

extern char** environ;

namespace kestrova::process {
namespace {

// How often a wait without a process descriptor looks again.
constexpr base::Duration kPollStep = base::milliseconds(50);

struct SpawnOptions {
  std::string cwd;
  bool new_session = false;
  bool null_streams = false;
  const std::vector<std::string>* env = nullptr;  // null: this process's environment
};

// Starts path with argv[0] = path. Descriptors above 2 are closed in the child in every case.
base::Result<pid_t> spawn(const std::string& path, const std::vector<std::string>& args,
                          const SpawnOptions& opt) {
  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.push_back(path);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
    return base::Fail(base::Error::FromErrno(rc, "posix_spawn_file_actions_init"));
  }
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return base::Fail(base::Error::FromErrno(rc, "posix_spawnattr_init"));
  }
  int rc = 0;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opt.new_session) flags |= POSIX_SPAWN_SETSID;
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  // The child starts with no signal blocked and every handler at its default, whatever this
  // process's threads have set up.
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, flags);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0 && opt.null_streams) {
    rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (rc == 0 && !opt.cwd.empty()) {
    rc = posix_spawn_file_actions_addchdir_np(&actions, opt.cwd.c_str());
  }
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<char*> envp;
  if (opt.env != nullptr) {
    for (const std::string& e : *opt.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  if (rc == 0) {
    rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(),
                     opt.env != nullptr ? envp.data() : environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::Fail(base::Error::FromErrno(rc, "posix_spawn"));
  return pid;
}

// A descriptor that becomes readable when pid ends; -1 when the kernel has none to give
// (too old).
base::Result<int> openPidFd(pid_t pid) {
  long fd = syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return static_cast<int>(fd);
  int err = errno;
  if (err == ENOSYS) return -1;
  return base::Fail(base::Error::FromErrno(err, "pidfd_open"));
}

// Whether pid still runs: it exists and is not a zombie waiting to be reaped.
bool running(pid_t pid) {
  if (kill(pid, 0) != 0 && errno == ESRCH) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;  // no /proc: trust kill
  size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return true;
  char state = text[close + 2];
  return state != 'Z' && state != 'X';
}

// Waits until pid ends (true) or ctx ends (false).
base::Result<bool> waitEnd(pid_t pid, int pidfd, const base::Context& ctx, base::Clock& clock) {
  if (pidfd < 0) {
    while (running(pid)) {
      if (ctx.Done()) return false;
      base::IgnoreError(clock.Sleep(ctx, kPollStep),
                        "an ended context is seen at the top of the loop");
    }
    return true;
  }
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return base::Fail(base::Error::FromErrno(errno, "eventfd"));
  base::FdCloser wake_closer(wake);
  base::OnDoneGuard guard(ctx, [wake] {
    uint64_t one = 1;
    // A full counter already wakes the poll, so a failed write changes nothing.
    (void)!write(wake, &one, sizeof one);  // not an error: only a wake-up
  });
  for (;;) {
    pollfd fds[2] = {{pidfd, POLLIN, 0}, {wake, POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(errno, "poll"));
    }
    if (fds[0].revents != 0) return true;
    if (ctx.Done()) return false;
  }
}

}  // namespace

PkexecElevator::PkexecElevator(std::string self, base::Error refused, std::string pkexec,
                               base::Clock& clock)
    : self_(std::move(self)),
      refused_(std::move(refused)),
      pkexec_(std::move(pkexec)),
      clock_(&clock) {}

base::Error PkexecElevator::RunElevated(const base::Context& ctx,
                                        const std::vector<std::string>& args) {
  std::vector<std::string> full;
  full.reserve(args.size() + 1);
  full.push_back(self_);
  full.insert(full.end(), args.begin(), args.end());
  SpawnOptions opt;
  opt.cwd = std::filesystem::path(self_).parent_path().string();
  auto pid = spawn(pkexec_, full, opt);
  if (!pid) return base::Errorf("install: pkexec: %w", pid.error());
  // Our own unreaped child cannot be gone: a failed descriptor leaves the fallback of
  // looking at the process.
  auto pidfd = openPidFd(*pid);
  const int fd = pidfd ? *pidfd : -1;
  base::FdCloser fd_closer(fd);
  auto ended = waitEnd(*pid, fd, ctx, *clock_);
  if (!ended) return base::Errorf("install: wait for the elevated process: %w", ended.error());
  if (!*ended) {
    // An unanswered prompt ends here. A run already elevated cannot be signalled (EPERM) and
    // may be halfway through replacing files, which it must finish; it is reaped when it does.
    (void)kill(*pid, SIGTERM);  // not an error: the process may have ended already
    reapers_.Go([child = *pid](const base::Context&) {
      while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
      return base::Error();
    });
    return base::Errorf("install: the elevated process did not finish: %w", ctx.Err());
  }
  int status = 0;
  pid_t got;
  do {
    got = waitpid(*pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    return base::Errorf("install: exit code of the elevated process: %w",
                        base::Error::FromErrno(errno, "waitpid"));
  }
  if (WIFSIGNALED(status)) {
    return base::Errorf("install: the elevated process was killed by signal %d", WTERMSIG(status));
  }
  int code = WEXITSTATUS(status);
  if (code == 0) return {};
  if (code == 126) return refused_;
  if (code == 127) {
    return base::Errorf(
        "install: not authorised to run as administrator (pkexec exit code 127): %w", refused_);
  }
  return base::Errorf("install: the elevated process failed with exit code %d", code);
}

namespace {

// Starts path on its own; env null: this process's environment.
base::Error startDetached(const std::string& path, const std::vector<std::string>& args,
                          const std::vector<std::string>* env) {
  std::error_code ec;
  // The child changes folder before the program is looked up, so a relative path is made
  // absolute here.
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec || path.empty()) {
    return base::Error::System(ec ? ec : std::make_error_code(std::errc::invalid_argument),
                               "absolute path");
  }
  SpawnOptions opt;
  opt.cwd = abs.parent_path().string();
  opt.new_session = true;
  opt.null_streams = true;
  opt.env = env;
  auto pid = spawn(abs.string(), args, opt);
  if (!pid) return pid.error();
  return {};
}

}  // namespace

namespace internal {

bool AliveBySignal(int64_t pid) {
  if (pid < 1 || pid > 2147483647) return false;
  if (kill(static_cast<pid_t>(pid), 0) != 0) return errno == EPERM;
  return running(static_cast<pid_t>(pid));
}

std::vector<std::string> LastOfEachName(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  std::vector<std::string_view> names;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    const std::string_view name = std::string_view(*it).substr(0, it->find('='));
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    names.push_back(name);
    out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace internal

base::Error ExecLauncher::Start(const std::string& path, const std::vector<std::string>& args) {
  if (base::Error err = startDetached(path, args, nullptr)) {
    return base::Errorf("install: start %s: %w", path, err);
  }
  return {};
}

base::Error StartDetached(const std::string& path, const std::vector<std::string>& args,
                          const std::vector<std::string>& env) {
  // The system would hand the program every entry and a lookup would find the first; the
  // caller's intent, as with an appended override, is the last.
  const std::vector<std::string> unique = internal::LastOfEachName(env);
  return startDetached(path, args, &unique);
}

bool Alive(int64_t pid) {
  if (pid < 1 || pid > 2147483647) return false;
  auto pidfd = openPidFd(static_cast<pid_t>(pid));
  if (!pidfd) {
    auto code = base::SystemCode(pidfd.error());
    if (code && code->value() == ESRCH) return false;
    return internal::AliveBySignal(pid);
  }
  if (*pidfd < 0) return internal::AliveBySignal(pid);
  base::FdCloser closer(*pidfd);
  // The descriptor is readable once the process has ended, reaped or not.
  for (;;) {
    pollfd fd = {*pidfd, POLLIN, 0};
    int n = poll(&fd, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return internal::AliveBySignal(pid);
    return n == 0;
  }
}

int64_t CurrentID() { return static_cast<int64_t>(getpid()); }

std::vector<std::string> Environment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::optional<std::string> TakeEnv(const std::string& name) {
  const char* value = getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  std::string copy(value);
  unsetenv(name.c_str());
  return copy;
}

base::Result<std::string> Executable() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Fail(base::Error::System(ec, "readlink /proc/self/exe"));
  return p.string();
}

base::Error WaitPID(int64_t pid, base::Duration timeout, base::Clock& clock) {
  if (pid < 1 || pid > 2147483647) return base::Errorf("install: pid %d", pid);
  const pid_t p = static_cast<pid_t>(pid);
  auto pidfd = openPidFd(p);
  if (!pidfd) {
    auto code = base::SystemCode(pidfd.error());
    if (code && code->value() == ESRCH) {
      return {};  // already gone
    }
    return base::Errorf("install: wait for %d: %w", pid, pidfd.error());
  }
  base::FdCloser fd_closer(*pidfd);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), clock, timeout);
  auto ended = waitEnd(p, *pidfd, ctx, clock);
  cancel();
  if (!ended) return base::Errorf("install: wait for %d: %w", pid, ended.error());
  if (!*ended) return base::Errorf("install: process %d did not exit in %v", pid, timeout);
  return {};
}

bool IsElevated() { return geteuid() == 0; }

}  // namespace kestrova::process
