#include "identity/keystore/blobdir.h"

#include <map>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/format.h"
#include "fsutil/fileops.h"
#include "fsutil/fsutil.h"
#include "identity/keystore/keystore.h"
#include "platform/paths/paths.h"

namespace kestrova::keystore {

namespace fs = std::filesystem;

namespace {

// One lock per folder for the life of the process. Keys keep their letter case: Linux file
// names are case-sensitive, so folders whose names differ in case are different folders.
std::shared_ptr<std::shared_mutex> LockFor(const fs::path& dir) {
  static std::mutex mu;
  static auto* table = new std::map<std::string, std::shared_ptr<std::shared_mutex>>();
  std::lock_guard lock(mu);
  auto& slot = (*table)[dir.string()];
  if (!slot) slot = std::make_shared<std::shared_mutex>();
  return slot;
}

}  // namespace

BlobDir::BlobDir(fs::path dir, base::Clock& clock)
    : dir_(std::move(dir)), lock_(LockFor(dir_)), clock_(&clock) {}

base::Result<std::vector<uint8_t>> BlobDir::Read(std::string_view name) const {
  const fs::path path = dir_ / name;
  std::shared_lock lock(*lock_);
  // One byte more than the limit tells a file at the limit from a longer one.
  auto blob = fsutil::ReadRegularFile(path, kMaxBlob + 1, *clock_);
  if (!blob) {
    const base::Error& err = blob.error();
    if (base::IsNotExist(err)) {
      return base::Fail(base::Errorf("keystore: load %q: %w", name, ErrNotFound));
    }
    if (base::Is(err, fsutil::ErrNotRegularFile)) {
      return base::Fail(
          base::Errorf("keystore: load %q: not a regular file: %w", name, ErrSecretCorrupt));
    }
    return base::Fail(base::Errorf("keystore: load %q: %w", name, err));
  }
  if (blob->size() > kMaxBlob) {
    return base::Fail(base::Errorf("keystore: load %q: blob exceeds %d bytes: %w", name, kMaxBlob,
                                   ErrSecretCorrupt));
  }
  return std::move(*blob);
}

base::Error BlobDir::Write(std::string_view name, std::span<const uint8_t> blob) const {
  if (base::Error err = paths::MakePrivateDirs(dir_)) {
    return base::Errorf("keystore: save %q: %w", name, base::Errorf("create directory: %w", err));
  }
  std::unique_lock lock(*lock_);
  if (base::Error err = fsutil::WriteFileAtomic(dir_ / name, blob, 0600, *clock_)) {
    return base::Errorf("keystore: save %q: %w", name, err);
  }
  return base::Error();
}

base::Error BlobDir::Remove(std::string_view name) const {
  const fs::path path = dir_ / name;
  std::unique_lock lock(*lock_);
  base::Error err = fsutil::RetryTransient([&] { return fsutil::RemoveFile(path); }, *clock_);
  if (!err) return base::Error();
  if (base::IsNotExist(err)) return base::Errorf("keystore: delete %q: %w", name, ErrNotFound);
  return base::Errorf("keystore: delete %q: %w", name, err);
}

}  // namespace kestrova::keystore
