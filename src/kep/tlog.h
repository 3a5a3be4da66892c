// The transparency log as a device sees it: signed tree heads, inclusion and consistency
// proofs over a Merkle tree hashed as in RFC 6962 and verified as in RFC 9162, their JSON
// documents, and the PEM form of a log's public key.
//
// Everything here is a pure function of its arguments: no state, no networking. The
// signalling client fetches the documents and keeps the heads; this file only says whether
// what it fetched holds together.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kep/jcs.h"
#include "kep/msgcodec.h"
#include "platform/crypto/crypto.h"

namespace kestrova::kep {

// A SHA-256 digest: a leaf hash, a node hash, a root hash or a certificate's log key.
using TLogHash = std::array<uint8_t, 32>;

// Sizes, indexes and timestamps stay within the exact JSON integer range.
inline constexpr uint64_t kMaxTLogValue = 9007199254740991;  // 2^53-1
// Hashes in an audit path or a consistency proof.
inline constexpr size_t kMaxTLogHashes = 64;
// Length of the bytes a tree-head signature covers: label, size, timestamp, root.
inline constexpr size_t kSTHSignedSize = 57;

// A signed tree head.
struct STH {
  uint64_t tree_size = 0;  // number of leaves
  uint64_t timestamp = 0;  // the log's time of the head; only compared between heads
  TLogHash root_hash{};
  crypto::Bytes signature;  // Ed25519, 64 bytes when well formed

  // Null when the signature is a valid pure Ed25519 signature of STHSignedBytes under pub.
  // Errors wrap ErrInvalidKey (a key that is not 32 bytes) or ErrTreeHeadSignature.
  base::Error Verify(crypto::ByteView pub) const;

  friend bool operator==(const STH&, const STH&) = default;
};

// The tree-head label, the size and the timestamp as 8-byte big-endian integers, the root.
std::array<uint8_t, kSTHSignedSize> STHSignedBytes(const STH& head);

// A parsed inclusion proof.
struct TLogInclusion {
  uint64_t leaf_index = 0;
  std::vector<TLogHash> audit_path;  // leaf side first
  STH sth;                           // the head the proof was built against

  friend bool operator==(const TLogInclusion&, const TLogInclusion&) = default;
};

// A parsed consistency proof between the trees of sizes first <= second.
struct TLogConsistency {
  uint64_t first = 0;
  uint64_t second = 0;
  std::vector<TLogHash> proof;

  friend bool operator==(const TLogConsistency&, const TLogConsistency&) = default;
};

// SHA-256(0x00 || leaf).
TLogHash TLogLeafHash(crypto::ByteView leaf);
// SHA-256(0x01 || left || right).
TLogHash TLogNodeHash(const TLogHash& left, const TLogHash& right);
// SHA-256 of a certificate's DER bytes: the key under which the log files the certificate.
TLogHash TLogCertKey(crypto::ByteView certDER);

// Null when path proves that leafHash sits at leafIndex of the tree of treeSize leaves whose
// root is root. Every failure wraps ErrProofInvalid.
base::Error VerifyInclusion(uint64_t leafIndex, uint64_t treeSize, std::span<const TLogHash> path,
                            const TLogHash& leafHash, const TLogHash& root);

// Null when proof shows that the tree of firstSize leaves with firstRoot is a prefix of the
// tree of secondSize leaves with secondRoot. Every failure wraps ErrProofInvalid.
base::Error VerifyConsistency(uint64_t firstSize, uint64_t secondSize,
                              std::span<const TLogHash> proof, const TLogHash& firstRoot,
                              const TLogHash& secondRoot);

// Size and timestamp within 2^53-1 and a 64-byte signature; the error wraps ErrBadMessage.
base::Error checkSTHShape(const STH& head);
// Appends {"tree_size":N,"timestamp":N,"root_hash":"…","signature":"…"} in exactly this
// member order. The head must have passed checkSTHShape.
std::string& appendSTH(std::string& buf, const STH& head);
// The head's JSON as appendSTH writes it, after checkSTHShape.
base::Result<std::string> MarshalSTH(const STH& head);

// The strict parsers of the log's documents (at most 16384 bytes each). Members that are not
// read are ignored; the first failing member is the one reported. Tree-head signatures are
// not verified here.
base::Result<STH> ParseSTH(std::string_view data);
base::Result<TLogInclusion> ParseTLogInclusion(std::string_view data);
base::Result<TLogConsistency> ParseTLogConsistency(std::string_view data);

// The field decoder's readers for tree heads: the four members of a head inside obj, and a
// required array of at most 64 base64url hashes of 32 bytes each.
STH sthFields(fieldDecoder& d, const jsonValue& obj);
std::vector<TLogHash> hashes(fieldDecoder& d, const jsonValue& obj, std::string_view key);

// The raw 32-byte Ed25519 key of a log-key text: exactly one PEM "PUBLIC KEY" block without
// headers (text before it is skipped, only white space may follow it) holding a DER
// SubjectPublicKeyInfo of an Ed25519 key. Every failure wraps ErrInvalidKey.
base::Result<std::array<uint8_t, 32>> ParseTLogKeyPEM(std::string_view text);

// One PEM block as the trust-material readers see it.
struct pemBlock {
  std::string type;
  bool hasHeaders = false;  // "Name: value" lines before the body
  crypto::Bytes bytes;
};

// Reads the next PEM block of text and advances text past its END line. A block starts at a
// line that begins with "-----BEGIN "; anything before such a line is skipped. Returns no
// block when no BEGIN line is left (text is then emptied). A block that starts but is not
// well formed (a bad BEGIN or END line, a missing END line, a body that is not padded
// standard base64 once white space is removed) is an error: a damaged block is never skipped
// silently.
base::Result<std::optional<pemBlock>> nextPEMBlock(std::string_view& text);

}  // namespace kestrova::kep
