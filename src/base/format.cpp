#include "base/format.h"

// GCC 12 at -O3 reports a false -Wrestrict inside std::string::insert (GCC bug 105329). Popped
// at the end, so that files compiled after this one in a unity batch keep the warning.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/utf8.h"

namespace kestrova::base {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

struct Spec {
  bool sharp = false;
  bool zero = false;
  bool minus = false;
  bool plus = false;
  bool space = false;
  int width = -1;
  int prec = -1;
  char verb = 0;
};

void Pad(std::string& out, std::string_view body, const Spec& sp, bool numeric) {
  int n = static_cast<int>(CountRunes(body));
  if (sp.width <= n) {
    out += body;
    return;
  }
  size_t fill = static_cast<size_t>(sp.width - n);
  if (sp.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (sp.zero) {
    // Zeros go after a sign or 0x prefix for numbers.
    size_t lead = 0;
    if (numeric) {
      if (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) lead = 1;
      if (body.size() >= lead + 2 && body[lead] == '0' &&
          (body[lead + 1] == 'x' || body[lead + 1] == 'X')) {
        lead += 2;
      }
    }
    out += body.substr(0, lead);
    out.append(fill, '0');
    out += body.substr(lead);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

std::string FormatUnsigned(uint64_t v, int base, bool upper) {
  const char* digits = upper ? kUpperHex : kLowerHex;
  char buf[72];
  int i = sizeof buf;
  do {
    buf[--i] = digits[v % static_cast<uint64_t>(base)];
    v /= static_cast<uint64_t>(base);
  } while (v != 0);
  return std::string(buf + i, sizeof buf - static_cast<size_t>(i));
}

// Integers as Go's fmt prints them: precision and the zero flag with a width both give a
// minimum digit count; '#' adds 0x (not counted in that minimum).
void FormatInteger(std::string& out, bool neg, uint64_t mag, const Spec& sp) {
  int base = 10;
  bool upper = false;
  switch (sp.verb) {
    case 'x':
      base = 16;
      break;
    case 'X':
      base = 16;
      upper = true;
      break;
    case 'o':
      base = 8;
      break;
    case 'b':
      base = 2;
      break;
    default:
      break;
  }
  std::string digits = FormatUnsigned(mag, base, upper);
  int min_digits = -1;
  if (sp.prec >= 0) {
    min_digits = sp.prec;
    if (sp.prec == 0 && mag == 0) digits.clear();
  } else if (sp.zero && !sp.minus && sp.width > 0) {
    min_digits = sp.width;
    if (neg || sp.plus || sp.space) --min_digits;
  }
  if (min_digits > static_cast<int>(digits.size())) {
    digits.insert(0, static_cast<size_t>(min_digits) - digits.size(), '0');
  }
  std::string body;
  if (neg) {
    body += '-';
  } else if (sp.plus) {
    body += '+';
  } else if (sp.space) {
    body += ' ';
  }
  if (sp.sharp && base == 16) body += upper ? "0X" : "0x";
  if (sp.sharp && base == 8 && (digits.empty() || digits[0] != '0')) body += '0';
  body += digits;
  Spec plain = sp;
  plain.zero = false;  // already applied as a digit count
  Pad(out, body, plain, true);
}

std::string HexOfBytes(std::string_view s, const Spec& sp) {
  const char* digits = sp.verb == 'X' ? kUpperHex : kLowerHex;
  std::string body;
  if (sp.sharp && !s.empty()) body += sp.verb == 'X' ? "0X" : "0x";
  for (unsigned char c : s) {
    body += digits[c >> 4];
    body += digits[c & 15];
  }
  return body;
}

std::string FormatFloatVerb(double v, const Spec& sp) {
  char verb = sp.verb;
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? (sp.plus ? "+Inf" : "+Inf") : "-Inf";
  if (verb == 'v' || ((verb == 'g' || verb == 'G') && sp.prec < 0)) {
    std::string s = FormatFloatShortest(v);
    if (sp.plus && v >= 0) s.insert(0, "+");
    return s;
  }
  char fmtbuf[16];
  int prec = sp.prec < 0 ? 6 : sp.prec;
  std::snprintf(fmtbuf, sizeof fmtbuf, "%%%s.%d%c", sp.plus ? "+" : "", prec, verb);
  char buf[512];
  std::snprintf(buf, sizeof buf, fmtbuf, v);
  return buf;
}

// Each of these formats one kind of argument (FormatOne has handled %T and %w); false for a
// verb the kind does not take, which FormatOne then reports.
bool FormatIntArg(std::string& out, const FmtArg& a, const Spec& sp) {
  using K = FmtArg::Kind;
  bool neg = a.kind() == K::kInt && a.i() < 0;
  uint64_t mag = a.kind() == K::kInt
                     ? (neg ? 0 - static_cast<uint64_t>(a.i()) : static_cast<uint64_t>(a.i()))
                     : a.u();
  switch (sp.verb) {
    case 'd':
    case 'v':
    case 'x':
    case 'X':
    case 'o':
    case 'b':
      FormatInteger(out, neg, mag, sp);
      return true;
    case 'c': {
      std::string s;
      AppendRune(s, static_cast<char32_t>(a.kind() == K::kInt ? a.i() : a.u()));
      Pad(out, s, sp, false);
      return true;
    }
    case 'q':
      Pad(out, QuoteRune(a.kind() == K::kInt ? a.i() : static_cast<int64_t>(a.u())), sp, false);
      return true;
    case 's':
      out += "%!s(";
      out += a.type();
      out += '=';
      out += a.kind() == K::kInt ? std::to_string(a.i()) : std::to_string(a.u());
      out += ')';
      return true;
    default:
      return false;
  }
}

bool FormatFloatArg(std::string& out, const FmtArg& a, const Spec& sp) {
  switch (sp.verb) {
    case 'v':
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G': {
      Spec s2 = sp;
      if (s2.verb == 'F') s2.verb = 'f';
      Pad(out, FormatFloatVerb(a.f(), s2), sp, true);
      return true;
    }
    default:
      return false;
  }
}

bool FormatStringArg(std::string& out, const FmtArg& a, const Spec& sp) {
  std::string_view s = a.s();
  switch (sp.verb) {
    case 's':
    case 'v':
      if (sp.prec >= 0) s = s.substr(0, RuneOffset(s, static_cast<size_t>(sp.prec)));
      Pad(out, s, sp, false);
      return true;
    case 'q':
      Pad(out, Quote(s), sp, false);
      return true;
    case 'x':
    case 'X':
      Pad(out, HexOfBytes(s, sp), sp, false);
      return true;
    default:
      return false;
  }
}

bool FormatErrorArg(std::string& out, const FmtArg& a, const Spec& sp) {
  switch (sp.verb) {
    case 's':
    case 'v':
      Pad(out, a.err().Text(), sp, false);
      return true;
    case 'q':
      Pad(out, Quote(a.err().Text()), sp, false);
      return true;
    default:
      return false;
  }
}

bool FormatDurationArg(std::string& out, const FmtArg& a, const Spec& sp) {
  switch (sp.verb) {
    case 's':
    case 'v':
      Pad(out, FormatDuration(Duration(a.i())), sp, false);
      return true;
    case 'd': {
      bool neg = a.i() < 0;
      FormatInteger(out, neg, neg ? 0 - static_cast<uint64_t>(a.i()) : static_cast<uint64_t>(a.i()),
                    sp);
      return true;
    }
    case 'q':
      Pad(out, Quote(FormatDuration(Duration(a.i()))), sp, false);
      return true;
    default:
      return false;
  }
}

void FormatOne(std::string& out, const FmtArg& a, const Spec& sp, std::vector<Error>* wrapped) {
  using K = FmtArg::Kind;
  // Go's bad-verb form: %!verb(type=value), the value as %v prints it.
  auto bad = [&] {
    out += "%!";
    out += sp.verb;
    out += '(';
    out += a.type();
    out += '=';
    Spec plain;
    plain.verb = 'v';
    FormatOne(out, a, plain, nullptr);
    out += ')';
  };
  switch (sp.verb) {
    case 'T':
      Pad(out, a.type(), sp, false);
      return;
    case 'w':
      if (a.kind() != K::kError) {
        bad();
        return;
      }
      if (!a.err()) {
        out += "%!w(<nil>)";
        return;
      }
      if (wrapped) wrapped->push_back(a.err());
      Pad(out, a.err().Text(), sp, false);
      return;
    default:
      break;
  }
  bool ok = true;
  switch (a.kind()) {
    case K::kBool:
      ok = sp.verb == 'v' || sp.verb == 't';
      if (ok) Pad(out, a.b() ? "true" : "false", sp, false);
      break;
    case K::kInt:
    case K::kUint:
      ok = FormatIntArg(out, a, sp);
      break;
    case K::kFloat:
      ok = FormatFloatArg(out, a, sp);
      break;
    case K::kString:
    case K::kBytes:
      ok = FormatStringArg(out, a, sp);
      break;
    case K::kError:
      ok = FormatErrorArg(out, a, sp);
      break;
    case K::kDuration:
      ok = FormatDurationArg(out, a, sp);
      break;
    case K::kTypeName:
      Pad(out, a.s(), sp, false);
      break;
  }
  if (!ok) bad();
}

}  // namespace

std::string FormatArgs(std::string_view fmt, std::span<const FmtArg> args,
                       std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t argi = 0;
  size_t i = 0;
  while (i < fmt.size()) {
    char c = fmt[i];
    if (c != '%') {
      size_t j = fmt.find('%', i);
      if (j == std::string_view::npos) j = fmt.size();
      out.append(fmt.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    if (fmt[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    Spec sp;
    for (; i < fmt.size(); ++i) {
      char f = fmt[i];
      if (f == '#')
        sp.sharp = true;
      else if (f == '0')
        sp.zero = true;
      else if (f == '-')
        sp.minus = true;
      else if (f == '+')
        sp.plus = true;
      else if (f == ' ')
        sp.space = true;
      else
        break;
    }
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
      sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (fmt[i] - '0');
      ++i;
    }
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      sp.prec = 0;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        sp.prec = sp.prec * 10 + (fmt[i] - '0');
        ++i;
      }
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = fmt[i++];
    if (argi >= args.size()) {
      out += "%!";
      out += sp.verb;
      out += "(MISSING)";
      continue;
    }
    FormatOne(out, args[argi++], sp, wrapped);
  }
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += args[k].type();
      out += '=';
      Spec sp;
      sp.verb = 'v';
      FormatOne(out, args[k], sp, nullptr);
    }
    out += ')';
  }
  return out;
}

bool IsPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r < 0x7f) return true;
  if (r >= 0x80 && r <= 0xa0) return false;  // C1 controls and no-break space
  if (r == 0xad) return false;               // soft hyphen
  if (r >= 0xd800 && r <= 0xdfff) return false;
  if (r > 0x10ffff) return false;
  if ((r & 0xfffe) == 0xfffe) return false;  // noncharacters U+xxFFFE, U+xxFFFF
  if (r >= 0xfdd0 && r <= 0xfdef) return false;
  if (r >= 0xe000 && r <= 0xf8ff) return false;  // private use
  if (r >= 0xf0000) return false;                // supplementary private use planes
  // Separators other than the ASCII space, and format characters.
  static constexpr char32_t kRanges[][2] = {
      {0x600, 0x605},     {0x61c, 0x61c},     {0x6dd, 0x6dd},     {0x70f, 0x70f},
      {0x890, 0x891},     {0x8e2, 0x8e2},     {0x1680, 0x1680},   {0x180e, 0x180e},
      {0x2000, 0x200f},   {0x2028, 0x202f},   {0x205f, 0x2064},   {0x2066, 0x206f},
      {0x3000, 0x3000},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0x110bd, 0x110bd},
      {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a},
      {0xe0001, 0xe0001}, {0xe0020, 0xe007f},
  };
  for (const auto& range : kRanges) {
    if (r >= range[0] && r <= range[1]) return false;
  }
  return true;
}

namespace {
void AppendEscapedRune(std::string& out, char32_t r, char quote) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsPrintRune(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7f) {
    out += "\\x";
    out += kLowerHex[(r >> 4) & 15];
    out += kLowerHex[r & 15];
    return;
  }
  if (r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) r = 0xfffd;
  if (r < 0x10000) {
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out += kLowerHex[(r >> s) & 15];
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out += kLowerHex[(r >> s) & 15];
  }
}
}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto [r, width] = DecodeRune(s.substr(i));
    if (r == kRuneError && width == 1) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kLowerHex[b >> 4];
      out += kLowerHex[b & 15];
      i += 1;
      continue;
    }
    AppendEscapedRune(out, r, '"');
    i += width;
  }
  out += '"';
  return out;
}

std::string QuoteRune(int64_t r) {
  std::string out = "'";
  char32_t rr = (r < 0 || r > 0x10ffff) ? 0xfffd : static_cast<char32_t>(r);
  AppendEscapedRune(out, rr, '\'');
  out += '\'';
  return out;
}

std::string FormatFloatShortest(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // Shortest round-trip digits in scientific form: d[.ddd]e±XX.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool neg = sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = std::stoi(std::string(sci.substr(e + 1)));
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {  // Go's %v switches to exponent form at 1e+06
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int ax = exp < 0 ? -exp : exp;
    if (ax < 10) out += '0';
    out += std::to_string(ax);
    return out;
  }
  int dp = exp + 1;  // digits before the decimal point
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (static_cast<size_t>(dp) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(dp) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(dp));
    out += '.';
    out += digits.substr(static_cast<size_t>(dp));
  }
  return out;
}

}  // namespace kestrova::base

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
