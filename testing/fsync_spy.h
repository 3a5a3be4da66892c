// Test support: records what the program flushes with fsync. Include it in exactly one source
// file of a test program: it defines fsync, which then stands in for the C library's in the
// whole program (and still flushes, through the system call).
#pragma once

#include <limits.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

namespace kestrova::testing {

inline std::mutex& FsyncSpyMutex() {
  static std::mutex mu;
  return mu;
}

inline std::vector<std::string>& FsyncSpyLog() {
  static std::vector<std::string> log;
  return log;
}

// The paths flushed since the last call, oldest first.
inline std::vector<std::string> TakeFsyncedPaths() {
  std::lock_guard lock(FsyncSpyMutex());
  std::vector<std::string> out;
  out.swap(FsyncSpyLog());
  return out;
}

}  // namespace kestrova::testing

extern "C" int fsync(int fd) {
  char path[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), path, sizeof path);
  if (n > 0) {
    std::lock_guard lock(kestrova::testing::FsyncSpyMutex());
    kestrova::testing::FsyncSpyLog().emplace_back(path, static_cast<size_t>(n));
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
