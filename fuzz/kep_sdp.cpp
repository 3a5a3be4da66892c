// The DTLS fingerprint of an SDP text: any text is either refused or gives one fingerprint,
// and the same text with its fingerprint lines rewritten from the result gives it again.
#include "fuzz_util.h"
#include "kep/sdp.h"

using namespace kestrova;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto fp = kep::ExtractDTLSFingerprint(fuzz::AsText(data, size));
  if (!fp) return 0;
  const std::string s = fp->String();
  FUZZ_CHECK(s.size() == 95, s);
  const std::string sdp =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=fingerprint:sha-256 " + s + "\r\n";
  auto again = kep::ExtractDTLSFingerprint(sdp);
  FUZZ_CHECK(again.has_value() && *again == *fp, sdp);
  return 0;
}
