// A valid signed manifest for the update package's tests.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/crypto/crypto.h"

namespace kestrova::update::testutil {

inline std::span<const uint8_t> Bytes(std::string_view s) { return crypto::AsBytes(s); }

inline std::string HexDigest(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : crypto::Sha256(crypto::AsBytes(data))) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// A manifest of version for the given channel listing one file "kestrova" for linux on arch
// with the size and digest of content.
inline std::string ManifestText(std::string_view version, std::string_view content,
                                std::string_view channel = "stable",
                                std::string_view arch = "amd64",
                                std::string_view published = "2026-01-02T15:04:05Z",
                                std::string_view min_supported = "1.0.0") {
  return std::string("{\"schema\":1,\"product\":\"kestrova\",\"channel\":\"") +
         std::string(channel) + "\",\"version\":\"" + std::string(version) + "\",\"published\":\"" +
         std::string(published) + "\",\"min_supported\":\"" + std::string(min_supported) +
         "\",\"notes_url\":\"\",\"files\":[{\"name\":\"kestrova\"," +
         "\"os\":\"linux\",\"arch\":\"" + std::string(arch) + "\",\"path\":\"" +
         std::string(version) + "/kestrova\",\"size\":" + std::to_string(content.size()) +
         ",\"sha256\":\"" + HexDigest(content) + "\"}]}\n";
}

}  // namespace kestrova::update::testutil
