#include "kep/sdp.h"

#include <optional>
#include <vector>

#include "base/format.h"
#include "base/utf8.h"
#include "kep/codes.h"
#include "platform/crypto/crypto.h"

namespace kestrova::kep {
namespace {

constexpr size_t kDigestChars = 95;  // 32 pairs and 31 separators
constexpr std::string_view kHexUpper = "0123456789ABCDEF";

// Simple case folding of one character onto lower-case ASCII: the ASCII letters, plus the two
// characters outside ASCII whose folding orbit holds an ASCII letter (U+017F long s, U+212A
// Kelvin sign). Other characters fold to themselves.
char32_t FoldToASCII(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + ('a' - 'A');
  if (r == 0x017F) return 's';
  if (r == 0x212A) return 'k';
  return r;
}

// Reports whether s equals the lower-case ASCII text want under simple case folding.
bool EqualFoldASCII(std::string_view s, std::string_view want) {
  size_t i = 0;
  for (char w : want) {
    if (i >= s.size()) return false;
    auto [r, n] = base::DecodeRune(s.substr(i));
    if (FoldToASCII(r) != static_cast<char32_t>(w)) return false;
    i += n;
  }
  return i == s.size();
}

int sdpHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses the value of one a=fingerprint attribute: "<algorithm> <digest>".
base::Result<DTLSFingerprint> parseDTLSFingerprint(std::string_view value) {
  const size_t blank = value.find(' ');
  if (blank == std::string_view::npos || value.find(' ', blank + 1) != std::string_view::npos) {
    return base::Fail(
        base::Errorf("a=fingerprint must be \"<algorithm> <digest>\": %w", ErrBadFingerprint));
  }
  std::string_view algorithm = value.substr(0, blank);
  std::string_view digest = value.substr(blank + 1);
  if (!EqualFoldASCII(algorithm, "sha-256")) {
    return base::Fail(base::Errorf("a=fingerprint algorithm %q, only sha-256 is allowed: %w",
                                   algorithm, ErrBadFingerprint));
  }
  if (digest.size() != kDigestChars) {
    return base::Fail(base::Errorf("a=fingerprint digest is %d characters, want %d: %w",
                                   digest.size(), kDigestChars, ErrBadFingerprint));
  }
  DTLSFingerprint fp;
  for (size_t i = 0; i < kDigestChars; ++i) {
    if (i % 3 == 2) {
      if (digest[i] != ':') {
        return base::Fail(base::Errorf("a=fingerprint digest groups must be separated by ':': %w",
                                       ErrBadFingerprint));
      }
      continue;
    }
    const int v = sdpHexValue(digest[i]);
    if (v < 0) {
      return base::Fail(base::Errorf("a=fingerprint digest has a non-hexadecimal character: %w",
                                     ErrBadFingerprint));
    }
    uint8_t& b = fp.digest[i / 3];
    b = static_cast<uint8_t>(i % 3 == 0 ? v << 4 : b | v);
  }
  return fp;
}

}  // namespace

std::string DTLSFingerprint::String() const {
  std::string out;
  out.reserve(kDigestChars);
  for (size_t i = 0; i < digest.size(); ++i) {
    if (i > 0) out += ':';
    out += kHexUpper[digest[i] >> 4];
    out += kHexUpper[digest[i] & 0x0F];
  }
  return out;
}

base::Result<DTLSFingerprint> ExtractDTLSFingerprint(std::string_view sdp) {
  if (sdp.size() > kMaxSDPBytes) {
    return base::Fail(
        base::Errorf("sdp is %d bytes, limit %d: %w", sdp.size(), kMaxSDPBytes, ErrBadFingerprint));
  }
  std::optional<DTLSFingerprint> session;
  std::vector<std::optional<DTLSFingerprint>> media;
  bool in_media = false;

  size_t start = 0;
  while (start <= sdp.size()) {
    size_t end = sdp.find('\n', start);
    if (end == std::string_view::npos) end = sdp.size();
    std::string_view line = sdp.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);

    if (line.starts_with("m=")) {
      media.emplace_back();
      in_media = true;
      continue;
    }
    if (!line.starts_with("a=")) continue;
    std::string_view attr = line.substr(2);
    const size_t colon = attr.find(':');
    if (attr.substr(0, colon) != "fingerprint") continue;
    if (colon == std::string_view::npos) {
      return base::Fail(base::Errorf("a=fingerprint without a value: %w", ErrBadFingerprint));
    }
    auto fp = parseDTLSFingerprint(attr.substr(colon + 1));
    if (!fp) return base::Fail(fp.error());
    std::optional<DTLSFingerprint>& slot = in_media ? media.back() : session;
    if (slot) {
      return base::Fail(
          base::Errorf("more than one a=fingerprint at the same level: %w", ErrBadFingerprint));
    }
    slot = *fp;
  }

  if (!session && media.empty()) {
    return base::Fail(base::Errorf("no a=fingerprint: %w", ErrBadFingerprint));
  }
  std::optional<DTLSFingerprint> ref = session;
  for (size_t i = 0; i < media.size(); ++i) {
    if (!media[i]) {
      if (!session) {
        return base::Fail(
            base::Errorf("media section %d has no a=fingerprint: %w", i, ErrBadFingerprint));
      }
      continue;
    }
    if (!ref) {
      ref = media[i];
    } else if (*media[i] != *ref) {
      return base::Fail(
          base::Errorf("media section %d has a different a=fingerprint: %w", i, ErrBadFingerprint));
    }
  }
  return *ref;
}

DTLSFingerprint CertFingerprint(std::span<const uint8_t> der) {
  return DTLSFingerprint{crypto::Sha256(der)};
}

}  // namespace kestrova::kep
