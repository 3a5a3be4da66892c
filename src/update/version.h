// Semantic versions of releases: MAJOR.MINOR.PATCH with an optional pre-release part and no
// build metadata. Every comparison of releases goes through Compare.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrova::update {

struct Version {
  uint64_t Major = 0;
  uint64_t Minor = 0;
  uint64_t Patch = 0;
  // Pre-release identifiers; empty for a release.
  std::vector<std::string> Pre;

  // The canonical text; for any text ParseVersion accepts, that same text.
  std::string String() const;
  // A development version: 0.0.0 with any pre-release part. Development builds never update
  // themselves and manifests never offer one.
  bool IsDev() const;
  // Semantic-version precedence: -1, 0 or +1. A release is above its pre-releases; numeric
  // pre-release identifiers compare by value and below alphanumeric ones.
  int Compare(const Version& other) const;

  friend bool operator==(const Version&, const Version&) = default;
};

// Reads 1 to 64 bytes of MAJOR "." MINOR "." PATCH ["-" PRE]; numbers without leading zeros
// that fit 64 bits, pre-release identifiers of letters, digits and "-". Failures wrap
// ErrNotSemver: "update: not a semantic version: \"<text>\"".
base::Result<Version> ParseVersion(std::string_view text);

// The channels a user can select and the update state stores: "stable" and "alpha".
bool ValidChannel(std::string_view channel);
// What a manifest, a fetch and the state's seen versions may carry: those two and "android".
bool ValidManifestChannel(std::string_view channel);

}  // namespace kestrova::update
