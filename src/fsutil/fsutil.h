// File primitives under every persistent file of the program: atomic replacement, bounded
// reads, retry of transient failures (transient.h) and cross-process lock files (lock.h).
//
// Two process-wide tables, keyed by a file's absolute path, tie the helpers together:
// - per-path reader/writer locks order the rename of WriteFileAtomic against the open of
//   ReadFileLimited for the same file inside this process;
// - the seen-path set remembers files this process wrote or opened, so that a read that
//   finds such a file missing for a moment (another process is replacing it) waits up to
//   300 ms for it to reappear.
// Keys keep their case: Linux file systems are case-sensitive, so two spellings that differ
// in case are two files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "fsutil/lock.h"
#include "fsutil/transient.h"

namespace kestrova::fsutil {

// Replaces the whole content of path: data goes to a new temporary file in the same
// directory (".<name>.tmp-<digits>", created with mode; callers pass 0600), which is flushed
// to disk and renamed over path, and then the directory itself is flushed so that the
// rename survives a crash. A reader sees either the old or the new content, never a mix.
//
// A path naming a directory is refused. On failure the target keeps its old content and no
// temporary file is left behind. A rename that keeps failing transiently (IsTransient) is
// reported with its cause reachable. After a successful replacement the temporaries of path
// that a crashed writer left behind are removed (RemoveStaleTemporaries, at clock's now).
base::Error WriteFileAtomic(const std::filesystem::path& path, std::span<const uint8_t> data,
                            mode_t mode, base::Clock& clock = base::SystemClock());
base::Error WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode,
                            base::Clock& clock = base::SystemClock());

// Temporaries of an interrupted WriteFileAtomic older than this count as left by a crash: no
// writer takes that long between creating its temporary and renaming it.
inline constexpr base::Duration kStaleTemporaryAge = base::hours(1);

// Deletes path's temporary files (".<name>.tmp-<digits>" beside it: regular files, not
// followed through links) last modified more than kStaleTemporaryAge before now. Best effort:
// errors are ignored, and what cannot be removed now is tried again at the next write.
void RemoveStaleTemporaries(const std::filesystem::path& path, base::Time now);

// Reads the regular file at path whole, up to limit bytes; a file of exactly limit bytes is
// accepted. A missing file is reported with the system's error unwrapped (base::IsNotExist),
// but when this process wrote or opened the file before, the read first waits up to 300 ms
// for it to reappear. Errors after a successful open carry no package prefix (callers wrap
// them): "<name> is not a regular file", "<name>: negative read limit <n>",
// "<name> exceeds <n> bytes".
base::Result<std::vector<uint8_t>> ReadFileLimited(const std::filesystem::path& path, int64_t limit,
                                                   base::Clock& clock = base::SystemClock());

}  // namespace kestrova::fsutil
