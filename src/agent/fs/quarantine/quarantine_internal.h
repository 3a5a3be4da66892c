// Internals of the quarantine package that its tests and fuzz target reach.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/fs/quarantine/quarantine.h"
#include "platform/paths/style.h"

namespace kestrova::quarantine::internal {

inline constexpr size_t kMaxDirBytes = 4096;
inline constexpr size_t kMaxNameBytes = 1024;
inline constexpr size_t kMaxNameChars = 200;
inline constexpr size_t kMaxNameUTF8 = 240;
inline constexpr size_t kMaxExtChars = 16;
inline constexpr int kMaxConflicts = 10000;

// The folders whose contents Windows runs or trusts, by their known-folder names, in the
// order they are checked there; the Linux build forbids its own list (forbiddenRoots).
inline constexpr std::string_view kWindowsKnownFolders[] = {
    "Windows", "ProgramFiles", "ProgramFilesX86", "Startup", "CommonStartup"};
// The system folders refused on Linux, whatever lies below them.
inline constexpr std::string_view kSystemFolders[] = {"/usr",   "/etc",  "/bin", "/sbin", "/lib",
                                                      "/lib64", "/boot", "/opt", "/var",  "/srv",
                                                      "/proc",  "/sys",  "/dev"};
// Home-relative folders whose contents are run at login or trusted as the user's commands.
inline constexpr std::string_view kHomeFolders[] = {".config/autostart", ".config/systemd",
                                                    ".local/share/systemd", ".local/bin"};
inline constexpr std::string_view kSystemAutostart = "/etc/xdg/autostart";

// The syntax rules of a destination folder; errors wrap ErrInvalidDir.
base::Error checkDirSyntax(std::string_view dir, const paths::Style& style);
// The textual network-location rule; errors wrap ErrForbiddenDir.
base::Error checkNetwork(std::string_view dir, const paths::Style& style);
bool within(std::string_view path, std::string_view root, const paths::Style& style);
// Every forbidden folder (and its final path when that differs); errors wrap
// ErrPolicyUnavailable.
base::Result<std::vector<std::string>> forbiddenRoots(const Config& cfg);
// The final path of path, which may be missing: the final path of its nearest existing
// ancestor joined with the missing names. exists is false when something was missing.
struct Final {
  std::string path;
  bool exists = false;
};
base::Result<Final> resolveFinal(const std::string& path);
// Whether path is the root of a volume ("/" or a mount point).
base::Result<bool> isVolumeRoot(const std::string& path);

// Safe names.
base::Error checkWireName(std::string_view name);
bool reservedName(std::string_view name);
// Whether a cut between a and b keeps a character cluster whole; riRun is the length of the
// run of regional indicators ending with a.
bool canCut(char32_t a, char32_t b, size_t riRun);
std::string build(std::string_view stem, std::string_view ext, std::string_view tail);
std::string conflictName(std::string_view safe, int n);
void splitExt(std::string_view name, std::string& stem, std::string& ext);

// The Downloads folder named by the text of a user-dirs file, or empty.
std::string parseUserDirs(std::string_view text, std::string_view home);

// Mark with the attribute writer replaced.
using XattrWriter = std::function<base::Error(const std::string& path, std::string_view name,
                                              std::string_view value)>;
base::Result<Result> markWith(std::string_view path, std::string_view deviceID,
                              const XattrWriter& write);

}  // namespace kestrova::quarantine::internal
