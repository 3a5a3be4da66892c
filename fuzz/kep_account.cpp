// Account-API bodies: any text is refused or decodes, and a refusal leaves the target as it
// was.
#include "fuzz_util.h"
#include "kep/account.h"

using namespace kestrova;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kep::AccountState state;
  state.Expires = 7;
  const kep::AccountState before = state;
  if (kep::DecodeAccountJSON(fuzz::AsText(data, size), &state)) {
    FUZZ_CHECK(state == before, std::string(fuzz::AsText(data, size)));
  }
  return 0;
}
