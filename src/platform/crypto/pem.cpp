// Strict PEM decoding and encoding (the RFC 7468 textual form, without legacy headers).
#include <optional>
#include <string>

#include "base/format.h"
#include "platform/crypto/crypto.h"

namespace kestrova::crypto {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// A label is printable ASCII without leading, trailing or doubled separators ('-' or ' ').
bool ValidLabel(std::string_view label) {
  if (label.empty()) return false;
  bool prev_sep = true;  // no separator first
  for (char c : label) {
    const bool sep = c == '-' || c == ' ';
    if (sep) {
      if (prev_sep) return false;
    } else if (c < 0x21 || c > 0x7e) {
      return false;
    }
    prev_sep = sep;
  }
  return !prev_sep;
}

// The label of a "-----<prefix>LABEL-----" line, or nullopt.
std::optional<std::string_view> Boundary(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size() + kDashes.size() || !line.starts_with(prefix) ||
      !line.ends_with(kDashes)) {
    return std::nullopt;
  }
  return line.substr(prefix.size(), line.size() - prefix.size() - kDashes.size());
}

}  // namespace

base::Result<std::vector<PemBlock>> DecodePEMBlocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  auto fail = [](size_t line_no, const base::Error& why) {
    return base::Fail(base::Errorf("%w: line %d: %v", ErrInvalidPEM, line_no, why));
  };
  auto failf = [&](size_t line_no, std::string_view why) {
    return base::Fail(base::Errorf("%w: line %d: %s", ErrInvalidPEM, line_no, why));
  };

  std::optional<PemBlock> open;
  size_t open_line = 0;
  std::string body;
  bool body_ended = false;  // a line with '=' padding must be the body's last
  size_t line_no = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view raw = text.substr(pos, nl - pos);
    pos = nl + 1;
    ++line_no;
    // Only the final '\r' of a line belongs to its ending.
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    const std::string_view line = Trim(raw);

    if (!open) {
      if (line.empty()) continue;
      auto label = Boundary(line, kBegin);
      if (!label) return failf(line_no, "text outside a PEM block");
      if (!ValidLabel(*label)) return failf(line_no, "invalid block type");
      open = PemBlock{std::string(*label), {}};
      open_line = line_no;
      body.clear();
      body_ended = false;
      continue;
    }
    if (line.starts_with(kDashes)) {
      auto label = Boundary(line, kEnd);
      if (!label || *label != open->type) {
        return failf(line_no, base::Sprintf("want \"-----END %s-----\"", open->type));
      }
      auto bytes = DecodeStdBase64(body);
      if (!bytes) return fail(line_no, bytes.error());
      open->bytes = std::move(*bytes);
      blocks.push_back(std::move(*open));
      open.reset();
      continue;
    }
    if (line.empty()) return failf(line_no, "empty line inside a PEM block");
    if (body_ended) return failf(line_no, "data after base64 padding");
    for (char c : line) {
      if (StdBase64Value(c) < 0 && c != '=') {
        return failf(line_no, c == ':' ? "PEM headers are not supported"
                                       : "invalid character in base64 body");
      }
    }
    const size_t eq = line.find('=');
    if (eq != std::string_view::npos) {
      if (line.find_first_not_of('=', eq) != std::string_view::npos) {
        return failf(line_no, "data after base64 padding");
      }
      body_ended = true;
    }
    body.append(line);
  }
  if (open) return failf(open_line, base::Sprintf("no \"-----END %s-----\" line", open->type));
  if (blocks.empty()) return base::Fail(base::Errorf("%w: no PEM block found", ErrInvalidPEM));
  return blocks;
}

int StdBase64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string EncodeStdBase64(ByteView data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  for (size_t i = 0; i < data.size(); i += 3) {
    const size_t n = std::min<size_t>(3, data.size() - i);
    uint32_t v = static_cast<uint32_t>(data[i]) << 16;
    if (n > 1) v |= static_cast<uint32_t>(data[i + 1]) << 8;
    if (n > 2) v |= data[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(n > 1 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back(n > 2 ? kAlphabet[v & 63] : '=');
  }
  return out;
}

// Decodes canonical base64: whole 4-character groups, '=' only as final padding, and zero
// bits in the padding.
base::Result<Bytes> DecodeStdBase64(std::string_view s) {
  if (s.size() % 4 != 0) {
    return base::Fail(base::Errorf("body length %d is not a multiple of 4", s.size()));
  }
  size_t pad = 0;
  if (!s.empty() && s.back() == '=') pad = (s.size() >= 2 && s[s.size() - 2] == '=') ? 2 : 1;
  Bytes out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    const bool last = i + 4 == s.size();
    const size_t real = last ? 4 - pad : 4;
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) {
      int x = 0;
      if (j < real) {
        x = StdBase64Value(s[i + j]);
        if (x < 0)
          return base::Fail(base::Errorf("invalid base64 character %q", s.substr(i + j, 1)));
      }
      v = (v << 6) | static_cast<uint32_t>(x);
    }
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (real >= 3) out.push_back(static_cast<uint8_t>(v >> 8));
    if (real == 4) out.push_back(static_cast<uint8_t>(v));
    if ((real == 2 && (v & 0xffff) != 0) || (real == 3 && (v & 0xff) != 0)) {
      return base::Fail(base::Errorf("non-canonical base64 padding"));
    }
  }
  return out;
}

std::string EncodePEM(std::string_view type, ByteView der) {
  const std::string body = EncodeStdBase64(der);
  std::string out;
  out.reserve(body.size() + body.size() / 64 + 2 * type.size() + 40);
  out.append(kBegin).append(type).append(kDashes).push_back('\n');
  for (size_t i = 0; i < body.size(); i += 64) {
    out.append(body, i, 64).push_back('\n');
  }
  out.append(kEnd).append(type).append(kDashes).push_back('\n');
  return out;
}

}  // namespace kestrova::crypto
