// Revocation lists arrive from the network: parsing must refuse anything malformed without
// crashing, and what parses must answer every accessor.
#include <cstddef>
#include <cstdint>

#include "platform/crypto/crl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto crl = kestrova::crypto::ParseCRLDER(kestrova::crypto::ByteView(data, size));
  if (!crl) return 0;
  (void)(*crl)->ThisUpdateUnix();
  (void)(*crl)->IssuerDER().size();
  (void)(*crl)->IssuerCommonName().size();
  (void)(*crl)->RevokedSerials().size();
  return 0;
}
