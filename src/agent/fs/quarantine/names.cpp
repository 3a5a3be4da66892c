#include <string>
#include <vector>

#include "agent/fs/quarantine/quarantine.h"
#include "agent/fs/quarantine/quarantine_internal.h"
#include "base/format.h"
#include "base/utf8.h"
#include "platform/unicode/unicode.h"

namespace kestrova::quarantine {

namespace internal {

namespace {

bool unsafe(char32_t r) {
  return r <= 0x1F || (r >= 0x7F && r <= 0x9F) || r == 0x061C || r == 0x200E || r == 0x200F ||
         r == 0x2028 || r == 0x2029 || (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

bool isExtend(char32_t r) {
  return unicode::IsMark(r) || r == 0x200C || (r >= 0xFE00 && r <= 0xFE0F) ||
         (r >= 0x1F3FB && r <= 0x1F3FF) || (r >= 0xE0020 && r <= 0xE007F) ||
         (r >= 0xE0100 && r <= 0xE01EF);
}

bool isRI(char32_t r) { return r >= 0x1F1E6 && r <= 0x1F1FF; }

struct Rune {
  char32_t r;
  std::string_view raw;
};

std::vector<Rune> runes(std::string_view s) {
  std::vector<Rune> out;
  while (!s.empty()) {
    auto [r, w] = base::DecodeRune(s);
    out.push_back(Rune{r, s.substr(0, w)});
    s.remove_prefix(w);
  }
  return out;
}

std::string fit(std::string_view stem, std::string_view ext, std::string_view tail) {
  const auto rs = runes(stem);
  const size_t fixedChars = base::CountRunes(tail) + base::CountRunes(ext);
  const size_t fixedBytes = tail.size() + ext.size();
  size_t k = 0, bytes = 0;
  while (k < rs.size() && k + 1 + fixedChars <= kMaxNameChars &&
         bytes + rs[k].raw.size() + fixedBytes <= kMaxNameUTF8) {
    bytes += rs[k].raw.size();
    ++k;
  }
  while (k > 0 && k < rs.size()) {
    size_t run = 0;
    for (size_t i = k; i > 0 && isRI(rs[i - 1].r); --i) ++run;
    if (canCut(rs[k - 1].r, rs[k].r, run)) break;
    --k;
  }
  std::string kept;
  for (size_t i = 0; i < k; ++i) kept += rs[i].raw;
  if (tail.empty() && ext.empty()) {
    while (!kept.empty() && (kept.back() == '.' || kept.back() == ' ')) kept.pop_back();
  }
  if (kept.empty()) kept = "_";
  return kept + std::string(tail) + std::string(ext);
}

}  // namespace

base::Error checkWireName(std::string_view name) {
  if (name.empty()) return base::Errorf("%w: empty", ErrInvalidName);
  if (name.size() > kMaxNameBytes) return base::Errorf("%w: %d bytes", ErrInvalidName, name.size());
  if (!base::ValidUTF8(name)) return base::Errorf("%w: not valid UTF-8", ErrInvalidName);
  for (const auto& r : runes(name)) {
    if (unsafe(r.r)) {
      return base::Errorf("%w: forbidden character U+%04X", ErrInvalidName,
                          static_cast<uint32_t>(r.r));
    }
  }
  return {};
}

bool reservedName(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  const auto rs = runes(stem);
  // Upper-casing can only make an ASCII name from ASCII letters, the dotless i and the long s.
  std::string up;
  for (size_t i = 0; i < rs.size(); ++i) {
    const char32_t r = rs[i].r;
    const char c = base::UpperToASCII(r);
    up.push_back(c != 0 || r == 0 ? c : '\x01');  // '\x01' matches no name below
  }
  for (std::string_view n : {"NUL", "PRN", "AUX", "CON", "CONIN$", "CONOUT$"}) {
    if (up == n) return true;
  }
  if (rs.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT"))) {
    const char32_t d = rs[3].r;
    return (d >= '0' && d <= '9') || d == 0xB9 || d == 0xB2 || d == 0xB3;
  }
  return false;
}

bool canCut(char32_t a, char32_t b, size_t riRun) {
  if (a == 0x200D || b == 0x200D || isExtend(b)) return false;
  if (isRI(a) && isRI(b)) return riRun % 2 == 0;
  return true;
}

std::string build(std::string_view stem, std::string_view ext, std::string_view tail) {
  std::string name = fit(stem, ext, tail);
  if (reservedName(name)) name = fit("_" + std::string(stem), ext, tail);
  return name;
}

void splitExt(std::string_view name, std::string& stem, std::string& ext) {
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0 && dot != name.size() - 1 &&
      base::CountRunes(name.substr(dot)) <= kMaxExtChars) {
    stem = std::string(name.substr(0, dot));
    ext = std::string(name.substr(dot));
    return;
  }
  stem = std::string(name);
  ext.clear();
}

std::string conflictName(std::string_view safe, int n) {
  std::string stem, ext;
  splitExt(safe, stem, ext);
  return build(stem, ext, base::Sprintf(" (%d)", n));
}

}  // namespace internal

base::Result<std::string> SaveName(std::string_view name) {
  if (base::Error e = internal::checkWireName(name)) return base::Fail(e);
  std::string s(name);
  for (char& c : s) {
    switch (c) {
      case '<':
      case '>':
      case ':':
      case '"':
      case '/':
      case '\\':
      case '|':
      case '?':
      case '*':
        c = '_';
        break;
      default:
        break;
    }
  }
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
  for (char& c : s) {
    if (c != '.' && c != ' ') break;
    c = '_';
  }
  std::string stem, ext;
  internal::splitExt(s, stem, ext);
  return internal::build(stem, ext, "");
}

}  // namespace kestrova::quarantine
