// "config.json": its bytes, the MAC over its security member, reading it into a record plus
// a problem code, writing it, the lock around it and the two key-store entries.
#include "fsutil/file.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <system_error>

#include "agent/settings/file_internal.h"
#include "agent/settings/settings.h"
#include "agent/settings/settings_internal.h"
#include "base/fd.h"
#include "base/format.h"
#include "base/json.h"
#include "base/random.h"
#include "fsutil/fsutil.h"
#include "kep/labels.h"
#include "platform/crypto/crypto.h"

namespace kestrova::settings::internal {
namespace {

namespace fs = std::filesystem;
using base::JSONKind;
using base::JSONValue;
using base::JSONWriter;

void PutBE(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string EncodeGeneral(const General& g) {
  JSONWriter w;
  w.BeginObject()
      .Key("device_name")
      .String(g.device_name)
      .Key("language")
      .String(g.language)
      .Key("theme")
      .String(g.theme)
      .Key("sound_on_request")
      .Bool(g.sound_on_request)
      .Key("hide_ip")
      .Bool(g.hide_ip)
      .Key("chat_mute")
      .Bool(g.chat_mute)
      .Key("chat_off")
      .Bool(g.chat_off)
      .Key("annotations_on")
      .Bool(g.annotations_on)
      .Key("hardware_encoding_off")
      .Bool(g.hardware_encoding_off)
      .EndObject();
  return w.Take();
}

void WriteList(JSONWriter& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const auto& e : list) w.String(e);
  w.EndArray();
}

std::string EncodeSecurity(const Security& s) {
  JSONWriter w;
  w.BeginObject().Key("blocked_ids");
  WriteList(w, s.blocked_ids);
  w.Key("known_devices");
  WriteList(w, s.known_devices);
  w.Key("audit_retention_days")
      .Int(s.audit_retention_days)
      .Key("server_addr")
      .String(s.server_addr)
      .Key("update_check")
      .Bool(s.update_check)
      .Key("unattended")
      .Bool(s.unattended)
      .Key("files_max_size")
      .Int(s.files_max_size)
      .Key("files_per_session")
      .Int(s.files_per_session)
      .Key("files_default_dir")
      .String(s.files_default_dir)
      .Key("clipboard_allow")
      .Bool(s.clipboard_allow)
      .Key("android_sensitive_pause_known")
      .Bool(s.android_sensitive_pause_known)
      .EndObject();
  return w.Take();
}

// A list of texts; a null entry reads as the empty text. nullopt when v is not such a list
// (null reads as the empty list).
std::optional<std::vector<std::string>> TextList(const JSONValue& v) {
  if (v.kind == JSONKind::kNull) return std::vector<std::string>{};
  if (v.kind != JSONKind::kArray) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    if (item.kind == JSONKind::kString) {
      out.push_back(item.text);
    } else if (item.kind == JSONKind::kNull) {
      out.emplace_back();
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Strict decoding of a verified security member into the defaults: an unknown member or a
// value of the wrong type fails; absent members and null values keep their defaults.
std::optional<Security> DecodeSecurityStrict(const JSONValue& v) {
  Security s = DefaultSecurity();
  if (v.kind == JSONKind::kNull) return s;
  if (v.kind != JSONKind::kObject) return std::nullopt;
  for (const auto& m : v.members) {
    const JSONValue& x = m.value;
    const bool null = x.kind == JSONKind::kNull;
    auto is = [&m](std::string_view name) { return base::JSONNameMatches(m.name, name); };
    auto boolean = [&](bool& field) {
      if (null) return true;
      if (x.kind != JSONKind::kBool) return false;
      field = x.boolean;
      return true;
    };
    auto integer = [&](int64_t& field) {
      if (null) return true;
      auto n = x.Int();
      if (!n) return false;
      field = *n;
      return true;
    };
    auto text = [&](std::string& field) {
      if (null) return true;
      if (x.kind != JSONKind::kString) return false;
      field = x.text;
      return true;
    };
    auto list = [&](std::vector<std::string>& field) {
      auto l = TextList(x);
      if (!l) return false;
      field = std::move(*l);
      return true;
    };
    bool ok;
    if (is("blocked_ids")) {
      ok = list(s.blocked_ids);
    } else if (is("known_devices")) {
      ok = list(s.known_devices);
    } else if (is("audit_retention_days")) {
      ok = integer(s.audit_retention_days);
    } else if (is("server_addr")) {
      ok = text(s.server_addr);
    } else if (is("update_check")) {
      ok = boolean(s.update_check);
    } else if (is("unattended")) {
      ok = boolean(s.unattended);
    } else if (is("files_max_size")) {
      ok = integer(s.files_max_size);
    } else if (is("files_per_session")) {
      ok = integer(s.files_per_session);
    } else if (is("files_default_dir")) {
      ok = text(s.files_default_dir);
    } else if (is("clipboard_allow")) {
      ok = boolean(s.clipboard_allow);
    } else if (is("android_sensitive_pause_known")) {
      ok = boolean(s.android_sensitive_pause_known);
    } else {
      ok = false;  // unknown member
    }
    if (!ok) return std::nullopt;
  }
  return s;
}

Settings WithProblem(Settings s, decodedDoc& doc, std::string_view problem) {
  doc.problem = std::string(problem);
  return s;
}

}  // namespace

std::array<uint8_t, 32> computeMAC(std::span<const uint8_t> key, uint32_t version,
                                   uint64_t generation, std::string_view compact_security) {
  std::string msg(kep::kLabelSettingsMAC);
  PutBE(msg, version, 4);
  if (version > 1) PutBE(msg, generation, 8);
  msg.append(compact_security);
  return crypto::HmacSha256(key, crypto::AsBytes(msg));
}

base::Result<std::string> encode(std::span<const uint8_t> key, uint64_t generation,
                                 const Settings& s) {
  // The writer cannot fail on a record: every text is escaped and every number fits.
  const std::string general = EncodeGeneral(s.general);
  const std::string security = EncodeSecurity(s.security);
  const auto mac = computeMAC(key, kVersion, generation, security);
  JSONWriter doc;
  doc.BeginObject()
      .Key("version")
      .Uint(kVersion)
      .Key("generation")
      .Uint(generation)
      .Key("general")
      .Raw(general)
      .Key("security")
      .Raw(security)
      .Key("mac")
      .String(crypto::EncodeStdBase64(mac))
      .EndObject();
  std::string out = base::IndentJSON(doc.str(), "  ");
  out.push_back('\n');
  return out;
}

General decodeGeneral(const JSONValue& v) {
  General g = DefaultGeneral();
  if (!v.IsObject()) return g;
  auto text = [&v](std::string_view name, std::string& field) {
    if (const JSONValue* x = v.Find(name); x && x->kind == JSONKind::kString) field = x->text;
  };
  auto boolean = [&v](std::string_view name, bool& field) {
    if (const JSONValue* x = v.Find(name); x && x->kind == JSONKind::kBool) field = x->boolean;
  };
  text("device_name", g.device_name);
  text("language", g.language);
  text("theme", g.theme);
  boolean("sound_on_request", g.sound_on_request);
  boolean("hide_ip", g.hide_ip);
  boolean("chat_mute", g.chat_mute);
  boolean("chat_off", g.chat_off);
  boolean("annotations_on", g.annotations_on);
  boolean("hardware_encoding_off", g.hardware_encoding_off);
  return sanitize(std::move(g));
}

Security salvageRaw(const JSONValue& v) {
  Security s = DefaultSecurity();
  if (!v.IsObject()) return s;
  if (const JSONValue* x = v.FindExact("blocked_ids")) {
    if (auto list = TextList(*x)) s.blocked_ids = validIDs(*list);
  }
  if (const JSONValue* x = v.FindExact("audit_retention_days")) {
    if (auto n = x->Int(); n && *n >= kMinRetentionDays && *n <= kMaxRetentionDays) {
      s.audit_retention_days = std::max(*n, kDefaultRetentionDays);
    }
  }
  if (const JSONValue* x = v.FindExact("files_max_size")) {
    if (auto n = x->Int(); n && validFilesMaxSize(*n)) {
      s.files_max_size = std::min(*n, kDefaultFilesMaxSize);
    }
  }
  if (const JSONValue* x = v.FindExact("files_per_session")) {
    if (auto n = x->Int(); n && validFilesPerSession(*n)) {
      s.files_per_session = std::min(*n, kDefaultFilesPerSession);
    }
  }
  if (const JSONValue* x = v.FindExact("clipboard_allow")) {
    if (x->kind == JSONKind::kBool && !x->boolean) s.clipboard_allow = false;
  }
  return s;
}

Security strengthenedOnly(const Security& candidate, const Security& current) {
  Security s = DefaultSecurity();
  s.blocked_ids = validIDs(current.blocked_ids);
  {
    std::vector<std::string> extra = validIDs(candidate.blocked_ids);
    std::vector<std::string> merged = s.blocked_ids;
    for (const auto& id : extra) {
      if (merged.size() >= kMaxIDs) break;
      if (!std::binary_search(s.blocked_ids.begin(), s.blocked_ids.end(), id)) {
        merged.push_back(id);
      }
    }
    std::sort(merged.begin(), merged.end());
    s.blocked_ids = std::move(merged);
  }
  for (int64_t v : {candidate.audit_retention_days, current.audit_retention_days}) {
    if (v >= kMinRetentionDays && v <= kMaxRetentionDays) {
      s.audit_retention_days = std::max(s.audit_retention_days, v);
    }
  }
  for (int64_t v : {candidate.files_max_size, current.files_max_size}) {
    if (validFilesMaxSize(v)) s.files_max_size = std::min(s.files_max_size, v);
  }
  for (int64_t v : {candidate.files_per_session, current.files_per_session}) {
    if (validFilesPerSession(v)) s.files_per_session = std::min(s.files_per_session, v);
  }
  if ((hasFilePolicy(candidate) && !candidate.clipboard_allow) ||
      (hasFilePolicy(current) && !current.clipboard_allow)) {
    s.clipboard_allow = false;
  }
  return s;
}

base::Result<decodedDoc> parseDoc(std::string_view bytes, std::span<const uint8_t> key,
                                  bool fresh) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  decodedDoc doc;
  auto corrupt = [&doc] {
    doc.settings = Default();
    doc.problem = "corrupt";
    doc.legacy = true;
    doc.generation = 0;
    return doc;
  };
  auto parsed = base::ParseJSON(bytes);
  // Only an object or null decodes into the document; null leaves every member absent.
  if (!parsed || (!parsed->IsObject() && parsed->kind != JSONKind::kNull)) return corrupt();
  const JSONValue& root = *parsed;

  int64_t version = 0;
  uint64_t generation = 0;
  std::string mac;
  if (const JSONValue* v = root.Find("version"); v && v->kind != JSONKind::kNull) {
    auto n = v->Int();
    if (!n) return corrupt();
    version = *n;
  }
  if (const JSONValue* v = root.Find("generation"); v && v->kind != JSONKind::kNull) {
    auto n = v->Uint();
    if (!n) return corrupt();
    generation = *n;
  }
  if (const JSONValue* v = root.Find("mac"); v && v->kind != JSONKind::kNull) {
    if (v->kind != JSONKind::kString) return corrupt();
    mac = v->text;
  }
  if (version > static_cast<int64_t>(kVersion)) {
    return base::Fail(base::Errorf("%w: file has version %d, this build reads up to %d",
                                   ErrUnsupportedVersion, version, kVersion));
  }
  if (version != 1 && version != 2) return corrupt();

  doc.legacy = version != static_cast<int64_t>(kVersion);
  doc.generation = version == 2 ? generation : 0;
  Settings s = Default();
  if (const JSONValue* g = root.Find("general")) s.general = decodeGeneral(*g);

  const JSONValue* sec = root.Find("security");
  if (!sec) {
    doc.settings = WithProblem(s, doc, "invalid");
    return doc;
  }
  auto salvaged = [&](std::string_view problem) {
    s.security = salvageRaw(*sec);
    doc.settings = WithProblem(s, doc, problem);
    return doc;
  };
  if (fresh) return salvaged("key_missing");
  if (mac.empty()) return salvaged("mac_missing");
  auto compact = base::CompactJSON(sec->raw);
  if (!compact) {
    doc.settings = WithProblem(s, doc, "invalid");
    return doc;
  }
  auto stored = crypto::DecodeStdBase64(mac);
  const auto want = computeMAC(key, static_cast<uint32_t>(version), doc.generation, *compact);
  if (!stored || !crypto::ConstantTimeEqual(*stored, want)) return salvaged("mac_mismatch");

  auto strict = DecodeSecurityStrict(*sec);
  if (!strict) return salvaged("invalid");
  auto normalized = normalize(*strict);
  if (!normalized) return salvaged("invalid");
  s.security = std::move(*normalized);
  doc.settings = std::move(s);
  return doc;
}

base::Result<std::vector<uint8_t>> readConfig(const fs::path& path, base::Clock& clock) {
  auto data = fsutil::ReadFileLimited(path, kMaxConfigSize, clock);
  if (data) return data;
  if (base::IsNotExist(data.error())) return data;
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  if (!ec && (st.type() != fs::file_type::regular ||
              fs::file_size(path, ec) > static_cast<uintmax_t>(kMaxConfigSize))) {
    return base::Fail(ErrConfigFile);
  }
  return data;
}

base::Error writeInPlace(const fs::path& path, std::string_view data) {
  const std::string name = path.filename().string();
  auto file = fsutil::File::Open(path, fsutil::kOpenWrite);
  if (!file) return base::Errorf("open %s: %w", name, file.error());
  base::Error err;
  if (base::Error e = file->WriteAll(crypto::AsBytes(data))) {
    err = base::Errorf("write %s: %w", name, e);
  } else if (base::Error e = file->Truncate(static_cast<int64_t>(data.size()))) {
    err = base::Errorf("truncate %s: %w", name, e);
  } else if (base::Error e = file->Sync()) {
    err = base::Errorf("sync %s: %w", name, e);
  }
  if (base::Error e = file->Close(); e && !err) err = base::Errorf("close %s: %w", name, e);
  return err;
}

base::Error writeFileAtomic(const fs::path& path, std::string_view data, base::Clock& clock,
                            const ReplaceFunc& replace) {
  base::Error err =
      replace ? replace(path, data) : fsutil::WriteFileAtomic(path, data, 0600, clock);
  if (!err || !fsutil::IsTransient(err)) return err;
  base::Error in_place = writeInPlace(path, data);
  if (!in_place) return {};
  return base::Errorf("%w (in-place fallback: %v)", err, in_place);
}

fs::path lockPath(const fs::path& path) {
  return path.parent_path() / ("." + path.filename().string() + ".lock");
}

void ConfigLock::Release() {
  if (unlock_) {
    base::IgnoreError(unlock_(),
                      "a lock file left behind goes stale and is broken by the next taker");
    unlock_ = nullptr;
  }
  if (mu_.owns_lock()) mu_.unlock();
}

base::Result<ConfigLock> lockConfig(const fs::path& path, base::Clock& clock) {
  // One mutex per settings path for the life of the process.
  static std::mutex table_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  std::mutex* mu;
  {
    std::lock_guard lock(table_mu);
    auto& slot = table[path.string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    mu = slot.get();
  }
  ConfigLock held;
  held.mu_ = std::unique_lock(*mu);
  fsutil::LockOptions opts{
      .wait = base::seconds(20), .stale_after = base::seconds(10), .poll = base::milliseconds(2)};
  auto unlock = fsutil::LockFileWith(lockPath(path), opts, clock);
  if (!unlock) {
    return base::Fail(
        base::Errorf("settings: lock %s: %w", path.filename().string(), unlock.error()));
  }
  held.unlock_ = std::move(*unlock);
  return held;
}

base::Result<loadedKey> loadKey(keystore::Store& keys, bool allow_create) {
  auto loaded = keys.Load(kKeyName);
  if (loaded && loaded->size() == 32) return loadedKey{std::move(*loaded), false};
  if (loaded) {
    loaded->Clear();
  } else if (!base::Is(loaded.error(), keystore::ErrNotFound) &&
             !base::Is(loaded.error(), keystore::ErrSecretCorrupt)) {
    return base::Fail(base::Errorf("settings: load %s: %w", kKeyName, loaded.error()));
  }
  if (!allow_create) return base::Fail(ErrKeyUnavailable);
  base::SecretBytes key(32);
  base::RandomFill(key.span());  // aborts rather than fail: no error to report here
  if (base::Error err = keys.Save(kKeyName, key.span())) {
    key.Clear();
    return base::Fail(base::Errorf("settings: save %s: %w", kKeyName, err));
  }
  return loadedKey{std::move(key), true};
}

base::Result<loadedGen> loadGen(keystore::Store& keys) {
  auto loaded = keys.Load(kGenName);
  if (!loaded) {
    if (base::Is(loaded.error(), keystore::ErrNotFound) ||
        base::Is(loaded.error(), keystore::ErrSecretCorrupt)) {
      return loadedGen{};
    }
    return base::Fail(base::Errorf("settings: load %s: %w", kGenName, loaded.error()));
  }
  loadedGen out;
  if (loaded->size() == 8) {
    for (uint8_t b : loaded->span()) out.gen = (out.gen << 8) | b;
    out.found = true;
  }
  loaded->Clear();
  return out;
}

base::Error saveGen(keystore::Store& keys, uint64_t gen) {
  std::array<uint8_t, 8> b{};
  for (int i = 7; i >= 0; --i) {
    b[i] = static_cast<uint8_t>(gen & 0xFF);
    gen >>= 8;
  }
  if (base::Error err = keys.Save(kGenName, b)) {
    return base::Errorf("settings: save %s: %w", kGenName, err);
  }
  return {};
}

}  // namespace kestrova::settings::internal
