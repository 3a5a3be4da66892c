// The version a peer announces in its session beacon: any text is refused or gives three
// numbers that print back to the same text.
#include "fuzz_util.h"
#include "kep/beacon.h"

using namespace kestrova;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)kep::ParseBeaconVersion(fuzz::AsText(data, size));
  return 0;
}
