// "trust.bin": the input is the JSON record inside the sealing, read both directly and through
// a file sealed by the harness. A record that reads writes back to one that reads equal.
#include "fuzz_util.h"
#include "identity/sealedfile.h"
#include "identity/trust.h"

using namespace kestrova;

namespace {
const identity::sealedCipher& Cipher() {
  static auto* c = new identity::sealedCipher(
      identity::sealedCipher::New("KETRST", crypto::Bytes(32, 0x22)).value());
  return *c;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& aead = Cipher();
  (void)identity::decodeTrust(aead, crypto::ByteView(data, size));
  auto rec = identity::unmarshalTrustRecord(fuzz::AsText(data, size));
  auto file = aead.Seal(crypto::ByteView(data, size));
  if (file) {
    auto viaFile = identity::decodeTrust(aead, *file);
    // The file reader also checks the binding's ID and key, so it may refuse more.
    FUZZ_CHECK(!viaFile.has_value() || rec.has_value(), std::string("file and text disagree"));
    if (viaFile) FUZZ_CHECK(*viaFile == *rec, std::string("file and text disagree"));
  }
  if (!rec) return 0;
  auto text = identity::marshalTrustRecord(*rec);
  if (!text) return 0;  // records the writer refuses (an ID or key the reader left unchecked)
  auto back = identity::unmarshalTrustRecord(*text);
  FUZZ_CHECK(back.has_value() && *back == *rec, *text);
  return 0;
}
