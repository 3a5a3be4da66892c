#include "agent/fs/quarantine/quarantine.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "agent/fs/quarantine/quarantine_internal.h"
#include "base/format.h"
#include "base/utf8.h"
#include "fsutil/file.h"
#include "fsutil/fileops.h"
#include "fsutil/node.h"
#include "fsutil/xattr.h"
#include "kep/id.h"
#include "platform/paths/paths.h"

namespace kestrova::quarantine {

namespace stdfs = std::filesystem;

std::string Result::String() const {
  switch (value) {
    case 1:
      return "marked";
    case 2:
      return "no_motw";
    case 3:
      return "mode_only";
    default:
      return base::Sprintf("Result(%d)", value);
  }
}

namespace internal {

namespace {

bool isWindows(const paths::Style& style) { return style.Name() == "windows"; }

int errnoOf(const base::Error& err) {
  const auto code = base::SystemCode(err);
  return code && code->category() == std::generic_category() ? code->value() : 0;
}

bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

std::string trimSlashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

base::Error checkDirSyntax(std::string_view dir, const paths::Style& style) {
  if (dir.empty()) return base::Errorf("%w: empty", ErrInvalidDir);
  if (dir.size() > kMaxDirBytes) {
    return base::Errorf("%w: longer than %d bytes", ErrInvalidDir, kMaxDirBytes);
  }
  if (dir.find('\0') != std::string_view::npos) return base::Errorf("%w: NUL", ErrInvalidDir);
  if (!isWindows(style) && hasControl(dir)) {
    return base::Errorf("%w: %q has a control character", ErrInvalidDir, dir);
  }
  if (!style.IsAbs(dir)) return base::Errorf("%w: %q is not absolute", ErrInvalidDir, dir);
  if (style.Clean(dir) != dir) return base::Errorf("%w: %q is not clean", ErrInvalidDir, dir);
  if (isWindows(style)) {
    if (dir.starts_with("\\\\?\\") || dir.starts_with("\\\\.\\") || dir.starts_with("\\??\\")) {
      return base::Errorf("%w: %q has a device, extended-length or NT prefix", ErrInvalidDir, dir);
    }
    if (dir.size() > 2 && dir.find(':', 2) != std::string_view::npos) {
      return base::Errorf("%w: %q has a colon after the drive", ErrInvalidDir, dir);
    }
  }
  return {};
}

base::Error checkNetwork(std::string_view dir, const paths::Style& style) {
  if (isWindows(style) && dir.starts_with("\\\\")) {
    return base::Errorf("%w: %s is a network location", ErrForbiddenDir, dir);
  }
  return {};
}

bool within(std::string_view path, std::string_view root, const paths::Style& style) {
  return style.Within(path, root);
}

base::Result<std::vector<std::string>> forbiddenRoots(const Config& cfg) {
  const paths::Style& style = paths::NativeStyle();
  if (cfg.DataDir.empty() || !style.IsAbs(cfg.DataDir)) {
    return base::Fail(
        base::Errorf("%w: DataDir %q is not an absolute path", ErrPolicyUnavailable, cfg.DataDir));
  }
  auto home = paths::Home();
  if (!home) {
    return base::Fail(base::Errorf("%w: %w", ErrPolicyUnavailable,
                                   base::Errorf("known folder %s: %v", "Home", home.error())));
  }
  std::vector<std::string> folders;
  for (auto f : kSystemFolders) folders.emplace_back(f);
  for (auto f : kHomeFolders) folders.push_back(style.Clean((*home / std::string(f)).string()));
  folders.emplace_back(kSystemAutostart);
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && x[0] == '/') {
    folders.push_back(style.Clean(std::string(x) + "/autostart"));
    folders.push_back(style.Clean(std::string(x) + "/systemd"));
  }
  folders.push_back(style.Clean(cfg.DataDir));
  for (const auto& e : cfg.ExtraForbidden) {
    if (e.empty() || !style.IsAbs(e)) {
      return base::Fail(
          base::Errorf("%w: extra directory %q is not absolute", ErrPolicyUnavailable, e));
    }
    folders.push_back(style.Clean(e));
  }
  std::vector<std::string> roots;
  for (const auto& f : folders) {
    roots.push_back(f);
    auto fin = resolveFinal(f);
    if (fin && fin->path != f) roots.push_back(fin->path);
  }
  return roots;
}

base::Result<Final> resolveFinal(const std::string& path) {
  std::vector<std::string> missing;
  stdfs::path cur(path);
  base::Error last;
  for (;;) {
    auto real = fsutil::RealPath(cur);
    if (real) {
      stdfs::path out = *real;
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) out /= *it;
      return Final{out.string(), missing.empty()};
    }
    last = real.error();
    if (errnoOf(last) != ENOENT) return base::Fail(last);
    if (fsutil::Lstat(cur)) return base::Fail(base::Errorf("%s is a dangling link", cur.string()));
    const stdfs::path parent = cur.parent_path();
    if (parent == cur || cur.filename().empty()) return base::Fail(last);
    missing.push_back(cur.filename().string());
    cur = parent;
  }
}

base::Result<bool> isVolumeRoot(const std::string& path) {
  const std::string p = trimSlashes(path);
  if (p == "/") return true;
  auto self = fsutil::Lstat(p);
  if (!self) {
    if (errnoOf(self.error()) == ENOENT) return false;
    return base::Fail(self.error());
  }
  auto parent = fsutil::Lstat(stdfs::path(p).parent_path());
  if (!parent) return base::Fail(parent.error());
  return self->dev != parent->dev;
}

namespace {

base::Error checkForbidden(const std::string& path, const std::vector<std::string>& roots) {
  for (const auto& r : roots) {
    if (within(path, r, paths::NativeStyle())) {
      return base::Errorf("%w: %s is or is inside %s", ErrForbiddenDir, path, r);
    }
  }
  auto vr = isVolumeRoot(path);
  if (!vr) return base::Errorf("%w: %s: %w", ErrInvalidDir, path, vr.error());
  if (*vr) return base::Errorf("%w: %s is the root of a volume", ErrForbiddenDir, path);
  return {};
}

// The file-system test of a final path: a folder on a network or user-space file system (or
// below the nearest existing folder of one) is a network location.
base::Error checkNetworkFS(const std::string& path) {
  stdfs::path cur(path);
  for (;;) {
    auto node = fsutil::Node::OpenPath(cur);
    if (node) {
      auto net = node->OnNetworkFS();
      if (!net) return base::Errorf("%w: %s: %w", ErrInvalidDir, path, net.error());
      if (*net) return base::Errorf("%w: %s is a network location", ErrForbiddenDir, path);
      return {};
    }
    const stdfs::path parent = cur.parent_path();
    if (parent == cur) return {};
    cur = parent;
  }
}

}  // namespace

}  // namespace internal

base::Error Config::Validate(std::string_view dirView) const {
  const paths::Style& style = paths::NativeStyle();
  const std::string dir(dirView);
  if (base::Error e = internal::checkDirSyntax(dir, style)) return e;
  if (base::Error e = internal::checkNetwork(dir, style)) return e;
  auto roots = internal::forbiddenRoots(*this);
  if (!roots) return roots.error();
  auto fin = internal::resolveFinal(dir);
  if (!fin) return base::Errorf("%w: %s: %w", ErrInvalidDir, dir, fin.error());
  if (fin->exists) {
    auto info = fsutil::Lstat(fin->path);
    if (!info) return base::Errorf("%w: %s: %w", ErrInvalidDir, dir, info.error());
    if (info->type != fsutil::NodeType::kDir) {
      return base::Errorf("%w: %s is not a directory", ErrInvalidDir, dir);
    }
  }
  if (base::Error e = internal::checkNetwork(dir, style)) return e;
  if (base::Error e = internal::checkForbidden(dir, *roots)) return e;
  if (fin->path != dir) {
    base::Error e = internal::checkNetwork(fin->path, style);
    if (!e) e = internal::checkNetworkFS(fin->path);
    if (!e) e = internal::checkForbidden(fin->path, *roots);
    if (e) return base::Errorf("%w (reached through a link from %s)", e, dir);
  } else if (base::Error e = internal::checkNetworkFS(dir)) {
    return e;
  }
  return {};
}

base::Error Config::EnsureDir(std::string_view dir) const {
  if (base::Error e = Validate(dir)) return e;
  if (base::Error e = fsutil::MkdirAll(std::string(dir), 0755)) {
    return base::Errorf("quarantine: create %s: %w", dir, e);
  }
  return Validate(dir);
}

base::Result<Created> Config::Create(std::string_view dir, std::string_view name) const {
  if (base::Error e = Validate(dir)) return base::Fail(e);
  auto safe = SaveName(name);
  if (!safe) return base::Fail(safe.error());
  for (int n = 0; n <= internal::kMaxConflicts; ++n) {
    const std::string candidate = n == 0 ? *safe : internal::conflictName(*safe, n);
    const std::string path = (stdfs::path(std::string(dir)) / candidate).string();
    auto f = fsutil::File::Open(
        path, fsutil::kOpenWrite | fsutil::kOpenCreate | fsutil::kOpenExclusive, 0644);
    if (f) return Created{std::move(*f), path};
    if (base::IsExist(f.error()) || fsutil::PathExists(path)) continue;
    return base::Fail(base::Errorf("quarantine: create %s: %w", candidate, f.error()));
  }
  return base::Fail(base::Errorf("%w: %s", ErrTooManyFiles, *safe));
}

base::Result<std::string> DefaultDir() {
  auto home = paths::Home();
  if (!home)
    return base::Fail(base::Errorf("quarantine: find the Downloads folder: %w", home.error()));
  std::string config = (*home / ".config").string();
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && x[0] == '/') config = x;
  std::string downloads;
  if (auto text = fsutil::ReadRegularFile(stdfs::path(config) / "user-dirs.dirs", 64 * 1024)) {
    downloads = internal::parseUserDirs(
        std::string_view(reinterpret_cast<const char*>(text->data()), text->size()),
        home->string());
  }
  if (downloads.empty()) downloads = (*home / "Downloads").string();
  return paths::PosixStyle().Clean(downloads + "/Kestrova");
}

base::Result<Result> Mark(std::string_view path, std::string_view deviceID) {
  return internal::markWith(path, deviceID,
                            [](const std::string& p, std::string_view n, std::string_view v) {
                              return fsutil::SetXattr(p, n, v);
                            });
}

namespace internal {

std::string parseUserDirs(std::string_view text, std::string_view home) {
  std::string found;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    static constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    if (line.size() < 2 || line.front() != '"') continue;
    const size_t close = line.find('"', 1);
    if (close == std::string_view::npos) continue;
    std::string_view v = line.substr(1, close - 1);
    std::string out;
    if (v.starts_with("$HOME/") || v == "$HOME") {
      out = std::string(home) + std::string(v.substr(5));
    } else if (v.starts_with("/")) {
      out = std::string(v);
    } else {
      continue;
    }
    // Only a plain absolute folder is taken; escapes and other variables are not expanded.
    if (out.find_first_of("\\$`") != std::string::npos || hasControl(out)) continue;
    const std::string clean = paths::PosixStyle().Clean(out);
    // The home folder itself is what the file says when downloads are switched off.
    if (clean == paths::PosixStyle().Clean(home)) continue;
    found = clean;
  }
  return found;
}

base::Result<Result> markWith(std::string_view pathView, std::string_view deviceID,
                              const XattrWriter& write) {
  if (!kep::ValidID(deviceID)) return base::Fail(ErrInvalidSource);
  const std::string path(pathView);
  if (!paths::NativeStyle().IsAbs(path)) {
    return base::Fail(base::Errorf("quarantine: mark %q: path is not absolute", path));
  }
  const std::string last = stdfs::path(path).filename().string();
  if (last.find(':') != std::string::npos) {
    return base::Fail(base::Errorf("quarantine: mark %q: name has a colon", path));
  }
  auto info = fsutil::Lstat(path);
  if (!info) return base::Fail(base::Errorf("quarantine: mark: %w", info.error()));
  if (info->type != fsutil::NodeType::kRegular) {
    return base::Fail(base::Errorf("%w: %s", ErrNotRegular, path));
  }
  const std::string value = std::string(kOriginPrefix) + std::string(deviceID);
  if (base::Error e = write(path, kOriginAttr, value)) {
    if (fsutil::IsXattrUnsupported(e)) return NoMOTW;
    return base::Fail(base::Errorf("quarantine: write %s of %s: %w", kOriginAttr, last, e));
  }
  return Marked;
}

}  // namespace internal

}  // namespace kestrova::quarantine
