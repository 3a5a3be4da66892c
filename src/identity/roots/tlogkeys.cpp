#include "identity/roots/tlogkeys.h"

#include <algorithm>

#include "base/format.h"
#include "kep/tlog.h"

namespace kestrova::roots {

base::Result<std::vector<LogKey>> loadLogKeys(const FileTree& tree, std::string_view folder) {
  auto entries = tree.ReadDir(folder);
  if (!entries) {
    return base::Fail(base::Errorf("roots: read embedded log keys: %w", entries.error()));
  }
  std::vector<std::string> names;
  for (const DirEntry& e : *entries) {
    if (!e.dir && e.name.size() >= 4 && e.name.ends_with(".pub")) names.push_back(e.name);
  }
  std::sort(names.begin(), names.end());
  std::vector<LogKey> keys;
  for (const std::string& name : names) {
    auto text = tree.ReadFile(std::string(folder) + "/" + name);
    if (!text) {
      return base::Fail(base::Errorf("roots: read embedded log key %s: %w", name, text.error()));
    }
    auto key = kep::ParseTLogKeyPEM(*text);
    if (!key) {
      return base::Fail(base::Errorf("roots: embedded log key %s: %w", name, key.error()));
    }
    keys.push_back(*key);
  }
  return keys;
}

base::Result<std::vector<LogKey>> TrustSet::TransparencyKeys() const {
  std::call_once(keysOnce_, [this] { keys_ = loadLogKeys(tree_, folder_); });
  return keys_;
}

base::Result<std::vector<LogKey>> TransparencyKeys() { return Embedded().TransparencyKeys(); }

}  // namespace kestrova::roots
