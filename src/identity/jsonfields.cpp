#include "identity/jsonfields.h"

#include <utility>

#include "base/format.h"

namespace kestrova::identity {

base::Error WrongType(std::string_view key, const kep::jsonValue& v, std::string_view want) {
  return base::Errorf("member %q: cannot read %s as %s", key, kep::jsonKindName(v.kind), want);
}

base::Error NotObject(const kep::jsonValue& v) {
  return base::Errorf("cannot read %s as an object", kep::jsonKindName(v.kind));
}

base::Error ReadString(const kep::jsonMember& m, std::string& out) {
  if (m.value.kind != kep::jsonKind::kString) return WrongType(m.key, m.value, "string");
  out = m.value.s;
  return {};
}

base::Error ReadInteger(const kep::jsonMember& m, int64_t& out) {
  if (m.value.kind != kep::jsonKind::kNumber || m.value.isFloat) {
    return WrongType(m.key, m.value, "integer");
  }
  out = m.value.n;
  return {};
}

base::Error ReadBool(const kep::jsonMember& m, bool& out) {
  if (m.value.kind != kep::jsonKind::kBool) return WrongType(m.key, m.value, "boolean");
  out = m.value.b;
  return {};
}

base::Error ReadStrings(const kep::jsonMember& m, std::vector<std::string>& out) {
  if (m.value.kind != kep::jsonKind::kArray) return WrongType(m.key, m.value, "array");
  std::vector<std::string> list;
  list.reserve(m.value.arr.size());
  for (const kep::jsonValue& e : m.value.arr) {
    if (e.kind != kep::jsonKind::kString) return WrongType(m.key, e, "array of strings");
    list.push_back(e.s);
  }
  out = std::move(list);
  return {};
}

}  // namespace kestrova::identity
