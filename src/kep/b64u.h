// Strict unpadded base64url: the one form in which byte strings travel inside JSON. Every
// byte string has exactly one accepted text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/crypto/crypto.h"

namespace kestrova::kep {

// RFC 4648 section 5 alphabet ('-' and '_'), no padding.
std::string EncodeB64u(crypto::ByteView data);
// Refuses any byte outside the URL-safe alphabet (padding, whitespace, '+', '/'), a length of
// 1 mod 4 and non-zero trailing bits. Failures wrap ErrInvalidB64u.
base::Result<crypto::Bytes> DecodeB64u(std::string_view text);
// DecodeB64u, then the result must be exactly size bytes.
base::Result<crypto::Bytes> DecodeB64uSize(std::string_view text, size_t size);

// A byte string whose JSON form is the JSON string of its base64url text.
struct B64u {
  crypto::Bytes bytes;

  // The JSON string literal of EncodeB64u.
  std::string MarshalJSON() const;
  // Reads one JSON value that must be a string, then DecodeB64u of it.
  base::Error UnmarshalJSON(std::string_view data);

  friend bool operator==(const B64u& a, const B64u& b) = default;
};

}  // namespace kestrova::kep
