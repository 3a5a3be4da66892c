// Compiled by a test, never linked: with DROP defined, it leaves a Result unused and must be
// refused; without, it drops the same Result through IgnoreError and must compile.
#include "base/error.h"

namespace kestrova::base {

Result<int> Half(int n) {
  if (n % 2 != 0) return Fail(Error::New("odd"));
  return n / 2;
}

Result<void> Check(bool ok) {
  if (!ok) return Fail(Error::New("not ok"));
  return {};
}

void Caller() {
#ifdef DROP
  Half(3);
  Check(false);
#else
  IgnoreError(Half(3), "compiled only");
  IgnoreError(Check(false), "compiled only");
#endif
}

}  // namespace kestrova::base
