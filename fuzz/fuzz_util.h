// Small helpers shared by the fuzz targets: viewing the input, splitting it, and failing
// loudly when a property the code promises does not hold (libFuzzer records the input).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Cuts text at every occurrence of sep. The separators are bytes that the formats themselves
// never hold (0xFF is not UTF-8), so a mutated input still splits into meaningful pieces.
inline std::vector<std::string_view> Split(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = text.find(sep);
    if (at == std::string_view::npos) {
      parts.push_back(text);
      return parts;
    }
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + sep.size());
  }
}

// The separator between pieces of one input (several messages, several certificates).
inline constexpr std::string_view kSep = "\xFF\xFE";

[[noreturn]] inline void PropertyFailed(const char* what, const char* file, int line,
                                        std::string_view detail) {
  std::fprintf(stderr, "fuzz property violated at %s:%d: %s\n  %.*s\n", file, line, what,
               static_cast<int>(detail.size() > 2000 ? 2000 : detail.size()), detail.data());
  std::abort();
}

}  // namespace kestrova::fuzz

// Aborts (a finding) when cond is false; detail is any string-like text shown with it.
#define FUZZ_CHECK(cond, detail)                                                        \
  do {                                                                                  \
    if (!(cond)) ::kestrova::fuzz::PropertyFailed(#cond, __FILE__, __LINE__, (detail)); \
  } while (0)
