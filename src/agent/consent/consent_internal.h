// Internals of the consent package that its tests reach.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/consent/records.h"
#include "agent/consent/scope.h"
#include "platform/paths/style.h"

namespace kestrova::consent::internal {

inline constexpr size_t kMaxPathBytes = 4096;
inline constexpr size_t kMaxFileNameBytes = 1024;
inline constexpr size_t kSHA256HexLen = 64;

// The rules of one capability for a scope. An unknown capability wraps ErrBadRequest, every
// other failure ErrBadScope.
base::Error validateScope(const Cap& cap, const Scope& s, const paths::Style& style);

// The rules for an absolute local path; cap only names itself in the message. Windows style:
// a drive-letter path, clean, without streams, device names or elements ending in a dot or a
// space. POSIX style: absolute, clean, valid UTF-8 without NUL or control characters.
base::Error validPath(const Cap& cap, std::string_view path, const paths::Style& style);

// A reserved Windows device name (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0-9, LPT0-9 and
// their superscript-digit forms), whatever follows its first dot.
bool isDeviceName(std::string_view element);
// A plain file name: 1..1024 bytes of UTF-8, not "." or "..", no separator, control
// character or invisible direction mark.
bool validFileName(std::string_view name);

// Lower-cases every character by the Unicode simple mapping; invalid bytes stay as they are.
std::string lowerUnicode(std::string_view s);

// The engine's fixed rules for comparing paths.
struct pathRules {
  const paths::Style* style = &paths::NativeStyle();
  bool foldCase = false;       // grant coverage and keys fold ASCII letters
  bool foldSensitive = false;  // sensitive-root matching folds every letter
  std::vector<std::string> sensitive;
  std::function<bool(std::string_view)> extra;  // optional; called with the engine mutex held

  // From the engine's path style value: 1 folds case everywhere, 2 nowhere, anything else
  // only when matching sensitive roots.
  static pathRules FromStyle(uint8_t pathStyle, const paths::Style& style);

  std::string norm(std::string_view p) const;
  std::string normSensitive(std::string_view p) const;
  bool withinNorm(bool sensitiveNorm, std::string_view parent, std::string_view child) const;
  bool within(std::string_view parent, std::string_view child) const {
    return withinNorm(false, parent, child);
  }
  bool isSensitive(std::string_view p) const;
  bool reachesSensitive(std::string_view g, std::string_view r) const;
  bool covers(const Cap& cap, const Scope& g, const Scope& r) const;
  // Identifies a request for denial memory and for joining equal pending requests.
  std::string key(const Cap& cap, const Scope& s) const;

 private:
  bool extraSays(std::string_view p) const;
};

// The values the sensitive roots are built from.
struct sensitiveEnv {
  std::string home;
  std::string appData;
  std::string localAppData;
  std::string configHome;
  std::string dataHome;
};

// The raw table of sensitive roots for an operating system ("windows", "darwin", anything
// else for the XDG layout), empty entries included.
std::vector<std::string> sensitiveRoots(std::string_view os, std::string_view home,
                                        std::string_view appData, std::string_view localAppData,
                                        std::string_view configHome, std::string_view dataHome);
// Cleaned, valid roots without duplicates, each followed by its link-resolved form when that
// differs (for a root that does not exist, its deepest existing ancestor's). Links are
// resolved only for the running system's own style.
std::vector<std::string> canonicalRoots(const std::vector<std::string>& roots,
                                        const paths::Style& style);
// The home folder, and the XDG configuration and data folders when set to absolute paths.
sensitiveEnv currentSensitiveEnv();
// canonicalRoots of the running system's table.
std::vector<std::string> defaultSensitiveRoots();

// The program's own Flatpak application identifier.
inline constexpr std::string_view kFlatpakID = "io.kestrova.Kestrova";

}  // namespace kestrova::consent::internal
