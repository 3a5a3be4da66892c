#include "base/json.h"

#include <charconv>
#include <string>

#include "base/format.h"
#include "base/utf8.h"

namespace kestrova::base {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<JSONValue> Run() {
    JSONValue v;
    SkipSpace();
    if (Error err = Value(v, 0)) return Fail(err);
    SkipSpace();
    if (pos_ != s_.size()) return Fail(Bad("unexpected data after the value"));
    return v;
  }

 private:
  Error Bad(std::string_view what) const {
    return Errorf("json at offset %d: %s: %w", pos_, what, ErrBadJSON);
  }

  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }

  bool Literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  Error Value(JSONValue& v, int depth) {
    if (pos_ >= s_.size()) return Bad("unexpected end of input");
    const size_t start = pos_;
    Error err;
    switch (s_[pos_]) {
      case '{':
        err = Object(v, depth + 1);
        break;
      case '[':
        err = Array(v, depth + 1);
        break;
      case '"':
        v.kind = JSONKind::kString;
        err = String(v.text);
        break;
      case 't':
        if (!Literal("true")) return Bad("invalid literal");
        v.kind = JSONKind::kBool;
        v.boolean = true;
        break;
      case 'f':
        if (!Literal("false")) return Bad("invalid literal");
        v.kind = JSONKind::kBool;
        break;
      case 'n':
        if (!Literal("null")) return Bad("invalid literal");
        v.kind = JSONKind::kNull;
        break;
      default:
        err = Number(v);
        break;
    }
    if (err) return err;
    v.raw = s_.substr(start, pos_ - start);
    return {};
  }

  Error Number(JSONValue& v) {
    const size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size() || !IsDigit(s_[pos_]))
      return Bad("invalid character looking for a value");
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (pos_ >= s_.size() || !IsDigit(s_[pos_])) return Bad("invalid number");
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size() || !IsDigit(s_[pos_])) return Bad("invalid number");
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    }
    v.kind = JSONKind::kNumber;
    v.text = std::string(s_.substr(start, pos_ - start));
    return {};
  }

  Error Hex4(char32_t& out) {
    if (pos_ + 4 > s_.size()) return Bad("invalid escape");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = HexValue(s_[pos_ + i]);
      if (h < 0) return Bad("invalid escape");
      out = out * 16 + static_cast<char32_t>(h);
    }
    pos_ += 4;
    return {};
  }

  Error String(std::string& out) {
    ++pos_;  // opening quote
    out.clear();
    while (true) {
      if (pos_ >= s_.size()) return Bad("unexpected end of input in a string");
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c < 0x20) return Bad("control character in a string");
      if (c == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) return Bad("unexpected end of input in a string");
        const char e = s_[pos_++];
        switch (e) {
          case '"':
            out.push_back('"');
            break;
          case '\\':
            out.push_back('\\');
            break;
          case '/':
            out.push_back('/');
            break;
          case 'b':
            out.push_back('\b');
            break;
          case 'f':
            out.push_back('\f');
            break;
          case 'n':
            out.push_back('\n');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case 't':
            out.push_back('\t');
            break;
          case 'u': {
            char32_t r = 0;
            if (Error err = Hex4(r)) return err;
            if (r >= 0xD800 && r < 0xDC00) {
              // A high surrogate counts only with a low one right after it.
              if (pos_ + 6 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
                const size_t save = pos_;
                pos_ += 2;
                char32_t lo = 0;
                if (Error err = Hex4(lo)) return err;
                if (lo >= 0xDC00 && lo < 0xE000) {
                  r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
                } else {
                  pos_ = save;
                  r = kRuneError;
                }
              } else {
                r = kRuneError;
              }
            } else if (r >= 0xDC00 && r < 0xE000) {
              r = kRuneError;
            }
            AppendRune(out, r);
            break;
          }
          default:
            --pos_;
            return Bad("invalid escape");
        }
        continue;
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      auto [r, width] = DecodeRune(s_.substr(pos_));
      if (r == kRuneError && width == 1) {
        AppendRune(out, kRuneError);
      } else {
        out.append(s_.substr(pos_, width));
      }
      pos_ += width;
    }
  }

  Error Array(JSONValue& v, int depth) {
    if (depth > kMaxJSONNesting) return Bad("nesting too deep");
    v.kind = JSONKind::kArray;
    ++pos_;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return {};
    }
    while (true) {
      SkipSpace();
      JSONValue item;
      if (Error err = Value(item, depth)) return err;
      v.items.push_back(std::move(item));
      SkipSpace();
      if (pos_ >= s_.size()) return Bad("unexpected end of input in an array");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return {};
      }
      return Bad("expected ',' or ']' in an array");
    }
  }

  Error Object(JSONValue& v, int depth) {
    if (depth > kMaxJSONNesting) return Bad("nesting too deep");
    v.kind = JSONKind::kObject;
    ++pos_;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return {};
    }
    while (true) {
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != '"') return Bad("expected a member name");
      JSONMember m;
      if (Error err = String(m.name)) return err;
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return Bad("expected ':' after a member name");
      ++pos_;
      SkipSpace();
      if (Error err = Value(m.value, depth)) return err;
      v.members.push_back(std::move(m));
      SkipSpace();
      if (pos_ >= s_.size()) return Bad("unexpected end of input in an object");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return {};
      }
      return Bad("expected ',' or '}' in an object");
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// The folded form of one rune of a member name: ASCII letters in lower case, and the two
// non-ASCII runes whose simple case folding reaches an ASCII letter.
char32_t FoldRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r - 'A' + 'a';
  if (r == 0x212A) return 'k';  // KELVIN SIGN
  if (r == 0x017F) return 's';  // LATIN SMALL LETTER LONG S
  return r;
}

bool EqualFoldName(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    auto [ra, wa] = DecodeRune(a);
    auto [rb, wb] = DecodeRune(b);
    if (FoldRune(ra) != FoldRune(rb)) return false;
    a.remove_prefix(wa);
    b.remove_prefix(wb);
  }
  return a.empty() && b.empty();
}

bool PlainInteger(std::string_view lit) {
  return lit.find_first_of(".eE") == std::string_view::npos;
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

bool JSONNameMatches(std::string_view a, std::string_view b) { return EqualFoldName(a, b); }

const JSONValue* JSONValue::Find(std::string_view name) const {
  if (kind != JSONKind::kObject) return nullptr;
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (EqualFoldName(it->name, name)) return &it->value;
  }
  return nullptr;
}

const JSONValue* JSONValue::FindExact(std::string_view name) const {
  if (kind != JSONKind::kObject) return nullptr;
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->name == name) return &it->value;
  }
  return nullptr;
}

std::optional<int64_t> JSONValue::Int() const {
  if (kind != JSONKind::kNumber || !PlainInteger(text)) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<uint64_t> JSONValue::Uint() const {
  if (kind != JSONKind::kNumber || !PlainInteger(text) || text.starts_with('-')) {
    return std::nullopt;
  }
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

Result<JSONValue> ParseJSON(std::string_view text) { return Parser(text).Run(); }

Result<std::string> CompactJSON(std::string_view text) {
  if (auto v = ParseJSON(text); !v) return Fail(v.error());
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\') {
        out.push_back(text[++i]);  // the text is valid: an escape always has its second byte
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (IsSpace(c)) continue;
    if (c == '"') in_string = true;
    out.push_back(c);
  }
  return out;
}

std::string IndentJSON(std::string_view compact, std::string_view indent) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  auto newline = [&](int d) {
    out.push_back('\n');
    for (int i = 0; i < d; ++i) out.append(indent);
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    switch (c) {
      case '"': {
        // Copy the whole string literal.
        size_t j = i + 1;
        while (j < compact.size() && compact[j] != '"') j += (compact[j] == '\\') ? 2 : 1;
        out.append(compact.substr(i, j + 1 - i));
        i = j;
        break;
      }
      case '{':
      case '[':
        out.push_back(c);
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out.push_back(compact[++i]);
        } else {
          newline(++depth);
        }
        break;
      case '}':
      case ']':
        newline(--depth);
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline(depth);
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(c);
        break;
    }
  }
  return out;
}

void AppendSafeJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '<':
        case '>':
        case '&':
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out.append("\\u00");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
          break;
      }
      ++i;
      continue;
    }
    auto [r, width] = DecodeRune(s.substr(i));
    if (r == kRuneError && width == 1) {
      out.append("\\ufffd");
    } else if (r == 0x2028 || r == 0x2029) {
      out.append(r == 0x2028 ? "\\u2028" : "\\u2029");
    } else {
      out.append(s.substr(i, width));
    }
    i += width;
  }
  out.push_back('"');
}

void JSONWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_entry_.empty()) {
    if (has_entry_.back()) out_.push_back(',');
    has_entry_.back() = true;
  }
}

JSONWriter& JSONWriter::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  has_entry_.push_back(false);
  return *this;
}

JSONWriter& JSONWriter::EndObject() {
  out_.push_back('}');
  has_entry_.pop_back();
  return *this;
}

JSONWriter& JSONWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  has_entry_.push_back(false);
  return *this;
}

JSONWriter& JSONWriter::EndArray() {
  out_.push_back(']');
  has_entry_.pop_back();
  return *this;
}

JSONWriter& JSONWriter::Key(std::string_view name) {
  BeforeValue();
  AppendSafeJSONString(out_, name);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

JSONWriter& JSONWriter::String(std::string_view s) {
  BeforeValue();
  AppendSafeJSONString(out_, s);
  return *this;
}

JSONWriter& JSONWriter::Int(int64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  return *this;
}

JSONWriter& JSONWriter::Uint(uint64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  return *this;
}

JSONWriter& JSONWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JSONWriter& JSONWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

JSONWriter& JSONWriter::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
  return *this;
}

}  // namespace kestrova::base
