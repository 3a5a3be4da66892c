// UTF-8 helpers with Go's rules: invalid sequences (overlong forms, surrogates, values past
// U+10FFFF, truncated sequences) decode as U+FFFD with width 1.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace kestrova::base {

inline constexpr char32_t kRuneError = 0xFFFD;

// The first rune of s and its width in bytes; (kRuneError, 0) for an empty s.
std::pair<char32_t, size_t> DecodeRune(std::string_view s);
// Appends the UTF-8 form of r; invalid runes are written as U+FFFD.
void AppendRune(std::string& out, char32_t r);
bool ValidUTF8(std::string_view s);
// The number of runes in s (each invalid byte counts as one).
size_t CountRunes(std::string_view s);
// The byte offset of rune number n in s, or s.size() when s has fewer runes.
size_t RuneOffset(std::string_view s, size_t n);

}  // namespace kestrova::base
