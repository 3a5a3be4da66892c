// The installer's file operations: those of a journalled replacement plus creating and
// removing folder trees, so that one object serves both the installer and the journal.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "update/replace.h"

namespace kestrova::install {

class Files : public update::FS {
 public:
  // Creates dir and its missing parents (mode 0755; dir itself is 0755 whatever the umask,
  // so that every user can run what is installed in it).
  virtual base::Error MkdirAll(const std::filesystem::path& dir) = 0;
  // Removes path and everything below it, never following links; a missing path is success.
  virtual base::Error RemoveAll(const std::filesystem::path& path) = 0;
};

// The real file system: the update package's OSFS with the two folder operations.
class OSFiles final : public Files {
 public:
  base::Result<std::vector<uint8_t>> ReadFile(const std::filesystem::path& path) override {
    return fs_.ReadFile(path);
  }
  // Removes a file, or a folder when it is empty (a folder with entries fails).
  base::Error Remove(const std::filesystem::path& path) override;
  base::Error Rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return fs_.Rename(from, to);
  }
  base::Result<update::FileInfo> Stat(const std::filesystem::path& path) override {
    return fs_.Stat(path);
  }
  base::Error WriteFile(const std::filesystem::path& path, std::span<const uint8_t> data) override {
    return fs_.WriteFile(path, data);
  }
  base::Result<std::unique_ptr<update::DirLock>> LockDir(
      const std::filesystem::path& dir) override {
    return fs_.LockDir(dir);
  }
  base::Error MkdirAll(const std::filesystem::path& dir) override;
  base::Error RemoveAll(const std::filesystem::path& path) override;

 private:
  update::OSFS fs_;
};

}  // namespace kestrova::install
