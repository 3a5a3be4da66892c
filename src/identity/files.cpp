#include "identity/files.h"

#include "base/format.h"
#include "fsutil/fileops.h"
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
  return fsutil::RemoveFileIfExists(path);
}

bool fileExists(const std::filesystem::path& path) { return fsutil::PathExists(path); }

base::Error mkdirAll(const std::filesystem::path& dir, mode_t mode) {
  return fsutil::MkdirAll(dir, mode);
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  std::string clean = std::filesystem::path(path).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? "." : clean;
}

}  // namespace kestrova::identity
