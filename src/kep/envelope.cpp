#include "kep/envelope.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/utf8.h"
#include "kep/b64u.h"
#include "kep/codes.h"
#include "kep/id.h"
#include "kep/jcs.h"
#include "kep/labels.h"

namespace kestrova::kep {

namespace {

constexpr size_t kEnvelopeSIDSize = 16;
constexpr size_t kPublicKeySize = crypto::kEd25519PublicKeySize;
constexpr size_t kSignatureSize = crypto::kEd25519SignatureSize;

// The ten known members; an Extra entry may never use one of these keys.
constexpr std::array<std::string_view, 10> kKnownKeys{
    "v", "sid", "from", "to", "from_pub", "seq", "ts", "type", "body", "sig",
};

bool isKnownKey(std::string_view key) {
  return std::find(kKnownKeys.begin(), kKnownKeys.end(), key) != kKnownKeys.end();
}

template <class... A>
base::Error badEnvelope(std::string_view format, const A&... args) {
  return base::Errorf("envelope: %s: %w", base::Sprintf(format, args...), ErrBadEnvelope);
}

jsonValue intValue(int64_t n) {
  jsonValue v;
  v.kind = jsonKind::kNumber;
  v.n = n;
  return v;
}

jsonValue strValue(std::string s) {
  jsonValue v;
  v.kind = jsonKind::kString;
  v.s = std::move(s);
  return v;
}

void add(std::vector<jsonMember>& members, std::string_view key, jsonValue value) {
  members.push_back(jsonMember{std::string(key), std::move(value)});
}

// The shape check with its member tree, written canonically after prefix. withSig includes the
// signature in both. canonicalBody, when not null, is Body already known to be the canonical text
// of an object: it is spliced in as it stands instead of being read and rewritten.
base::Result<std::string> writeChecked(const Envelope& e, bool withSig, std::string_view prefix,
                                       const std::string* canonicalBody) {
  if (e.V != kEnvelopeVersion) {
    return base::Fail(badEnvelope("v is %d, want %d", e.V, kEnvelopeVersion));
  }
  if (!ValidID(e.From)) {
    return base::Fail(
        base::Errorf("envelope: from %q: %w: %w", e.From, ErrBadEnvelope, ErrInvalidID));
  }
  if (!ValidID(e.To)) {
    return base::Fail(base::Errorf("envelope: to %q: %w: %w", e.To, ErrBadEnvelope, ErrInvalidID));
  }
  if (e.FromPub.size() != kPublicKeySize) {
    return base::Fail(
        badEnvelope("from_pub is %d bytes, want %d", e.FromPub.size(), kPublicKeySize));
  }
  if (e.Seq < 1 || e.Seq > kMaxJSONInt) {
    return base::Fail(badEnvelope("seq %d outside [1, 2^53-1]", e.Seq));
  }
  if (e.TS < -kMaxJSONInt || e.TS > kMaxJSONInt) {
    return base::Fail(badEnvelope("ts %d outside ±(2^53-1)", e.TS));
  }
  if (e.Type.empty() || !base::ValidUTF8(e.Type)) {
    return base::Fail(badEnvelope("type must be a non-empty UTF-8 string"));
  }
  if (withSig && e.Sig.size() != kSignatureSize) {
    return base::Fail(badEnvelope("sig is %d bytes, want %d", e.Sig.size(), kSignatureSize));
  }
  jsonValue body;
  if (canonicalBody != nullptr) {
    body.kind = jsonKind::kObject;
  } else {
    auto parsed = parseJSON(e.Body);
    if (!parsed) {
      return base::Fail(base::Errorf("envelope: body: %w: %w", ErrBadEnvelope, parsed.error()));
    }
    body = std::move(*parsed);
  }
  if (body.kind != jsonKind::kObject) {
    return base::Fail(badEnvelope("body must be an object"));
  }

  std::vector<jsonMember> members;
  members.reserve(kKnownKeys.size() + e.Extra.size());
  add(members, "v", intValue(e.V));
  add(members, "sid", strValue(EncodeB64u(e.SID)));
  add(members, "from", strValue(e.From));
  add(members, "to", strValue(e.To));
  add(members, "from_pub", strValue(EncodeB64u(e.FromPub)));
  add(members, "seq", intValue(e.Seq));
  add(members, "ts", intValue(e.TS));
  add(members, "type", strValue(e.Type));
  add(members, "body", std::move(body));
  if (withSig) add(members, "sig", strValue(EncodeB64u(e.Sig)));

  for (const auto& [key, text] : e.Extra) {
    if (isKnownKey(key)) {
      return base::Fail(badEnvelope("extra field %q collides with a known field", key));
    }
    if (!base::ValidUTF8(key)) {
      return base::Fail(badEnvelope("extra field name is not valid UTF-8"));
    }
    auto value = parseJSON(text);
    if (!value) {
      return base::Fail(
          base::Errorf("envelope: extra field %q: %w: %w", key, ErrBadEnvelope, value.error()));
    }
    add(members, key, std::move(*value));
  }

  if (base::Error err = sortMembers(members)) {
    return base::Fail(badEnvelope("%s", err.Text()));
  }

  // One object, written as the canonical writer writes an object node.
  std::string out;
  out.reserve(prefix.size() + e.Body.size() + 384);
  out.append(prefix);
  out += '{';
  bool first = true;
  for (const jsonMember& m : members) {
    if (!first) out += ',';
    first = false;
    appendJSONString(out, m.key);
    out += ':';
    if (canonicalBody != nullptr && m.key == "body") {
      out += *canonicalBody;
    } else {
      m.value.appendCanonical(out);
    }
  }
  out += '}';
  return out;
}

// Body when it is still the canonical text ParseEnvelope wrote, else null.
const std::string* knownCanonicalBody(const Envelope& e,
                                      const std::shared_ptr<const std::string>& cached) {
  return cached && *cached == e.Body ? cached.get() : nullptr;
}

}  // namespace

base::Result<Envelope> ParseEnvelope(std::string_view data) {
  if (data.size() > kMaxEnvelopeSize) {
    return base::Fail(base::Errorf("parse envelope: %d bytes, limit %d: %w", data.size(),
                                   kMaxEnvelopeSize, ErrEnvelopeTooLarge));
  }
  auto root = parseJSON(data);
  if (!root) {
    return base::Fail(base::Errorf("parse envelope: %w: %w", ErrBadEnvelope, root.error()));
  }
  if (root->kind != jsonKind::kObject) return base::Fail(badEnvelope("not a JSON object"));

  Envelope e;
  // Indexed like kKnownKeys.
  std::array<bool, kKnownKeys.size()> seen{};
  auto markSeen = [&](std::string_view key) {
    seen[std::find(kKnownKeys.begin(), kKnownKeys.end(), key) - kKnownKeys.begin()] = true;
  };
  auto bytesMember = [&](const jsonMember& m, size_t size) -> base::Result<crypto::Bytes> {
    if (m.value.kind != jsonKind::kString) {
      return base::Fail(badEnvelope("field %q must be a base64url string", m.key));
    }
    auto b = DecodeB64uSize(m.value.s, size);
    if (!b) {
      return base::Fail(
          base::Errorf("parse envelope: field %q: %w: %w", m.key, ErrBadEnvelope, b.error()));
    }
    return b;
  };
  auto idMember = [&](const jsonMember& m) -> base::Result<std::string> {
    if (m.value.kind != jsonKind::kString || !ValidID(m.value.s)) {
      return base::Fail(
          base::Errorf("parse envelope: field %q must be a wire-form device ID: %w: %w", m.key,
                       ErrBadEnvelope, ErrInvalidID));
    }
    return m.value.s;
  };

  for (const jsonMember& m : root->obj) {
    const jsonValue& v = m.value;
    if (m.key == "v") {
      if (v.kind != jsonKind::kNumber || v.n != kEnvelopeVersion) {
        return base::Fail(badEnvelope("field %q must be %d", m.key, kEnvelopeVersion));
      }
      e.V = v.n;
    } else if (m.key == "ts") {
      if (v.kind != jsonKind::kNumber) {
        return base::Fail(badEnvelope("field %q must be an integer", m.key));
      }
      e.TS = v.n;
    } else if (m.key == "seq") {
      if (v.kind != jsonKind::kNumber || v.n < 1) {
        return base::Fail(badEnvelope("field %q must be an integer >= 1", m.key));
      }
      e.Seq = v.n;
    } else if (m.key == "sid") {
      auto b = bytesMember(m, kEnvelopeSIDSize);
      if (!b) return base::Fail(b.error());
      std::copy(b->begin(), b->end(), e.SID.begin());
    } else if (m.key == "from_pub") {
      auto b = bytesMember(m, kPublicKeySize);
      if (!b) return base::Fail(b.error());
      e.FromPub = std::move(*b);
    } else if (m.key == "sig") {
      auto b = bytesMember(m, kSignatureSize);
      if (!b) return base::Fail(b.error());
      e.Sig = std::move(*b);
    } else if (m.key == "body") {
      if (v.kind != jsonKind::kObject) {
        return base::Fail(badEnvelope("field %q must be an object", m.key));
      }
      v.appendCanonical(e.Body);
    } else if (m.key == "from" || m.key == "to") {
      auto id = idMember(m);
      if (!id) return base::Fail(id.error());
      (m.key == "from" ? e.From : e.To) = std::move(*id);
    } else if (m.key == "type") {
      if (v.kind != jsonKind::kString || v.s.empty()) {
        return base::Fail(badEnvelope("field %q must be a non-empty string", m.key));
      }
      e.Type = v.s;
    } else {
      std::string text;
      v.appendCanonical(text);
      e.Extra.emplace(m.key, std::move(text));
      continue;
    }
    markSeen(m.key);
  }

  for (size_t i = 0; i < kKnownKeys.size(); ++i) {
    if (!seen[i]) return base::Fail(badEnvelope("missing field %q", kKnownKeys[i]));
  }
  e.canonicalBody_ = std::make_shared<const std::string>(e.Body);
  return e;
}

base::Error Envelope::Validate() const {
  auto out = writeChecked(*this, true, {}, knownCanonicalBody(*this, canonicalBody_));
  if (!out) return out.error();
  return {};
}

base::Result<std::string> Envelope::SignedBytes() const {
  return writeChecked(*this, false, kLabelEnvelope, knownCanonicalBody(*this, canonicalBody_));
}

base::Error Envelope::Sign(crypto::ByteView privateKey) {
  if (privateKey.size() != kEd25519PrivateKeySize) {
    return base::Errorf("sign envelope: private key is %d bytes, want %d: %w", privateKey.size(),
                        kEd25519PrivateKeySize, ErrInvalidKey);
  }
  const crypto::ByteView seed = privateKey.first(crypto::kEd25519SeedSize);
  const crypto::ByteView pub = privateKey.last(kPublicKeySize);
  // The signer derives everything from the seed, so a public half that does not belong to it
  // would yield signatures nobody can verify under the advertised key.
  auto key = crypto::Ed25519Key::FromSeed(seed);
  if (!key || !crypto::ConstantTimeEqual(key->Public(), pub)) {
    return base::Errorf("sign envelope: public half does not match the private key: %w",
                        ErrInvalidKey);
  }
  if (FromPub.empty()) {
    FromPub.assign(pub.begin(), pub.end());
  } else if (!std::equal(FromPub.begin(), FromPub.end(), pub.begin(), pub.end())) {
    return base::Errorf("sign envelope: from_pub does not match the private key: %w",
                        ErrInvalidKey);
  }
  auto msg = SignedBytes();
  if (!msg) return base::Errorf("sign envelope: %w", msg.error());
  const auto sig = key->Sign(crypto::AsBytes(*msg));
  Sig.assign(sig.begin(), sig.end());
  return {};
}

base::Error Envelope::Verify() const {
  if (Sig.size() != kSignatureSize) {
    return badEnvelope("sig is %d bytes, want %d", Sig.size(), kSignatureSize);
  }
  auto msg = SignedBytes();
  if (!msg) return base::Errorf("verify envelope: %w", msg.error());
  if (!crypto::Ed25519Verify(FromPub, crypto::AsBytes(*msg), Sig)) {
    return base::Errorf("verify envelope from %s: %w", From, ErrBadSignature);
  }
  return {};
}

base::Result<std::string> Envelope::Marshal() const {
  auto out = writeChecked(*this, true, {}, knownCanonicalBody(*this, canonicalBody_));
  if (!out) return base::Fail(base::Errorf("marshal envelope: %w", out.error()));
  if (out->size() > kMaxEnvelopeSize) {
    return base::Fail(base::Errorf("marshal envelope: %d bytes, limit %d: %w", out->size(),
                                   kMaxEnvelopeSize, ErrEnvelopeTooLarge));
  }
  return out;
}

base::Result<std::string> Envelope::MarshalJSON() const { return Marshal(); }

bool operator==(const Envelope& a, const Envelope& b) {
  return a.V == b.V && a.SID == b.SID && a.From == b.From && a.To == b.To &&
         a.FromPub == b.FromPub && a.Seq == b.Seq && a.TS == b.TS && a.Type == b.Type &&
         a.Body == b.Body && a.Sig == b.Sig && a.Extra == b.Extra;
}

base::Error Envelope::UnmarshalJSON(std::string_view data) {
  auto e = ParseEnvelope(data);
  if (!e) return e.error();
  *this = std::move(*e);
  return {};
}

}  // namespace kestrova::kep
