// The machinery behind DecodeAccountJSON (account.h): the walk of the strict reader's tree
// into a record with a field table, and the decoder's errors. For kep's own sources and tests.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "kep/codes.h"
#include "kep/jcs.h"
#include "kep/jsonfields.h"

namespace kestrova::kep::internal::account_json {

// "account JSON: target must be a non-nil pointer to a struct", wrapping ErrBadMessage.
base::Error targetError();
// The decoder's refusal of a value: "cannot unmarshal <kind> into field <path> of type <want>".
base::Error mismatch(const jsonValue& v, std::string_view path, std::string_view want);
// The refusal of an integer that does not fit the field's type.
base::Error overflow(const jsonValue& v, std::string_view path);
std::string joinPath(std::string_view path, std::string_view name);
std::string indexPath(std::string_view path, size_t i);

template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {
  using type = T;
};
template <class T>
struct isVector : std::false_type {};
template <class T, class A>
struct isVector<std::vector<T, A>> : std::true_type {
  using type = T;
};
template <class T>
struct isArray : std::false_type {};
template <class T, size_t N>
struct isArray<std::array<T, N>> : std::true_type {
  using type = T;
};
template <class T>
struct isMap : std::false_type {};
template <class T, class C, class A>
struct isMap<std::map<std::string, T, C, A>> : std::true_type {
  using type = T;
};

template <class T>
concept textEnum = std::is_base_of_v<TextEnum<T>, T>;

template <class T>
concept selfUnmarshal = requires(T& t, std::string_view s) {
  { t.UnmarshalJSON(s) } -> std::same_as<base::Error>;
};

template <class T>
inline constexpr bool isByteVector = std::is_same_v<T, std::vector<uint8_t>>;

// Calls fn(f) for every entry of R's field table, in table order, until fn returns true.
template <class R, class F>
bool anyField(F&& fn) {
  return std::apply([&](const auto&... f) { return (fn(f) || ...); }, R::jsonFields());
}

// Keeps, in every object read into a record, only the members whose key is exactly the JSON
// name of one of its fields; follows optionals, lists and arrays; leaves the rest unchanged.
template <class T>
void filterExact(jsonValue& v) {
  if constexpr (isOptional<T>::value) {
    filterExact<typename isOptional<T>::type>(v);
  } else if constexpr (jsonFieldRecord<T>) {
    if (v.kind != jsonKind::kObject) return;
    std::vector<jsonMember> kept;
    kept.reserve(v.obj.size());
    for (jsonMember& m : v.obj) {
      const bool known = anyField<T>([&](const auto& f) {
        if (m.key != f.name) return false;
        filterExact<typename std::remove_cvref_t<decltype(f)>::value_type>(m.value);
        return true;
      });
      if (known) kept.push_back(std::move(m));
    }
    v.obj = std::move(kept);
  } else if constexpr ((isVector<T>::value && !isByteVector<T>) || isArray<T>::value) {
    if (v.kind != jsonKind::kArray) return;
    using E = std::conditional_t<isVector<T>::value, typename isVector<T>::type,
                                 typename isArray<T>::type>;
    for (jsonValue& e : v.arr) filterExact<E>(e);
  }
}

// Decodes v into out the way the platform's JSON decoder does: members by their JSON names,
// null leaves a plain value unchanged, empties an optional, list or map, and goes to a type's
// own reader. Returns the
// decoder's own error, which the caller reports by its text.
template <class T>
base::Error decodeValue(const jsonValue& v, T& out, const std::string& path) {
  static_assert(!isByteVector<T>, "byte strings in account JSON are B64u");
  if (v.kind == jsonKind::kNull) {
    if constexpr (isOptional<T>::value) {
      out.reset();
    } else if constexpr (isVector<T>::value || isMap<T>::value) {
      out.clear();
    } else if constexpr (std::is_same_v<T, jsonValue>) {
      out = v;
    } else if constexpr (selfUnmarshal<T>) {
      // A type with its own reader decides about null itself (byte strings refuse it) rather
      // than silently keeping an older value.
      return out.UnmarshalJSON("null");
    }
    return {};
  }
  if constexpr (isOptional<T>::value) {
    if (!out) out.emplace();
    return decodeValue(v, *out, path);
  } else if constexpr (std::is_same_v<T, jsonValue>) {
    out = v;
    return {};
  } else if constexpr (selfUnmarshal<T>) {
    std::string text;
    v.appendCanonical(text);
    return out.UnmarshalJSON(text);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.kind != jsonKind::kString) return mismatch(v, path, "string");
    out = v.s;
    return {};
  } else if constexpr (textEnum<T>) {
    if (v.kind != jsonKind::kString) return mismatch(v, path, "string");
    out = T(v.s);
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.kind != jsonKind::kBool) return mismatch(v, path, "boolean");
    out = v.b;
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    if (v.kind != jsonKind::kNumber || v.isFloat) return mismatch(v, path, "integer");
    if (!std::in_range<T>(v.n)) {
      return overflow(v, path);
    }
    out = static_cast<T>(v.n);
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    if (v.kind != jsonKind::kNumber) return mismatch(v, path, "number");
    out = static_cast<T>(v.isFloat ? v.f : static_cast<double>(v.n));
    return {};
  } else if constexpr (isVector<T>::value) {
    if (v.kind != jsonKind::kArray) return mismatch(v, path, "array");
    T list(v.arr.size());
    for (size_t i = 0; i < v.arr.size(); ++i) {
      if (base::Error err = decodeValue(v.arr[i], list[i], indexPath(path, i))) return err;
    }
    out = std::move(list);
    return {};
  } else if constexpr (isArray<T>::value) {
    if (v.kind != jsonKind::kArray) return mismatch(v, path, "array");
    for (size_t i = 0; i < out.size(); ++i) {
      if (i >= v.arr.size()) {
        out[i] = {};
        continue;
      }
      if (base::Error err = decodeValue(v.arr[i], out[i], indexPath(path, i))) return err;
    }
    return {};
  } else if constexpr (isMap<T>::value) {
    if (v.kind != jsonKind::kObject) return mismatch(v, path, "object");
    for (const jsonMember& m : v.obj) {
      typename isMap<T>::type elem{};
      if (base::Error err = decodeValue(m.value, elem, joinPath(path, m.key))) return err;
      out.insert_or_assign(m.key, std::move(elem));
    }
    return {};
  } else if constexpr (jsonFieldRecord<T>) {
    if (v.kind != jsonKind::kObject) return mismatch(v, path, "object");
    base::Error err;
    for (const jsonMember& m : v.obj) {
      anyField<T>([&](const auto& f) {
        if (m.key != f.name) return false;
        err = decodeValue(m.value, out.*(f.member), joinPath(path, f.name));
        return true;
      });
      if (err) return err;
    }
    return {};
  } else {
    static_assert(sizeof(T) == 0, "type has no account JSON form");
    return {};
  }
}

// "account JSON: %w: %v": ErrBadMessage, then the text of the decoder's error.
base::Error decodeFailed(const base::Error& err);

// The strict reader's tree of data, checked to be an object (context "account JSON").
base::Result<jsonValue> parseAccountObject(std::string_view data);

}  // namespace kestrova::kep::internal::account_json
