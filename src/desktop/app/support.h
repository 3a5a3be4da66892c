// The support edition's runs: by default every run works in a fresh run directory under the
// support root, enrols a temporary device there and has the directory wiped when it ends. The
// user may keep this computer's ID instead: the keep-ID marker in the persistent support folder
// asks for the run to be copied into "identity" there at exit, and later runs use that folder
// as their data directory.
//
// The persistent support folder (supportLocal) holds:
//   "keep-id"        the marker, an empty file (0600): its presence is the user's choice;
//   "identity"       the kept identity: a copy of a run directory without "webview";
//   "identity.new"   the staging copy while the identity is being replaced;
//   "identity.old"   the identity being replaced, until the new one is in place;
//   "identity.lock"  flocked by whichever process uses "identity" (see below);
//   "audit", "audit-keys": the audit trail, never touched here.
//
// Every use of "identity" holds an exclusive flock on "identity.lock": the discard of an ended
// temporary identity at start, a kept run's whole life, the copy of a run into it and its wipe
// at exit. A start that cannot take the lock at once leaves the folder alone (another support
// process runs on it, and this one is about to meet the single-instance lock); the exit waits
// for it within its limit. The lock file itself stays: deleting a flocked file would let two
// processes hold locks on two different files of one name.
//
// Everything here runs on the process entry's main thread at start and at exit, except Wanted
// and Set of SupportKeep, which the App service calls from the web-view shell's threads.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace kestrova::app {

// The folder name of both the support root (in the private temporary folder) and the
// persistent support folder (in the local data folder).
inline constexpr std::string_view kSupportFolderName = "Kestrova-Support";
inline constexpr std::string_view kKeepMarkerName = "keep-id";
inline constexpr std::string_view kKeptIdentityName = "identity";
inline constexpr std::string_view kIdentityLockName = "identity.lock";
// What a kept identity leaves out of a run directory (any letter case, top level only).
inline constexpr std::string_view kWebviewFolderName = "webview";

// The limit of each exit step (keeping or forgetting the identity, wiping the run) and of the
// discard at start.
inline constexpr base::Duration kSupportWipeLimit = base::seconds(15);
// WipeDir's attempts and the pause between them: 60 attempts fit in the 15-second limits.
inline constexpr int kWipeAttempts = 60;
inline constexpr base::Duration kWipePause = base::milliseconds(250);

// The last error of a wipe attempt whose removal reported success while the path remained.
inline const base::Error ErrDirStillExists = base::Error::New("directory still exists");

namespace internal {
struct supportKeepAccess;
}

// The handle on the keep-ID marker in the persistent support folder, one per support process.
// Copies share one state (the identity lock this process holds), so the App service may keep
// copies of Wanted and Set.
class SupportKeep {
 public:
  explicit SupportKeep(std::string local);

  // The persistent support folder.
  const std::string& Local() const;
  // True when the marker can be looked up (it exists).
  bool Wanted() const;
  // true: creates the folder with its parents (0700; failure "create the support folder: %w")
  // and writes the empty marker, created or truncated (0600; failure "remember the choice to
  // keep the ID: %w"). false: removes the marker, a missing one being no error (failure
  // "forget the choice to keep the ID: %w"). Safe from any thread.
  base::Error Set(bool keep) const;

 private:
  friend struct internal::supportKeepAccess;
  struct state;
  std::shared_ptr<state> s_;
};

SupportKeep NewSupportKeep(std::string local);

// The support root of run directories, "<private temporary folder>/Kestrova-Support" (the
// private folder is this user's alone, so nobody else can plant the root), and the persistent
// support folder, "<local data folder>/Kestrova-Support". Neither is created. Failures: "locate
// the temporary folder: %w", "locate the local data directory: %w".
struct SupportDirs {
  std::string Temp;
  std::string Local;
};
base::Result<SupportDirs> LocateSupportDirs();

// True when the marker exists and "<local>/identity/keys" is a folder. First it mends what an
// interrupted replacement of the identity left, when no other process uses the identity: an
// "identity.old" alone is put back as "identity"; one beside "identity" is removed.
bool ShouldUseKept(const std::string& local);

// The end of a support run, with ctx as its limit:
//   - marker present, dataDir not "<local>/identity" and its last element a run name: dataDir
//     (less the top-level names in leaveOut, any case) replaces "identity". On failure the
//     marker is removed (so the next run starts fresh) and the error is "keep the support
//     identity: %w"; the old identity is still in place.
//   - marker absent and dataDir is "<local>/identity": that folder is wiped (WipeDir); failure
//     "forget the kept support identity: %w".
//   - otherwise nothing.
// Both actions wait (within ctx) for the identity lock.
base::Error FinalizeSupportRun(const base::Context& ctx, const SupportKeep& keep,
                               const std::string& dataDir, const std::vector<std::string>& leaveOut,
                               base::Clock& clock = base::SystemClock());

// Creates a new run directory "<root>/run-<decimal digits>" (0700, never one that exists) and
// returns its path; the root is made first (0700 with its parents). Failures: "support root %q
// must be absolute", "create the support root: %w", "create the support run directory: %w".
base::Result<std::string> NewSupportRun(const std::string& root);

// Removes, in one attempt each, every folder in root whose name begins with "run-" ("run-"
// itself included), except the one that names current (empty: none). Plain files and links
// are left. A missing root is no error; a root that cannot be listed gives "read the support
// root: %w"; failed removals give "remove %s: %w" (the entry's name), joined one per line.
// Only while this process holds the support edition's single-instance lock: no other support
// process can be using a run directory then.
base::Error SweepSupportRuns(const std::string& root, const std::string& current);

// Whether dir is a run directory directly in root: its last element is a run name and its
// parent and root, cleaned, are the same path (compared exactly: names differ by case here).
bool IsSupportRun(const std::string& root, const std::string& dir);

// Removes dir with everything in it.
using RemoveFunc = std::function<base::Error(const std::string& dir)>;
// Waits d or until ctx ends.
using SleepFunc = std::function<base::Error(const base::Context& ctx, base::Duration d)>;

// Removes dir, retrying: an attempt succeeds when remove reports no error and the path (not
// followed) no longer exists; otherwise its error is remove's or ErrDirStillExists. After a
// failed attempt it stops when ctx has ended or 60 attempts were made, else pauses 250 ms.
// Failure: "wipe %s after %d attempts: %w" (dir, attempts made, the last error). Without remove
// the whole tree is removed (links removed, never followed); without sleep, clock sleeps.
base::Error WipeDir(const base::Context& ctx, const std::string& dir, RemoveFunc remove = {},
                    SleepFunc sleep = {}, base::Clock& clock = base::SystemClock());

// ---- The process entry's steps over its support options.

struct SupportOptions {
  // This run uses the kept identity ("--keep-id", or ShouldUseKept).
  bool keepID = false;
  // The root of run directories.
  std::string supportTemp;
  // The persistent support folder.
  std::string supportLocal;
  // The data directory is a fresh run directory, wiped at exit.
  bool wipe = false;
  // The absolute data directory: "<supportLocal>/identity" for a kept run; set by
  // startSupportRun for a fresh one.
  std::string dataDirAbs;
};

// At start. A kept run takes the identity lock at once and keeps it for the process's life,
// mends an interrupted replacement, and discards an ended temporary identity; when the lock
// is taken elsewhere it leaves the folder alone and succeeds. A failure to take it for another
// reason: "lock the support identity: %w". A fresh run gets a new run directory (NewSupportRun)
// as its data directory and sets wipe. Errors end the start (exit code 1).
base::Error startSupportRun(SupportOptions& opts, const SupportKeep& keep,
                            base::Clock& clock = base::SystemClock());

// Wipes dataDir (15-second limit) when its stored temporary certificate has ended at now (or
// ends within 60 s); failure "remove the ended temporary identity: %w". An identity that
// cannot be read, or has not ended, is left as it is. The caller holds the identity lock.
base::Error discardEndedIdentity(const std::string& dataDir, base::Time now,
                                 base::Clock& clock = base::SystemClock());

// At exit, once the log is closed: FinalizeSupportRun with a 15-second limit, leaving out
// "webview" (a failure is printed to err as "kestrova: " and the error), then, with wipe set,
// wipeSupportRun.
void finishSupportRun(const SupportOptions& opts, const SupportKeep& keep, std::ostream& err,
                      base::Clock& clock = base::SystemClock());

// Wipes the run directory (15-second limit), unless it is not a run directory of the support
// root: then "kestrova: refusing to wipe <dir>" is printed and nothing removed. A failure is
// printed as "kestrova: " and the error.
void wipeSupportRun(const SupportOptions& opts, std::ostream& err,
                    base::Clock& clock = base::SystemClock());

}  // namespace kestrova::app
