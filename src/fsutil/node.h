// Opened file-system objects for code that must judge what a path really names: the object is
// opened first and every later question (its final path, its type, its folder's entries, the
// kind of file system it lives on) is asked of the open descriptor, never of the path again, so
// a link planted between two questions cannot change the answer of the second.
//
// Failures carry the system's error unwrapped (base::SystemCode, base::IsNotExist) with the
// operation in their text; callers add the path.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace kestrova::fsutil {

enum class NodeType { kRegular, kDir, kSymlink, kOther };

struct NodeInfo {
  NodeType type = NodeType::kOther;
  int64_t size = 0;        // bytes
  int64_t mtime = 0;       // Unix seconds (negative before 1970)
  int64_t mtime_nsec = 0;  // nanoseconds within mtime's second
  // The last change of content or status, which no caller can set back: Unix seconds and the
  // nanoseconds within that second.
  int64_t ctime = 0;
  int64_t ctime_nsec = 0;
  dev_t dev = 0;
  ino_t ino = 0;
};

// One open object. Move-only; closes on destruction.
class Node {
 public:
  // A metadata-only descriptor (O_PATH), following links: folders, files and special files
  // alike, without reading, so opening never blocks on a pipe or wakes a device.
  static base::Result<Node> OpenPath(const std::filesystem::path& path);
  // A descriptor for reading, following links; never blocks on a named pipe and never makes
  // a terminal the controlling one.
  static base::Result<Node> OpenRead(const std::filesystem::path& path);

  // Opens the object this descriptor holds again, for reading, without walking its path again:
  // after a metadata-only open whose type the caller has checked, the object read is the one
  // checked even if its path now leads elsewhere. Never makes a terminal the controlling one.
  base::Result<Node> ReopenRead() const;

  Node() = default;
  Node(Node&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Node& operator=(Node&& o) noexcept;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node();

  bool IsOpen() const { return fd_ >= 0; }
  // The path the system holds for the open object (links resolved), as the kernel names it.
  // An object that has been removed, or one outside this process's view of the tree, comes
  // back with the system's own decoration (" (deleted)", no leading "/").
  base::Result<std::string> FinalPath() const;
  base::Result<NodeInfo> Stat() const;
  // Whether the object lives on a network or user-space file system (NFS, SMB/CIFS, 9P,
  // FUSE), whose calls may hang or whose content another computer controls.
  base::Result<bool> OnNetworkFS() const;
  // Reads at the current offset; 0 at the end of the file.
  base::Result<size_t> Read(std::span<uint8_t> out);
  void Close();

 private:
  friend class DirReader;
  explicit Node(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The status of path itself (a final link is not followed).
base::Result<NodeInfo> Lstat(const std::filesystem::path& path);

// One entry of a folder with its status, taken relative to the open folder (links not
// followed); info_ok is false when the status could not be read (removed meanwhile...).
struct DirEntry {
  std::string name;
  bool info_ok = false;
  NodeInfo info;
};

// Reads the entries of an open folder in chunks (so a caller can stop between them).
class DirReader {
 public:
  // Takes a folder opened with OpenRead.
  static base::Result<DirReader> Open(Node dir);
  DirReader() = default;
  DirReader(DirReader&& o) noexcept;
  DirReader& operator=(DirReader&& o) noexcept;
  DirReader(const DirReader&) = delete;
  DirReader& operator=(const DirReader&) = delete;
  ~DirReader();

  // Appends up to max entries (never "." or ".."); false once the folder is exhausted.
  base::Result<bool> Next(size_t max, std::vector<DirEntry>& out);

 private:
  void* dir_ = nullptr;  // DIR*
};

// One mounted file system of this process's view, from /proc/self/mountinfo.
struct MountPoint {
  std::string path;    // where it is mounted (octal escapes of the table decoded)
  std::string fstype;  // "ext4", "nfs4", "fuse.sshfs"...
  std::string source;  // "/dev/sda1", "server:/export"...
};
base::Result<std::vector<MountPoint>> Mounts();
// Parses the text of a mountinfo table; malformed lines are skipped.
std::vector<MountPoint> ParseMountInfo(std::string_view text);
// Whether fstype names a network or user-space file system (as OnNetworkFS).
bool IsNetworkFSType(std::string_view fstype);

// Size of the file system holding path, and what the current user may still use of it.
struct VolumeSpace {
  uint64_t total = 0;
  uint64_t available = 0;
};
base::Result<VolumeSpace> StatVolume(const std::filesystem::path& path);

// Whether this process may list and enter the folder at path.
bool CanEnter(const std::filesystem::path& path);

}  // namespace kestrova::fsutil
