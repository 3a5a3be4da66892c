// Where the current user's files live: the XDG base directories, standing in for the known
// folders that a Windows build would ask the shell for.
//
//   local application data  $XDG_DATA_HOME    (default ~/.local/share)
//   roaming application data $XDG_CONFIG_HOME (default ~/.config)
//   temporary files          a private per-user folder, never the shared /tmp itself
//
// Following the XDG rules, a variable that is unset, empty or not an absolute path is ignored
// and the default under the home folder is used. The home folder is $HOME when that is an
// absolute path, else the one in the user database.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace kestrova::paths {

// Neither $HOME nor the user database names an absolute home folder.
inline const base::Error ErrNoHome = base::Error::New("paths: home folder not found");

// The home folder: $HOME when that is an absolute path, else the one in the user database.
base::Result<std::filesystem::path> Home();

// The local application data folder. It is not created.
base::Result<std::filesystem::path> LocalAppData();
// The (roaming) application configuration folder. It is not created.
base::Result<std::filesystem::path> AppData();

// A folder for temporary files that only the current user can enter, created on first use:
// "kestrova" inside $XDG_RUNTIME_DIR when that is a private folder of this user, else
// "Kestrova/temp" inside the local data folder (its missing parents made 0700). Never a name in
// the shared temporary folder, where another user could make it first. A folder of that name
// that is not a real directory, or that belongs to another user, is refused (someone may be
// waiting for us to write into it); one of ours with loose permissions is narrowed to 0700.
base::Result<std::filesystem::path> PrivateTemp();

// Creates dir and every missing parent with mode 0700. Folders that exist already are left as
// they are; a path element that exists and is not a directory fails.
base::Error MakePrivateDirs(const std::filesystem::path& dir);

}  // namespace kestrova::paths
