// The files of the identity directory, the stored form of "cert.json", and the few file
// operations the identity needs beyond the file helpers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fsutil/fileops.h"  // mode_t

namespace kestrova::identity {

// Files of the identity directory.
inline constexpr std::string_view kCertFile = "cert.json";
inline constexpr std::string_view kPinsFile = "pins.bin";
inline constexpr std::string_view kTrustFile = "trust.bin";
inline constexpr std::string_view kHeadsFile = "tlog-heads.json";
inline constexpr std::string_view kLockFile = ".keys.lock";

// Entries of the key store.
inline constexpr std::string_view kDeviceKeyName = "device.key";
inline constexpr std::string_view kDataKeyName = "data.key";

// Largest "cert.json" read.
inline constexpr int64_t kCertFileLimit = 65536;
// The only format version of "cert.json".
inline constexpr int64_t kCertFileVersion = 1;

// The members of "cert.json" as stored; nothing here is checked beyond JSON types.
struct certFile {
  int64_t v = 0;
  std::string id;
  // Unpadded base64url of each DER certificate, leaf first.
  std::vector<std::string> chain;
  // Unix milliseconds.
  int64_t renewAfter = 0;
  bool ephemeral = false;
};

// Reads one JSON object. Unknown members are ignored and absent or null members keep their
// zero value; a known member of another JSON type fails. The error text describes the fault
// only (callers add the file name and the corruption sentinel).
base::Result<certFile> decodeCertFile(std::string_view text);
// One compact JSON object with the members in the order "v", "id", "chain", "renew_after",
// then "ephemeral" only when true.
std::string encodeCertFile(const certFile& file);

// Removes a file; a missing file is success.
base::Error removeIfExists(const std::filesystem::path& path);
// True unless asking for the path's status reports that it does not exist: any other failure
// counts as existing, so that data is never taken for absent because it could not be looked at.
bool fileExists(const std::filesystem::path& path);
// Creates dir and every missing parent with mode (an existing directory is left as it is).
base::Error mkdirAll(const std::filesystem::path& dir, mode_t mode);
// The shortest lexically equal form of a path: no ".", "..", repeated or trailing separators.
std::string cleanPath(std::string_view path);

}  // namespace kestrova::identity
