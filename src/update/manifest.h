// The release manifest "update.json": one JSON object per channel describing the current
// release and its files. Parse trusts nothing in it: a manifest that passes has a known schema
// and product, a valid channel, comparable versions, a valid publication time and a bounded,
// duplicate-free list of files with well-formed paths, sizes and digests. Parse only bytes
// whose signature has been verified (VerifyManifest does both).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "update/version.h"

namespace kestrova::update {

inline constexpr size_t kMaxManifestBytes = 65536;
inline constexpr size_t kMaxManifestFiles = 16;
inline constexpr int64_t kMaxFileSize = 536870912;  // 512 MiB
inline constexpr size_t kMaxNotesURLBytes = 512;

// One release file.
struct File {
  std::string Name;    // "^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$"
  std::string OS;      // "^[a-z0-9]{1,16}$"
  std::string Arch;    // same pattern as OS
  std::string Path;    // version "/" name
  int64_t Size = 0;    // 1 .. kMaxFileSize
  std::string SHA256;  // 64 lower-case hexadecimal digits

  friend bool operator==(const File&, const File&) = default;
};

struct Manifest {
  int64_t Schema = 0;
  std::string Product;
  std::string Channel;
  std::string Version;
  std::string Published;
  std::string MinSupported;
  std::string NotesURL;
  std::vector<File> Files;

  // Valid only on a manifest that Parse returned.
  update::Version ParsedVersion() const { return parsedVersion_; }
  update::Version ParsedMinSupported() const { return parsedMinSupported_; }
  base::Time PublishedAt() const { return publishedAt_; }
  // The first entry whose name, os and arch equal the arguments exactly, or nullopt.
  std::optional<File> FileFor(std::string_view name, std::string_view os,
                              std::string_view arch) const;

 private:
  // Runs the checks in order, stopping at the first failure, and stores the parsed values.
  friend base::Error check(Manifest& m);
  update::Version parsedVersion_;
  update::Version parsedMinSupported_;
  base::Time publishedAt_{};
};

// Reads and checks a manifest of at most kMaxManifestBytes. Every failure wraps
// ErrInvalidManifest ("update: invalid manifest: <detail>"). JSON rules: an unknown member at
// any level fails; names match exactly or else without regard to letter case; a repeated
// member counts with its last value; "schema" and "size" are integer literals that fit; null
// leaves a member empty; only white space may follow the one top-level value.
base::Result<Manifest> Parse(std::span<const uint8_t> data);
base::Result<Manifest> Parse(std::string_view data);

namespace internal {
// "^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$": a release file's name.
bool matchName(std::string_view name);
// "^[0-9A-Za-z][0-9A-Za-z._-]{0,63}/[A-Za-z0-9][A-Za-z0-9._-]{0,127}$": a release file's path.
bool matchPath(std::string_view path);
}  // namespace internal

// An RFC 3339 date and time ("Z" or a numeric offset, optional fraction of a second) within
// the range the program's time can hold.
base::Result<base::Time> ParseRFC3339(std::string_view text);

}  // namespace kestrova::update
