// The support runs' parts, for their own sources and tests.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "desktop/app/support.h"

namespace kestrova::app::internal {

// Renames from to to (one file system, replacing a file but not a non-empty folder).
using RenameFunc =
    std::function<base::Error(const std::filesystem::path& from, const std::filesystem::path& to)>;

// Replaces dst with a copy of src, leaving out the top-level names in leaveOut (any letter
// case). Folders and regular files are copied (0700 folders, 0600 files); links and other
// entries are passed over. The copy is made in dst + ".new" (cleared first: "clear %s: %w",
// "create %s: %w"); the first error of the walk or a copy removes it and is returned
// unchanged. Then dst, when present, is renamed to dst + ".old" (failure: the staging copy is
// removed, "remove the old %s: %w"), the copy is renamed to dst (failure: ".old" is put back,
// the staging copy stays, "move %s into place: %w" with the staging path) and ".old" is
// removed. The identity is never absent: at every moment it is dst or dst + ".old".
base::Error replaceTree(const std::filesystem::path& src, const std::filesystem::path& dst,
                        const std::vector<std::string>& leaveOut, const RenameFunc& rename = {});

// Copies the bytes of the regular file src into dst, a new file (it must not exist) with mode
// 0600. A link at src is not followed. Errors are the system's, unchanged.
base::Error copyFile(const std::filesystem::path& src, const std::filesystem::path& dst);

// The last element of the cleaned path begins with "run-" and is longer than that.
bool isRunName(const std::string& path);

// Puts "<local>/identity.old" back when "identity" is missing; removes it when both are there.
// The caller holds the identity lock.
base::Error recoverIdentity(const std::string& local);

// The identity lock of a SupportKeep's process.
struct supportKeepAccess {
  // Takes the lock without waiting: true when held (now or already), false when another open
  // file holds it. Creates the persistent folder and the lock file as needed.
  static base::Result<bool> tryHold(const SupportKeep& keep);
  // Takes the lock, trying every 50 ms until ctx ends ("wait for %s: %w" with the lock path
  // and ctx's error).
  static base::Error hold(const base::Context& ctx, const SupportKeep& keep, base::Clock& clock);
  static bool holds(const SupportKeep& keep);
  static void release(const SupportKeep& keep);
};

}  // namespace kestrova::app::internal
