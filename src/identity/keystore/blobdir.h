// The folder of one key store: where its entry files live, the lock that orders its file
// operations inside this process, and the file steps of Save, Load and Delete. Error texts
// carry the store's formats ("keystore: load %q: ..."), since only the store calls these.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"
#include "fsutil/fsutil.h"

namespace kestrova::keystore {

// Temporary files of an interrupted save older than this are removed by the next save of
// the same name (the atomic write sweeps them).
inline constexpr base::Duration kStaleTempAge = fsutil::kStaleTemporaryAge;

class BlobDir {
 public:
  // dir must be absolute and clean. Every BlobDir of the same folder shares one lock. clock
  // dates stale temporaries and paces retries.
  explicit BlobDir(std::filesystem::path dir, base::Clock& clock = base::SystemClock());

  const std::filesystem::path& dir() const { return dir_; }

  // Reads the entry file of name whole, at most kMaxBlob bytes, holding the lock shared.
  base::Result<std::vector<uint8_t>> Read(std::string_view name) const;
  // Creates the folder (0700) and replaces the entry file with blob (0600) holding the lock
  // exclusively; the write sweeps name's stale temporary files.
  base::Error Write(std::string_view name, std::span<const uint8_t> blob) const;
  // Deletes the entry file of name holding the lock exclusively.
  base::Error Remove(std::string_view name) const;

 private:
  std::filesystem::path dir_;
  std::shared_ptr<std::shared_mutex> lock_;
  base::Clock* clock_;  // never null
};

}  // namespace kestrova::keystore
