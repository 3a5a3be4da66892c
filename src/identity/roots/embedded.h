// The read-only file trees the trust loaders read: the one compiled into the program (the
// trust folder chosen at build time, under the name "production") and, for tests, any other.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrova::roots {

// One file of a tree compiled into the program: its slash-separated path and its bytes.
struct EmbeddedFile {
  std::string_view name;
  std::span<const uint8_t> data;
};

// The embedded trust folder, sorted by name in byte order (generated at build time by
// cmake/EmbedFiles.cmake; every name begins with "production/").
std::span<const EmbeddedFile> embeddedTrustFiles();

struct DirEntry {
  std::string name;  // the entry's own name, without the folder
  bool dir = false;
};

// A read-only tree of files and folders with slash-separated paths.
class FileTree {
 public:
  virtual ~FileTree() = default;
  // The entries of a folder, sorted by name in byte order.
  virtual base::Result<std::vector<DirEntry>> ReadDir(std::string_view dir) const = 0;
  virtual base::Result<std::string> ReadFile(std::string_view path) const = 0;
};

// A tree over a table of files sorted by name. Folders exist by holding files; the root
// folder exists even when it holds none.
class EmbeddedTree final : public FileTree {
 public:
  EmbeddedTree(std::span<const EmbeddedFile> files, std::string root)
      : files_(files), root_(std::move(root)) {}

  base::Result<std::vector<DirEntry>> ReadDir(std::string_view dir) const override;
  base::Result<std::string> ReadFile(std::string_view path) const override;

 private:
  std::span<const EmbeddedFile> files_;
  std::string root_;
};

// The trust folder compiled into the program, as a tree whose root folder is "production".
const FileTree& EmbeddedTrust();

}  // namespace kestrova::roots
