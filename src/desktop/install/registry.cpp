#include "desktop/install/registry.h"

#include <algorithm>
#include <cstdlib>

#include "base/format.h"
#include "base/json.h"
#include "desktop/install/registry_internal.h"
#include "fsutil/fileops.h"
#include "fsutil/fsutil.h"
#include "fsutil/lock.h"
#include "platform/paths/paths.h"

namespace kestrova::install::internal {
namespace {
base::Error badFile(std::string_view what) { return base::Errorf("%w: %s", ErrBadRegistry, what); }
}  // namespace

base::Result<RegModel> parseRegistry(std::string_view text) {
  auto doc = base::ParseJSON(text);
  if (!doc) return base::Fail(base::Errorf("%w: %w", ErrBadRegistry, doc.error()));
  const base::JSONValue* keys = doc->IsObject() ? doc->FindExact("keys") : nullptr;
  if (keys == nullptr || keys->kind != base::JSONKind::kArray)
    return base::Fail(badFile("no keys"));
  RegModel m;
  for (const base::JSONValue& k : keys->items) {
    const base::JSONValue* name = k.IsObject() ? k.FindExact("name") : nullptr;
    const base::JSONValue* values = k.IsObject() ? k.FindExact("values") : nullptr;
    if (name == nullptr || name->kind != base::JSONKind::kString || values == nullptr ||
        values->kind != base::JSONKind::kArray) {
      return base::Fail(badFile("malformed key"));
    }
    RegKey key{name->text, {}};
    for (const base::JSONValue& v : values->items) {
      const base::JSONValue* vn = v.IsObject() ? v.FindExact("name") : nullptr;
      const base::JSONValue* vt = v.IsObject() ? v.FindExact("type") : nullptr;
      const base::JSONValue* vd = v.IsObject() ? v.FindExact("data") : nullptr;
      if (vn == nullptr || vn->kind != base::JSONKind::kString || vt == nullptr ||
          vt->kind != base::JSONKind::kString || vd == nullptr) {
        return base::Fail(badFile("malformed value"));
      }
      RegVal val{vn->text, vt->text, {}, 0};
      if (val.type == "sz" && vd->kind == base::JSONKind::kString) {
        val.sz = vd->text;
      } else if ((val.type == "dword" || val.type == "qword") && vd->Uint() &&
                 (val.type == "qword" || *vd->Uint() <= 0xFFFFFFFFu)) {
        val.num = *vd->Uint();
      } else {
        return base::Fail(badFile("malformed value"));
      }
      key.values.push_back(std::move(val));
    }
    m.push_back(std::move(key));
  }
  return m;
}

std::string encodeRegistry(const RegModel& m) {
  base::JSONWriter w;
  w.BeginObject().Key("keys").BeginArray();
  for (const RegKey& k : m) {
    w.BeginObject().Key("name").String(k.name).Key("values").BeginArray();
    for (const RegVal& v : k.values) {
      w.BeginObject().Key("name").String(v.name).Key("type").String(v.type).Key("data");
      if (v.type == "sz") {
        w.String(v.sz);
      } else {
        w.Uint(v.num);
      }
      w.EndObject();
    }
    w.EndArray().EndObject();
  }
  w.EndArray().EndObject();
  return base::IndentJSON(w.str(), "  ") + "\n";
}

}  // namespace kestrova::install::internal

namespace kestrova::install {
namespace {

// Far above what the installer writes (two keys of a few values).
constexpr int64_t kMaxFile = 4 << 20;

using Val = internal::RegVal;
using Key = internal::RegKey;
using Model = internal::RegModel;

std::string fold(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool same(std::string_view a, std::string_view b) { return fold(a) == fold(b); }

base::Result<Model> load(const std::filesystem::path& file, base::Clock& clock) {
  auto data = fsutil::ReadFileLimited(file, kMaxFile, clock);
  if (!data) {
    if (base::IsNotExist(data.error())) return Model{};
    return base::Fail(data.error());
  }
  return internal::parseRegistry(
      std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
}

Key* findKey(Model& m, std::string_view path) {
  for (Key& k : m) {
    if (same(k.name, path)) return &k;
  }
  return nullptr;
}

const Val* findVal(const Key& k, std::string_view name) {
  for (const Val& v : k.values) {
    if (same(v.name, name)) return &v;
  }
  return nullptr;
}

// Reads the value, or null when the key or the value is missing.
base::Result<std::optional<Val>> readValue(base::Result<std::filesystem::path> file,
                                           base::Clock& clock, const std::string& path,
                                           const std::string& name) {
  if (!file) return base::Fail(file.error());
  auto m = load(*file, clock);
  if (!m) return base::Fail(base::Errorf("open key %s: %w", path, m.error()));
  Key* k = findKey(*m, path);
  if (k == nullptr) return std::optional<Val>();
  const Val* v = findVal(*k, name);
  if (v == nullptr) return std::optional<Val>();
  return std::optional<Val>(*v);
}

}  // namespace

FileRegistry::FileRegistry(std::filesystem::path machine, std::filesystem::path user,
                           base::Clock& clock)
    : machine_(std::move(machine)), user_(std::move(user)), clock_(&clock) {}

base::Result<std::filesystem::path> FileRegistry::file(Hive hive) const {
  if (hive == HiveMachine) return machine_;
  if (hive == HiveUser) {
    if (user_.empty()) return base::Fail(base::Errorf("install: no user registry file"));
    return user_;
  }
  return base::Fail(base::Errorf("install: unknown hive %d", hive));
}

namespace {

// Runs change on the hive's file under its lock and writes the result back when change
// reports that it changed something.
template <class F>
base::Error mutate(const std::filesystem::path& file, Hive hive, base::Clock& clock, F change) {
  const bool machine = hive == HiveMachine;
  if (base::Error err = fsutil::MkdirAll(file.parent_path(), machine ? 0755 : 0700)) return err;
  auto unlock = fsutil::LockFileWith(file.string() + ".lock", fsutil::LockOptions{}, clock);
  if (!unlock) return unlock.error();
  base::Error result;
  auto m = load(file, clock);
  if (!m) {
    result = m.error();
  } else {
    auto changed = change(*m);
    if (!changed) {
      result = changed.error();
    } else if (*changed) {
      result =
          fsutil::WriteFileAtomic(file, internal::encodeRegistry(*m), machine ? 0644 : 0600, clock);
    }
  }
  base::Error unlock_err = (*unlock)();
  return result ? result : unlock_err;
}

}  // namespace

base::Error FileRegistry::SetValues(Hive hive, const std::string& path,
                                    const std::vector<Value>& values) {
  auto f = file(hive);
  if (!f) return f.error();
  base::Error err = mutate(*f, hive, *clock_, [&](Model& m) -> base::Result<bool> {
    // The key's parents first, as creating a key does.
    size_t pos = 0;
    for (;;) {
      size_t sep = path.find('\\', pos);
      std::string prefix = path.substr(0, sep);
      if (!prefix.empty() && findKey(m, prefix) == nullptr) m.push_back(Key{prefix, {}});
      if (sep == std::string::npos) break;
      pos = sep + 1;
    }
    Key* k = findKey(m, path);
    if (k == nullptr) return base::Fail(base::Errorf("install: empty key path"));
    for (const Value& v : values) {
      Val val{v.Name, v.IsDWord ? "dword" : "sz", v.IsDWord ? "" : v.String,
              v.IsDWord ? v.DWord : 0u};
      auto it = std::find_if(k->values.begin(), k->values.end(),
                             [&](const Val& o) { return same(o.name, v.Name); });
      if (it != k->values.end()) {
        *it = std::move(val);
      } else {
        k->values.push_back(std::move(val));
      }
    }
    return true;
  });
  if (err) return base::Errorf("create key %s: %w", path, err);
  return {};
}

base::Error FileRegistry::DeleteKey(Hive hive, const std::string& path) {
  auto f = file(hive);
  if (!f) return f.error();
  base::Error err = mutate(*f, hive, *clock_, [&](Model& m) -> base::Result<bool> {
    const std::string prefix = fold(path) + "\\";
    auto it = std::find_if(m.begin(), m.end(), [&](const Key& k) { return same(k.name, path); });
    if (it == m.end()) return false;
    for (const Key& k : m) {
      if (fold(k.name).starts_with(prefix)) return base::Fail(ErrKeyHasSubkeys);
    }
    m.erase(it);
    return true;
  });
  if (err) return base::Errorf("delete key %s: %w", path, err);
  return {};
}

base::Error FileRegistry::DeleteValue(Hive hive, const std::string& path, const std::string& name) {
  auto f = file(hive);
  if (!f) return f.error();
  base::Error err = mutate(*f, hive, *clock_, [&](Model& m) -> base::Result<bool> {
    Key* k = findKey(m, path);
    if (k == nullptr) return false;
    auto it = std::find_if(k->values.begin(), k->values.end(),
                           [&](const Val& v) { return same(v.name, name); });
    if (it == k->values.end()) return false;
    k->values.erase(it);
    return true;
  });
  if (err) return base::Errorf("delete %s\\%s: %w", path, name, err);
  return {};
}

base::Result<std::pair<uint32_t, bool>> FileRegistry::GetDWord(Hive hive, const std::string& path,
                                                               const std::string& name) {
  auto v = readValue(file(hive), *clock_, path, name);
  if (!v) return base::Fail(v.error());
  if (!*v) return std::pair<uint32_t, bool>{0, false};
  if ((*v)->type == "qword") return std::pair<uint32_t, bool>{0, true};
  if ((*v)->type != "dword") {
    return base::Fail(base::Errorf("read %s value %s: %w", path, name, ErrValueType));
  }
  return std::pair<uint32_t, bool>{static_cast<uint32_t>((*v)->num), true};
}

base::Result<std::pair<std::string, bool>> FileRegistry::GetString(Hive hive,
                                                                   const std::string& path,
                                                                   const std::string& name) {
  auto v = readValue(file(hive), *clock_, path, name);
  if (!v) return base::Fail(v.error());
  if (!*v) return std::pair<std::string, bool>{"", false};
  if ((*v)->type != "sz") {
    return base::Fail(base::Errorf("read %s value %s: %w", path, name, ErrValueType));
  }
  return std::pair<std::string, bool>{(*v)->sz, true};
}

base::Result<bool> FileRegistry::KeyExists(Hive hive, const std::string& path) {
  auto f = file(hive);
  if (!f) return base::Fail(f.error());
  auto m = load(*f, *clock_);
  if (!m) return base::Fail(base::Errorf("open key %s: %w", path, m.error()));
  return findKey(*m, path) != nullptr;
}

FileRegistry SystemRegistry() {
  std::filesystem::path user;
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') {
    user = std::filesystem::path(state) / "kestrova" / "registry.json";
  } else if (auto home = paths::Home()) {
    user = *home / ".local" / "state" / "kestrova" / "registry.json";
  }
  return FileRegistry("/var/lib/kestrova/registry.json", std::move(user));
}

}  // namespace kestrova::install
