#include "platform/confined/confined.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/format.h"
#include "base/loop.h"
#include "platform/net/conn.h"

namespace kestrova::confined {
namespace {

// The steps a child reports back when it cannot go on; their names are the error texts.
enum Step : int {
  kSigmask,
  kGroup,
  kDescriptors,
  kBounding,
  kSupplementary,
  kSetGid,
  kSetUid,
  kCapset,
  kAmbient,
  kNoNewPrivs,
  kDeathSignal,
  kParentGone,
  kExec,
};

const char* stepName(int step) {
  switch (step) {
    case kSigmask:
      return "signal mask";
    case kGroup:
      return "set process group";
    case kDescriptors:
      return "descriptors";
    case kBounding:
      return "drop bounding capabilities";
    case kSupplementary:
      return "drop supplementary groups";
    case kSetGid:
      return "set group";
    case kSetUid:
      return "set user";
    case kCapset:
      return "clear capabilities";
    case kAmbient:
      return "clear ambient capabilities";
    case kNoNewPrivs:
      return "no new privileges";
    case kDeathSignal:
      return "parent death signal";
    case kParentGone:
      return "parent death signal (parent gone)";
    case kExec:
      return "exec";
  }
  return "start";
}

struct ChildReport {
  int step;
  int err;
};

// The highest capability number the kernel knows; every one up to it leaves the bounding set.
int lastCapability() {
  std::ifstream in("/proc/sys/kernel/cap_last_cap");
  int last = -1;
  if (in >> last && last >= 0 && last < 1024) return last;
  return 63;
}

// The forking thread: lives as long as the process, so the parent-death signal of the
// children it forks fires only when the process ends.
base::Loop& spawner() {
  static base::Loop loop(base::SystemClock(), 16);
  static std::once_flag started;
  std::call_once(started, [] { loop.Start(); });
  return loop;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Runs in the forked child: only async-signal-safe calls from here to execve.
[[noreturn]] void childMain(const Spec& spec, char* const* argv, char* const* envp, int in_rd,
                            int out_wr, int devnull, int report, pid_t parent, int last_cap) {
  auto fail = [&](int step) {
    ChildReport r{step, errno};
    ssize_t ignored = ::write(report, &r, sizeof r);
    static_cast<void>(ignored);
    ::_exit(127);
  };
  sigset_t none;
  sigemptyset(&none);
  if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0) fail(kSigmask);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &dfl, nullptr);  // numbers the system reserves fail harmlessly
  }
  if (::setpgid(0, 0) != 0) fail(kGroup);

  // Standard streams. Every descriptor is first moved above the three, so that a pipe end
  // that happens to be 0, 1 or 2 is not overwritten before it is placed.
  int hi_in = ::fcntl(in_rd, F_DUPFD_CLOEXEC, 10);
  int hi_out = ::fcntl(out_wr, F_DUPFD_CLOEXEC, 10);
  int hi_null = ::fcntl(devnull, F_DUPFD_CLOEXEC, 10);
  int hi_report = ::fcntl(report, F_DUPFD_CLOEXEC, 10);
  if (hi_in < 0 || hi_out < 0 || hi_null < 0 || hi_report < 0) fail(kDescriptors);
  report = hi_report;
  if (::dup2(hi_in, 0) != 0 || ::dup2(hi_out, 1) != 1 || ::dup2(hi_null, 2) != 2 ||
      ::dup3(hi_report, 3, O_CLOEXEC) != 3) {
    fail(kDescriptors);
  }
  report = 3;
  if (::syscall(SYS_close_range, 4U, ~0U, 0U) != 0) {
    for (int fd = 4; fd < 65536; ++fd) ::close(fd);
  }

  for (int cap = 0; cap <= last_cap; ++cap) {
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) fail(kBounding);
  }
  if (::setgroups(0, nullptr) != 0) fail(kSupplementary);
  if (::setresgid(spec.gid, spec.gid, spec.gid) != 0) fail(kSetGid);
  if (::setresuid(spec.uid, spec.uid, spec.uid) != 0) fail(kSetUid);
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &header, data) != 0) fail(kCapset);
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    fail(kAmbient);
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail(kNoNewPrivs);
  // Set after the change of account, which clears it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) fail(kDeathSignal);
  if (::getppid() != parent) {
    errno = ESRCH;
    fail(kParentGone);
  }
  ::execve(spec.path.c_str(), argv, envp);
  fail(kExec);
  ::_exit(127);
}

struct Started {
  pid_t pid;
  int pidfd;
  int in;
  int out;
  int wake;
};

base::Result<Started> startOnSpawner(const Spec& spec) {
  auto fail = [](std::string_view step, int err) {
    return base::Fail(base::Errorf("confined: %s: %w", step, base::Error::FromErrno(err, "")));
  };
  std::vector<std::string> arg_store;
  arg_store.push_back(spec.path);
  arg_store.insert(arg_store.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> env_store = spec.env;
  std::vector<char*> argv;
  for (auto& a : arg_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int last_cap = lastCapability();

  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int rep[2] = {-1, -1};
  int devnull = -1;
  auto closeAll = [&] {
    for (int* fd : {&in[0], &in[1], &out[0], &out[1], &rep[0], &rep[1], &devnull}) closeFd(*fd);
  };
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(rep, O_CLOEXEC) != 0) {
    int err = errno;
    closeAll();
    return fail("pipe", err);
  }
  devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) {
    int err = errno;
    closeAll();
    return fail("open /dev/null", err);
  }
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    closeAll();
    return fail("fork", err);
  }
  if (pid == 0) {
    childMain(spec, argv.data(), envp.data(), in[0], out[1], devnull, rep[1], parent, last_cap);
  }
  closeFd(in[0]);
  closeFd(out[1]);
  closeFd(rep[1]);
  closeFd(devnull);

  // The report pipe closes on exec (end of file) or carries the step that failed.
  ChildReport report{};
  size_t got = 0;
  while (got < sizeof report) {
    ssize_t n = ::read(rep[0], reinterpret_cast<char*>(&report) + got, sizeof report - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  closeFd(rep[0]);
  if (got > 0) {
    closeAll();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::string step = stepName(report.step);
    if (report.step == kExec) step = base::Sprintf("exec %s", spec.path);
    return fail(step, report.err);
  }

  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0 || ::fcntl(in[1], F_SETFL, O_NONBLOCK) != 0 ||
      ::fcntl(out[0], F_SETFL, O_NONBLOCK) != 0) {
    int err = errno;
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    closeAll();
    if (wake >= 0) ::close(wake);
    if (pidfd >= 0) ::close(pidfd);
    return fail("descriptors", err);
  }
  return Started{pid, pidfd, in[1], out[0], wake};
}

// Waits until fd is ready for events or the wake descriptor is readable; false for the latter.
bool waitReady(int fd, short events, int wake) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return true;  // let the I/O call report the problem
    if (fds[1].revents != 0) return false;
    return true;
  }
}

}  // namespace

base::Result<std::unique_ptr<Process>> Start(const Spec& spec) {
  auto result = spawner().Call<base::Result<Started>>(
      base::Context::Background(),
      std::function<base::Result<Started>()>([&spec] { return startOnSpawner(spec); }));
  if (!result) return base::Fail(base::Errorf("confined: start: %w", result.error()));
  if (!*result) return base::Fail(result->error());
  const Started& s = **result;
  return std::unique_ptr<Process>(new Process(s.pid, s.pidfd, s.in, s.out, s.wake));
}

Process::~Process() { Close(base::seconds(1)); }

base::Result<size_t> Process::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  std::shared_lock ops(ops_);
  if (closed_.load()) return base::Fail(net::ErrClosed);
  std::lock_guard lock(read_mu_);
  for (;;) {
    ssize_t n = ::read(out_, buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return base::Fail(net::ErrEOF);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      return base::Fail(base::Errorf("read helper-stdout: %w", base::Error::FromErrno(errno, "")));
    }
    if (!waitReady(out_, POLLIN, wake_)) return base::Fail(net::ErrClosed);
  }
}

base::Error Process::Write(std::span<const uint8_t> data) {
  std::shared_lock ops(ops_);
  if (closed_.load()) return net::ErrClosed;
  std::lock_guard lock(write_mu_);
  // A program that closed its input must not end this process with SIGPIPE: the signal is
  // blocked on this thread for the write, and one raised by it is taken back.
  sigset_t pipe_set;
  sigset_t old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  base::Error err;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(in_, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (!waitReady(in_, POLLOUT, wake_)) {
        err = net::ErrClosed;
        break;
      }
      continue;
    }
    int e = n < 0 ? errno : EIO;
    if (e == EPIPE && !was_pending) {
      timespec zero{};
      while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    err = base::Errorf("write helper-stdin: %w", base::Error::FromErrno(e, ""));
    break;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return err;
}

bool Process::waitEnded(base::Duration d) {
  if (gone_) return true;
  // Looks without reaping: the ended leader keeps its process id, and so its group's id,
  // from being reused until the group has been killed.
  auto ended = [this] {
    siginfo_t info{};
    int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc < 0 && errno == ECHILD) gone_ = true;
    return gone_ || (rc == 0 && info.si_pid == pid_);
  };
  if (ended()) return true;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return ended();
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      int rc = ::poll(&p, 1, static_cast<int>(left));
      if (rc < 0 && errno == EINTR) continue;
      return ended();
    }
    // No process descriptors: look again every few milliseconds.
    timespec step{0, 5'000'000};
    ::nanosleep(&step, nullptr);
    if (ended()) return true;
  }
}

void Process::Close(base::Duration grace) {
  std::call_once(once_, [&] {
    closed_.store(true);
    uint64_t one = 1;
    ssize_t ignored = ::write(wake_, &one, sizeof one);
    static_cast<void>(ignored);
    std::unique_lock ops(ops_);
    closeFd(in_);
    if (!waitEnded(grace)) {
      ::kill(-pid_, SIGKILL);
      waitEnded(grace);
    }
    if (!gone_) {
      // Whatever the program started in its group goes with it; then the leader is reaped.
      ::kill(-pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, WNOHANG) < 0 && errno == EINTR) {
      }
    }
    closeFd(out_);
    closeFd(pidfd_);
    closeFd(wake_);
  });
}

}  // namespace kestrova::confined
