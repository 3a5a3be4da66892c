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
// What r upper-cases to when that is ASCII: ASCII letters and other ASCII characters, the dotless
// i (to 'I') and the long s (to 'S'), the only characters outside ASCII whose upper case is ASCII;
// 0 for any other character. Enough to tell whether a name upper-cases to an ASCII keyword.
constexpr char UpperToASCII(char32_t r) {
  if (r >= 'a' && r <= 'z') return static_cast<char>(r - 'a' + 'A');
  if (r == 0x131) return 'I';
  if (r == 0x17F) return 'S';
  if (r > 0 && r < 0x80) return static_cast<char>(r);
  return 0;
}

// Unicode White_Space: what trimming a reason or a label removes, and what makes a spreadsheet
// cell need quotes.
constexpr bool IsSpace(char32_t r) {
  return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
         r == 0x3000;
}
static_assert(IsSpace(' ') && IsSpace('\t') && IsSpace('\r') && IsSpace(0x3000) &&
              IsSpace(0x200A) && !IsSpace(0x200B) && !IsSpace('x') && !IsSpace(0x180E));

}  // namespace kestrova::base
