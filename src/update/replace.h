// Journalled replacement of one executable file, repairable after an interruption at any
// moment (crash or power loss) to either the old or the new program under the executable's
// name, with the replaced version kept beside it for a manual rollback.
//
// Files in Dir (N is Name):
//   N            the current executable
//   N.new        the verified copy of the new executable, before it is moved into place
//   N.old        the previous executable, kept for Rollback (at most one)
//   N.update     the journal of a swap in progress: {"state":"swapping"|"swapped","from","to"}
//   N.rollback   the executable Rollback moved aside; deleted as soon as possible
//
// The current file is only ever moved by rename (a running program's image may be renamed
// but not rewritten), and only files that no longer carry the executable's name are deleted.
// The journal is written in place, not by rename: a torn or unreadable journal reads as
// "swapping" with empty versions, which the repair handles.
//
// Replace, Confirm and Rollback hold an exclusive lock on Dir (FS::LockDir) from start to end, so
// that two programs that share the executable (two instances with different data directories, an
// elevated copy outliving its caller) never interleave their renames; while another holds it
// they fail at once with "update: another replacement is running in <Dir>".
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "update/download.h"
#include "update/manifest.h"

namespace kestrova::update {

// The directory lock is held by another replacement (in this process or another).
inline const base::Error ErrReplacementRunning =
    base::Error::New("update: another replacement is running");

struct FileInfo {
  bool dir = false;
  int64_t size = 0;
};

// A held lock; destroying it releases the lock.
class DirLock {
 public:
  virtual ~DirLock() = default;
};

// The file operations of a replacement. A missing file gives an error that base::IsNotExist
// recognises, for Remove, Stat and ReadFile alike.
class FS {
 public:
  virtual ~FS() = default;
  virtual base::Result<std::vector<uint8_t>> ReadFile(const std::filesystem::path& path) = 0;
  virtual base::Error Remove(const std::filesystem::path& path) = 0;
  virtual base::Error Rename(const std::filesystem::path& from,
                             const std::filesystem::path& to) = 0;
  virtual base::Result<FileInfo> Stat(const std::filesystem::path& path) = 0;
  // Creates or truncates path (mode 0600) and writes data.
  virtual base::Error WriteFile(const std::filesystem::path& path,
                                std::span<const uint8_t> data) = 0;
  // Takes an exclusive lock on the folder dir without waiting; held until the result is
  // destroyed. Fails with an error wrapping ErrReplacementRunning while another holds it.
  virtual base::Result<std::unique_ptr<DirLock>> LockDir(const std::filesystem::path& dir) = 0;
};

// The real file system: each operation is one call to the system, tried once. WriteFile
// flushes the file; WriteFile, Rename and Remove then flush the folder, so that each step
// survives a power loss in the order it was made. LockDir is a flock on the folder itself.
class OSFS final : public FS {
 public:
  base::Result<std::vector<uint8_t>> ReadFile(const std::filesystem::path& path) override;
  base::Error Remove(const std::filesystem::path& path) override;
  base::Error Rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  base::Result<FileInfo> Stat(const std::filesystem::path& path) override;
  base::Error WriteFile(const std::filesystem::path& path, std::span<const uint8_t> data) override;
  base::Result<std::unique_ptr<DirLock>> LockDir(const std::filesystem::path& dir) override;
};

enum class RecoverResult { kNothing, kPending, kRolledBack };
// "nothing", "pending", "rolled_back".
std::string_view RecoverResultName(RecoverResult r);

struct Replacer {
  FS* fs;  // never null
  std::filesystem::path Dir;
  std::string Name;

  // Repairs what an interrupted replacement left, copies src into N.new through CopyVerified
  // (mode 0755; it must match file's size and SHA-256), and swaps it in: N moves to N.old
  // (replacing an earlier one) and N.new to N. On success the journal says "swapped" until
  // Confirm. On failure Replace undoes its own work where it can and otherwise leaves the
  // journal for the next Recover.
  base::Error Replace(Reader& src, const File& file, std::string_view from, std::string_view to);
  // Repairs an interrupted swap. Called by Replace; acts on disk only. The result has meaning
  // only without an error. A "swapping" journal with N, N.new and N.old all missing fails
  // "update: %s and %s are both missing" when it names a previous version; naming none (an
  // interrupted first install) it is deleted and the answer is "rolled_back".
  base::Result<RecoverResult> Recover();
  // Deletes the journal after a successful Replace, under the folder's lock as Replace and
  // Rollback take it; a missing journal is no error.
  base::Error Confirm();
  // Puts N.old back as N (ErrNoPreviousVersion when there is none). N.rollback, the replaced
  // file, is deleted at once (the system lets a running program's file be deleted).
  base::Error Rollback();

  std::filesystem::path path(std::string_view suffix = "") const {
    return Dir / (Name + std::string(suffix));
  }
};

namespace internal {
struct Journal {
  std::string state;  // "swapping" or "swapped"
  std::string from;
  std::string to;
};
// The reading rule: anything that is not a JSON object with a known "state" is "swapping"
// with empty versions.
Journal parseJournal(std::string_view text);
std::string encodeJournal(const Journal& j);
}  // namespace internal

}  // namespace kestrova::update
