#include "identity/trust.h"

#include <array>
#include <string_view>

#include "base/format.h"
#include "base/task.h"
#include "base/utf8.h"
#include "fsutil/fsutil.h"
#include "identity/device.h"
#include "identity/device_internal.h"
#include "identity/files.h"
#include "identity/initlock.h"
#include "kep/codes.h"
#include "kep/control_cursor.h"
#include "kep/id.h"
#include "kep/jcs.h"
#include "kep/msgwriter.h"

namespace kestrova::identity {

namespace {

constexpr std::string_view kTrustHeaderName = "KETRST";
constexpr size_t kBindingKeySize = 32;

// ---- Writing

base::Error checkText(std::string_view what, std::string_view text) {
  if (!base::ValidUTF8(text)) return base::Errorf("%s is not valid UTF-8", what);
  return {};
}

base::Error checkInt(std::string_view what, int64_t v) {
  if (v > kep::kMaxJSONInt || v < -kep::kMaxJSONInt) {
    return base::Errorf("%s %d is outside the exact JSON integer range", what, v);
  }
  return {};
}

base::Error checkRights(std::string_view what, const std::vector<std::string>& rights) {
  for (const std::string& r : rights) {
    if (base::Error err = checkText(what, r)) return err;
  }
  return {};
}

// Everything a record holds must read back: a file the reader refuses would be kept as
// corrupt and block every later change.
base::Error checkRecord(const TrustRecord& rec) {
  if (const auto& b = rec.Binding) {
    if (!kep::ValidID(b->PeerID)) {
      return base::Errorf("binding peer_id %q: %w", b->PeerID, kep::ErrInvalidID);
    }
    if (b->Key.size() != kBindingKeySize) {
      return base::Errorf("binding key is %d bytes: %w", b->Key.size(), kep::ErrInvalidKey);
    }
    if (base::Error err = checkText("binding name", b->Name)) return err;
    if (base::Error err = checkRights("binding right", b->Rights)) return err;
    if (base::Error err = checkInt("binding created_ms", b->CreatedMs)) return err;
    if (base::Error err = checkInt("binding expires_ms", b->ExpiresMs)) return err;
  }
  for (const TrustNotice& n : rec.Pending) {
    if (base::Error err = checkText("notice sid", n.SID)) return err;
    if (base::Error err = checkText("notice peer_id", n.PeerID)) return err;
    if (base::Error err = checkText("notice name", n.Name)) return err;
    if (base::Error err = checkRights("notice right", n.Rights)) return err;
    if (base::Error err = checkInt("notice start_ms", n.StartMs)) return err;
    if (base::Error err = checkInt("notice end_ms", n.EndMs)) return err;
    if (base::Error err = checkInt("notice files", n.Files)) return err;
  }
  return checkInt("dropped", rec.Dropped);
}

void writeRights(kep::jsonWriter& w, const std::vector<std::string>& rights) {
  if (rights.empty()) {
    w.key("rights");
    w.buf += "null";
  } else {
    w.strs("rights", rights);
  }
}

// ---- Reading

// Padded standard base64 in its one canonical text.
base::Result<crypto::Bytes> decodeStdBase64(std::string_view text) {
  auto out = crypto::DecodeStdBase64(text);
  if (!out) return base::Fail(base::Errorf("not canonical padded base64"));
  return out;
}

// Wipes the texts of a decoded tree: they came from the opened plaintext.
void wipeTree(kep::jsonValue& v) {
  wipeBytes(v.s.data(), v.s.size());
  for (kep::jsonValue& e : v.arr) wipeTree(e);
  for (kep::jsonMember& m : v.obj) {
    wipeBytes(m.key.data(), m.key.size());
    wipeTree(m.value);
  }
}

// The member-by-member reader: the first fault sticks.
class recordReader {
 public:
  base::Error err;

  void fail(base::Error e) {
    if (!err) err = std::move(e);
  }
  void unknown(std::string_view where, std::string_view key) {
    fail(base::Errorf("unknown member %q in %s", key, where));
  }
  void wrongType(std::string_view where, std::string_view key, std::string_view want) {
    fail(base::Errorf("member %q in %s is not %s", key, where, want));
  }

  void text(const kep::jsonValue& v, std::string_view where, std::string_view key,
            std::string& out) {
    if (v.kind == kep::jsonKind::kNull) return;
    if (v.kind != kep::jsonKind::kString) return wrongType(where, key, "a string");
    out = v.s;
  }
  void integer(const kep::jsonValue& v, std::string_view where, std::string_view key,
               int64_t& out) {
    if (v.kind == kep::jsonKind::kNull) return;
    // The reader runs in integer mode: every number is an exact integer.
    if (v.kind != kep::jsonKind::kNumber) return wrongType(where, key, "an integer");
    out = v.n;
  }
  void flag(const kep::jsonValue& v, std::string_view where, std::string_view key, bool& out) {
    if (v.kind == kep::jsonKind::kNull) return;
    if (v.kind != kep::jsonKind::kBool) return wrongType(where, key, "true or false");
    out = v.b;
  }
  void texts(const kep::jsonValue& v, std::string_view where, std::string_view key,
             std::vector<std::string>& out) {
    if (v.kind == kep::jsonKind::kNull) return;
    if (v.kind != kep::jsonKind::kArray) return wrongType(where, key, "an array of strings");
    for (const kep::jsonValue& e : v.arr) {
      if (e.kind != kep::jsonKind::kString) return wrongType(where, key, "an array of strings");
      out.push_back(e.s);
    }
  }
  void bytes(const kep::jsonValue& v, std::string_view where, std::string_view key,
             crypto::Bytes& out) {
    if (v.kind == kep::jsonKind::kNull) return;
    if (v.kind != kep::jsonKind::kString) return wrongType(where, key, "a base64 string");
    auto b = decodeStdBase64(v.s);
    if (!b) return fail(base::Errorf("member %q in %s: %v", key, where, b.error()));
    out = std::move(*b);
  }

  void binding(const kep::jsonValue& v, std::optional<ExtraTrustBinding>& out) {
    constexpr std::string_view kWhere = "binding";
    if (v.kind == kep::jsonKind::kNull) return;
    if (v.kind != kep::jsonKind::kObject) return wrongType("record", "binding", "an object");
    ExtraTrustBinding b;
    for (const kep::jsonMember& m : v.obj) {
      if (m.key == "peer_id") {
        text(m.value, kWhere, m.key, b.PeerID);
      } else if (m.key == "key") {
        bytes(m.value, kWhere, m.key, b.Key);
      } else if (m.key == "name") {
        text(m.value, kWhere, m.key, b.Name);
      } else if (m.key == "rights") {
        texts(m.value, kWhere, m.key, b.Rights);
      } else if (m.key == "created_ms") {
        integer(m.value, kWhere, m.key, b.CreatedMs);
      } else if (m.key == "expires_ms") {
        integer(m.value, kWhere, m.key, b.ExpiresMs);
      } else if (m.key == "enabled") {
        flag(m.value, kWhere, m.key, b.Enabled);
      } else {
        unknown(kWhere, m.key);
      }
    }
    out = std::move(b);
  }

  void notice(const kep::jsonValue& v, TrustNotice& n) {
    constexpr std::string_view kWhere = "notice";
    if (v.kind != kep::jsonKind::kObject)
      return wrongType("record", "pending", "an array of objects");
    for (const kep::jsonMember& m : v.obj) {
      if (m.key == "sid") {
        text(m.value, kWhere, m.key, n.SID);
      } else if (m.key == "peer_id") {
        text(m.value, kWhere, m.key, n.PeerID);
      } else if (m.key == "name") {
        text(m.value, kWhere, m.key, n.Name);
      } else if (m.key == "start_ms") {
        integer(m.value, kWhere, m.key, n.StartMs);
      } else if (m.key == "end_ms") {
        integer(m.value, kWhere, m.key, n.EndMs);
      } else if (m.key == "rights") {
        texts(m.value, kWhere, m.key, n.Rights);
      } else if (m.key == "files") {
        integer(m.value, kWhere, m.key, n.Files);
      } else {
        unknown(kWhere, m.key);
      }
    }
  }

  void record(const kep::jsonValue& v, TrustRecord& rec) {
    constexpr std::string_view kWhere = "record";
    if (v.kind != kep::jsonKind::kObject) return fail(base::Errorf("record is not a JSON object"));
    for (const kep::jsonMember& m : v.obj) {
      if (m.key == "binding") {
        binding(m.value, rec.Binding);
      } else if (m.key == "pending") {
        if (m.value.kind == kep::jsonKind::kNull) continue;
        if (m.value.kind != kep::jsonKind::kArray) {
          wrongType(kWhere, m.key, "an array of objects");
          continue;
        }
        rec.Pending.resize(m.value.arr.size());
        for (size_t i = 0; i < m.value.arr.size(); ++i) notice(m.value.arr[i], rec.Pending[i]);
      } else if (m.key == "dropped") {
        integer(m.value, kWhere, m.key, rec.Dropped);
      } else {
        unknown(kWhere, m.key);
      }
    }
  }
};

}  // namespace

base::Result<std::string> marshalTrustRecord(const TrustRecord& rec) {
  if (base::Error err = checkRecord(rec)) return base::Fail(err);
  kep::jsonWriter w(0);
  // One allocation up front for any record that fits, so that no partial copy of the text is
  // left behind in freed memory by a regrowth.
  w.buf.reserve(kMaxTrustJSON + 1);
  w.begin();
  if (const auto& b = rec.Binding) {
    w.key("binding");
    w.begin();
    w.str("peer_id", b->PeerID);
    w.str("key", crypto::EncodeStdBase64(b->Key));
    w.str("name", b->Name);
    writeRights(w, b->Rights);
    w.integer("created_ms", b->CreatedMs);
    w.integer("expires_ms", b->ExpiresMs);
    w.boolean("enabled", b->Enabled);
    w.end();
  }
  if (!rec.Pending.empty()) {
    w.array("pending", rec.Pending.size(), [&](size_t i) {
      const TrustNotice& n = rec.Pending[i];
      w.begin();
      w.str("sid", n.SID);
      w.str("peer_id", n.PeerID);
      w.str("name", n.Name);
      w.integer("start_ms", n.StartMs);
      w.integer("end_ms", n.EndMs);
      writeRights(w, n.Rights);
      w.integer("files", n.Files);
      w.end();
    });
  }
  if (rec.Dropped != 0) w.integer("dropped", rec.Dropped);
  w.end();
  return std::move(w.buf);
}

base::Result<TrustRecord> unmarshalTrustRecord(std::string_view text) {
  auto tree = kep::parseJSON(text);
  if (!tree) return base::Fail(tree.error());
  recordReader r;
  TrustRecord rec;
  r.record(*tree, rec);
  wipeTree(*tree);
  if (r.err) return base::Fail(r.err);
  return rec;
}

base::Result<crypto::Bytes> encodeTrust(const sealedCipher& aead, const TrustRecord& record) {
  auto text = marshalTrustRecord(record);
  if (!text) return base::Fail(base::Errorf("identity: trust: encode: %w", text.error()));
  struct wipeOnExit {
    std::string& s;
    ~wipeOnExit() { wipeBytes(s.data(), s.size()); }
  } wipe{*text};
  if (text->size() > kMaxTrustJSON) {
    return base::Fail(base::Errorf("identity: trust: record too large"));
  }
  auto file = aead.Seal(crypto::AsBytes(*text));
  if (!file) return base::Fail(base::Errorf("identity: trust: %w", file.error()));
  return file;
}

base::Result<TrustRecord> decodeTrust(const sealedCipher& aead, crypto::ByteView file) {
  auto opened = aead.Open(file);
  if (!opened) {
    if (opened.error() == sealedFault::kBadHeader) {
      return base::Fail(base::Errorf("identity: trust: bad header or length: %w", ErrTrustCorrupt));
    }
    return base::Fail(base::Errorf("identity: trust: authentication failed: %w", ErrTrustCorrupt));
  }
  // The plaintext wipes itself on every way out from here.
  const std::string_view text(reinterpret_cast<const char*>(opened->data()), opened->size());
  auto rec = unmarshalTrustRecord(text);
  if (!rec)
    return base::Fail(base::Errorf("identity: trust: %v: %w", rec.error(), ErrTrustCorrupt));
  if (const auto& b = rec->Binding) {
    if (!kep::ValidID(b->PeerID) || b->Key.size() != kBindingKeySize) {
      return base::Fail(base::Errorf("identity: trust: bad binding: %w", ErrTrustCorrupt));
    }
  }
  return rec;
}

TrustStore::TrustStore(std::filesystem::path path, sealedCipher aead, base::Clock& clock)
    : path_(std::move(path)), aead_(std::move(aead)), clock_(clock) {}

base::Result<TrustRecord> TrustStore::read() const {
  auto data = fsutil::ReadFileLimited(path_, kMaxTrustFile, clock_);
  if (!data) {
    if (base::IsNotExist(data.error())) return TrustRecord{};
    return base::Fail(base::Errorf("identity: trust: read: %v: %w", data.error(), ErrTrustCorrupt));
  }
  return decodeTrust(aead_, *data);
}

base::Result<TrustRecord> TrustStore::Load() const {
  std::lock_guard lock(mu_);
  return read();
}

base::Error TrustStore::Update(const TrustEdit& edit) {
  std::lock_guard lock(mu_);
  auto release = lockSecrets(path_.parent_path(), clock_);
  if (!release) return base::Errorf("identity: trust: %w", release.error());

  base::Error err = [&]() -> base::Error {
    auto rec = read();
    if (!rec) return rec.error();
    // The lock is released below whatever the edit does, and a throwing edit writes nothing.
    if (base::Error editErr = base::CatchPanic([&] { return edit(*rec); })) return editErr;
    if (rec->Pending.size() > kMaxTrustNotices) {
      const size_t drop = rec->Pending.size() - kMaxTrustNotices;
      rec->Pending.erase(rec->Pending.begin(),
                         rec->Pending.begin() + static_cast<std::ptrdiff_t>(drop));
      rec->Dropped += static_cast<int64_t>(drop);
    }
    if (rec->Pending.empty()) rec->Dropped = 0;
    auto file = encodeTrust(aead_, *rec);
    if (!file) return file.error();
    if (base::Error werr = fsutil::WriteFileAtomic(path_, *file, 0600, clock_)) {
      return base::Errorf("identity: trust: %w", werr);
    }
    return {};
  }();

  base::Error relErr = (*release)();
  if (!err && relErr) err = base::Errorf("identity: trust: %w", relErr);
  return err;
}

base::Result<std::unique_ptr<TrustStore>> openTrust(const Device& device) {
  auto key = internal::deviceAccess::subkey(device, "trust");
  if (!key) return base::Fail(key.error());
  auto aead = sealedCipher::New(kTrustHeaderName, key->span());
  key->Clear();
  if (!aead) return base::Fail(base::Errorf("identity: trust: %w", aead.error()));
  return std::make_unique<TrustStore>(
      std::filesystem::path(internal::deviceAccess::dir(device)) / kTrustFile, std::move(*aead),
      internal::deviceAccess::clock(device));
}

}  // namespace kestrova::identity
