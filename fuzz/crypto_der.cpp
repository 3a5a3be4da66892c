// One DER certificate: parsed exactly (no trailing bytes), and what parses writes back to the
// same bytes.
#include <algorithm>

#include "fuzz_util.h"
#include "platform/crypto/x509.h"

using namespace kestrova;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  crypto::ByteView der(data, size);
  auto cert = crypto::Certificate::ParseDER(der);
  if (!cert) return 0;
  crypto::Bytes again = cert->DER();
  FUZZ_CHECK(again.size() == size && std::equal(again.begin(), again.end(), data),
             std::string("DER does not write back"));
  return 0;
}
