#include "kep/jcs.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(_LIBCPP_VERSION)
#include <cerrno>
#include <clocale>
#include <cstdlib>
#endif

#include "base/format.h"
#include "kep/codes.h"
#include "kep/jcs_internal.h"

namespace kestrova::kep {

namespace {

#if defined(_LIBCPP_VERSION)
// libc++ (the fuzz build's standard library) has no floating-point from_chars yet. The text is
// a number the grammar already accepted, so strtod in the C locale reads it the same way,
// correctly rounded; out of range is reported as from_chars does.
std::from_chars_result fromCharsDouble(const char* first, const char* last, double& out) {
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
  const std::string text(first, last);
  char* end = nullptr;
  errno = 0;
  const double d = strtod_l(text.c_str(), &end, cLocale);
  const char* ptr = first + (end - text.c_str());
  if (errno == ERANGE && (std::isinf(d) || d == 0)) return {ptr, std::errc::result_out_of_range};
  out = d;
  return {ptr, std::errc()};
}
#else
std::from_chars_result fromCharsDouble(const char* first, const char* last, double& out) {
  return std::from_chars(first, last, out, std::chars_format::general);
}
#endif

inline bool IsWS(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte quoted as a single character: printable ASCII as itself, everything else escaped.
std::string QuoteByte(uint8_t c) {
  if (c < 0x80) return base::QuoteRune(c);
  return base::Sprintf("'\\x%02x'", static_cast<unsigned>(c));
}

// The length of the well-formed UTF-8 sequence at p (shortest form, no surrogates, at most
// U+10FFFF), or 0 when it is malformed or truncated. p[0] is at least 0x80.
size_t UTF8SeqLen(const uint8_t* p, size_t avail) {
  const uint8_t c = p[0];
  auto cont = [&](size_t i, uint8_t lo = 0x80, uint8_t hi = 0xBF) {
    return i < avail && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

void AppendUTF8(std::string& out, char32_t r) {
  char buf[4];
  size_t n;
  if (r < 0x80) {
    buf[0] = static_cast<char>(r);
    n = 1;
  } else if (r < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (r >> 6));
    buf[1] = static_cast<char>(0x80 | (r & 0x3F));
    n = 2;
  } else if (r < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (r >> 12));
    buf[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (r & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (r >> 18));
    buf[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (r & 0x3F));
    n = 4;
  }
  out.append(buf, n);
}

class parser {
 public:
  parser(std::string_view data, bool floatMode, bool lastDuplicateWins = false)
      : p_(reinterpret_cast<const uint8_t*>(data.data())),
        size_(data.size()),
        floatMode_(floatMode),
        lastDuplicateWins_(lastDuplicateWins) {}

  base::Error Parse(jsonValue& root) {
    SkipWS();
    if (!ParseValue(root, 0)) return err_;
    SkipWS();
    if (pos_ < size_) {
      Fail(pos_, "trailing data");
      return err_;
    }
    return {};
  }

 private:
  bool Fail(size_t offset, std::string_view msg) {
    err_ = base::Errorf("json at offset %d: %s: %w", offset, msg, ErrInvalidJSON);
    atEnd_ = offset >= size_;
    return false;
  }

 public:
  // Whether the last failure came from running out of input (a text cut short), as opposed
  // to a byte that no continuation could make valid.
  bool FailedAtEnd() const { return atEnd_; }

 private:
  // A failure found where the input ends that no further bytes could mend.
  bool Damaged(size_t offset, std::string_view msg) {
    Fail(offset, msg);
    atEnd_ = false;
    return false;
  }

  void SkipWS() {
    while (pos_ < size_ && IsWS(p_[pos_])) ++pos_;
  }

  bool ParseValue(jsonValue& out, int depth) {
    if (pos_ >= size_) return Fail(pos_, "unexpected end of input");
    const uint8_t c = p_[pos_];
    switch (c) {
      case '"':
        out.kind = jsonKind::kString;
        ++pos_;
        return ParseString(out.s);
      case '[':
        return ParseArray(out, depth);
      case '{':
        return ParseObject(out, depth);
      case 't':
        out.kind = jsonKind::kBool;
        out.b = true;
        return Literal("true");
      case 'f':
        out.kind = jsonKind::kBool;
        out.b = false;
        return Literal("false");
      case 'n':
        out.kind = jsonKind::kNull;
        return Literal("null");
      default:
        if (c == '-' || IsDigit(c)) return ParseNumber(out);
        return Fail(pos_, "unexpected character " + QuoteByte(c));
    }
  }

  bool Literal(std::string_view word) {
    if (size_ - pos_ < word.size() || std::memcmp(p_ + pos_, word.data(), word.size()) != 0) {
      Fail(pos_, "invalid literal");
      // "tr" at the very end is a cut-short "true", not a wrong word.
      const size_t have = size_ - pos_;
      atEnd_ = have < word.size() && std::memcmp(p_ + pos_, word.data(), have) == 0;
      return false;
    }
    pos_ += word.size();
    return true;
  }

  size_t Digits() {
    const size_t start = pos_;
    while (pos_ < size_ && IsDigit(p_[pos_])) ++pos_;
    return pos_ - start;
  }

  bool ParseNumber(jsonValue& out) {
    const size_t start = pos_;
    const bool neg = p_[pos_] == '-';
    if (neg) ++pos_;
    const size_t intStart = pos_;
    const size_t intDigits = Digits();
    if (intDigits == 0) return Fail(pos_, "invalid number");
    if (p_[intStart] == '0' && intDigits > 1) return Damaged(pos_, "number with leading zero");
    const bool intZero = p_[intStart] == '0';  // the integer part is exactly "0"
    if (neg && intZero && !floatMode_) return Damaged(pos_, "negative zero");
    out.kind = jsonKind::kNumber;

    if (pos_ < size_ && (p_[pos_] == '.' || p_[pos_] == 'e' || p_[pos_] == 'E')) {
      if (!floatMode_) return Fail(pos_, "non-integer number");
      return ParseFloatTail(out, start, neg, intDigits, intZero);
    }

    if (neg && intZero) return Damaged(pos_, "negative zero");
    // 2^53-1 has 16 digits; without leading zeros, more digits are always out of range.
    if (intDigits > 16) return Damaged(pos_, "integer outside ±(2^53-1)");
    int64_t v = 0;
    for (size_t i = intStart; i < pos_; ++i) v = v * 10 + (p_[i] - '0');
    if (v > kMaxJSONInt) return Damaged(pos_, "integer outside ±(2^53-1)");
    out.n = neg ? -v : v;
    out.isFloat = false;
    return true;
  }

  bool ParseFloatTail(jsonValue& out, size_t start, bool neg, size_t intDigits, bool intZero) {
    size_t fracStart = pos_, fracDigits = 0;
    if (p_[pos_] == '.') {
      ++pos_;
      fracStart = pos_;
      fracDigits = Digits();
      if (fracDigits == 0) return Fail(pos_, "invalid number: no digits after '.'");
    }
    int64_t exp = 0;
    if (pos_ < size_ && (p_[pos_] == 'e' || p_[pos_] == 'E')) {
      ++pos_;
      bool expNeg = false;
      if (pos_ < size_ && (p_[pos_] == '+' || p_[pos_] == '-')) {
        expNeg = p_[pos_] == '-';
        ++pos_;
      }
      const size_t expStart = pos_;
      if (Digits() == 0) return Fail(pos_, "invalid number: no digits in exponent");
      for (size_t i = expStart; i < pos_; ++i) {
        exp = std::min<int64_t>(exp * 10 + (p_[i] - '0'), 1'000'000'000);  // saturate
      }
      if (expNeg) exp = -exp;
    }
    // The first non-zero digit of the fraction when the integer part is 0.
    size_t firstNonZero = fracDigits;
    if (intZero) {
      for (size_t i = 0; i < fracDigits; ++i) {
        if (p_[fracStart + i] != '0') {
          firstNonZero = i;
          break;
        }
      }
      if (neg && firstNonZero == fracDigits) return Fail(pos_, "negative zero");
    }

    double d = 0;
    const char* first = reinterpret_cast<const char*>(p_ + start);
    const char* last = reinterpret_cast<const char*>(p_ + pos_);
    auto res = fromCharsDouble(first, last, d);
    if (res.ec == std::errc::result_out_of_range) {
      // from_chars reports both overflow and underflow this way and leaves d untouched. The
      // decimal exponent of the leading digit tells them apart: a value below 1 cannot
      // overflow, one of 1 or more cannot underflow.
      const int64_t sciExp = intZero ? exp - static_cast<int64_t>(firstNonZero) - 1
                                     : exp + static_cast<int64_t>(intDigits) - 1;
      if (sciExp >= 0) return Fail(pos_, "number is not a finite float64");
      d = neg ? -0.0 : 0.0;
    } else if (res.ec != std::errc() || res.ptr != last || !std::isfinite(d)) {
      return Fail(pos_, "number is not a finite float64");
    }
    out.isFloat = true;
    out.f = d;
    return true;
  }

  // Reads the four hexadecimal digits of a u escape; pos_ is just after the 'u'.
  bool Hex4(char32_t& r) {
    if (size_ - pos_ < 4) return Fail(pos_, "short unicode escape");
    r = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = HexValue(p_[pos_]);
      ++pos_;
      if (h < 0) return Fail(pos_, "invalid unicode escape");
      r = (r << 4) | static_cast<char32_t>(h);
    }
    return true;
  }

  // pos_ is just after the opening quotation mark.
  bool ParseString(std::string& s) {
    for (;;) {
      const size_t run = pos_;
      while (pos_ < size_) {
        const uint8_t c = p_[pos_];
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      s.append(reinterpret_cast<const char*>(p_ + run), pos_ - run);
      if (pos_ >= size_) return Fail(size_, "unterminated string");
      const uint8_t c = p_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return Fail(pos_, "control character in string");
      if (c >= 0x80) {
        const size_t n = UTF8SeqLen(p_ + pos_, size_ - pos_);
        if (n == 0) return Fail(pos_, "invalid UTF-8");
        s.append(reinterpret_cast<const char*>(p_ + pos_), n);
        pos_ += n;
        continue;
      }
      // A backslash.
      ++pos_;
      if (pos_ >= size_) return Fail(pos_, "unterminated escape");
      const uint8_t e = p_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          s.push_back(static_cast<char>(e));
          break;
        case 'b':
          s.push_back('\b');
          break;
        case 'f':
          s.push_back('\f');
          break;
        case 'n':
          s.push_back('\n');
          break;
        case 'r':
          s.push_back('\r');
          break;
        case 't':
          s.push_back('\t');
          break;
        case 'u': {
          char32_t r = 0;
          if (!Hex4(r)) return false;
          if (r >= 0xDC00 && r <= 0xDFFF) return Fail(pos_, "lone low surrogate");
          if (r >= 0xD800 && r <= 0xDBFF) {
            if (size_ - pos_ < 2 || p_[pos_] != '\\' || p_[pos_ + 1] != 'u') {
              return Fail(pos_, "lone high surrogate");
            }
            pos_ += 2;
            char32_t lo = 0;
            if (!Hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return Fail(pos_, "lone high surrogate");
            r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
          }
          AppendUTF8(s, r);
          break;
        }
        default:
          return Fail(pos_, "invalid escape " + QuoteByte(e));
      }
    }
  }

  bool Deeper(int depth) {
    if (depth + 1 > kMaxJSONDepth) {
      return Fail(pos_, base::Sprintf("more than %d nested arrays/objects", kMaxJSONDepth));
    }
    return true;
  }

  bool ParseArray(jsonValue& out, int depth) {
    if (!Deeper(depth)) return false;
    out.kind = jsonKind::kArray;
    ++pos_;
    SkipWS();
    if (pos_ < size_ && p_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      SkipWS();
      out.arr.emplace_back();
      if (!ParseValue(out.arr.back(), depth + 1)) return false;
      SkipWS();
      if (pos_ >= size_) return Fail(pos_, "unterminated array");
      const uint8_t c = p_[pos_];
      if (c == ',') {
        ++pos_;
        continue;
      }
      if (c == ']') {
        ++pos_;
        return true;
      }
      return Fail(pos_, "expected ',' or ']'");
    }
  }

  bool ParseObject(jsonValue& out, int depth) {
    if (!Deeper(depth)) return false;
    out.kind = jsonKind::kObject;
    ++pos_;
    SkipWS();
    if (pos_ < size_ && p_[pos_] == '}') {
      ++pos_;
      return true;
    }
    // Members are collected on a stack shared by all open objects and moved once into their
    // sorted places: one exact allocation per object, no moves while sorting.
    const size_t base = stack_.size();
    for (;;) {
      SkipWS();
      if (pos_ >= size_ || p_[pos_] != '"') return Fail(pos_, "expected object key");
      ++pos_;
      jsonMember m;
      if (!ParseString(m.key)) return false;
      SkipWS();
      if (pos_ >= size_ || p_[pos_] != ':') return Fail(pos_, "expected ':'");
      ++pos_;
      SkipWS();
      if (!ParseValue(m.value, depth + 1)) return false;
      stack_.push_back(std::move(m));
      SkipWS();
      if (pos_ >= size_) return Fail(pos_, "unterminated object");
      const uint8_t c = p_[pos_];
      if (c == ',') {
        ++pos_;
        continue;
      }
      if (c == '}') {
        ++pos_;
        break;
      }
      return Fail(pos_, "expected ',' or '}'");
    }
    const jsonMember* ms = stack_.data() + base;
    const size_t n = stack_.size() - base;
    uint32_t inlineOrder[32];
    std::vector<uint32_t> heapOrder;
    uint32_t* order = inlineOrder;
    if (n > std::size(inlineOrder)) {
      heapOrder.resize(n);
      order = heapOrder.data();
    }
    for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
    auto less = [ms](uint32_t a, uint32_t b) { return compareUTF16(ms[a].key, ms[b].key) < 0; };
    if (n > std::size(inlineOrder)) {
      std::stable_sort(order, order + n, less);
    } else {
      for (size_t i = 1; i < n; ++i) {
        const uint32_t v = order[i];
        size_t j = i;
        while (j > 0 && less(v, order[j - 1])) {
          order[j] = order[j - 1];
          --j;
        }
        order[j] = v;
      }
    }
    for (size_t i = 1; i < n; ++i) {
      if (ms[order[i]].key == ms[order[i - 1]].key && !lastDuplicateWins_) {
        return Damaged(pos_, "duplicate key " + base::Quote(ms[order[i]].key));
      }
    }
    out.obj.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      // The sort is stable: of equal keys the last one written comes last.
      if (i + 1 < n && ms[order[i]].key == ms[order[i + 1]].key) continue;
      out.obj.push_back(std::move(stack_[base + order[i]]));
    }
    stack_.erase(stack_.begin() + static_cast<ptrdiff_t>(base), stack_.end());
    return true;
  }

  const uint8_t* p_;
  size_t size_;
  size_t pos_ = 0;
  bool floatMode_;
  bool lastDuplicateWins_;
  base::Error err_;
  bool atEnd_ = false;
  // The members of the objects being read, innermost last.
  std::vector<jsonMember> stack_;
};

// ECMAScript Number.prototype.toString of a double, as RFC 8785 writes numbers, into out (at
// least 32 bytes); returns the length.
size_t FormatES(double v, char* out) {
  char* p = out;
  if (!std::isfinite(v)) {
    std::memcpy(p, "null", 4);  // what JSON.stringify writes; the reader never produces these
    return 4;
  }
  if (v == 0) {
    *p = '0';
    return 1;
  }
  char tmp[40];
  auto res = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::scientific);
  std::string_view sci(tmp, static_cast<size_t>(res.ptr - tmp));
  if (sci[0] == '-') {
    *p++ = '-';
    sci.remove_prefix(1);
  }
  const size_t epos = sci.find('e');
  char digits[24];
  int k = 0;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits[k++] = c;
  }
  int e10 = 0;
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+'), sci.data() + sci.size(), e10);
  const int n = e10 + 1;  // value = 0.d1d2...dk × 10^n
  auto put = [&p](const char* src, int len) {
    std::memcpy(p, src, static_cast<size_t>(len));
    p += len;
  };
  auto zeros = [&p](int len) {
    std::memset(p, '0', static_cast<size_t>(len));
    p += len;
  };
  if (k <= n && n <= 21) {
    put(digits, k);
    zeros(n - k);
  } else if (0 < n && n <= 21) {
    put(digits, n);
    *p++ = '.';
    put(digits + n, k - n);
  } else if (-6 < n && n <= 0) {
    put("0.", 2);
    zeros(-n);
    put(digits, k);
  } else {
    *p++ = digits[0];
    if (k > 1) {
      *p++ = '.';
      put(digits + 1, k - 1);
    }
    *p++ = 'e';
    *p++ = n - 1 >= 0 ? '+' : '-';
    p = std::to_chars(p, p + 3, std::abs(n - 1)).ptr;  // at most 324
  }
  return static_cast<size_t>(p - out);
}

// How each byte is written inside a string literal: 0 unchanged, else the escape's length.
constexpr std::array<uint8_t, 256> MakeEscapeTable() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 6;
  t['\b'] = t['\t'] = t['\n'] = t['\f'] = t['\r'] = 2;
  t['"'] = t['\\'] = 2;
  return t;
}
constexpr std::array<uint8_t, 256> kEscape = MakeEscapeTable();

size_t StringSize(std::string_view text) {
  size_t n = text.size() + 2;
  for (char c : text) {
    const uint8_t e = kEscape[static_cast<uint8_t>(c)];
    if (e) n += e - 1;
  }
  return n;
}

// The escape of a byte that kEscape marks, at p; returns its end.
char* WriteEscape(uint8_t c, char* p) {
  static constexpr char kHex[] = "0123456789abcdef";
  *p++ = '\\';
  switch (c) {
    case '"':
    case '\\':
      *p++ = static_cast<char>(c);
      break;
    case '\b':
      *p++ = 'b';
      break;
    case '\t':
      *p++ = 't';
      break;
    case '\n':
      *p++ = 'n';
      break;
    case '\f':
      *p++ = 'f';
      break;
    case '\r':
      *p++ = 'r';
      break;
    default:
      *p++ = 'u';
      *p++ = '0';
      *p++ = '0';
      *p++ = kHex[c >> 4];
      *p++ = kHex[c & 0xF];
  }
  return p;
}

char* WriteString(std::string_view text, char* p) {
  *p++ = '"';
  const char* run = text.data();
  const char* end = text.data() + text.size();
  for (const char* q = run; q < end; ++q) {
    const uint8_t c = static_cast<uint8_t>(*q);
    if (!kEscape[c]) continue;
    std::memcpy(p, run, static_cast<size_t>(q - run));
    p += q - run;
    run = q + 1;
    p = WriteEscape(c, p);
  }
  std::memcpy(p, run, static_cast<size_t>(end - run));
  p += end - run;
  *p++ = '"';
  return p;
}

size_t IntSize(int64_t n) {
  uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  size_t len = n < 0 ? 2 : 1;
  while (u >= 10) {
    u /= 10;
    ++len;
  }
  return len;
}

// The exact size of the canonical form, so that writing needs one allocation and no checks.
size_t CanonicalSize(const jsonValue& v) {
  switch (v.kind) {
    case jsonKind::kNull:
      return 4;
    case jsonKind::kBool:
      return v.b ? 4 : 5;
    case jsonKind::kNumber:
      if (v.isFloat) {
        char tmp[32];
        return FormatES(v.f, tmp);
      }
      return IntSize(v.n);
    case jsonKind::kString:
      return StringSize(v.s);
    case jsonKind::kArray: {
      size_t n = 2 + (v.arr.empty() ? 0 : v.arr.size() - 1);
      for (const jsonValue& e : v.arr) n += CanonicalSize(e);
      return n;
    }
    case jsonKind::kObject: {
      size_t n = 2 + (v.obj.empty() ? 0 : v.obj.size() - 1);
      for (const jsonMember& m : v.obj) n += StringSize(m.key) + 1 + CanonicalSize(m.value);
      return n;
    }
  }
  return 0;
}

char* WriteCanonical(const jsonValue& v, char* p) {
  switch (v.kind) {
    case jsonKind::kNull:
      std::memcpy(p, "null", 4);
      return p + 4;
    case jsonKind::kBool:
      if (v.b) {
        std::memcpy(p, "true", 4);
        return p + 4;
      }
      std::memcpy(p, "false", 5);
      return p + 5;
    case jsonKind::kNumber:
      if (v.isFloat) return p + FormatES(v.f, p);
      return std::to_chars(p, p + IntSize(v.n), v.n).ptr;
    case jsonKind::kString:
      return WriteString(v.s, p);
    case jsonKind::kArray: {
      *p++ = '[';
      bool first = true;
      for (const jsonValue& e : v.arr) {
        if (!first) *p++ = ',';
        first = false;
        p = WriteCanonical(e, p);
      }
      *p++ = ']';
      return p;
    }
    case jsonKind::kObject: {
      *p++ = '{';
      bool first = true;
      for (const jsonMember& m : v.obj) {
        if (!first) *p++ = ',';
        first = false;
        p = WriteString(m.key, p);
        *p++ = ':';
        p = WriteCanonical(m.value, p);
      }
      *p++ = '}';
      return p;
    }
  }
  return p;
}

// The rank of a byte in UTF-16 order. UTF-8 byte order is code-point order, and code-point
// order is UTF-16 order except that characters above U+FFFF (lead bytes 0xF0 and up, whose
// UTF-16 form starts with a surrogate 0xD800..0xDBFF) sort before U+E000..U+FFFF (lead bytes
// 0xEE and 0xEF). Continuation bytes only differ between characters of the same lead byte,
// where byte order is already right. The rank is a total order on all bytes, so malformed
// keys still sort consistently.
inline unsigned Rank(uint8_t c) {
  if (c == 0xEE || c == 0xEF) return c + 0x20u;  // above 0xFF
  return c;
}

bool KeyLess(const jsonMember& x, const jsonMember& y) { return compareUTF16(x.key, y.key) < 0; }

// Bytes that a string literal's text copies unchanged: printable ASCII but for the quotation
// mark and the backslash.
constexpr std::array<bool, 256> MakePlainTable() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}
constexpr std::array<bool, 256> kPlain = MakePlainTable();

// The canonical form written straight from the text, without a tree: objects are written as
// they come and their members moved into order when the object closes. It accepts exactly the
// texts the reader accepts in integer mode and writes what the tree would, but reports no
// reasons: on any failure the caller reads the text again with the reader for its error.
//
// Nothing in the canonical form is longer than the text it comes from (whitespace is dropped,
// numbers and literals are copied, an escape never grows), so the output is never ahead of the
// input: a buffer of the text's size holds it, and a 16-byte store at the output is safe
// wherever a 16-byte load at the input is.
class canonicalWriter {
 public:
  canonicalWriter(std::string_view data, char* out)
      : start_(reinterpret_cast<const uint8_t*>(data.data())),
        p_(start_),
        end_(p_ + data.size()),
        out_(out),
        w_(out) {}

  // The end of the canonical form written at out, or null when the reader would refuse the
  // text.
  char* Run() {
    SkipWS();
    if (!Value(0)) return nullptr;
    SkipWS();
    return p_ == end_ ? w_ : nullptr;
  }

 private:
  // A member written so far: its key as read (in the text, or in keys_ when it had escapes)
  // and where its canonical "key":value sits in the output.
  struct member {
    size_t key;
    size_t keyLen;
    bool decoded;
    size_t start;
    size_t end;
  };

  void SkipWS() {
    while (p_ < end_ && IsWS(*p_)) ++p_;
  }

  bool Value(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': {
        bool escaped = false;
        return String<false>(w_, escaped);
      }
      case '[':
        return Array(depth);
      case '{':
        return Object(depth);
      case 't':
        return Word("true", 4);
      case 'f':
        return Word("false", 5);
      case 'n':
        return Word("null", 4);
      default:
        return Number();
    }
  }

  bool Word(const char* word, size_t n) {
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    std::memcpy(w_, word, n);
    p_ += n;
    w_ += n;
    return true;
  }

  // An integer is its own canonical form once the reader's rules hold: no leading zero, no
  // negative zero, within ±(2^53-1), no fraction or exponent.
  bool Number() {
    const uint8_t* start = p_;
    if (*p_ == '-') ++p_;
    const uint8_t* digits = p_;
    int64_t v = 0;
    while (p_ < end_ && IsDigit(*p_) && p_ - digits < 17) v = v * 10 + (*p_++ - '0');
    const ptrdiff_t n = p_ - digits;
    if (n == 0 || n > 16 || v > kMaxJSONInt) return false;
    if (*digits == '0' && (n > 1 || digits != start)) return false;
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    std::memcpy(w_, start, static_cast<size_t>(p_ - start));
    w_ += p_ - start;
    return true;
  }

  // Reads the string literal at p_ and writes at w either its canonical literal or, when
  // kDecoded, only its text with the escapes resolved. escaped tells whether it had any.
  template <bool kDecoded>
  bool String(char*& w, bool& escaped) {
    ++p_;
    if (!kDecoded) *w++ = '"';
    for (;;) {
#if defined(__SSE2__)
      // Sixteen bytes at a time up to the first that is not plain.
      while (end_ - p_ >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
        const __m128i special = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                         _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
            _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));  // signed: also every byte of 0x80 up
        const int mask = _mm_movemask_epi8(special);
        const int n = mask != 0 ? std::countr_zero(static_cast<unsigned>(mask)) : 16;
        p_ += n;
        w += n;
        if (mask != 0) break;
      }
#endif
      while (p_ < end_ && kPlain[*p_]) *w++ = static_cast<char>(*p_++);
      if (p_ == end_) return false;
      const uint8_t c = *p_;
      if (c == '"') {
        ++p_;
        if (!kDecoded) *w++ = '"';
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const size_t n = UTF8SeqLen(p_, static_cast<size_t>(end_ - p_));
        if (n == 0) return false;
        std::memcpy(w, p_, n);
        p_ += n;
        w += n;
        continue;
      }
      escaped = true;
      char32_t r = 0;
      if (!Escape(r)) return false;
      if (!kDecoded && r < 0x80 && kEscape[r]) {
        w = WriteEscape(static_cast<uint8_t>(r), w);
      } else {
        w = WriteUTF8(r, w);
      }
    }
  }

  // The character of the escape at p_ (a backslash), as the reader resolves it.
  bool Escape(char32_t& r) {
    if (end_ - p_ < 2) return false;
    const uint8_t e = p_[1];
    p_ += 2;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        r = e;
        return true;
      case 'b':
        r = '\b';
        return true;
      case 'f':
        r = '\f';
        return true;
      case 'n':
        r = '\n';
        return true;
      case 'r':
        r = '\r';
        return true;
      case 't':
        r = '\t';
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    if (!Hex4(r) || (r >= 0xDC00 && r <= 0xDFFF)) return false;
    if (r < 0xD800 || r > 0xDBFF) return true;
    char32_t lo = 0;
    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
    p_ += 2;
    if (!Hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
    r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
    return true;
  }

  bool Hex4(char32_t& r) {
    if (end_ - p_ < 4) return false;
    r = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = HexValue(p_[i]);
      if (h < 0) return false;
      r = (r << 4) | static_cast<char32_t>(h);
    }
    p_ += 4;
    return true;
  }

  static char* WriteUTF8(char32_t r, char* w) {
    if (r < 0x80) {
      *w++ = static_cast<char>(r);
    } else if (r < 0x800) {
      *w++ = static_cast<char>(0xC0 | (r >> 6));
      *w++ = static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
      *w++ = static_cast<char>(0xE0 | (r >> 12));
      *w++ = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      *w++ = static_cast<char>(0x80 | (r & 0x3F));
    } else {
      *w++ = static_cast<char>(0xF0 | (r >> 18));
      *w++ = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
      *w++ = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      *w++ = static_cast<char>(0x80 | (r & 0x3F));
    }
    return w;
  }

  bool Array(int depth) {
    if (depth + 1 > kMaxJSONDepth) return false;
    ++p_;
    *w_++ = '[';
    SkipWS();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      *w_++ = ']';
      return true;
    }
    for (;;) {
      SkipWS();
      if (!Value(depth + 1)) return false;
      SkipWS();
      if (p_ == end_) return false;
      const uint8_t c = *p_++;
      *w_++ = static_cast<char>(c);
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  bool Object(int depth) {
    if (depth + 1 > kMaxJSONDepth) return false;
    ++p_;
    *w_++ = '{';
    SkipWS();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      *w_++ = '}';
      return true;
    }
    const size_t base = members_.size();
    const size_t keysBase = keys_.size();
    for (;;) {
      SkipWS();
      if (p_ == end_ || *p_ != '"') return false;
      if (!Key()) return false;
      SkipWS();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      *w_++ = ':';
      SkipWS();
      if (!Value(depth + 1)) return false;
      members_.back().end = static_cast<size_t>(w_ - out_);
      SkipWS();
      if (p_ == end_) return false;
      const uint8_t c = *p_++;
      if (c == '}') break;
      if (c != ',') return false;
      *w_++ = ',';
    }
    if (!Order(base)) return false;
    members_.resize(base);
    keys_.resize(keysBase);
    *w_++ = '}';
    return true;
  }

  // Writes the key at p_ and records a member for it.
  bool Key() {
    const uint8_t* open = p_;
    member m{static_cast<size_t>(open + 1 - start_), 0, false, static_cast<size_t>(w_ - out_), 0};
    bool escaped = false;
    if (!String<false>(w_, escaped)) return false;
    m.keyLen = static_cast<size_t>(p_ - 1 - (open + 1));
    if (escaped) {
      // Keys are compared as text: resolve the escapes once more, into keys_. The spare 16
      // bytes take the vector copy's overshoot.
      const uint8_t* after = p_;
      p_ = open;
      const size_t at = keys_.size();
      keys_.resize(at + m.keyLen + 16);
      char* w = keys_.data() + at;
      if (!String<true>(w, escaped)) return false;
      p_ = after;
      m = member{at, static_cast<size_t>(w - (keys_.data() + at)), true, m.start, 0};
      keys_.resize(at + m.keyLen);
    }
    members_.push_back(m);
    return true;
  }

  std::string_view KeyOf(const member& m) const {
    const char* base = m.decoded ? keys_.data() : reinterpret_cast<const char*>(start_);
    return {base + m.key, m.keyLen};
  }

  // Puts the members from base on in key order (they are written in text order), refusing
  // equal keys as the reader does.
  bool Order(size_t base) {
    const member* ms = members_.data() + base;
    const size_t n = members_.size() - base;
    bool sorted = true;
    for (size_t i = 1; i < n; ++i) {
      const int c = compareUTF16(KeyOf(ms[i - 1]), KeyOf(ms[i]));
      if (c == 0) return false;
      if (c > 0) sorted = false;
    }
    if (sorted) return true;
    order_.resize(n);
    for (size_t i = 0; i < n; ++i) order_[i] = static_cast<uint32_t>(i);
    std::sort(order_.begin(), order_.end(),
              [&](uint32_t a, uint32_t b) { return compareUTF16(KeyOf(ms[a]), KeyOf(ms[b])) < 0; });
    for (size_t i = 1; i < n; ++i) {
      if (KeyOf(ms[order_[i - 1]]) == KeyOf(ms[order_[i]])) return false;
    }
    char* first = out_ + ms[0].start;
    const size_t len = static_cast<size_t>(w_ - first);
    scratch_.resize(len);
    std::memcpy(scratch_.data(), first, len);
    char* q = first;
    for (size_t i = 0; i < n; ++i) {
      const member& m = ms[order_[i]];
      if (i != 0) *q++ = ',';
      std::memcpy(q, scratch_.data() + (m.start - ms[0].start), m.end - m.start);
      q += m.end - m.start;
    }
    return true;
  }

  const uint8_t* start_;
  const uint8_t* p_;
  const uint8_t* end_;
  char* out_;
  char* w_;
  std::vector<member> members_;  // of the objects being written, innermost last
  std::string keys_;             // resolved keys of those members that had escapes
  std::vector<uint32_t> order_;
  std::string scratch_;
};

}  // namespace

int compareUTF16(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  const auto mm = std::mismatch(a.data(), a.data() + n, b.data());
  if (mm.first == a.data() + n) {
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
  }
  const unsigned ra = Rank(static_cast<uint8_t>(*mm.first));
  const unsigned rb = Rank(static_cast<uint8_t>(*mm.second));
  return ra < rb ? -1 : 1;
}

base::Error sortMembers(std::vector<jsonMember>& members) {
  const size_t n = members.size();
  if (n < 2) return {};
  bool sorted = true;
  for (size_t i = 1; i < n && sorted; ++i) sorted = !KeyLess(members[i], members[i - 1]);
  if (!sorted) {
    if (n > 16) {
      std::stable_sort(members.begin(), members.end(), KeyLess);
    } else {
      // Insertion sort: stable and quickest for the few members of a message.
      for (size_t i = 1; i < n; ++i) {
        if (!KeyLess(members[i], members[i - 1])) continue;
        jsonMember m = std::move(members[i]);
        size_t j = i;
        while (j > 0 && KeyLess(m, members[j - 1])) {
          members[j] = std::move(members[j - 1]);
          --j;
        }
        members[j] = std::move(m);
      }
    }
  }
  for (size_t i = 1; i < n; ++i) {
    if (members[i].key == members[i - 1].key) {
      return base::Errorf("duplicate key %q", members[i].key);
    }
  }
  return {};
}
bool operator==(const jsonValue& a, const jsonValue& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case jsonKind::kNull:
      return true;
    case jsonKind::kBool:
      return a.b == b.b;
    case jsonKind::kNumber:
      if (a.isFloat != b.isFloat) return false;
      return a.isFloat ? a.f == b.f : a.n == b.n;
    case jsonKind::kString:
      return a.s == b.s;
    case jsonKind::kArray:
      return a.arr == b.arr;
    case jsonKind::kObject:
      return a.obj == b.obj;
  }
  return false;
}

std::string& jsonValue::appendCanonical(std::string& buf) const {
  const size_t old = buf.size();
  const size_t n = CanonicalSize(*this);
  buf.resize_and_overwrite(old + n, [&](char* d, size_t) {
    return static_cast<size_t>(WriteCanonical(*this, d + old) - d);
  });
  return buf;
}

std::string& appendJSONString(std::string& buf, std::string_view text) {
  const size_t old = buf.size();
  buf.resize_and_overwrite(old + StringSize(text), [&](char* d, size_t) {
    return static_cast<size_t>(WriteString(text, d + old) - d);
  });
  return buf;
}

base::Result<jsonValue> parseJSONMode(std::string_view data, bool floatMode) {
  jsonValue root;
  parser p(data, floatMode);
  if (base::Error err = p.Parse(root)) return base::Fail(std::move(err));
  return root;
}

base::Result<jsonValue> parseJSONLastKeyWins(std::string_view data, bool floatMode) {
  jsonValue root;
  parser p(data, floatMode, /*lastDuplicateWins=*/true);
  if (base::Error err = p.Parse(root)) return base::Fail(std::move(err));
  return root;
}

base::Result<jsonValue> parseJSON(std::string_view data) { return parseJSONMode(data, false); }

base::Result<jsonValue> parseJSONPrefix(std::string_view data, bool& endOfInput) {
  jsonValue root;
  parser p(data, false);
  endOfInput = false;
  if (base::Error err = p.Parse(root)) {
    endOfInput = p.FailedAtEnd();
    return base::Fail(std::move(err));
  }
  return root;
}

bool internal::canonicalDirect(std::string_view data, std::string& out) {
  const size_t old = out.size();
  bool written = false;
  out.resize_and_overwrite(old + data.size(), [&](char* d, size_t) {
    char* end = canonicalWriter(data, d + old).Run();
    written = end != nullptr;
    return written ? static_cast<size_t>(end - d) : old;
  });
  return written;
}

base::Error CanonicalJSON(std::string_view data, std::string& out) {
  if (internal::canonicalDirect(data, out)) return {};
  jsonValue root;
  parser p(data, false);
  if (base::Error err = p.Parse(root)) return err;
  // Not reached while the direct path takes every text the reader takes; kept so that a gap
  // there would cost time, never a result.
  root.appendCanonical(out);
  return {};
}

base::Result<std::string> CanonicalJSON(std::string_view data) {
  std::string out;
  if (base::Error err = CanonicalJSON(data, out)) return base::Fail(std::move(err));
  return out;
}

std::string_view jsonKindName(jsonKind kind) {
  switch (kind) {
    case jsonKind::kNull:
      return "null";
    case jsonKind::kBool:
      return "boolean";
    case jsonKind::kNumber:
      return "number";
    case jsonKind::kString:
      return "string";
    case jsonKind::kArray:
      return "array";
    case jsonKind::kObject:
      return "object";
  }
  return "value";
}

}  // namespace kestrova::kep
