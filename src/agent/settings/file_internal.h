// The settings file's inner steps, exposed for the package's tests and fuzz target.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/settings/settings.h"
#include "agent/settings/settings_internal.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/secret.h"
#include "fsutil/lock.h"
#include "identity/keystore/keystore.h"

namespace kestrova::settings::internal {

// ---- The file

inline constexpr int64_t kMaxConfigSize = 1048576;
inline constexpr uint32_t kVersion = 2;
inline constexpr std::string_view kKeyName = "settings.key";
inline constexpr std::string_view kGenName = "settings.gen";

struct decodedDoc {
  Settings settings;
  std::string problem;  // empty when the file verified
  bool legacy = false;  // version other than 2
  uint64_t generation = 0;
};

std::array<uint8_t, 32> computeMAC(std::span<const uint8_t> key, uint32_t version,
                                   uint64_t generation, std::string_view compact_security);
base::Result<std::string> encode(std::span<const uint8_t> key, uint64_t generation,
                                 const Settings& s);
base::Result<decodedDoc> parseDoc(std::string_view bytes, std::span<const uint8_t> key, bool fresh);
General decodeGeneral(const base::JSONValue& v);
Security salvageRaw(const base::JSONValue& v);
Security strengthenedOnly(const Security& candidate, const Security& current);

base::Result<std::vector<uint8_t>> readConfig(const std::filesystem::path& path,
                                              base::Clock& clock);

// The replacing write that writeFileAtomic tries first; tests swap it to force the fallback.
using ReplaceFunc = std::function<base::Error(const std::filesystem::path&, std::string_view data)>;
base::Error writeFileAtomic(const std::filesystem::path& path, std::string_view data,
                            base::Clock& clock, const ReplaceFunc& replace = nullptr);
base::Error writeInPlace(const std::filesystem::path& path, std::string_view data);

// Holds the path's in-process mutex and the lock file; Release (or destruction) lets both go,
// lock file first.
class ConfigLock {
 public:
  ConfigLock() = default;
  ConfigLock(ConfigLock&&) = default;
  ConfigLock& operator=(ConfigLock&&) = default;
  ~ConfigLock() { Release(); }
  void Release();

 private:
  friend base::Result<ConfigLock> lockConfig(const std::filesystem::path& path, base::Clock& clock);
  fsutil::UnlockFunc unlock_;
  std::unique_lock<std::mutex> mu_;
};
base::Result<ConfigLock> lockConfig(const std::filesystem::path& path, base::Clock& clock);
std::filesystem::path lockPath(const std::filesystem::path& path);

struct loadedKey {
  base::SecretBytes key;
  bool fresh = false;
};
base::Result<loadedKey> loadKey(keystore::Store& keys, bool allow_create);
struct loadedGen {
  uint64_t gen = 0;
  bool found = false;
};
base::Result<loadedGen> loadGen(keystore::Store& keys);
base::Error saveGen(keystore::Store& keys, uint64_t gen);

}  // namespace kestrova::settings::internal
