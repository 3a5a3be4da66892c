// The signed envelope's reader and writer: a parsed envelope writes back within the size
// limit, and the written form reads back equal and writes the same bytes.
#include "fuzz_util.h"
#include "kep/envelope.h"

using namespace kestrova;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto env = kep::ParseEnvelope(fuzz::AsText(data, size));
  if (!env) return 0;
  (void)env->Verify();  // the outcome does not matter, only that it is safe to ask
  auto out = env->Marshal();
  FUZZ_CHECK(out.has_value(), out.error().Text());
  auto back = kep::ParseEnvelope(*out);
  FUZZ_CHECK(back.has_value(), *out + " -> " + back.error().Text());
  FUZZ_CHECK(*back == *env, *out);
  auto out2 = back->Marshal();
  FUZZ_CHECK(out2.has_value() && *out2 == *out, *out);
  return 0;
}
