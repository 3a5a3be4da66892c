// Small helpers over POSIX file descriptors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

namespace kestrova::base {

// Closes a descriptor when it goes out of scope (nothing for a negative one).
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser();
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

// Writes all of data, resuming after partial writes and interruptions. Returns 0, or the
// errno of the failed write.
int WriteAll(int fd, std::span<const uint8_t> data);

// Flushes a directory so that a rename or link inside it reaches the disk. Best effort: the
// change is already visible to every reader, and some file systems cannot sync directories.
void SyncDirectory(const std::filesystem::path& dir);

}  // namespace kestrova::base
