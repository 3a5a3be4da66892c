// Field tables: how a record names its JSON members for DecodeAccountJSON (account.h).
#pragma once

#include <string_view>
#include <type_traits>

namespace kestrova::kep {

// One JSON member of a record: its exact name and the record's member it fills.
template <class R, class T>
struct jsonField {
  using record_type = R;
  using value_type = T;
  std::string_view name;
  T R::*member;
};

template <class R, class T>
constexpr jsonField<R, T> field(std::string_view name, T R::*member) {
  return {name, member};
}

// A record with a field table: static constexpr auto jsonFields() returning a std::tuple of
// jsonField<R, ...>.
template <class R>
concept jsonFieldRecord = std::is_class_v<R> && requires { R::jsonFields(); };

}  // namespace kestrova::kep
