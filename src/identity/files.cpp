#include "identity/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/format.h"
#include "identity/jsonfields.h"
#include "kep/jcs.h"

namespace kestrova::identity {


base::Result<certFile> decodeCertFile(std::string_view text) {
  auto parsed = kep::parseJSON(text);
  if (!parsed) return base::Fail(parsed.error());
  const kep::jsonValue& root = *parsed;
  if (root.kind != kep::jsonKind::kObject) {
    return base::Fail(NotObject(root));
  }
  certFile out;
  for (const kep::jsonMember& m : root.obj) {
    const kep::jsonValue& v = m.value;
    if (v.kind == kep::jsonKind::kNull) continue;  // a null member keeps its zero value
    base::Error err;
    if (m.key == "v") {
      err = ReadInteger(m, out.v);
    } else if (m.key == "id") {
      err = ReadString(m, out.id);
    } else if (m.key == "chain") {
      err = ReadStrings(m, out.chain);
    } else if (m.key == "renew_after") {
      err = ReadInteger(m, out.renewAfter);
    } else if (m.key == "ephemeral") {
      err = ReadBool(m, out.ephemeral);
    }
    if (err) return base::Fail(err);
  }
  return out;
}

std::string encodeCertFile(const certFile& file) {
  std::string out = base::Sprintf("{\"v\":%d,\"id\":", file.v);
  kep::appendJSONString(out, file.id);
  out += ",\"chain\":[";
  for (size_t i = 0; i < file.chain.size(); ++i) {
    if (i > 0) out += ',';
    kep::appendJSONString(out, file.chain[i]);
  }
  out += base::Sprintf("],\"renew_after\":%d", file.renewAfter);
  if (file.ephemeral) out += ",\"ephemeral\":true";
  out += '}';
  return out;
}

base::Error removeIfExists(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return base::Error::FromErrno(errno, "remove " + path.string());
}

bool fileExists(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

base::Error mkdirAll(const std::filesystem::path& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Error::FromErrno(ENOTDIR, "mkdir " + dir.string());
  }
  const std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (base::Error err = mkdirAll(parent, mode)) return err;
  }
  if (::mkdir(dir.c_str(), mode) == 0) {
    // The new entry lives in its parent: without flushing that, a power loss can take the
    // folder away while files flushed inside it seemed safe.
    base::SyncDirectory(parent.empty() ? std::filesystem::path(".") : parent);
    return {};
  }
  const int saved = errno;
  // Another process may have made it in the meantime.
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return base::Error::FromErrno(saved, "mkdir " + dir.string());
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  std::string clean = std::filesystem::path(path).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? "." : clean;
}

}  // namespace kestrova::identity
