// Shared helpers of the identity store tests: raw file bytes and hex.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "base/format.h"
#include "platform/crypto/crypto.h"

namespace kestrova::identity::testutil {

inline crypto::Bytes ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string s = ss.str();
  return crypto::Bytes(s.begin(), s.end());
}

inline void WriteBytes(const std::filesystem::path& path, crypto::ByteView data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline std::string Hex(crypto::ByteView b) {
  std::string out;
  for (uint8_t c : b) out += base::Sprintf("%02x", c);
  return out;
}

inline crypto::Bytes Unhex(std::string_view s) {
  crypto::Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

}  // namespace kestrova::identity::testutil
