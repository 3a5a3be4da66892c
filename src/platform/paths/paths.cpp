#include "platform/paths/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/format.h"

namespace kestrova::paths {

namespace fs = std::filesystem;

namespace {

// The value of an environment variable when it is an absolute path; XDG asks to ignore
// relative ones, which would resolve against whatever the working directory happens to be.
std::optional<fs::path> AbsoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p.lexically_normal();
}

base::Result<fs::path> XdgDir(const char* var, const char* fallback) {
  if (auto dir = AbsoluteEnv(var)) return *dir;
  auto home = Home();
  if (!home) return base::Fail(home.error());
  return *home / fallback;
}

// Whether path is a directory (not a link to one) of this user that nobody else may enter.
bool IsPrivateDir(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

std::string Octal(mode_t mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

}  // namespace

base::Result<fs::path> Home() {
  if (auto home = AbsoluteEnv("HOME")) return *home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (rc == 0 && found != nullptr && found->pw_dir != nullptr) {
    fs::path p(found->pw_dir);
    if (p.is_absolute()) return p.lexically_normal();
  }
  return base::Fail(ErrNoHome);
}

base::Result<fs::path> LocalAppData() { return XdgDir("XDG_DATA_HOME", ".local/share"); }

base::Result<fs::path> AppData() { return XdgDir("XDG_CONFIG_HOME", ".config"); }

base::Result<fs::path> PrivateTemp() {
  fs::path dir;
  if (auto runtime = AbsoluteEnv("XDG_RUNTIME_DIR"); runtime && IsPrivateDir(*runtime)) {
    dir = *runtime / "kestrova";
  } else {
    // Not a predictable name in the shared temporary folder: any local user can make it first
    // and so keep us from starting. The local data folder is this user's alone.
    auto data = LocalAppData();
    if (!data) {
      return base::Fail(base::Errorf("paths: temporary folder: %w", data.error()));
    }
    dir = *data / "Kestrova" / "temp";
    if (base::Error err = MakePrivateDirs(dir.parent_path())) {
      return base::Fail(base::Errorf("paths: temporary folder %s: %w", dir.string(), err));
    }
  }
  const std::string shown = dir.string();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(base::Errorf("paths: temporary folder %s: %w", shown,
                                   base::Error::FromErrno(errno, "mkdir")));
  }
  // Checked and narrowed through one descriptor, so that the folder cannot be swapped for
  // another between the check and the change.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return base::Fail(base::Errorf("paths: temporary folder %s: %w", shown,
                                   base::Error::FromErrno(errno, "open")));
  }
  struct stat st;
  base::Error err;
  if (::fstat(fd, &st) != 0) {
    err = base::Errorf("paths: temporary folder %s: %w", shown,
                       base::Error::FromErrno(errno, "stat"));
  } else if (st.st_uid != ::geteuid()) {
    err = base::Errorf("paths: temporary folder %s belongs to user %d, not to user %d", shown,
                       st.st_uid, ::geteuid());
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    err = base::Errorf("paths: temporary folder %s has mode %s: %w", shown, Octal(st.st_mode),
                       base::Error::FromErrno(errno, "chmod"));
  }
  ::close(fd);
  if (err) return base::Fail(err);
  return dir;
}

base::Error MakePrivateDirs(const fs::path& dir) {
  if (dir.empty()) return base::Errorf("paths: create folder: empty path");
  fs::path current;
  for (const fs::path& part : dir.lexically_normal()) {
    current /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    struct stat st;
    if (::stat(current.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return base::Error::FromErrno(ENOTDIR, "mkdir " + current.string());
    }
    if (errno != ENOENT) return base::Error::FromErrno(errno, "mkdir " + current.string());
    if (::mkdir(current.c_str(), 0700) == 0) {
      // The new entry lives in its parent: without flushing that, a power loss can take the
      // folder (and what is later flushed inside it) away.
      base::SyncDirectory(current.has_parent_path() ? current.parent_path() : fs::path("."));
      continue;
    }
    const int e = errno;
    // Made by someone else in the meantime: fine when it is a directory.
    if (e == EEXIST && ::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return base::Error::FromErrno(e, "mkdir " + current.string());
  }
  return base::Error();
}

}  // namespace kestrova::paths
