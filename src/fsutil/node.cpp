#include "fsutil/node.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

#include "fsutil/fileops.h"

namespace kestrova::fsutil {

namespace {

base::Error nodeSysErr(std::string_view op) { return base::Error::FromErrno(errno, op); }

NodeInfo infoOf(const struct stat& st) {
  NodeInfo in;
  if (S_ISREG(st.st_mode)) {
    in.type = NodeType::kRegular;
  } else if (S_ISDIR(st.st_mode)) {
    in.type = NodeType::kDir;
  } else if (S_ISLNK(st.st_mode)) {
    in.type = NodeType::kSymlink;
  } else {
    in.type = NodeType::kOther;
  }
  in.size = static_cast<int64_t>(st.st_size);
  in.mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
  in.mtime_nsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
  in.ctime = static_cast<int64_t>(st.st_ctim.tv_sec);
  in.ctime_nsec = static_cast<int64_t>(st.st_ctim.tv_nsec);
  in.dev = st.st_dev;
  in.ino = st.st_ino;
  return in;
}

base::Result<int> openRetry(const std::filesystem::path& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(nodeSysErr("open"));
  return fd;
}

// Magic numbers not every libc header names.
constexpr unsigned long kCifsMagic = 0xFF534D42;
constexpr unsigned long kSmb2Magic = 0xFE534D42;
constexpr unsigned long kFuseMagic = 0x65735546;
constexpr unsigned long kV9fsMagic = 0x01021997;
constexpr unsigned long kCephMagic = 0x00C36400;
constexpr unsigned long kAfsMagic = 0x5346414F;

}  // namespace

base::Result<Node> Node::OpenPath(const std::filesystem::path& path) {
  auto fd = openRetry(path, O_PATH | O_CLOEXEC);
  if (!fd) return base::Fail(fd.error());
  return Node(*fd);
}

base::Result<Node> Node::OpenRead(const std::filesystem::path& path) {
  auto fd = openRetry(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (!fd) return base::Fail(fd.error());
  // The non-blocking flag only kept the open from waiting for a pipe's writer; reads of what
  // callers accept (files, folders) behave the same either way, but clear it all the same.
  const int fl = ::fcntl(*fd, F_GETFL);
  // not an error: best effort, see above
  if (fl >= 0) (void)::fcntl(*fd, F_SETFL, fl & ~O_NONBLOCK);
  return Node(*fd);
}

base::Result<Node> Node::ReopenRead() const {
  if (fd_ < 0) return base::Fail(base::Error::FromErrno(EBADF, "reopen"));
  // The descriptor's entry under /proc names the open object itself, not the path it came from.
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  auto fd = openRetry(self, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (!fd) return base::Fail(fd.error());
  return Node(*fd);
}

Node& Node::operator=(Node&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Node::~Node() { Close(); }

void Node::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

base::Result<std::string> Node::FinalPath() const {
  const std::string link = "/proc/self/fd/" + std::to_string(fd_);
  std::string buf(PATH_MAX + 1, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return base::Fail(nodeSysErr("readlink"));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (buf.size() > (1u << 20))
      return base::Fail(base::Error::FromErrno(ENAMETOOLONG, "readlink"));
    buf.resize(buf.size() * 2);
  }
}

base::Result<NodeInfo> Node::Stat() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return base::Fail(nodeSysErr("fstat"));
  return infoOf(st);
}

base::Result<bool> Node::OnNetworkFS() const {
  struct statfs sf {};
  if (::fstatfs(fd_, &sf) != 0) return base::Fail(nodeSysErr("fstatfs"));
  const auto magic = static_cast<unsigned long>(sf.f_type) & 0xFFFFFFFFul;
  switch (magic) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case kCifsMagic:
    case kSmb2Magic:
    case kFuseMagic:
    case kV9fsMagic:
    case kCephMagic:
    case kAfsMagic:
    case CODA_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

base::Result<size_t> Node::Read(std::span<uint8_t> out) {
  for (;;) {
    const ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return base::Fail(nodeSysErr("read"));
  }
}

base::Result<NodeInfo> Lstat(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(nodeSysErr("lstat"));
  return infoOf(st);
}

base::Result<DirReader> DirReader::Open(Node dir) {
  DIR* d = ::fdopendir(dir.fd_);
  if (d == nullptr) return base::Fail(nodeSysErr("fdopendir"));
  dir.fd_ = -1;  // the stream owns the descriptor now
  DirReader r;
  r.dir_ = d;
  return r;
}

DirReader::DirReader(DirReader&& o) noexcept : dir_(o.dir_) { o.dir_ = nullptr; }

DirReader& DirReader::operator=(DirReader&& o) noexcept {
  if (this != &o) {
    if (dir_ != nullptr) ::closedir(static_cast<DIR*>(dir_));
    dir_ = o.dir_;
    o.dir_ = nullptr;
  }
  return *this;
}

DirReader::~DirReader() {
  if (dir_ != nullptr) ::closedir(static_cast<DIR*>(dir_));
}

base::Result<bool> DirReader::Next(size_t max, std::vector<DirEntry>& out) {
  DIR* d = static_cast<DIR*>(dir_);
  const int dfd = ::dirfd(d);
  for (size_t n = 0; n < max;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return base::Fail(nodeSysErr("readdir"));
      return false;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    DirEntry entry;
    entry.name = e->d_name;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.info_ok = true;
      entry.info = infoOf(st);
    }
    out.push_back(std::move(entry));
    ++n;
  }
  return true;
}

namespace {

// Fields of mountinfo escape space, tab, newline and backslash as \ooo.
std::string unescapeMount(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const char a = s[i + 1], b = s[i + 2], c = s[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>(((a - '0') << 6) | ((b - '0') << 3) | (c - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> f;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) f.push_back(line.substr(start, i - start));
  }
  return f;
}

}  // namespace

std::vector<MountPoint> ParseMountInfo(std::string_view text) {
  std::vector<MountPoint> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // id parent major:minor root mount-point options [optional...] - fstype source super
    const auto f = fields(line);
    size_t dash = 0;
    for (size_t i = 6; i < f.size(); ++i) {
      if (f[i] == "-") {
        dash = i;
        break;
      }
    }
    if (dash == 0 || f.size() < dash + 3) continue;
    MountPoint m;
    m.path = unescapeMount(f[4]);
    m.fstype = unescapeMount(f[dash + 1]);
    m.source = unescapeMount(f[dash + 2]);
    if (m.path.empty() || m.path[0] != '/') continue;
    out.push_back(std::move(m));
  }
  return out;
}

base::Result<std::vector<MountPoint>> Mounts() {
  auto data = ReadRegularFile("/proc/self/mountinfo", 4u << 20);
  if (!data) {
    // procfs files are not regular files to every check; read it plainly then.
    auto n = Node::OpenRead("/proc/self/mountinfo");
    if (!n) return base::Fail(n.error());
    std::vector<uint8_t> buf;
    std::array<uint8_t, 16384> chunk{};
    for (;;) {
      auto r = n->Read(chunk);
      if (!r) return base::Fail(r.error());
      if (*r == 0) break;
      buf.insert(buf.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*r));
      if (buf.size() > (4u << 20)) break;
    }
    data = std::move(buf);
  }
  return ParseMountInfo(
      std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
}

bool IsNetworkFSType(std::string_view t) {
  static constexpr std::array<std::string_view, 12> kNet = {"nfs",   "nfs4", "cifs",  "smb3",
                                                            "smbfs", "9p",   "fuse",  "ceph",
                                                            "afs",   "coda", "sshfs", "davfs"};
  for (auto n : kNet) {
    if (t == n) return true;
  }
  return t.starts_with("fuse.") || t == "fuseblk";
}

base::Result<VolumeSpace> StatVolume(const std::filesystem::path& path) {
  struct statvfs sv {};
  if (::statvfs(path.c_str(), &sv) != 0) return base::Fail(nodeSysErr("statvfs"));
  VolumeSpace v;
  const auto frag = static_cast<uint64_t>(sv.f_frsize ? sv.f_frsize : sv.f_bsize);
  v.total = static_cast<uint64_t>(sv.f_blocks) * frag;
  v.available = static_cast<uint64_t>(sv.f_bavail) * frag;
  return v;
}

bool CanEnter(const std::filesystem::path& path) {
  return ::access(path.c_str(), R_OK | X_OK) == 0;
}

}  // namespace kestrova::fsutil
