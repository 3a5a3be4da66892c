// Runs parts of a test binary as child processes, for cross-process tests (lock files).
//
//   KESTROVA_TEST_CHILD(hold_lock) { ...; return 0; }   // defines a child entry
//   auto child = testing::ChildProcess::Start("hold_lock", {"arg1"});
//   child.Wait();
//
// The child is the same test binary re-executed with KESTROVA_TEST_CHILD=<name>; its
// arguments are in ChildArgs(). A program started with an environment of its own choosing
// runs the entry when its first argument is "--kestrova-test-child=<name>".
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace kestrova::testing {

using ChildMain = std::function<int()>;

// Registers a child entry; used by KESTROVA_TEST_CHILD.
bool RegisterChild(const std::string& name, ChildMain fn);
// Called from main: runs the requested child entry and returns its exit code, or -1 when
// this process is not a child.
int RunChildIfRequested(int argc, char** argv);
// The arguments passed to the running child.
const std::vector<std::string>& ChildArgs();

class ChildProcess {
 public:
  // Starts the child entry name with args. Its standard output is captured.
  static ChildProcess Start(const std::string& name, const std::vector<std::string>& args = {});
  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Waits for exit; returns the exit code, or 128 + signal when killed by a signal.
  int Wait();
  // Sends SIGKILL and waits.
  int Kill();
  // Reads one line of the child's standard output (without the newline); empty at EOF.
  std::string ReadLine();

 private:
  ChildProcess(pid_t pid, int out_fd) : pid_(pid), out_fd_(out_fd) {}
  pid_t pid_ = -1;
  int out_fd_ = -1;
  bool waited_ = false;
  int status_ = 0;
};

}  // namespace kestrova::testing

#define KESTROVA_TEST_CHILD(name)                                       \
  static int KestrovaChild_##name();                                    \
  [[maybe_unused]] static const bool kestrova_child_registered_##name = \
      ::kestrova::testing::RegisterChild(#name, &KestrovaChild_##name); \
  static int KestrovaChild_##name()
