#include "kep/b64u.h"

#include <array>

#include "base/format.h"
#include "kep/codes.h"
#include "kep/jcs.h"

namespace kestrova::kep {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The strict decoding table, built once: 0xFF for bytes outside the alphabet.
constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = 0xFF;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return t;
}
constexpr std::array<uint8_t, 256> kDecode = MakeDecodeTable();

base::Error Corrupt(size_t pos) {
  return base::Errorf("decode base64url: %v: %w",
                      base::Sprintf("illegal base64 data at input byte %d", pos), ErrInvalidB64u);
}

}  // namespace

std::string EncodeB64u(crypto::ByteView data) {
  std::string out;
  out.reserve((data.size() * 4 + 2) / 3);
  size_t i = 0;
  const size_t n = data.size();
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (n - i == 1) {
    const uint32_t v = uint32_t{data[i]} << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
  } else if (n - i == 2) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

base::Result<crypto::Bytes> DecodeB64u(std::string_view text) {
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    if (kDecode[static_cast<uint8_t>(text[i])] == 0xFF) {
      return base::Fail(
          base::Errorf("decode base64url: invalid character at offset %d: %w", i, ErrInvalidB64u));
    }
  }
  if (n % 4 == 1) return base::Fail(Corrupt(n - 1));
  auto val = [&](size_t i) { return uint32_t{kDecode[static_cast<uint8_t>(text[i])]}; };
  crypto::Bytes out;
  out.reserve(n / 4 * 3 + 2);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const uint32_t v = (val(i) << 18) | (val(i + 1) << 12) | (val(i + 2) << 6) | val(i + 3);
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
  if (n - i == 2) {
    if (val(i + 1) & 0x0F) return base::Fail(Corrupt(i + 1));
    out.push_back(static_cast<uint8_t>((val(i) << 2) | (val(i + 1) >> 4)));
  } else if (n - i == 3) {
    if (val(i + 2) & 0x03) return base::Fail(Corrupt(i + 2));
    const uint32_t v = (val(i) << 10) | (val(i + 1) << 4) | (val(i + 2) >> 2);
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

base::Result<crypto::Bytes> DecodeB64uSize(std::string_view text, size_t size) {
  auto b = DecodeB64u(text);
  if (!b) return b;
  if (b->size() != size) {
    return base::Fail(base::Errorf("decode base64url: got %d bytes, want %d: %w", b->size(), size,
                                   ErrInvalidB64u));
  }
  return b;
}

std::string B64u::MarshalJSON() const {
  std::string out;
  appendJSONString(out, EncodeB64u(bytes));
  return out;
}

base::Error B64u::UnmarshalJSON(std::string_view data) {
  auto v = parseJSON(data);
  if (!v) return base::Errorf("decode base64url: %w: %w", ErrInvalidB64u, v.error());
  if (v->kind != jsonKind::kString) {
    return base::Errorf("decode base64url: %w: %w", ErrInvalidB64u,
                        base::Errorf("json: a byte string must be a JSON string"));
  }
  auto b = DecodeB64u(v->s);
  if (!b) return b.error();
  bytes = std::move(*b);
  return {};
}

}  // namespace kestrova::kep
