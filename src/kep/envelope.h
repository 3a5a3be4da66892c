// The signed envelope: the end-to-end signed wrapper around every session message one device
// sends to another. The service only relays it; the sender signs it with its device key over a
// context label and the canonical form of every member except "sig", unknown members included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "kep/sas.h"
#include "platform/crypto/crypto.h"

namespace kestrova::kep {

// The one size limit of the format, for the text ParseEnvelope accepts and Marshal produces.
inline constexpr size_t kMaxEnvelopeSize = 65536;
// The only format version.
inline constexpr int64_t kEnvelopeVersion = 1;
// Ed25519 private key as held by callers: 32-byte seed followed by the 32-byte public key.
inline constexpr size_t kEd25519PrivateKeySize = 64;

// A plain record owned by whoever made it. Body and the Extra values are JSON texts; after
// ParseEnvelope they are canonical, but any text the strict reader accepts may be set in
// memory (the signed and written forms are always canonical).
struct Envelope {
  int64_t V = 0;
  SessionID SID{};
  // Wire-form device IDs (9 digits).
  std::string From;
  std::string To;
  // The sender's Ed25519 public key (32 bytes).
  crypto::Bytes FromPub;
  int64_t Seq = 0;
  // Sender's clock, Unix milliseconds.
  int64_t TS = 0;
  std::string Type;
  // The session body: a JSON object.
  std::string Body;
  // Ed25519 signature (64 bytes).
  crypto::Bytes Sig;
  // Members this version does not know, by key; kept, signed and written back.
  std::map<std::string, std::string> Extra;

  // The shape check with the signature included.
  base::Error Validate() const;
  // The bytes the signature covers: the envelope label followed by the canonical JSON of every
  // member except "sig". Returns the shape-check error unchanged.
  base::Result<std::string> SignedBytes() const;
  // Signs with a 64-byte private key (seed || public). Fills an empty FromPub from the key;
  // a FromPub of another key fails with ErrInvalidKey.
  base::Error Sign(crypto::ByteView privateKey);
  // Checks Sig against FromPub over the signed bytes; certificates, pins, addressee and time
  // are the caller's business.
  base::Error Verify() const;
  // The written form: canonical JSON including "sig", at most kMaxEnvelopeSize bytes.
  base::Result<std::string> Marshal() const;

  // The JSON value form: exactly Marshal's bytes and errors.
  base::Result<std::string> MarshalJSON() const;
  // Replaces the whole record with ParseEnvelope(data); unchanged on error.
  base::Error UnmarshalJSON(std::string_view data);

  // Compares the fields above.
  friend bool operator==(const Envelope& a, const Envelope& b);

 private:
  friend base::Result<Envelope> ParseEnvelope(std::string_view data);
  // The canonical body text ParseEnvelope wrote. While Body still equals it, the signed and
  // written forms use the text as it stands instead of reading and rewriting it: the canonical
  // form of a tree the strict reader produced reads back to the same tree and writes the same
  // bytes. A Body changed in memory no longer matches and takes the full path.
  std::shared_ptr<const std::string> canonicalBody_;
};

// Parses one envelope (strict reader, integer mode). No record is returned on failure.
base::Result<Envelope> ParseEnvelope(std::string_view data);

}  // namespace kestrova::kep
