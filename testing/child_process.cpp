#include "testing/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

namespace kestrova::testing {

namespace {
constexpr char kEnvName[] = "KESTROVA_TEST_CHILD";
constexpr char kArgPrefix[] = "--kestrova-test-child=";

std::map<std::string, ChildMain>& Registry() {
  static std::map<std::string, ChildMain> registry;
  return registry;
}
std::vector<std::string>& Args() {
  static std::vector<std::string> args;
  return args;
}
}  // namespace

bool RegisterChild(const std::string& name, ChildMain fn) {
  Registry()[name] = std::move(fn);
  return true;
}

const std::vector<std::string>& ChildArgs() { return Args(); }

int RunChildIfRequested(int argc, char** argv) {
  const char* name = std::getenv(kEnvName);
  int first = 1;
  // A child started with a scrubbed environment names its entry in its first argument.
  if (name == nullptr && argc > 1 &&
      std::strncmp(argv[1], kArgPrefix, sizeof kArgPrefix - 1) == 0) {
    name = argv[1] + sizeof kArgPrefix - 1;
    first = 2;
  }
  if (name == nullptr) return -1;
  auto it = Registry().find(name);
  if (it == Registry().end()) {
    std::fprintf(stderr, "unknown test child %s\n", name);
    return 100;
  }
  for (int i = first; i < argc; ++i) Args().push_back(argv[i]);
  int rc = it->second();
  std::fflush(stdout);
  return rc;
}

ChildProcess ChildProcess::Start(const std::string& name, const std::vector<std::string>& args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    setenv(kEnvName, name.c_str(), 1);
    std::vector<char*> argv;
    std::string self = "/proc/self/exe";
    argv.push_back(self.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv("/proc/self/exe", argv.data());
    _exit(127);
  }
  close(fds[1]);
  return ChildProcess(pid, fds[0]);
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(o.pid_), out_fd_(o.out_fd_), waited_(o.waited_), status_(o.status_) {
  o.pid_ = -1;
  o.out_fd_ = -1;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !waited_) Kill();
  if (out_fd_ >= 0) close(out_fd_);
}

int ChildProcess::Wait() {
  if (!waited_) {
    while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    waited_ = true;
  }
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
  return -1;
}

int ChildProcess::Kill() {
  if (!waited_) kill(pid_, SIGKILL);
  return Wait();
}

std::string ChildProcess::ReadLine() {
  std::string line;
  char c;
  while (read(out_fd_, &c, 1) == 1) {
    if (c == '\n') break;
    line += c;
  }
  return line;
}

}  // namespace kestrova::testing
