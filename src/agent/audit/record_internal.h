// The record line: canonical JSON encoding, the MAC chain, and parsing and authenticating a
// line read back from a month file.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/audit/errors.h"
#include "agent/audit/value.h"
#include "base/error.h"
#include "base/secret.h"
#include "base/time.h"
#include "platform/crypto/crypto.h"

namespace kestrova::audit::internal {

// A line that is not a valid record.
inline const base::Error errMalformed = base::Error::New("malformed record");
// A line that ends inside its object: a write cut short. Always wrapped together with
// errMalformed.
inline const base::Error errIncomplete = base::Error::New("incomplete record");

// Bytes a reader accepts before a line's line feed.
inline constexpr size_t kMaxLine = 16384;
// Containers nest at most this deep below the record object.
inline constexpr int kMaxDepth = 8;
// The largest integer every JSON reader holds exactly: 2^53-1.
inline constexpr uint64_t kMaxInt = 9007199254740991ULL;

using Mac = std::array<uint8_t, 32>;

// Appends the canonical encoding of v (the root being at depth 0). On failure buf may hold a
// partial encoding; every failure wraps ErrNoCanonicalForm.
base::Error appendValue(std::string& buf, const Value& v, int depth = 0);
base::Error appendObject(std::string& buf, const Object& o, int depth = 0);
// The canonical encoding of v.
base::Result<std::string> encodeCanonical(const Value& v);
base::Error appendString(std::string& buf, std::string_view text);
base::Error appendInt(std::string& buf, int64_t n);
// -1, 0 or 1: the order of two member names by UTF-16 code units.
int compareUTF16(std::string_view a, std::string_view b);

// Decodes one JSON object and insists that data is exactly its canonical encoding.
base::Result<Object> decodeCanonicalObject(std::string_view data);

// Strict unpadded base64url of exactly n bytes.
std::optional<crypto::Bytes> decodeB64(std::string_view text, size_t n);
std::string encodeB64(crypto::ByteView data);

// Typed member readers; their errors wrap errMalformed ("missing" / "bad" and the name).
base::Result<uint64_t> uintField(const Object& obj, std::string_view name);
base::Result<Mac> macField(const Object& obj, std::string_view name);

// The "ts" form: YYYY-MM-DDTHH:MM:SS.mmmZ in UTC. t must lie in the years 1..9999.
std::string formatTS(base::Time t);
// The inverse of formatTS; nullopt unless text prints back exactly.
std::optional<base::Time> parseTS(std::string_view text);
// t rounded down to whole Unix milliseconds.
base::Time truncMS(base::Time t);

// One line parsed back.
struct record {
  uint64_t seq = 0;
  base::Time ts;
  std::string event;
  Mac prev{};
  Mac mac{};
  // The canonical encoding without "mac": the second part of the MAC input.
  std::string body;
  // Every member as decoded, "mac" included.
  Object fields;
};

// line is one line without its line feed. Never checks the MAC or the chain.
base::Result<record> parseRecord(std::string_view line);

// HMAC-SHA256 under the audit key with a reusable encode buffer. One task at a time.
class sealer {
 public:
  explicit sealer(crypto::ByteView key) : key_(key) {}

  // Adds "seq", "prev" and "mac" to rec; returns the line with its line feed and the new MAC.
  base::Result<std::pair<std::string, Mac>> seal(Object& rec, uint64_t seq, const Mac& prev);
  // HMAC over a then b.
  Mac sum(crypto::ByteView a, crypto::ByteView b);
  // Whether rec's mac is the MAC of its prev and body (every byte compared).
  bool authentic(const record& rec);

 private:
  base::SecretBytes key_;
  std::string buf_;
  crypto::Bytes in_;
};

}  // namespace kestrova::audit::internal
