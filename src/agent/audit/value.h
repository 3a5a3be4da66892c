// The values an audit record holds, as read back and as written.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrova::audit {

// Member names in canonical order: by UTF-16 code units, so that the order of an object is
// fixed once it is built and encoding needs no sort.
struct UTF16Less {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};

struct Value;
using Object = std::map<std::string, Value, UTF16Less>;
using Array = std::vector<Value>;

// A number kept as the literal decimal text it was read from.
struct Number {
  std::string text;
  friend bool operator==(const Number&, const Number&) = default;
};

// One JSON value. Only null, booleans, integers within ±(2^53-1) (held as int64_t, uint64_t or
// a Number whose text reads as one), valid UTF-8 strings, objects and arrays have a canonical
// form; a double is representable here only so that the encoder can refuse it by name.
struct Value {
  std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, Number, std::string, Object, Array>
      v;

  Value() : v(nullptr) {}
  Value(std::nullptr_t) : v(nullptr) {}
  Value(bool b) : v(b) {}
  Value(int64_t n) : v(n) {}
  Value(int n) : v(static_cast<int64_t>(n)) {}
  Value(uint64_t n) : v(n) {}
  Value(double d) : v(d) {}
  Value(Number n) : v(std::move(n)) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(Object o) : v(std::move(o)) {}
  Value(Array a) : v(std::move(a)) {}

  template <class T>
  const T* get() const {
    return std::get_if<T>(&v);
  }

  friend bool operator==(const Value& a, const Value& b) { return a.v == b.v; }
};

}  // namespace kestrova::audit
