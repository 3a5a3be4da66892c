// "network.json": the stored preferences with their MAC and generation, the anchor in the key
// store, and the Store that opens, repairs and updates them.
#include "desktop/netprefs/netprefs.h"

#include <filesystem>

#include "base/format.h"
#include "base/json.h"
#include "fsutil/fsutil.h"
#include "platform/crypto/crypto.h"
#include "platform/paths/paths.h"

namespace kestrova::netprefs {
namespace {

namespace fs = std::filesystem;
using base::JSONKind;
using base::JSONValue;

// network.json is a few hundred bytes; anything past this is not ours.
constexpr int64_t kMaxFileSize = 1 << 20;

constexpr char kHex[] = "0123456789abcdef";

std::string Hex(std::span<const uint8_t> b) {
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t x : b) {
    out.push_back(kHex[x >> 4]);
    out.push_back(kHex[x & 0xF]);
  }
  return out;
}

std::optional<std::vector<uint8_t>> Unhex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  auto val = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = val(s[2 * i]);
    const int lo = val(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return out;
}

std::string PrefsJSON(const Prefs& p) {
  base::JSONWriter w;
  w.BeginObject()
      .Key("paused_incoming")
      .Bool(p.paused_incoming)
      .Key("force_turn")
      .Bool(p.force_turn)
      .Key("proxy_mode")
      .String(p.proxy_mode.empty() ? "none" : p.proxy_mode)
      .Key("proxy_url")
      .String(p.proxy_url)
      .EndObject();
  return w.Take();
}

// The decoded document: the preferences, the generation and the MAC text.
struct fileDoc {
  Prefs prefs;
  uint64_t generation = 0;
  std::string mac;
};

// Decodes the document leniently: member names match without regard to case and the last
// duplicate wins; a value of the wrong type fails the whole document.
base::Result<fileDoc> DecodeDoc(std::string_view bytes) {
  auto v = base::ParseJSON(bytes);
  if (!v) return base::Fail(v.error());
  fileDoc d;
  d.prefs.proxy_mode.clear();
  if (v->kind == JSONKind::kNull) {
    d.prefs.proxy_mode = "none";
    return d;
  }
  if (!v->IsObject()) return base::Fail(base::Error::New("not a JSON object"));
  auto type_error = [](std::string_view member) {
    return base::Fail(base::Errorf("member %q has the wrong type", member));
  };
  for (const auto& m : v->members) {
    const JSONValue& x = m.value;
    if (x.kind == JSONKind::kNull) continue;
    auto is = [&m](std::string_view name) { return base::JSONNameMatches(m.name, name); };
    if (is("paused_incoming") || is("force_turn")) {
      if (x.kind != JSONKind::kBool) return type_error(m.name);
      (is("paused_incoming") ? d.prefs.paused_incoming : d.prefs.force_turn) = x.boolean;
    } else if (is("proxy_mode") || is("proxy_url") || is("mac")) {
      if (x.kind != JSONKind::kString) return type_error(m.name);
      (is("proxy_mode")  ? d.prefs.proxy_mode
       : is("proxy_url") ? d.prefs.proxy_url
                         : d.mac) = x.text;
    } else if (is("generation")) {
      auto g = x.Uint();
      if (!g) return type_error(m.name);
      d.generation = *g;
    }
  }
  // A file written before the mode existed (or without it) means a direct connection.
  if (d.prefs.proxy_mode.empty()) d.prefs.proxy_mode = "none";
  return d;
}

class KeystoreAnchorImpl final : public Anchor {
 public:
  KeystoreAnchorImpl(std::shared_ptr<keystore::Store> ks, std::string name)
      : ks_(std::move(ks)), name_(std::move(name)) {}

  base::Result<Mark> Load() override {
    auto b = ks_->Load(name_);
    if (!b) {
      if (base::Is(b.error(), keystore::ErrNotFound) ||
          base::Is(b.error(), keystore::ErrSecretCorrupt)) {
        return Mark{};
      }
      return base::Fail(base::Errorf("load %s: %w", name_, b.error()));
    }
    Mark m;
    if (b->size() == 9) {
      for (size_t i = 0; i < 8; ++i) m.gen = (m.gen << 8) | b->data()[i];
      m.paused = (b->data()[8] & 1) != 0;
      m.force_turn = (b->data()[8] & 2) != 0;
    }
    b->Clear();
    return m;
  }

  base::Error Save(const Mark& m) override {
    std::array<uint8_t, 9> b{};
    uint64_t g = m.gen;
    for (int i = 7; i >= 0; --i, g >>= 8) b[i] = static_cast<uint8_t>(g & 0xFF);
    b[8] = static_cast<uint8_t>((m.paused ? 1 : 0) | (m.force_turn ? 2 : 0));
    if (base::Error err = ks_->Save(name_, b)) return base::Errorf("save %s: %w", name_, err);
    return {};
  }

 private:
  std::shared_ptr<keystore::Store> ks_;
  std::string name_;
};

base::Error WriteAtomic(const fs::path& path, std::string_view data) {
  const fs::path dir = path.parent_path();
  if (base::Error err = paths::MakePrivateDirs(dir)) {
    return base::Errorf("create %s: %w", dir.string(), err);
  }
  // The shared atomic writer: a private temporary file beside the target, flushed, renamed.
  if (base::Error err = fsutil::WriteFileAtomic(path, data, 0600)) {
    return base::Errorf("write preferences: %w", err);
  }
  return {};
}

Prefs JoinFlags(Prefs p, const Mark& m) {
  p.paused_incoming = p.paused_incoming || m.paused;
  p.force_turn = p.force_turn || m.force_turn;
  return p;
}

}  // namespace

namespace internal {

Prefs salvage(std::string_view bytes) {
  Prefs p;
  auto v = base::ParseJSON(bytes);
  if (!v || !v->IsObject()) return p;
  if (const JSONValue* x = v->FindExact("paused_incoming"); x && x->kind == JSONKind::kBool) {
    p.paused_incoming = x->boolean;
  }
  if (const JSONValue* x = v->FindExact("force_turn"); x && x->kind == JSONKind::kBool) {
    p.force_turn = x->boolean;
  }
  bool failed = false;
  std::string mode;
  std::string url;
  auto text = [&failed](const JSONValue* x, std::string& out) {
    if (!x || x->kind == JSONKind::kNull) return;
    if (x->kind != JSONKind::kString) {
      failed = true;
      return;
    }
    out = x->text;
  };
  text(v->FindExact("proxy_mode"), mode);
  text(v->FindExact("proxy_url"), url);
  if (mode.empty()) mode = "none";
  Prefs pair;
  pair.proxy_mode = mode;
  pair.proxy_url = url;
  if (!failed && !pair.Validate()) {
    p.proxy_mode = mode;
    p.proxy_url = url;
  }
  return p;
}

}  // namespace internal

base::Error MakeIntegrityError(IntegrityError info) {
  std::string text = info.cause ? base::Sprintf("%v (%s): %v", info.kind, info.reason, info.cause)
                                : base::Sprintf("%v (%s)", info.kind, info.reason);
  std::vector<base::Error> causes{info.kind};
  if (info.cause) causes.push_back(info.cause);
  return base::Error::Typed(std::move(text), std::move(info), std::move(causes));
}

std::string ReasonOf(const base::Error& err) {
  const IntegrityError* ie = base::As<IntegrityError>(err);
  return ie ? ie->reason : "";
}

std::shared_ptr<Anchor> KeystoreAnchor(std::shared_ptr<keystore::Store> keys, std::string name) {
  return std::make_shared<KeystoreAnchorImpl>(std::move(keys), std::move(name));
}

Option WithSigner(Signer signer) {
  return [signer = std::move(signer)](Store& s) { s.sign_ = signer; };
}

Option WithAnchor(std::shared_ptr<Anchor> anchor) {
  return [anchor = std::move(anchor)](Store& s) { s.anchor_ = anchor; };
}

base::Result<std::string> Store::macOf(const Prefs& p, uint64_t gen) const {
  if (!sign_) return std::string();
  std::string payload = PrefsJSON(p);
  if (gen > 0) {
    payload.push_back('\0');
    for (int i = 7; i >= 0; --i) payload.push_back(static_cast<char>((gen >> (8 * i)) & 0xFF));
  }
  base::Result<std::vector<uint8_t>> mac;
  try {
    mac = sign_(crypto::AsBytes(payload));
  } catch (const std::exception& e) {
    mac = base::Fail(base::Errorf("signer failed: %s", e.what()));
  } catch (...) {
    mac = base::Fail(base::Error::New("signer failed"));
  }
  if (!mac) return base::Fail(base::Errorf("sign preferences: %w", mac.error()));
  return Hex(*mac);
}

base::Result<std::string> Store::encodeDoc(const Prefs& p, uint64_t gen) const {
  auto mac = macOf(p, gen);
  if (!mac) return base::Fail(mac.error());
  base::JSONWriter w;
  w.BeginObject()
      .Key("paused_incoming")
      .Bool(p.paused_incoming)
      .Key("force_turn")
      .Bool(p.force_turn)
      .Key("proxy_mode")
      .String(p.proxy_mode)
      .Key("proxy_url")
      .String(p.proxy_url);
  if (gen > 0) w.Key("generation").Uint(gen);
  if (!mac->empty()) w.Key("mac").String(*mac);
  w.EndObject();
  std::string out = base::IndentJSON(w.str(), "  ");
  out.push_back('\n');
  return out;
}

std::pair<std::unique_ptr<Store>, base::Error> Store::Open(std::string path,
                                                           std::vector<Option> options) {
  std::unique_ptr<Store> s(new Store(std::move(path)));
  for (const Option& o : options) {
    if (o) o(*s);
  }
  if (!s->sign_) s->anchor_ = nullptr;
  base::Error err = s->OpenLocked();
  return {std::move(s), err};
}

base::Error Store::OpenLocked() {
  Mark m;
  base::Error anchor_err;
  if (sign_ && anchor_) {
    auto loaded = anchor_->Load();
    if (loaded) {
      m = *loaded;
    } else {
      anchor_err = loaded.error();
    }
  }
  gen_ = m.gen;
  auto integrity = [](base::Error kind, std::string reason, base::Error cause = {}) {
    return MakeIntegrityError({std::move(kind), std::move(reason), std::move(cause)});
  };
  auto rewrite = [this](const Prefs& p) {
    base::IgnoreError(Update(p).second, "a failed repair shows next time");
  };

  auto data = fsutil::ReadFileLimited(path_, kMaxFileSize);
  if (!data && base::IsNotExist(data.error())) {
    if (anchor_ && m.gen > 0) {
      cur_ = JoinFlags(Default(), m);
      rewrite(cur_);
      return integrity(ErrVerification, "file_missing");
    }
    cur_ = Default();
    if (anchor_err) return integrity(ErrDamaged, "anchor_error", anchor_err);
    return {};
  }
  if (!data) {
    // Unreadable, not a regular file, or larger than any file this program writes.
    cur_ = JoinFlags(Default(), m);
    return integrity(ErrDamaged, "corrupt", base::Errorf("read %s: %w", path_, data.error()));
  }
  const std::string_view bytes(reinterpret_cast<const char*>(data->data()), data->size());
  auto doc = DecodeDoc(bytes);
  if (!doc) {
    cur_ = JoinFlags(internal::salvage(bytes).Strengthening(), m);
    if (sign_) rewrite(cur_);
    return integrity(ErrDamaged, "corrupt", base::Errorf("decode %s: %w", path_, doc.error()));
  }
  if (sign_) {
    auto want = macOf(doc->prefs, doc->generation);
    if (!want) {
      cur_ = JoinFlags(internal::salvage(bytes).Strengthening(), m);
      return integrity(ErrVerification, "sign_error", want.error());
    }
    if (doc->mac.empty()) {
      cur_ = JoinFlags(internal::salvage(bytes).Strengthening(), m);
      rewrite(cur_);
      return integrity(ErrVerification, "mac_missing");
    }
    auto stored = Unhex(doc->mac);
    auto fresh = Unhex(*want);
    if (!stored || !fresh || !crypto::ConstantTimeEqual(*stored, *fresh)) {
      cur_ = JoinFlags(internal::salvage(bytes).Strengthening(), m);
      rewrite(cur_);
      return integrity(ErrVerification, "mac_mismatch");
    }
  }
  if (base::Error err = doc->prefs.Validate()) {
    cur_ = JoinFlags(internal::salvage(bytes), m);
    if (sign_) rewrite(cur_);
    return integrity(ErrDamaged, "invalid", base::Errorf("check %s: %w", path_, err));
  }
  if (anchor_ && m.gen > doc->generation) {
    cur_ = JoinFlags(doc->prefs.Strengthening(), m);
    rewrite(cur_);
    return integrity(ErrVerification, "rollback");
  }
  cur_ = doc->prefs;
  gen_ = std::max(gen_, doc->generation);
  if (anchor_ && doc->generation == 0) rewrite(cur_);
  if (anchor_err) return integrity(ErrDamaged, "anchor_error", anchor_err);
  return {};
}

Prefs Store::Get() const {
  std::lock_guard lock(mu_);
  return cur_;
}

std::pair<Prefs, base::Error> Store::Update(const Prefs& p) {
  if (base::Error err = p.Validate()) return {Get(), err};
  std::lock_guard lock(mu_);
  const uint64_t g = anchor_ ? gen_ + 1 : 0;
  auto doc = encodeDoc(p, g);
  if (!doc) return {cur_, doc.error()};
  if (base::Error err = WriteAtomic(path_, *doc)) return {cur_, err};
  if (anchor_) {
    if (base::Error err = anchor_->Save(Mark{g, p.paused_incoming, p.force_turn})) {
      // Put the preferences in force back on disk, above every generation the anchor holds.
      if (auto old = encodeDoc(cur_, g + 1))
        base::IgnoreError(WriteAtomic(path_, *old), "best effort");
      gen_ = g;
      return {cur_, err};
    }
    gen_ = g;
  }
  cur_ = p;
  return {cur_, {}};
}

}  // namespace kestrova::netprefs
