// "pins.bin": the input is the table inside the sealing (the harness seals it under its own
// key so the table decoder sees it), and once more the whole file as it lies on disk. A table
// that decodes encodes back to a file that decodes equal.
#include "fuzz_util.h"
#include "identity/pins.h"
#include "identity/sealedfile.h"

using namespace kestrova;

namespace {
const identity::sealedCipher& Cipher() {
  static auto* c = new identity::sealedCipher(
      identity::sealedCipher::New("KEPINS", crypto::Bytes(32, 0x11)).value());
  return *c;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& aead = Cipher();
  (void)identity::decodePins(aead, crypto::ByteView(data, size));
  auto file = aead.Seal(crypto::ByteView(data, size));
  if (!file) return 0;
  auto table = identity::decodePins(aead, *file);
  if (!table) return 0;
  auto again = identity::encodePins(aead, *table);
  FUZZ_CHECK(again.has_value(), again.error().Text());
  auto back = identity::decodePins(aead, *again);
  FUZZ_CHECK(back.has_value() && *back == *table, std::string("pins do not read back"));
  return 0;
}
