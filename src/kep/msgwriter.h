// The fixed-order writer of outgoing JSON messages, and the platform encoding of records that
// are canonicalised before they are signed.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "kep/codes.h"
#include "kep/jcs.h"
#include "platform/crypto/crypto.h"

namespace kestrova::kep {

// Builds a compact JSON object member by member, in the order the caller writes them. The
// output is not canonical (members are not sorted). The writer cannot fail; callers validate
// before writing and check the size after end().
class jsonWriter {
 public:
  explicit jsonWriter(size_t capacityHint = 256) { buf.reserve(capacityHint); }

  std::string buf;
  // True right after an object was opened: the next member needs no comma.
  bool first = false;

  void begin() {
    buf += '{';
    first = true;
  }
  void end() {
    buf += '}';
    first = false;
  }
  void key(std::string_view name);
  void str(std::string_view name, std::string_view text);
  // int and bool are C++ keywords, hence integer and boolean.
  void integer(std::string_view name, int64_t v);
  void boolean(std::string_view name, bool v);
  // The shortest decimal that reads back as the same double, never with an exponent.
  void real(std::string_view name, double v);
  // elem(i) writes element i into this writer (objects with begin, members, end); the
  // commas between elements are written here.
  template <class F>
    requires std::invocable<F&, size_t>
  void array(std::string_view name, size_t count, F&& elem) {
    key(name);
    buf += '[';
    for (size_t i = 0; i < count; ++i) {
      if (i) buf += ',';
      elem(i);
    }
    buf += ']';
    first = false;
  }
  void b64u(std::string_view name, crypto::ByteView bytes);
  // A list of texts (std::string, std::string_view or a text enumeration such as Cap).
  template <class List>
  void strs(std::string_view name, const List& list) {
    key(name);
    buf += '[';
    bool firstElem = true;
    for (const auto& v : list) {
      if (!firstElem) buf += ',';
      firstElem = false;
      if constexpr (std::is_convertible_v<decltype(v), std::string_view>) {
        appendJSONString(buf, v);
      } else {
        appendJSONString(buf, v.String());
      }
    }
    buf += ']';
  }
  void chain(std::string_view name, std::span<const crypto::Bytes> entries);
  // A JSON text that is already final, written unchanged.
  void raw(std::string_view name, std::string_view json);

  // The digits of real() without a key, for element writers.
  static void appendReal(std::string& buf, double v);
};

// A record that the platform encoder can write: appendJSON writes the whole object (begin, its
// members by their JSON names, end).
template <class R>
concept jsonRecord = requires(const R& r, jsonWriter& w) { r.appendJSON(w); };

// Checks the text a record wrote and returns its canonical form; failures read
// "encode JSON: %w".
base::Result<std::string> finishEncodeJSON(std::string_view text);

// The platform encoding of a record, returned in canonical form.
template <jsonRecord R>
base::Result<std::string> encodeJSON(const R& record) {
  jsonWriter w;
  record.appendJSON(w);
  return finishEncodeJSON(w.buf);
}

}  // namespace kestrova::kep
