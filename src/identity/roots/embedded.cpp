#include "identity/roots/embedded.h"

#include <algorithm>
#include <cerrno>

#include "base/format.h"

namespace kestrova::roots {

namespace {

base::Error notExist(std::string_view op, std::string_view path) {
  return base::Error::FromErrno(ENOENT, base::Sprintf("%s %s", op, path));
}

}  // namespace

base::Result<std::vector<DirEntry>> EmbeddedTree::ReadDir(std::string_view dir) const {
  const std::string prefix = std::string(dir) + "/";
  std::vector<DirEntry> out;
  bool found = dir == root_;
  for (const EmbeddedFile& f : files_) {
    if (!f.name.starts_with(prefix)) continue;
    found = true;
    const std::string_view rest = f.name.substr(prefix.size());
    const size_t slash = rest.find('/');
    DirEntry e{std::string(rest.substr(0, slash)), slash != std::string_view::npos};
    // The table is sorted, so a folder's files are adjacent.
    if (!out.empty() && out.back().name == e.name) continue;
    out.push_back(std::move(e));
  }
  if (!found) return base::Fail(notExist("open", dir));
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

base::Result<std::string> EmbeddedTree::ReadFile(std::string_view path) const {
  for (const EmbeddedFile& f : files_) {
    if (f.name == path) {
      return std::string(reinterpret_cast<const char*>(f.data.data()), f.data.size());
    }
  }
  return base::Fail(notExist("open", path));
}

const FileTree& EmbeddedTrust() {
  static const EmbeddedTree tree(embeddedTrustFiles(), "production");
  return tree;
}

}  // namespace kestrova::roots
