// What a consent grant or a permission request is limited to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "kep/control_msgs.h"

namespace kestrova::consent {

// Nothing (a whole capability), the list of drives, one folder (alone or with everything below
// it), one file to download (path, size, modification time) or one file to receive (name,
// size, SHA-256). Only fs.browse, file.download and file.upload carry a non-zero scope.
// JSON keys: "roots", "path", "recursive", "name", "size", "mtime", "sha256"; each left out
// when empty, false or zero.
struct Scope {
  bool Roots = false;      // the list of drives (fs.browse)
  std::string Path;        // absolute local folder (fs.browse) or file (file.download)
  bool Recursive = false;  // the folder and everything below it (fs.browse)
  std::string Name;        // file name of an incoming file (file.upload)
  int64_t Size = 0;        // file size in bytes (file.download, file.upload)
  int64_t MTime = 0;       // modification time of a download, compared only for equality
  std::string SHA256;      // 64 lower-case hex digits of an incoming file (file.upload)

  bool IsZero() const;
  // The protocol's form for "perm.state" and "perm.revoked": none for the zero scope; a scope
  // with file fields (name, size, mtime, sha256) has no such form and fails with ErrBadScope.
  base::Result<std::optional<kep::Scope>> KEP() const;

  friend bool operator==(const Scope&, const Scope&) = default;
};

// The scope part of a prompt reply: the chosen capabilities ("caps"), the scope fields at the
// same level, and the destination folder of an upload ("dest"). IsZero and KEP look at the
// embedded scope alone.
struct ScopeChoice {
  std::vector<std::string> Caps;
  Scope scope;
  std::string Dest;

  bool IsZero() const { return scope.IsZero(); }
  base::Result<std::optional<kep::Scope>> KEP() const { return scope.KEP(); }
  friend bool operator==(const ScopeChoice&, const ScopeChoice&) = default;
};

}  // namespace kestrova::consent
