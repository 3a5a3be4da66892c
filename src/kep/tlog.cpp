#include "kep/tlog.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "kep/b64u.h"
#include "kep/codes.h"
#include "kep/labels.h"
#include "platform/crypto/x509.h"

namespace kestrova::kep {

namespace {

constexpr std::string_view kCtxSTH = "tree head";
constexpr std::string_view kCtxInclusion = "inclusion proof";
constexpr std::string_view kCtxConsistency = "consistency proof";

void putBE64(uint8_t* out, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

bool isPowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The number of hashes the verification loops of RFC 9162 take from (fn, sn) before sn reaches
// 0: the same index arithmetic without the hashing. Both loops step alike.
size_t proofSteps(uint64_t fn, uint64_t sn) {
  size_t steps = 0;
  while (sn != 0) {
    if ((fn & 1) != 0 || fn == sn) {
      while ((fn & 1) == 0 && fn != 0) {
        fn >>= 1;
        sn >>= 1;
      }
    }
    fn >>= 1;
    sn >>= 1;
    ++steps;
  }
  return steps;
}

TLogHash toHash(const crypto::Bytes& b) {
  TLogHash h{};
  if (b.size() == h.size()) std::memcpy(h.data(), b.data(), h.size());
  return h;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool onlySpace(std::string_view s) { return std::all_of(s.begin(), s.end(), isSpace); }

// ---- PEM

constexpr std::string_view kPemBegin = "-----BEGIN ";
constexpr std::string_view kPemEnd = "-----END ";
constexpr std::string_view kPemDashes = "-----";

// One line of text without its "\n", with trailing spaces, tabs and "\r" removed.
std::string_view trimRight(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return line;
}

// Takes the next line off text.
std::string_view takeLine(std::string_view& text) {
  const size_t nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  return line;
}

// ---- DER, just enough to name the algorithm of a SubjectPublicKeyInfo

struct derTLV {
  uint8_t tag = 0;
  std::span<const uint8_t> content;
};

std::optional<derTLV> readTLV(std::span<const uint8_t>& in) {
  if (in.size() < 2) return std::nullopt;
  derTLV t;
  t.tag = in[0];
  size_t len = in[1];
  size_t off = 2;
  if (len & 0x80) {
    const size_t n = len & 0x7F;
    if (n == 0 || n > 4 || in.size() < 2 + n) return std::nullopt;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | in[2 + i];
    off += n;
  }
  if (in.size() - off < len) return std::nullopt;
  t.content = in.subspan(off, len);
  in = in.subspan(off + len);
  return t;
}

std::string dottedOID(std::span<const uint8_t> oid) {
  std::string out;
  uint64_t v = 0;
  bool first = true;
  for (uint8_t b : oid) {
    v = (v << 7) | (b & 0x7F);
    if (b & 0x80) continue;
    if (first) {
      const uint64_t a = v < 40 ? 0 : v < 80 ? 1 : 2;
      out += std::to_string(a) + "." + std::to_string(v - 40 * a);
      first = false;
    } else {
      out += "." + std::to_string(v);
    }
    v = 0;
  }
  return out;
}

// The algorithm identifier of a DER SubjectPublicKeyInfo (dotted) and its key bits.
struct spkiParts {
  std::string oid;
  std::span<const uint8_t> key;
};

std::optional<spkiParts> splitSPKI(std::span<const uint8_t> der) {
  auto spki = readTLV(der);
  if (!spki || spki->tag != 0x30) return std::nullopt;
  auto body = spki->content;
  auto alg = readTLV(body);
  if (!alg || alg->tag != 0x30) return std::nullopt;
  auto algBody = alg->content;
  auto oid = readTLV(algBody);
  if (!oid || oid->tag != 0x06) return std::nullopt;
  auto bits = readTLV(body);
  if (!bits || bits->tag != 0x03 || bits->content.empty() || bits->content[0] != 0) {
    return std::nullopt;
  }
  return spkiParts{dottedOID(oid->content), bits->content.subspan(1)};
}

// What "%T" prints for a public key of the algorithm oid.
std::string keyTypeName(std::string_view oid) {
  struct entry {
    std::string_view oid, name;
  };
  static constexpr entry kNames[] = {
      {"1.2.840.10045.2.1", "ECDSA public key"},
      {"1.2.840.113549.1.1.1", "RSA public key"},
      {"1.2.840.113549.1.1.10", "RSA-PSS public key"},
      {"1.2.840.10040.4.1", "DSA public key"},
      {"1.3.101.110", "X25519 public key"},
      {"1.3.101.111", "X448 public key"},
      {"1.3.101.113", "Ed448 public key"},
  };
  for (const entry& e : kNames) {
    if (e.oid == oid) return std::string(e.name);
  }
  return "public key of algorithm " + std::string(oid);
}

constexpr std::string_view kOIDEd25519 = "1.3.101.112";

}  // namespace

// ---- Hashing

TLogHash TLogLeafHash(crypto::ByteView leaf) {
  static constexpr uint8_t kPrefix = 0x00;
  crypto::Sha256Hasher h;
  h.Update(crypto::ByteView(&kPrefix, 1));
  h.Update(leaf);
  return h.Finish();
}

TLogHash TLogNodeHash(const TLogHash& left, const TLogHash& right) {
  std::array<uint8_t, 65> buf;
  buf[0] = 0x01;
  std::memcpy(buf.data() + 1, left.data(), 32);
  std::memcpy(buf.data() + 33, right.data(), 32);
  return crypto::Sha256(buf);
}

TLogHash TLogCertKey(crypto::ByteView certDER) { return crypto::Sha256(certDER); }

// ---- Tree heads

std::array<uint8_t, kSTHSignedSize> STHSignedBytes(const STH& head) {
  static_assert(kLabelTreeHead.size() + 8 + 8 + 32 == kSTHSignedSize);
  std::array<uint8_t, kSTHSignedSize> out{};
  uint8_t* p = out.data();
  std::memcpy(p, kLabelTreeHead.data(), kLabelTreeHead.size());
  p += kLabelTreeHead.size();
  putBE64(p, head.tree_size);
  putBE64(p + 8, head.timestamp);
  std::memcpy(p + 16, head.root_hash.data(), head.root_hash.size());
  return out;
}

base::Error STH::Verify(crypto::ByteView pub) const {
  if (pub.size() != crypto::kEd25519PublicKeySize) {
    return base::Errorf("verify tree head: public key is %d bytes: %w", pub.size(), ErrInvalidKey);
  }
  if (tree_size > kMaxTLogValue || timestamp > kMaxTLogValue) {
    return base::Errorf("verify tree head: size or timestamp above 2^53-1: %w",
                        ErrTreeHeadSignature);
  }
  const auto msg = STHSignedBytes(*this);
  if (signature.size() != crypto::kEd25519SignatureSize ||
      !crypto::Ed25519Verify(pub, msg, signature)) {
    return base::Errorf("verify tree head of size %d: %w", tree_size, ErrTreeHeadSignature);
  }
  return {};
}

base::Error checkSTHShape(const STH& head) {
  if (head.tree_size > kMaxTLogValue || head.timestamp > kMaxTLogValue ||
      head.signature.size() != crypto::kEd25519SignatureSize) {
    return base::Errorf("tree head: size, timestamp or signature out of range: %w", ErrBadMessage);
  }
  return {};
}

std::string& appendSTH(std::string& buf, const STH& head) {
  buf += "{\"tree_size\":";
  buf += std::to_string(head.tree_size);
  buf += ",\"timestamp\":";
  buf += std::to_string(head.timestamp);
  buf += ",\"root_hash\":\"";
  buf += EncodeB64u(head.root_hash);
  buf += "\",\"signature\":\"";
  buf += EncodeB64u(head.signature);
  buf += "\"}";
  return buf;
}

base::Result<std::string> MarshalSTH(const STH& head) {
  if (auto err = checkSTHShape(head)) return base::Fail(err);
  std::string out;
  out.reserve(160);
  return appendSTH(out, head);
}

// ---- Proofs

base::Error VerifyInclusion(uint64_t leafIndex, uint64_t treeSize, std::span<const TLogHash> path,
                            const TLogHash& leafHash, const TLogHash& root) {
  if (leafIndex >= treeSize) {
    return base::Errorf("inclusion: index %d not below size %d: %w", leafIndex, treeSize,
                        ErrProofInvalid);
  }
  if (treeSize > kMaxTLogValue) {
    return base::Errorf("inclusion: size %d above 2^53-1: %w", treeSize, ErrProofInvalid);
  }
  if (path.size() > kMaxTLogHashes) {
    return base::Errorf("inclusion: %d hashes, limit %d: %w", path.size(), kMaxTLogHashes,
                        ErrProofInvalid);
  }
  // The shape of the path follows from the index and the size alone: a path of the wrong
  // length is refused before any hashing.
  const size_t need = proofSteps(leafIndex, treeSize - 1);
  if (path.size() > need) {
    return base::Errorf("inclusion: path longer than the tree is deep: %w", ErrProofInvalid);
  }
  if (path.size() < need) {
    return base::Errorf("inclusion: path shorter than the tree is deep: %w", ErrProofInvalid);
  }
  uint64_t fn = leafIndex;
  uint64_t sn = treeSize - 1;
  TLogHash r = leafHash;
  for (const TLogHash& p : path) {
    if ((fn & 1) != 0 || fn == sn) {
      r = TLogNodeHash(p, r);
      while ((fn & 1) == 0 && fn != 0) {
        fn >>= 1;
        sn >>= 1;
      }
    } else {
      r = TLogNodeHash(r, p);
    }
    fn >>= 1;
    sn >>= 1;
  }
  if (r != root) return base::Errorf("inclusion: computed root differs: %w", ErrProofInvalid);
  return {};
}

base::Error VerifyConsistency(uint64_t firstSize, uint64_t secondSize,
                              std::span<const TLogHash> proof, const TLogHash& firstRoot,
                              const TLogHash& secondRoot) {
  if (firstSize > secondSize) {
    return base::Errorf("consistency: first size %d above second %d: %w", firstSize, secondSize,
                        ErrProofInvalid);
  }
  if (secondSize > kMaxTLogValue) {
    return base::Errorf("consistency: size %d above 2^53-1: %w", secondSize, ErrProofInvalid);
  }
  if (proof.size() > kMaxTLogHashes) {
    return base::Errorf("consistency: %d hashes, limit %d: %w", proof.size(), kMaxTLogHashes,
                        ErrProofInvalid);
  }
  if (firstSize == secondSize) {
    if (!proof.empty()) {
      return base::Errorf("consistency: proof between equal sizes must be empty: %w",
                          ErrProofInvalid);
    }
    if (firstRoot != secondRoot) {
      return base::Errorf("consistency: two roots for size %d: %w", firstSize, ErrProofInvalid);
    }
    return {};
  }
  if (firstSize == 0) {
    if (!proof.empty()) {
      return base::Errorf("consistency: proof from the empty tree must be empty: %w",
                          ErrProofInvalid);
    }
    return {};
  }
  if (proof.empty()) return base::Errorf("consistency: empty proof: %w", ErrProofInvalid);

  // A first tree of a power-of-two size is itself a node of the second tree: the proof starts
  // from its root, which the caller already holds and the log leaves out.
  std::array<TLogHash, kMaxTLogHashes + 1> list;
  size_t n = 0;
  if (isPowerOfTwo(firstSize)) list[n++] = firstRoot;
  for (const TLogHash& h : proof) list[n++] = h;

  uint64_t fn = firstSize - 1;
  uint64_t sn = secondSize - 1;
  while ((fn & 1) != 0) {
    fn >>= 1;
    sn >>= 1;
  }
  const size_t need = proofSteps(fn, sn);
  if (n - 1 > need) {
    return base::Errorf("consistency: proof longer than needed: %w", ErrProofInvalid);
  }
  if (n - 1 < need) {
    return base::Errorf("consistency: proof shorter than needed: %w", ErrProofInvalid);
  }
  TLogHash fr = list[0];
  TLogHash sr = list[0];
  for (size_t i = 1; i < n; ++i) {
    const TLogHash& c = list[i];
    if ((fn & 1) != 0 || fn == sn) {
      fr = TLogNodeHash(c, fr);
      sr = TLogNodeHash(c, sr);
      while ((fn & 1) == 0 && fn != 0) {
        fn >>= 1;
        sn >>= 1;
      }
    } else {
      sr = TLogNodeHash(sr, c);
    }
    fn >>= 1;
    sn >>= 1;
  }
  if (fr != firstRoot || sr != secondRoot) {
    return base::Errorf("consistency: computed roots differ: %w", ErrProofInvalid);
  }
  return {};
}

// ---- Parsing

STH sthFields(fieldDecoder& d, const jsonValue& obj) {
  STH h;
  h.tree_size = static_cast<uint64_t>(d.integer(obj, "tree_size", 0, kMaxJSONInt));
  h.timestamp = static_cast<uint64_t>(d.integer(obj, "timestamp", 0, kMaxJSONInt));
  crypto::Bytes root = d.b64u(obj, "root_hash", 32);
  crypto::Bytes sig = d.b64u(obj, "signature", crypto::kEd25519SignatureSize);
  if (d.err()) return {};
  h.root_hash = toHash(root);
  h.signature = std::move(sig);
  return h;
}

std::vector<TLogHash> hashes(fieldDecoder& d, const jsonValue& obj, std::string_view key) {
  const std::vector<jsonValue>* arr = d.array(obj, key, kMaxTLogHashes);
  if (!arr) return {};
  std::vector<TLogHash> out;
  out.reserve(arr->size());
  for (size_t i = 0; i < arr->size(); ++i) {
    const jsonValue& v = (*arr)[i];
    if (v.kind != jsonKind::kString) {
      d.fail(key, "item %d must be a string", i);
      return {};
    }
    auto b = DecodeB64uSize(v.s, 32);
    if (!b) {
      d.fail(key, "item %d: %v", i, b.error());
      return {};
    }
    out.push_back(toHash(*b));
  }
  return out;
}

base::Result<STH> ParseSTH(std::string_view data) {
  auto obj = parseObject(data, kMaxProofDocSize, kCtxSTH);
  if (!obj) return base::Fail(obj.error());
  fieldDecoder d{std::string(kCtxSTH)};
  STH h = sthFields(d, *obj);
  if (d.err()) return base::Fail(d.err());
  return h;
}

base::Result<TLogInclusion> ParseTLogInclusion(std::string_view data) {
  auto obj = parseObject(data, kMaxProofDocSize, kCtxInclusion);
  if (!obj) return base::Fail(obj.error());
  fieldDecoder d{std::string(kCtxInclusion)};
  TLogInclusion p;
  p.leaf_index = static_cast<uint64_t>(d.integer(*obj, "leaf_index", 0, kMaxJSONInt));
  const auto treeSize = static_cast<uint64_t>(d.integer(*obj, "tree_size", 0, kMaxJSONInt));
  p.audit_path = hashes(d, *obj, "audit_path");
  if (const jsonValue* sth = d.object(*obj, "sth", true)) p.sth = sthFields(d, *sth);
  if (d.err()) return base::Fail(d.err());
  if (treeSize != p.sth.tree_size || p.leaf_index >= treeSize) {
    return base::Fail(base::Errorf("%s: tree_size %d, sth.tree_size %d, leaf_index %d: %w",
                                   kCtxInclusion, treeSize, p.sth.tree_size, p.leaf_index,
                                   ErrBadMessage));
  }
  return p;
}

base::Result<TLogConsistency> ParseTLogConsistency(std::string_view data) {
  auto obj = parseObject(data, kMaxProofDocSize, kCtxConsistency);
  if (!obj) return base::Fail(obj.error());
  fieldDecoder d{std::string(kCtxConsistency)};
  TLogConsistency c;
  c.first = static_cast<uint64_t>(d.integer(*obj, "first", 0, kMaxJSONInt));
  c.second = static_cast<uint64_t>(d.integer(*obj, "second", 0, kMaxJSONInt));
  c.proof = hashes(d, *obj, "proof");
  if (d.err()) return base::Fail(d.err());
  if (c.second < c.first) {
    return base::Fail(base::Errorf("%s: first %d above second %d: %w", kCtxConsistency, c.first,
                                   c.second, ErrBadMessage));
  }
  return c;
}

// ---- PEM and log keys

base::Result<std::optional<pemBlock>> nextPEMBlock(std::string_view& text) {
  // The block starts at a line that begins with the BEGIN marker.
  size_t start = 0;
  if (!text.starts_with(kPemBegin)) {
    const size_t at = text.find("\n-----BEGIN ");
    if (at == std::string_view::npos) {
      text = {};
      return std::optional<pemBlock>();
    }
    start = at + 1;
  }
  std::string_view rest = text.substr(start);
  const std::string_view begin = trimRight(takeLine(rest));
  if (begin.size() < kPemBegin.size() + kPemDashes.size() + 1 || !begin.ends_with(kPemDashes)) {
    return base::Fail(base::Errorf("malformed PEM BEGIN line %q", begin));
  }
  pemBlock block;
  block.type = std::string(
      begin.substr(kPemBegin.size(), begin.size() - kPemBegin.size() - kPemDashes.size()));
  auto malformed = [&](std::string_view why) {
    return base::Fail(base::Errorf("malformed PEM block %q: %s", block.type, why));
  };

  // "Name: value" header lines may only come first; the body is base64 with white space.
  std::string body;
  bool inBody = false;
  for (;;) {
    if (rest.empty()) return malformed("no END line");
    const std::string_view line = trimRight(takeLine(rest));
    if (line.starts_with(kPemEnd)) {
      if (line.size() != kPemEnd.size() + block.type.size() + kPemDashes.size() ||
          line.substr(kPemEnd.size(), block.type.size()) != block.type ||
          !line.ends_with(kPemDashes)) {
        return malformed("END line does not match the BEGIN line");
      }
      break;
    }
    if (!inBody && line.find(':') != std::string_view::npos) {
      block.hasHeaders = true;
      continue;
    }
    for (char c : line) {
      if (c == ' ' || c == '\t' || c == '\r') continue;
      inBody = true;
      body += c;
    }
  }
  auto bytes = crypto::DecodeStdBase64(body);
  if (!bytes) return malformed("body is not padded standard base64");
  block.bytes = std::move(*bytes);
  text = rest;
  return std::optional<pemBlock>(std::move(block));
}

base::Result<std::array<uint8_t, 32>> ParseTLogKeyPEM(std::string_view text) {
  auto want = [] {
    return base::Fail(base::Errorf("log key: want one PUBLIC KEY PEM block: %w", ErrInvalidKey));
  };
  std::string_view rest = text;
  auto block = nextPEMBlock(rest);
  if (!block || !*block || (*block)->type != "PUBLIC KEY" || (*block)->hasHeaders) {
    return want();
  }
  if (!onlySpace(rest)) {
    return base::Fail(base::Errorf("log key: trailing data after the key: %w", ErrInvalidKey));
  }
  const crypto::Bytes& der = (*block)->bytes;
  if (auto key = crypto::KeyHandle::ParsePublicDER(der); !key) {
    return base::Fail(base::Errorf("log key: %v: %w", key.error(), ErrInvalidKey));
  }
  // The DER parsed as a public key, so its outer structure is sound.
  const auto parts = splitSPKI(der);
  if (!parts || parts->oid != kOIDEd25519 || parts->key.size() != 32) {
    const std::string name = parts ? keyTypeName(parts->oid) : "unknown public key";
    return base::Fail(
        base::Errorf("log key: %T is not Ed25519: %w", base::TypeName{name}, ErrInvalidKey));
  }
  std::array<uint8_t, 32> key{};
  std::memcpy(key.data(), parts->key.data(), key.size());
  return key;
}

}  // namespace kestrova::kep
