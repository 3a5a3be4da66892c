// A thin owner of one open POSIX file, for code that appends, reads back and locks files
// itself (outside src/fsutil and src/platform nothing calls the POSIX file interface).
// Failures carry the system's error (base::SystemCode, base::IsNotExist) with the operation
// and nothing else in their text: callers add the file's name.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace kestrova::fsutil {

// How a file is opened; combine with |.
enum OpenFlags : unsigned {
  kOpenRead = 1,
  kOpenWrite = 2,
  kOpenReadWrite = 3,
  kOpenCreate = 4,
  kOpenExclusive = 8,  // with kOpenCreate: fail when the name exists
  kOpenTruncate = 16,
  kOpenAppend = 32,  // every write goes to the end
};

// The identity of a file: equal for two names of one file (hard links included).
struct FileID {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const FileID&, const FileID&) = default;
};

class File {
 public:
  // Opens path (never following a final symbolic link when kOpenCreate|kOpenExclusive).
  static base::Result<File> Open(const std::filesystem::path& path, unsigned flags,
                                 mode_t mode = 0600);
  // Opens an existing file for reading that a less trusted user may have put there: a final
  // symbolic link is not followed (ELOOP), a named pipe does not block the open, and anything
  // but a regular file fails ErrNotRegularFile (fileops.h).
  static base::Result<File> OpenRegular(const std::filesystem::path& path);
  File() = default;
  File(File&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  // Closes, ignoring the result; call Close to see it.
  ~File();

  bool IsOpen() const { return fd_ >= 0; }
  // Reads at the current offset; 0 at the end of the file.
  base::Result<size_t> Read(std::span<uint8_t> out);
  base::Result<size_t> ReadAt(std::span<uint8_t> out, int64_t offset);
  // Writes all of data, resuming after partial writes.
  base::Error WriteAll(std::span<const uint8_t> data);
  base::Error Sync();
  // Sets the file's length; the offset is left where it was.
  base::Error Truncate(int64_t size);
  base::Result<int64_t> Size();
  base::Result<FileID> ID();
  // Whether the open file is a regular file.
  base::Result<bool> IsRegular();
  // Takes an exclusive flock without waiting; EWOULDBLOCK when another open file holds it.
  base::Error TryLockExclusive();
  // Closes the file; a second call does nothing.
  base::Error Close();

 private:
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The identity of the file at path, following symbolic links unless told not to.
base::Result<FileID> StatID(const std::filesystem::path& path, bool follow = true);
// Renames within one file system, replacing the target.
base::Error RenameFile(const std::filesystem::path& from, const std::filesystem::path& to);
// The absolute path with every symbolic link resolved; the file must exist.
base::Result<std::filesystem::path> RealPath(const std::filesystem::path& path);
// The same for a path that need not exist (yet): the real path of its deepest existing
// ancestor joined with the names below it as written. A dangling link on the way, or any
// failure other than a missing name, is an error.
base::Result<std::filesystem::path> RealPathBelow(const std::filesystem::path& path);

}  // namespace kestrova::fsutil
