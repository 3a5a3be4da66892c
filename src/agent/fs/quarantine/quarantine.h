// Where a file sent by the viewer may land, how it is named there and how it is marked.
//
// Destination folders that would let a remote person plant files where the system or this
// program would run or trust them are refused: system folders, autostart and service folders,
// ~/.local/bin, the program's own data folder and configured extras, volume roots, network
// file systems, and anything reached through a link into those. The viewer's file name is
// turned into a safe local name and a free name is found without ever overwriting; a stored
// file gets the extended attribute "user.xdg.origin.url" naming the sending device.
//
// Stateless: every call queries the file system afresh, so a change of a link takes effect
// at once. All operations may run on any task at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fsutil/file.h"

namespace kestrova::quarantine {

inline const base::Error ErrInvalidDir =
    base::Error::New("quarantine: invalid destination directory");
inline const base::Error ErrForbiddenDir =
    base::Error::New("quarantine: destination directory is forbidden");
// The destination cannot be judged (the program's data folder or the home folder is unknown):
// refused, never allowed.
inline const base::Error ErrPolicyUnavailable =
    base::Error::New("quarantine: destination policy unavailable");
inline const base::Error ErrTooManyFiles =
    base::Error::New("quarantine: too many files with this name");
inline const base::Error ErrInvalidName = base::Error::New("quarantine: invalid file name");
inline const base::Error ErrInvalidSource =
    base::Error::New("quarantine: invalid source device ID");
inline const base::Error ErrNotRegular = base::Error::New("quarantine: not a regular file");

// The outcome of Mark.
struct Result {
  int value = 0;
  // "marked", "no_motw", "mode_only"; "Result(<n>)" for any other value.
  std::string String() const;
  friend bool operator==(Result, Result) = default;
};
inline constexpr Result Marked{1};
inline constexpr Result NoMOTW{2};  // the file system keeps no mark; nothing was written
inline constexpr Result ModeOnly{3};

// The extended attribute of the mark and the form of its value.
inline constexpr std::string_view kOriginAttr = "user.xdg.origin.url";
inline constexpr std::string_view kOriginPrefix = "kep://device/";

// A stored file, open for writing, and its path.
struct Created {
  fsutil::File file;
  std::string path;
};

struct Config {
  std::string DataDir;                      // absolute; never a valid destination
  std::vector<std::string> ExtraForbidden;  // absolute folders that must not receive files

  // Null when files may be stored in dir (which need not exist yet).
  base::Error Validate(std::string_view dir) const;
  // Validates, creates dir with its missing parents (0755), validates again.
  base::Error EnsureDir(std::string_view dir) const;
  // Validates dir and creates a new, uniquely named file in it from the viewer's name
  // ("report.pdf", "report (1).pdf"... up to 10000), exclusively, mode 0644.
  base::Result<Created> Create(std::string_view dir, std::string_view name) const;
};

// The default destination: the user's Downloads folder (from the XDG user-dirs file, else
// ~/Downloads) joined with "Kestrova".
base::Result<std::string> DefaultDir();
// A safe local form of the viewer's file name.
base::Result<std::string> SaveName(std::string_view name);
// Marks the stored regular file at path as received from device id (kep ValidID).
base::Result<Result> Mark(std::string_view path, std::string_view deviceID);

}  // namespace kestrova::quarantine
