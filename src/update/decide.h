// Whether a verified manifest offers an update to this installation, and the small state file
// that feeds the decision: the channel the user selected and, per channel, the version of the
// last manifest accepted on it (so that an older, still validly signed manifest cannot be
// replayed once a newer one has been seen).
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "update/manifest.h"
#include "update/platform.h"
#include "update/version.h"

namespace kestrova::update {

struct DecideInput {
  Version Current;      // the running program's version
  std::string Channel;  // the channel the installation follows
  std::string Seen;     // the version last accepted on Channel, as stored; empty when none
  base::Time Now{};
  std::string OS{kOS};
  std::string Arch{kArch};
  std::string Name;  // the release file wanted; empty means kExecutableName
};

struct Offer {
  std::string Version;    // the manifest's "version", as written
  std::string NotesURL;   // may be empty
  bool Required = false;  // the running version is below the manifest's "min_supported"
  bool Stale = false;     // published more than 30 days before Now
  update::File File;      // the release file to download

  friend bool operator==(const Offer&, const Offer&) = default;
};

// Checks in order: the channel (ErrOtherChannel "%q, want %q"), the seen version
// (ErrOlderThanSeen "%s < %s"; a Seen that does not parse is ignored), the publication time
// (ErrFromFuture when more than 24 hours ahead of Now), then up to date (nullopt, no error)
// when the manifest's version is not above Current, then the file (ErrNoPlatformFile
// "%s/%s"). m must be a manifest Parse returned.
base::Result<std::optional<Offer>> Decide(const Manifest& m, const DecideInput& in);

// The channel to follow when none is stored: "alpha" when the running version has a
// pre-release part, otherwise "stable" (a version that does not parse counts as a release).
std::string DefaultChannel(std::string_view current);

inline constexpr std::string_view kStateFileName = "update-state.json";
inline constexpr size_t kMaxStateBytes = 16384;

// What the state file holds.
struct State {
  std::string channel;                      // "stable", "alpha" or empty
  std::map<std::string, std::string> seen;  // channel -> version text
  friend bool operator==(const State&, const State&) = default;
};

// Owns "update-state.json". Within one process, load and update exclude each other; no lock
// guards the file across processes (only the desktop program's update service uses it).
class stateFile {
 public:
  // path empty: no data directory; nothing is read or written.
  explicit stateFile(std::filesystem::path path) : path_(std::move(path)) {}

  // The stored state, cleaned: a channel that is not ValidChannel reads as none; seen entries
  // whose key is not ValidManifestChannel or whose value does not parse are dropped. A
  // missing, unreadable, oversized (over kMaxStateBytes) or malformed file reads as the empty
  // state, never as an error.
  State load();
  // Reads as load does, applies change, and writes the result atomically (0600, in a folder
  // made 0700), all under the lock: change runs while the lock is held and must not call back
  // into this object. Failures: "update: create the state directory: %w",
  // "update: write the state: %w"; the previous file then stays as it was.
  base::Error update(const std::function<void(State&)>& change);

  const std::filesystem::path& path() const { return path_; }

 private:
  State loadLocked();

  std::filesystem::path path_;
  std::mutex mu_;
};

namespace internal {
// The state file's reading rule over its bytes; nullopt when the file is ignored as a whole.
std::optional<State> parseState(std::string_view text);
std::string encodeState(const State& s);
}  // namespace internal

}  // namespace kestrova::update
