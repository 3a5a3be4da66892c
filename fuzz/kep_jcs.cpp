// The strict JSON reader and the canonical writer. Besides surviving any input, the canonical
// form must be a fixed point: canon(canon(x)) == canon(x) and parse(canon(x)) == parse(x), in
// both number modes. In float mode the tree remembers whether a number was written with a
// fraction or exponent, which the canonical form rightly drops ("8.0" is written "8"), so
// there numbers are compared by value; and a float of 2^53 or more is written as digits
// without exponent below 1e21, which the reader refuses as an integer out of range in either
// mode: the canonical form is defined over integer mode (CanonicalJSON reads in it).
#include "fuzz_util.h"
#include "kep/jcs.h"
#include "kep/jcs_internal.h"

using namespace kestrova;

namespace {

double NumberValue(const kep::jsonValue& v) { return v.isFloat ? v.f : static_cast<double>(v.n); }

bool SameValue(const kep::jsonValue& a, const kep::jsonValue& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case kep::jsonKind::kNull:
      return true;
    case kep::jsonKind::kBool:
      return a.b == b.b;
    case kep::jsonKind::kNumber:
      return NumberValue(a) == NumberValue(b);
    case kep::jsonKind::kString:
      return a.s == b.s;
    case kep::jsonKind::kArray:
      if (a.arr.size() != b.arr.size()) return false;
      for (size_t i = 0; i < a.arr.size(); ++i) {
        if (!SameValue(a.arr[i], b.arr[i])) return false;
      }
      return true;
    case kep::jsonKind::kObject:
      if (a.obj.size() != b.obj.size()) return false;
      for (size_t i = 0; i < a.obj.size(); ++i) {
        if (a.obj[i].key != b.obj[i].key || !SameValue(a.obj[i].value, b.obj[i].value)) {
          return false;
        }
      }
      return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  // The direct writer takes exactly what the reader takes in integer mode.
  std::string direct;
  const bool wrote = kep::internal::canonicalDirect(text, direct);
  FUZZ_CHECK(wrote == kep::parseJSON(text).has_value(), direct);
  for (bool floatMode : {false, true}) {
    auto tree = kep::parseJSONMode(text, floatMode);
    if (!tree) continue;
    std::string canon;
    tree->appendCanonical(canon);
    auto again = kep::parseJSONMode(canon, floatMode);
    if (floatMode && !again && again.error().Text().find("integer outside") != std::string::npos) {
      continue;
    }
    FUZZ_CHECK(again.has_value(), canon);
    FUZZ_CHECK(floatMode ? SameValue(*again, *tree) : *again == *tree, canon);
    std::string canon2;
    again->appendCanonical(canon2);
    FUZZ_CHECK(canon2 == canon, canon2);
    if (!floatMode) {
      auto viaAPI = kep::CanonicalJSON(text);
      FUZZ_CHECK(viaAPI.has_value() && *viaAPI == canon, canon);
      FUZZ_CHECK(direct == canon, direct);
    }
  }
  return 0;
}
