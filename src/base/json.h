// A small JSON reader and writer for the program's own local files.
//
// The files (settings, network preferences) are read leniently and written in one fixed
// form, and some of them carry a MAC over the exact text of one member. So the reader keeps
// each value's source text beside its decoded form, and the writer's escaping and layout are
// fixed here once:
//
// Reading (ParseJSON): standard JSON (RFC 8259) with these rules for what is lenient:
//   - invalid UTF-8 inside a string and an escaped lone surrogate decode as U+FFFD;
//   - numbers are kept as their literal text; Int and Uint convert them on demand and refuse
//     a fraction, an exponent or a value out of range;
//   - an object may repeat a member name: every occurrence is kept in order, and Find returns
//     the last one whose name matches without regard to letter case (so the last duplicate
//     wins), FindExact the last one spelled exactly so.
//   Refused: anything but one value with optional white space (space, tab, CR, LF) around
//   it, control characters inside strings, bad escapes, nesting deeper than kMaxJSONNesting.
//
// Writing: JSONWriter produces compact text (no white space at all); IndentJSON lays compact
// text out with one member or array entry per line, a space after each colon, an empty
// object or array as {} or []. Strings are escaped as AppendSafeJSONString describes.
//
// CompactJSON removes every white-space character outside strings and changes nothing else
// (escapes, number forms and member order are kept), so text written by this writer and then
// re-indented by hand compacts back to the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrova::base {

// Every reading failure wraps this sentinel.
inline const Error ErrBadJSON = Error::New("json: invalid JSON");

inline constexpr int kMaxJSONNesting = 1000;

enum class JSONKind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

struct JSONMember;

struct JSONValue {
  JSONKind kind = JSONKind::kNull;
  bool boolean = false;
  // A string's decoded text (valid UTF-8), or a number's literal.
  std::string text;
  std::vector<JSONValue> items;
  std::vector<JSONMember> members;
  // The value's own source text, without the white space around it. It points into the text
  // given to ParseJSON, so it is valid only while that text lives.
  std::string_view raw;

  bool IsObject() const { return kind == JSONKind::kObject; }
  // The last member whose name equals name without regard to letter case (ASCII letters,
  // and the Kelvin sign and long s, which fold to "k" and "s"); null when none. Only for
  // objects (null otherwise).
  const JSONValue* Find(std::string_view name) const;
  // The last member spelled exactly name; null when none.
  const JSONValue* FindExact(std::string_view name) const;
  // A number without fraction or exponent that fits the type; nullopt otherwise (also for
  // other kinds).
  std::optional<int64_t> Int() const;
  std::optional<uint64_t> Uint() const;
};

struct JSONMember {
  std::string name;
  JSONValue value;
};

// Whether two member names match as Find matches them.
bool JSONNameMatches(std::string_view a, std::string_view b);

// Reads exactly one JSON value. Failures read "json at offset %d: <what>: json: invalid JSON".
Result<JSONValue> ParseJSON(std::string_view text);

// text with every white-space character outside strings removed. text must be one valid JSON
// value (checked; failures as ParseJSON's).
Result<std::string> CompactJSON(std::string_view text);

// Lays out compact, valid JSON with indent per nesting level (see above). No line feed is
// added at the end.
std::string IndentJSON(std::string_view compact, std::string_view indent);

// Appends s as a JSON string literal: '"' and '\' escaped with a backslash, \b \f \n \r \t
// for those controls, \u00XX (lower-case hex) for other characters below U+0020, "<", ">"
// and "&" as \u003c \u003e \u0026 (so that the text is safe inside HTML), U+2028 and U+2029
// as \u2028 and \u2029, and each byte of invalid UTF-8 as \ufffd. Everything else, DEL and
// all other non-ASCII characters included, is written as it is.
void AppendSafeJSONString(std::string& out, std::string_view s);

// Builds compact JSON. The caller is responsible for a well-formed sequence of calls (a Key
// before every value inside an object, matching ends).
class JSONWriter {
 public:
  JSONWriter& BeginObject();
  JSONWriter& EndObject();
  JSONWriter& BeginArray();
  JSONWriter& EndArray();
  JSONWriter& Key(std::string_view name);
  JSONWriter& String(std::string_view s);
  JSONWriter& Int(int64_t v);
  JSONWriter& Uint(uint64_t v);
  JSONWriter& Bool(bool v);
  JSONWriter& Null();
  // Already encoded compact JSON, written as it is.
  JSONWriter& Raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();

  std::string out_;
  // Per open container: whether it holds an entry already.
  std::vector<bool> has_entry_;
  bool after_key_ = false;
};

}  // namespace kestrova::base
