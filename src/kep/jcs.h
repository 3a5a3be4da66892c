// The protocol's strict JSON reader and the canonical writer (RFC 8785 form) over its tree.
//
// Every JSON text that reaches the protocol package from outside is read here, never with a
// general JSON library. Objects come out of the reader already in canonical member order, so
// writing is one walk without sorting.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrova::kep {

enum class jsonKind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

// The JSON name of a kind ("null", "boolean", "number", "string", "array", "object"), as
// decoders name what they found in their error texts.
std::string_view jsonKindName(jsonKind kind);

struct jsonMember;

// One node of the value tree.
struct jsonValue {
  jsonKind kind = jsonKind::kNull;
  bool b = false;
  // True only for a number read in float mode that had a fraction or an exponent.
  bool isFloat = false;
  // An integer number, always within ±(2^53-1).
  int64_t n = 0;
  // A non-integer number (isFloat), always finite.
  double f = 0;
  // A string with its escapes resolved; always valid UTF-8.
  std::string s;
  std::vector<jsonValue> arr;
  // Sorted by compareUTF16 of the keys, no two keys equal.
  std::vector<jsonMember> obj;

  // Appends the canonical form of this value to buf and returns buf. Objects are written in
  // their stored order: every object node must hold sorted, distinct keys.
  std::string& appendCanonical(std::string& buf) const;

  friend bool operator==(const jsonValue& a, const jsonValue& b);
};

struct jsonMember {
  std::string key;
  jsonValue value;

  friend bool operator==(const jsonMember& a, const jsonMember& b) = default;
};

// The nesting limit of arrays and objects.
inline constexpr int kMaxJSONDepth = 64;
// The integer range of the reader: ±(2^53-1).
inline constexpr int64_t kMaxJSONInt = 9007199254740991;

// Reads exactly one JSON value spanning data (with optional surrounding whitespace). In
// integer mode a fraction or exponent is refused; float mode admits them. Every failure reads
// "json at offset %d: <message>: kep: invalid JSON" and wraps ErrInvalidJSON.
base::Result<jsonValue> parseJSONMode(std::string_view data, bool floatMode);
// parseJSONMode, except that of equal keys in an object the last member stands rather than
// failing the read (for files that other writers may have made).
base::Result<jsonValue> parseJSONLastKeyWins(std::string_view data, bool floatMode);
// parseJSONMode in integer mode.
base::Result<jsonValue> parseJSON(std::string_view data);
// parseJSON that also tells, on failure, whether the input ended before the value did (every
// byte so far could begin a valid text): what a reader of append-only files needs to tell a
// torn last write from damage. endOfInput is false on success.
base::Result<jsonValue> parseJSONPrefix(std::string_view data, bool& endOfInput);

// Reads data in integer mode and returns its canonical form. A reading error is returned
// unchanged.
base::Result<std::string> CanonicalJSON(std::string_view data);
// The same, appending to out (which may already hold a context label). On failure out keeps
// its original contents.
base::Error CanonicalJSON(std::string_view data, std::string& out);

// Appends text as a JSON string literal with the canonical escapes and returns buf.
std::string& appendJSONString(std::string& buf, std::string_view text);

// Stable-sorts members by compareUTF16 of their keys in place, then refuses the first pair of
// equal keys with the bare error "duplicate key %q" (not wrapped in ErrInvalidJSON).
base::Error sortMembers(std::vector<jsonMember>& members);

// The order of two UTF-8 strings by their UTF-16 code units: -1, 0 or +1.
int compareUTF16(std::string_view a, std::string_view b);

}  // namespace kestrova::kep
