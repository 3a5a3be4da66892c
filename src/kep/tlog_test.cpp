#include "kep/tlog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/format.h"
#include "kep/b64u.h"
#include "kep/codes.h"
#include "kep/labels.h"
#include "testing/error_matchers.h"
#include "testing/tlog_tree.h"

namespace kestrova::kep {
namespace {

using crypto::Bytes;

// ---- A reference log built from the recursive definitions of RFC 6962 (MTH, PATH, PROOF),
// independent of the iterative verifiers under test.

std::vector<TLogHash> Leaves(size_t n) {
  std::vector<TLogHash> out;
  for (size_t i = 0; i < n; ++i) {
    const std::string leaf = base::Sprintf("leaf certificate %d", i);
    out.push_back(TLogLeafHash(crypto::AsBytes(leaf)));
  }
  return out;
}

using testing::tlogtree::MTH;
using testing::tlogtree::Path;
using testing::tlogtree::SubProof;

// Recursive verifiers over the same definitions: they rebuild the roots top-down, taking the
// topmost sibling from the end of the list. Sizes may be anything up to 2^64-1.
bool OracleRootFromPath(uint64_t m, uint64_t n, std::vector<TLogHash>& path, const TLogHash& leaf,
                        TLogHash& out) {
  if (n == 1) {
    out = leaf;
    return true;
  }
  if (path.empty()) return false;
  const TLogHash sib = path.back();
  path.pop_back();
  const uint64_t k = testing::tlogtree::Split(n);
  TLogHash r;
  if (m < k) {
    if (!OracleRootFromPath(m, k, path, leaf, r)) return false;
    out = TLogNodeHash(r, sib);
  } else {
    if (!OracleRootFromPath(m - k, n - k, path, leaf, r)) return false;
    out = TLogNodeHash(sib, r);
  }
  return true;
}

bool OracleInclusion(uint64_t m, uint64_t n, std::vector<TLogHash> path, const TLogHash& leaf,
                     const TLogHash& root) {
  if (m >= n || n > kMaxTLogValue || path.size() > kMaxTLogHashes) return false;
  TLogHash r;
  return OracleRootFromPath(m, n, path, leaf, r) && path.empty() && r == root;
}

bool OracleSubProof(uint64_t m, uint64_t n, bool b, std::vector<TLogHash>& proof,
                    const TLogHash& firstRoot, TLogHash& oldRoot, TLogHash& newRoot) {
  if (m == n) {
    if (b) {
      oldRoot = newRoot = firstRoot;
      return true;
    }
    if (proof.empty()) return false;
    oldRoot = newRoot = proof.back();
    proof.pop_back();
    return true;
  }
  if (proof.empty()) return false;
  const TLogHash sib = proof.back();
  proof.pop_back();
  const uint64_t k = testing::tlogtree::Split(n);
  TLogHash o, nw;
  if (m <= k) {
    if (!OracleSubProof(m, k, b, proof, firstRoot, o, nw)) return false;
    oldRoot = o;
    newRoot = TLogNodeHash(nw, sib);
  } else {
    if (!OracleSubProof(m - k, n - k, false, proof, firstRoot, o, nw)) return false;
    oldRoot = TLogNodeHash(sib, o);
    newRoot = TLogNodeHash(sib, nw);
  }
  return true;
}

bool OracleConsistency(uint64_t m, uint64_t n, std::vector<TLogHash> proof, const TLogHash& r1,
                       const TLogHash& r2) {
  if (m > n || n > kMaxTLogValue || proof.size() > kMaxTLogHashes) return false;
  if (m == n) return proof.empty() && r1 == r2;
  if (m == 0) return proof.empty();
  if (proof.empty()) return false;
  TLogHash o, nw;
  return OracleSubProof(m, n, true, proof, r1, o, nw) && proof.empty() && o == r1 && nw == r2;
}

void FlipBit(TLogHash& h, size_t bit) { h[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8)); }

// The bits of a hash to flip in a proof of a tree of n leaves: all 256 in the trees of up to
// 8 leaves; in the larger ones two bits whose places move with salt, so that every hash of
// every proof is mutated and, over all proofs, every bit position is, while the run stays
// short (each mutation costs a full verification).
std::vector<size_t> BitsToFlip(size_t n, size_t salt) {
  std::vector<size_t> bits;
  if (n <= 8) {
    for (size_t b = 0; b < 256; ++b) bits.push_back(b);
  } else {
    bits = {(salt * 37) % 128, 128 + (salt * 59) % 128};
  }
  return bits;
}

TEST(TLogTest, HashingFollowsRFC6962) {
  // The hash of an empty leaf and the node of two of them, as published with RFC 6962's
  // reference implementation.
  const TLogHash empty = TLogLeafHash({});
  EXPECT_EQ(EncodeB64u(empty), "bjQLnP-zepicpUTmu3gKLHiQHT-zNzh2hRGjBhevoB0");
  const uint8_t zero[1] = {0};
  TLogHash expect = crypto::Sha256(zero);
  EXPECT_EQ(empty, expect);

  uint8_t node[65];
  node[0] = 1;
  std::memcpy(node + 1, empty.data(), 32);
  const TLogHash other = TLogLeafHash(crypto::AsBytes("x"));
  std::memcpy(node + 33, other.data(), 32);
  EXPECT_EQ(TLogNodeHash(empty, other), crypto::Sha256(node));
  EXPECT_NE(TLogNodeHash(empty, other), TLogNodeHash(other, empty));

  const Bytes der = {0x30, 0x03, 0x02, 0x01, 0x05};
  EXPECT_EQ(TLogCertKey(der), crypto::Sha256(der));
  EXPECT_NE(TLogCertKey(der), TLogLeafHash(der));
}

// The bits of an index or a size to flip in a proof of a tree of n leaves: all 64 in the trees
// of up to 16 leaves; in the larger ones the low seven (which keep the value near the tree
// and can keep its shape) and the bits at and around 2^53.
std::vector<int> IntBitsToFlip(size_t n) {
  std::vector<int> bits;
  for (int b = 0; b < 64; ++b) {
    if (n <= 16 || b < 7 || b == 52 || b == 53 || b == 63) bits.push_back(b);
  }
  return bits;
}

// For every tree of 1..64 leaves: every inclusion proof verifies; a flipped bit in any hash
// or in the index fails. The tree size is not hashed into a proof, so a flipped size bit that
// leaves the tree's shape along the path unchanged (say 6 and 7 leaves for leaf 0) still
// proves the same root; the size is bound by the signed tree head instead. For every size
// mutation the verifier must agree exactly with the recursive definition.
TEST(TLogTest, InclusionProofsOfReferenceTrees) {
  const auto all = Leaves(64);
  size_t sizeMutationsAccepted = 0;
  for (size_t n = 1; n <= 64; ++n) {
    const std::span<const TLogHash> d(all.data(), n);
    const TLogHash root = MTH(d);
    for (size_t m = 0; m < n; ++m) {
      SCOPED_TRACE(base::Sprintf("leaf %d of %d", m, n));
      const std::vector<TLogHash> path = Path(m, d);
      ASSERT_FALSE(VerifyInclusion(m, n, path, d[m], root)) << "reference proof";
      ASSERT_TRUE(OracleInclusion(m, n, path, d[m], root));

      for (size_t i = 0; i < path.size(); ++i) {
        for (size_t bit : BitsToFlip(n, m + i)) {
          auto bad = path;
          FlipBit(bad[i], bit);
          auto err = VerifyInclusion(m, n, bad, d[m], root);
          ASSERT_THAT(err, testing::IsError(ErrProofInvalid))
              << "path hash " << i << " bit " << bit;
        }
      }
      for (size_t bit : BitsToFlip(n, m)) {
        TLogHash leaf = d[m], r = root;
        FlipBit(leaf, bit);
        FlipBit(r, bit);
        ASSERT_EQ(VerifyInclusion(m, n, path, leaf, root).Text(),
                  "inclusion: computed root differs: kep: transparency proof does not verify");
        ASSERT_EQ(VerifyInclusion(m, n, path, d[m], r).Text(),
                  "inclusion: computed root differs: kep: transparency proof does not verify");
      }
      for (int bit : IntBitsToFlip(n)) {
        const uint64_t flip = uint64_t{1} << bit;
        ASSERT_THAT(VerifyInclusion(m ^ flip, n, path, d[m], root),
                    testing::IsError(ErrProofInvalid))
            << "index bit " << bit;
        const uint64_t n2 = n ^ flip;
        const bool oracle = OracleInclusion(m, n2, path, d[m], root);
        const base::Error err = VerifyInclusion(m, n2, path, d[m], root);
        ASSERT_EQ(err.IsNull(), oracle) << "size bit " << bit << ": " << err.Text();
        if (!err) ++sizeMutationsAccepted;
        if (err) {
          ASSERT_THAT(err, testing::IsError(ErrProofInvalid));
        }
      }
    }
  }
  EXPECT_GT(sizeMutationsAccepted, 0u);
}

// For every pair 1 <= m <= n <= 64: the consistency proof verifies; a flipped bit in any proof
// hash or either root fails; flipped size bits agree with the recursive definition.
TEST(TLogTest, ConsistencyProofsOfReferenceTrees) {
  const auto all = Leaves(64);
  std::vector<TLogHash> roots(65);
  for (size_t n = 1; n <= 64; ++n) roots[n] = MTH(std::span<const TLogHash>(all.data(), n));
  for (size_t n = 1; n <= 64; ++n) {
    const std::span<const TLogHash> d(all.data(), n);
    for (size_t m = 1; m <= n; ++m) {
      SCOPED_TRACE(base::Sprintf("consistency %d -> %d", m, n));
      const std::vector<TLogHash> proof = SubProof(m, d, true);
      const TLogHash& r1 = roots[m];
      const TLogHash& r2 = roots[n];
      ASSERT_FALSE(VerifyConsistency(m, n, proof, r1, r2)) << "reference proof";
      ASSERT_TRUE(OracleConsistency(m, n, proof, r1, r2));
      // The log never sends the first root itself.
      if (m < n && std::has_single_bit(m)) {
        ASSERT_NE(proof.front(), r1);
      }

      for (size_t i = 0; i < proof.size(); ++i) {
        for (size_t bit : BitsToFlip(n, m + i)) {
          auto bad = proof;
          FlipBit(bad[i], bit);
          ASSERT_THAT(VerifyConsistency(m, n, bad, r1, r2), testing::IsError(ErrProofInvalid))
              << "proof hash " << i << " bit " << bit;
        }
      }
      for (size_t bit : BitsToFlip(n, m)) {
        TLogHash b1 = r1, b2 = r2;
        FlipBit(b1, bit);
        FlipBit(b2, bit);
        ASSERT_THAT(VerifyConsistency(m, n, proof, b1, r2), testing::IsError(ErrProofInvalid));
        ASSERT_THAT(VerifyConsistency(m, n, proof, r1, b2), testing::IsError(ErrProofInvalid));
      }
      for (int bit : IntBitsToFlip(n)) {
        const uint64_t flip = uint64_t{1} << bit;
        for (const auto& [m2, n2] : {std::pair{m ^ flip, uint64_t{n}}, std::pair{m, n ^ flip}}) {
          const base::Error err = VerifyConsistency(m2, n2, proof, r1, r2);
          ASSERT_EQ(err.IsNull(), OracleConsistency(m2, n2, proof, r1, r2))
              << "sizes " << m2 << " -> " << n2 << ": " << err.Text();
          if (err) {
            ASSERT_THAT(err, testing::IsError(ErrProofInvalid));
          }
        }
      }
    }
  }
}

TEST(TLogTest, InclusionEdgeCases) {
  const auto d = Leaves(8);
  const TLogHash root7 = MTH(std::span<const TLogHash>(d.data(), 7));
  const auto path = Path(3, std::span<const TLogHash>(d.data(), 7));
  const std::string suffix = ": kep: transparency proof does not verify";
  const std::vector<TLogHash> longPath(65, d[1]);
  struct Case {
    const char* name;
    uint64_t index, size;
    std::vector<TLogHash> path;
    TLogHash leaf, root;
    std::string want;  // empty: verifies
  };
  const Case cases[] = {
      {"one leaf", 0, 1, {}, d[0], d[0], ""},
      {"one leaf, one hash too many",
       0,
       1,
       {d[1]},
       d[0],
       d[0],
       "inclusion: path longer than the tree is deep"},
      {"index equals size", 7, 7, path, d[7], root7, "inclusion: index 7 not below size 7"},
      {"empty tree", 0, 0, {}, d[0], d[0], "inclusion: index 0 not below size 0"},
      {"one hash short",
       3,
       7,
       {path.begin(), path.end() - 1},
       d[3],
       root7,
       "inclusion: path shorter than the tree is deep"},
      {"size 2^53", 3, kMaxTLogValue + 1, path, d[3], root7,
       "inclusion: size 9007199254740992 above 2^53-1"},
      {"65 hashes", 0, kMaxTLogValue, longPath, d[0], d[0], "inclusion: 65 hashes, limit 64"},
      {"wrong leaf", 3, 7, path, d[4], root7, "inclusion: computed root differs"},
  };
  for (const Case& c : cases) {
    const base::Error err = VerifyInclusion(c.index, c.size, c.path, c.leaf, c.root);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.want + suffix) << c.name;
      EXPECT_THAT(err, testing::IsError(ErrProofInvalid)) << c.name;
      EXPECT_EQ(ErrorCode(err), "internal");
    }
  }
}

TEST(TLogTest, ConsistencyEdgeCases) {
  const auto d = Leaves(8);
  auto root = [&](size_t n) { return MTH(std::span<const TLogHash>(d.data(), n)); };
  const auto p47 = SubProof(4, std::span<const TLogHash>(d.data(), 7), true);
  const auto p37 = SubProof(3, std::span<const TLogHash>(d.data(), 7), true);
  const std::vector<TLogHash> many(65, d[0]);
  const std::string suffix = ": kep: transparency proof does not verify";
  struct Case {
    const char* name;
    uint64_t first, second;
    std::vector<TLogHash> proof;
    TLogHash r1, r2;
    std::string want;
  };
  const Case cases[] = {
      {"equal sizes", 5, 5, {}, root(5), root(5), ""},
      {"equal sizes, one hash",
       5,
       5,
       {d[0]},
       root(5),
       root(5),
       "consistency: proof between equal sizes must be empty"},
      {"equal sizes, two roots", 5, 5, {}, root(5), root(4), "consistency: two roots for size 5"},
      {"from empty", 0, 7, {}, d[3], d[4], ""},
      {"from empty, proof given",
       0,
       7,
       {d[0]},
       d[3],
       root(7),
       "consistency: proof from the empty tree must be empty"},
      {"power of two 4 -> 7", 4, 7, p47, root(4), root(7), ""},
      {"3 -> 7", 3, 7, p37, root(3), root(7), ""},
      {"empty proof", 3, 7, {}, root(3), root(7), "consistency: empty proof"},
      {"order", 7, 3, p37, root(7), root(3), "consistency: first size 7 above second 3"},
      {"size 2^53", 3, kMaxTLogValue + 1, p37, root(3), root(7),
       "consistency: size 9007199254740992 above 2^53-1"},
      {"65 hashes", 3, 7, many, root(3), root(7), "consistency: 65 hashes, limit 64"},
      {"too long", 3, 7,
       [&] {
         auto p = p37;
         p.push_back(d[0]);
         return p;
       }(),
       root(3), root(7), "consistency: proof longer than needed"},
      {"too short",
       3,
       7,
       {p37.begin(), p37.end() - 1},
       root(3),
       root(7),
       "consistency: proof shorter than needed"},
      {"first root swapped", 4, 7, p47, root(3), root(7), "consistency: computed roots differ"},
  };
  ASSERT_EQ(p47.size(), 1u);  // 4 is a power of two: its root is not in the proof
  for (const Case& c : cases) {
    const base::Error err = VerifyConsistency(c.first, c.second, c.proof, c.r1, c.r2);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.want + suffix) << c.name;
      EXPECT_THAT(err, testing::IsError(ErrProofInvalid)) << c.name;
    }
  }
  // The first root put in front by the caller is one hash too many.
  auto withRoot = p47;
  withRoot.insert(withRoot.begin(), root(4));
  EXPECT_THAT(VerifyConsistency(4, 7, withRoot, root(4), root(7)),
              testing::IsError(ErrProofInvalid));
}

// ---- Tree heads

STH SignedHead(const crypto::Ed25519Key& key, uint64_t size, uint64_t ts) {
  STH h;
  h.tree_size = size;
  h.timestamp = ts;
  h.root_hash = TLogLeafHash(crypto::AsBytes(base::Sprintf("root %d", size)));
  const auto sig = key.Sign(STHSignedBytes(h));
  h.signature.assign(sig.begin(), sig.end());
  return h;
}

TEST(TLogTest, SignedBytesLayout) {
  STH h;
  h.tree_size = 0x0102030405060708;
  h.timestamp = 0x1122334455667788;
  for (size_t i = 0; i < 32; ++i) h.root_hash[i] = static_cast<uint8_t>(0xA0 + i);
  const auto b = STHSignedBytes(h);
  ASSERT_EQ(b.size(), 57u);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(b.data()), 9), kLabelTreeHead);
  const uint8_t sizes[16] = {1,    2,    3,    4,    5,    6,    7,    8,
                             0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  EXPECT_EQ(std::memcmp(b.data() + 9, sizes, 16), 0);
  EXPECT_EQ(std::memcmp(b.data() + 25, h.root_hash.data(), 32), 0);
}

TEST(TLogTest, VerifyTreeHead) {
  const auto key = crypto::Ed25519Key::Generate();
  const auto pub = key.Public();
  const auto other = crypto::Ed25519Key::Generate().Public();
  const STH good = SignedHead(key, 42, 1700000000000);
  EXPECT_FALSE(good.Verify(pub));

  const std::string badSig =
      "verify tree head of size 42: kep: tree head signature does not verify";
  EXPECT_EQ(good.Verify(other).Text(), badSig);
  EXPECT_THAT(good.Verify(other), testing::IsError(ErrTreeHeadSignature));
  EXPECT_EQ(ErrorCode(good.Verify(other)), "internal");

  // Every signed field is covered.
  STH h = good;
  h.tree_size++;
  EXPECT_THAT(h.Verify(pub), testing::IsError(ErrTreeHeadSignature));
  h = good;
  h.timestamp++;
  EXPECT_THAT(h.Verify(pub), testing::IsError(ErrTreeHeadSignature));
  for (size_t bit = 0; bit < 256; bit += 7) {
    h = good;
    FlipBit(h.root_hash, bit);
    EXPECT_THAT(h.Verify(pub), testing::IsError(ErrTreeHeadSignature)) << bit;
  }
  h = good;
  h.signature.pop_back();
  EXPECT_EQ(h.Verify(pub).Text(), badSig);
  h = good;
  h.signature.push_back(0);
  EXPECT_EQ(h.Verify(pub).Text(), badSig);

  // The key must be exactly 32 bytes.
  const Bytes shortKey(pub.begin(), pub.end() - 1);
  const base::Error kerr = good.Verify(shortKey);
  EXPECT_EQ(kerr.Text(), "verify tree head: public key is 31 bytes: kep: invalid key");
  EXPECT_THAT(kerr, testing::IsError(ErrInvalidKey));
  EXPECT_EQ(ErrorCode(kerr), "bad_request");

  // A size or timestamp of 2^53 fails even under a valid signature.
  for (const STH& big :
       {SignedHead(key, kMaxTLogValue + 1, 5), SignedHead(key, 5, kMaxTLogValue + 1)}) {
    EXPECT_EQ(big.Verify(pub).Text(),
              "verify tree head: size or timestamp above 2^53-1: kep: tree head signature does "
              "not verify");
  }
  EXPECT_FALSE(SignedHead(key, kMaxTLogValue, kMaxTLogValue).Verify(pub));
}

TEST(TLogTest, MarshalAndParseTreeHead) {
  STH h;
  h.tree_size = 9007199254740991;
  h.timestamp = 1700000000123;
  h.root_hash.fill(0xFF);
  h.signature.assign(64, 0x01);
  auto text = MarshalSTH(h);
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  EXPECT_EQ(*text, "{\"tree_size\":9007199254740991,\"timestamp\":1700000000123,\"root_hash\":\"" +
                       EncodeB64u(h.root_hash) + "\",\"signature\":\"" + EncodeB64u(h.signature) +
                       "\"}");
  auto back = ParseSTH(*text);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, h);

  // Another member order, white space and unknown members still parse.
  const std::string reordered = "{ \"signature\":\"" + EncodeB64u(h.signature) +
                                "\", \"extra\":[1,2], \"root_hash\":\"" + EncodeB64u(h.root_hash) +
                                "\",\"timestamp\":1700000000123,\"tree_size\":9007199254740991}";
  back = ParseSTH(reordered);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, h);

  const std::string shape =
      "tree head: size, timestamp or signature out of range: kep: bad message";
  STH bad = h;
  bad.signature.resize(63);
  ASSERT_FALSE(MarshalSTH(bad).has_value());
  EXPECT_EQ(MarshalSTH(bad).error().Text(), shape);
  bad = h;
  bad.tree_size = kMaxTLogValue + 1;
  EXPECT_EQ(MarshalSTH(bad).error().Text(), shape);
  bad = h;
  bad.timestamp = kMaxTLogValue + 1;
  EXPECT_EQ(MarshalSTH(bad).error().Text(), shape);
  EXPECT_THAT(MarshalSTH(bad).error(), testing::IsError(ErrBadMessage));
}

TEST(TLogTest, ParseTreeHeadFailures) {
  const std::string root = EncodeB64u(Bytes(32, 7));
  const std::string sig = EncodeB64u(Bytes(64, 9));
  auto head = [&](std::string size, std::string rootText) {
    return "{\"tree_size\":" + size + ",\"timestamp\":1,\"root_hash\":\"" + rootText +
           "\",\"signature\":\"" + sig + "\"}";
  };
  const std::string field = "tree head: field ";
  const std::string bad = ": kep: bad message";
  struct Case {
    std::string doc, want;  // want: the whole text, or a prefix ending in "…"
  };
  const Case cases[] = {
      {head("-1", root), field + "\"tree_size\": -1 outside [0, 9007199254740991]" + bad},
      {head("\"5\"", root), field + "\"tree_size\": must be an integer" + bad},
      {head("1.5", root), "tree head: kep: bad message: json at offset …"},
      {head("9007199254740992", root), "tree head: kep: bad message: json at offset …"},
      {head("1", EncodeB64u(Bytes(31, 7))),
       field + "\"root_hash\": decode base64url: got 31 bytes, want 32: kep: invalid base64url" +
           bad},
      {head("1", EncodeB64u(Bytes(33, 7))),
       field + "\"root_hash\": decode base64url: got 33 bytes, want 32: kep: invalid base64url" +
           bad},
      {head("1", root + "="), field + "\"root_hash\": decode base64url: …"},
      {"{\"tree_size\":1,\"timestamp\":1,\"root_hash\":\"" + root + "\"}",
       field + "\"signature\": missing" + bad},
      // The first failing member in reading order is the one reported.
      {"{\"timestamp\":\"x\",\"root_hash\":1}", field + "\"tree_size\": missing" + bad},
      {"[]", "tree head: not a JSON object: kep: bad message"},
  };
  for (const Case& c : cases) {
    auto r = ParseSTH(c.doc);
    ASSERT_FALSE(r.has_value()) << c.doc;
    EXPECT_THAT(r.error(), testing::IsError(ErrBadMessage)) << c.doc;
    if (c.want.ends_with("…")) {
      const std::string prefix = c.want.substr(0, c.want.size() - std::string("…").size());
      EXPECT_TRUE(r.error().Text().starts_with(prefix)) << r.error().Text();
    } else {
      EXPECT_EQ(r.error().Text(), c.want);
    }
  }

  // Exactly 16384 bytes pass; one more fails before it is read.
  std::string doc = head("1", root);
  doc += std::string(16384 - doc.size(), ' ');
  EXPECT_TRUE(ParseSTH(doc).has_value());
  doc += ' ';
  auto r = ParseSTH(doc);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "tree head: 16385 bytes, limit 16384: kep: message too large");
  EXPECT_THAT(r.error(), testing::IsError(ErrMessageTooLarge));
}

std::string HashList(const std::vector<TLogHash>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ",";
    out += "\"" + EncodeB64u(list[i]) + "\"";
  }
  return out + "]";
}

TEST(TLogTest, ParseInclusionProof) {
  const auto key = crypto::Ed25519Key::Generate();
  const auto d = Leaves(13);
  STH sth = SignedHead(key, 13, 99);
  sth.root_hash = MTH(d);
  const auto sig = key.Sign(STHSignedBytes(sth));
  sth.signature.assign(sig.begin(), sig.end());
  const std::string sthText = *MarshalSTH(sth);
  auto doc = [&](uint64_t index, uint64_t size, const std::vector<TLogHash>& path,
                 const std::string& sthDoc) {
    return base::Sprintf("{\"leaf_index\":%d,\"tree_size\":%d,\"audit_path\":%s,\"sth\":%s}", index,
                         size, HashList(path), sthDoc);
  };

  // The whole road: parse, check the head, check the proof.
  const auto path = Path(11, d);
  auto p = ParseTLogInclusion(doc(11, 13, path, sthText));
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_EQ(p->leaf_index, 11u);
  EXPECT_EQ(p->audit_path, path);
  EXPECT_EQ(p->sth, sth);
  EXPECT_FALSE(p->sth.Verify(key.Public()));
  EXPECT_FALSE(
      VerifyInclusion(p->leaf_index, p->sth.tree_size, p->audit_path, d[11], p->sth.root_hash));

  // An empty path is allowed (a one-leaf tree).
  STH one = SignedHead(key, 1, 1);
  EXPECT_TRUE(ParseTLogInclusion(doc(0, 1, {}, *MarshalSTH(one))).has_value());

  const std::string field = "inclusion proof: field ";
  const std::string bad = ": kep: bad message";
  const std::string sth12 = *MarshalSTH(SignedHead(key, 12, 1));
  struct Case {
    std::string doc, want;
  };
  const Case cases[] = {
      {doc(11, 12, path, sthText),
       "inclusion proof: tree_size 12, sth.tree_size 13, leaf_index 11" + bad},
      {doc(12, 12, path, sth12),
       "inclusion proof: tree_size 12, sth.tree_size 12, leaf_index 12" + bad},
      {doc(0, 13, std::vector<TLogHash>(65, d[0]), sthText),
       field + "\"audit_path\": 65 items, limit 64" + bad},
      {base::Sprintf("{\"leaf_index\":0,\"tree_size\":13,\"audit_path\":[\"%s\",5],\"sth\":%s}",
                     EncodeB64u(d[0]), sthText),
       field + "\"audit_path\": item 1 must be a string" + bad},
      {base::Sprintf("{\"leaf_index\":0,\"tree_size\":13,\"audit_path\":[\"%s\"],\"sth\":%s}",
                     EncodeB64u(Bytes(31, 1)), sthText),
       field +
           "\"audit_path\": item 0: decode base64url: got 31 bytes, want 32: kep: invalid "
           "base64url" +
           bad},
      {doc(0, 13, {}, "{\"tree_size\":13}"), field + "\"timestamp\": missing" + bad},
      {doc(0, 13, {}, "[]"), field + "\"sth\": must be an object" + bad},
      {"{\"tree_size\":1,\"audit_path\":7}", field + "\"leaf_index\": missing" + bad},
  };
  for (const Case& c : cases) {
    auto r = ParseTLogInclusion(c.doc);
    ASSERT_FALSE(r.has_value()) << c.doc;
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_THAT(r.error(), testing::IsError(ErrBadMessage));
    EXPECT_EQ(ErrorCode(r.error()), "bad_request");
  }
}

TEST(TLogTest, ParseConsistencyProof) {
  const auto d = Leaves(20);
  const auto proof = SubProof(6, d, true);
  auto c = ParseTLogConsistency("{\"first\":6,\"second\":20,\"proof\":" + HashList(proof) +
                                ",\"note\":\"ignored\"}");
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->first, 6u);
  EXPECT_EQ(c->second, 20u);
  EXPECT_EQ(c->proof, proof);
  EXPECT_FALSE(VerifyConsistency(c->first, c->second, c->proof,
                                 MTH(std::span<const TLogHash>(d.data(), 6)), MTH(d)));

  EXPECT_TRUE(ParseTLogConsistency("{\"first\":3,\"second\":3,\"proof\":[]}").has_value());
  struct Case {
    std::string doc, want;
  };
  const Case cases[] = {
      {"{\"first\":7,\"second\":3,\"proof\":[]}",
       "consistency proof: first 7 above second 3: kep: bad message"},
      {"{\"first\":1,\"second\":3,\"proof\":" + HashList(std::vector<TLogHash>(65, d[0])) + "}",
       "consistency proof: field \"proof\": 65 items, limit 64: kep: bad message"},
      {"{\"first\":1,\"second\":3}",
       "consistency proof: field \"proof\": missing: kep: bad message"},
      {"{\"first\":1,\"second\":-3,\"proof\":[]}",
       "consistency proof: field \"second\": -3 outside [0, 9007199254740991]: kep: bad message"},
  };
  for (const Case& k : cases) {
    auto r = ParseTLogConsistency(k.doc);
    ASSERT_FALSE(r.has_value()) << k.doc;
    EXPECT_EQ(r.error().Text(), k.want);
  }
}

// ---- Log keys and PEM

Bytes Ed25519SPKI(const std::array<uint8_t, 32>& pub) {
  Bytes der = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  der.insert(der.end(), pub.begin(), pub.end());
  return der;
}

TEST(TLogTest, ParseLogKeyPEM) {
  const auto pub = crypto::Ed25519Key::Generate().Public();
  const std::string pem = crypto::EncodePEM("PUBLIC KEY", Ed25519SPKI(pub));
  ASSERT_TRUE(pem.ends_with("-----\n"));

  std::string crlf;
  for (char ch : pem) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  for (const std::string& ok :
       {pem, "Log key of the test log\n" + pem + "\n  \n", crlf, pem.substr(0, pem.size() - 1)}) {
    auto k = ParseTLogKeyPEM(ok);
    ASSERT_TRUE(k.has_value()) << ok << k.error().Text();
    EXPECT_EQ(*k, pub);
  }

  const std::string want = "log key: want one PUBLIC KEY PEM block: kep: invalid key";
  std::string withHeader = pem;
  withHeader.insert(withHeader.find('\n') + 1, "Comment: the test log\n\n");
  std::string damaged = pem;
  damaged[30] = '*';
  const auto ecdsa = crypto::EcdsaP256Key::Generate();
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"", want},
      {"no block here", want},
      {withHeader, want},
      {damaged, want},
      {crypto::EncodePEM("CERTIFICATE", Ed25519SPKI(pub)), want},
      {pem.substr(0, pem.size() - 10), want},
      {pem + pem, "log key: trailing data after the key: kep: invalid key"},
      {pem + "x", "log key: trailing data after the key: kep: invalid key"},
      {crypto::EncodePEM("PUBLIC KEY", ecdsa.PublicDER()),
       "log key: ECDSA public key is not Ed25519: kep: invalid key"},
      {crypto::EncodePEM("PUBLIC KEY", Bytes{0x30, 0x00}),
       "log key: crypto: invalid key: not a DER SubjectPublicKeyInfo: kep: invalid key"},
  };
  for (const Case& c : cases) {
    auto k = ParseTLogKeyPEM(c.text);
    ASSERT_FALSE(k.has_value()) << c.text;
    EXPECT_EQ(k.error().Text(), c.want) << c.text;
    EXPECT_THAT(k.error(), testing::IsError(ErrInvalidKey));
  }
}

TEST(TLogTest, PEMBlockReader) {
  const Bytes a = {1, 2, 3}, b = {4, 5};
  std::string text = "preamble -----BEGIN X-----\n" + crypto::EncodePEM("ONE", a) + "between\n" +
                     crypto::EncodePEM("TWO", b) + "after";
  std::string_view rest = text;
  auto first = nextPEMBlock(rest);
  ASSERT_TRUE(first.has_value() && first->has_value()) << (first ? "" : first.error().Text());
  EXPECT_EQ((*first)->type, "ONE");
  EXPECT_EQ((*first)->bytes, a);
  EXPECT_FALSE((*first)->hasHeaders);
  auto second = nextPEMBlock(rest);
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ((*second)->type, "TWO");
  EXPECT_EQ((*second)->bytes, b);
  EXPECT_EQ(rest, "after");
  auto none = nextPEMBlock(rest);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  std::string headers = "-----BEGIN T-----\nProc-Type: 4,ENCRYPTED\n\nAQID\n-----END T-----\n";
  rest = headers;
  auto h = nextPEMBlock(rest);
  ASSERT_TRUE(h.has_value() && h->has_value());
  EXPECT_TRUE((*h)->hasHeaders);
  EXPECT_EQ((*h)->bytes, a);

  // A damaged block is an error, never skipped.
  for (std::string bad :
       {"-----BEGIN T-----\nAQID\n-----END U-----\n", "-----BEGIN T-----\nAQID\n",
        "-----BEGIN T\nAQID\n-----END T-----\n", "-----BEGIN T-----\nAQI\n-----END T-----\n",
        "-----BEGIN T-----\nAQID\nA: b\n-----END T-----\n",
        "-----BEGIN T-----\nAR==\n-----END T-----\n" /* non-zero bits */}) {
    rest = bad;
    auto r = nextPEMBlock(rest);
    EXPECT_FALSE(r.has_value()) << bad;
  }
  rest = "-----BEGIN T-----\nAA==\n-----END T-----\n";
  auto z = nextPEMBlock(rest);
  ASSERT_TRUE(z.has_value() && z->has_value());
  EXPECT_EQ((*z)->bytes, Bytes{0});
}

}  // namespace
}  // namespace kestrova::kep
