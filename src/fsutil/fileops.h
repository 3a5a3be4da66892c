// Small file-system steps on POSIX paths, for packages that keep files but must not make
// system calls themselves. Errors are the system's own (base::Error::FromErrno with the
// operation and path, "open /x/y"), unwrapped, so base::IsNotExist and IsTransient see them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"

namespace kestrova::fsutil {

// The file opened by ReadRegularFile is not a regular file (a folder, pipe, device...).
inline const base::Error ErrNotRegularFile = base::Error::New("fsutil: not a regular file");

// Reads at most max bytes of the regular file at path (a caller that must tell a file of max
// bytes from a longer one asks for one byte more). The open never blocks on a named pipe
// planted under the name and never makes a terminal the controlling one; anything but a
// regular file is ErrNotRegularFile. The open alone is retried while it fails transiently.
base::Result<std::vector<uint8_t>> ReadRegularFile(const std::filesystem::path& path, size_t max,
                                                   base::Clock& clock = base::SystemClock());

// Removes the file at path (not a folder).
base::Error RemoveFile(const std::filesystem::path& path);
// Removes the file at path; a missing file is success.
base::Error RemoveFileIfExists(const std::filesystem::path& path);

// True unless asking for the path's status (links not followed) reports that it does not
// exist: any other failure counts as existing, so that data is never taken for absent because
// it could not be looked at.
bool PathExists(const std::filesystem::path& path);

// Creates dir and every missing parent with mode (an existing folder is left as it is; a
// folder another process makes at the same time counts as made).
base::Error MkdirAll(const std::filesystem::path& dir, mode_t mode);

// One entry of a folder, its status taken without following links.
struct FolderEntry {
  std::string name;
  bool regular = false;  // a regular file (false as well when its status could not be read)
  base::Time modified{};
};

// The entries of dir other than "." and "..", in the order the system lists them, all read
// before returning (so a caller may delete while going through them).
base::Result<std::vector<FolderEntry>> ListFolder(const std::filesystem::path& dir);

}  // namespace kestrova::fsutil
