// Loading outside code from exactly the bytes that were checked, and the file checks around it.
//
// A library is read once through a descriptor that never follows a final symbolic link, its
// bytes are hashed by the caller, and those same bytes are copied into an anonymous memory file
// that is sealed against every change before the dynamic loader maps it through
// /proc/self/fd. Nothing that happens to the file on disk after the read can change the code
// that runs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace kestrova::dynlib {

// The content of a regular file read through O_NOFOLLOW, at most limit bytes. A symbolic link
// at path fails (ELOOP) instead of being followed; more than limit bytes fails with
// ErrTooLarge.
inline const base::Error ErrTooLarge = base::Error::New("dynlib: file larger than the limit");
inline const base::Error ErrNotRegular = base::Error::New("dynlib: not a regular file");
base::Result<std::vector<uint8_t>> ReadNoFollow(const std::filesystem::path& path, int64_t limit);

// Who owns a file and who may write it, read without following a final link.
struct Ownership {
  uid_t uid = 0;
  mode_t mode = 0;
};
base::Result<Ownership> OwnerOf(const std::filesystem::path& path);

// A loaded module. Never unloaded: code from it may be running on other threads for as long as
// the process lives, so dropping the handle only forgets it.
class Module {
 public:
  // The address of the exported symbol, or an error naming it.
  base::Result<void*> Symbol(const std::string& name) const;
  const std::string& Name() const { return name_; }

 private:
  friend base::Result<std::shared_ptr<Module>> LoadSealed(std::span<const uint8_t>,
                                                          const std::string&);
  void* handle_ = nullptr;
  std::string name_;
};

// Copies bytes into a sealed memory file named name and loads it. The memory file stays open
// for the life of the process (the mapping keeps the code; the descriptor is closed).
base::Result<std::shared_ptr<Module>> LoadSealed(std::span<const uint8_t> bytes,
                                                 const std::string& name);

// Decompresses a bzip2 stream, producing at most limit bytes; more output than that fails with
// ErrTooLarge before it is all produced. Bad data fails with the decoder's reason.
base::Result<std::vector<uint8_t>> Bunzip2(std::span<const uint8_t> data, size_t limit);
// Compresses data as bzip2 (tests build archives with it).
base::Result<std::vector<uint8_t>> Bzip2(std::span<const uint8_t> data);

}  // namespace kestrova::dynlib
