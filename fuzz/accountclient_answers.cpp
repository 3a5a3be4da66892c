// The account service's answers as the account API client reads them: an error answer always
// gives an APIError whose code is never empty, a nonce is exactly 32 bytes or refused, and a
// link answer either decodes or fails with the client's own prefix. The request URI of any
// allowed path is what a request line can carry.
#include <cstddef>
#include <cstdint>
#include <string>

#include "desktop/accountclient/accountclient.h"
#include "desktop/accountclient/accountclient_internal.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ac = kestrova::accountclient;
  const std::string_view in = kestrova::fuzz::AsText(data, size);

  kestrova::base::Error err = ac::internal::MakeAPIError(500, in);
  const ac::APIError* e = kestrova::base::As<ac::APIError>(err);
  FUZZ_CHECK(e != nullptr && e->Status == 500 && !e->Code.empty(), err.Text());
  FUZZ_CHECK(err.Text().starts_with("accountclient: HTTP 500 "), err.Text());

  auto nonce = ac::internal::DecodeNonce(in);
  FUZZ_CHECK(!nonce || nonce->size() == ac::kNonceSize, std::string(in));
  FUZZ_CHECK(nonce || nonce.error().Text().starts_with("accountclient: "), nonce.error().Text());

  auto link = ac::internal::DecodeLinkResult(in);
  FUZZ_CHECK(link || link.error().Text().starts_with("accountclient: decode answer: "),
             link.error().Text());

  if (ac::AllowedPath(in)) {
    const std::string uri = ac::internal::RequestURI(in);
    FUZZ_CHECK(uri.starts_with("/v1/"), uri);
    for (char c : uri) FUZZ_CHECK(c > 0x20 && c < 0x7f, uri);
  }
  return 0;
}
