// "update.json.sig" as fetched: a signature file that decodes is exactly the canonical base64
// of its 64 bytes, with at most one line feed after it.
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "platform/crypto/crypto.h"
#include "update/signature.h"

using namespace kestrova;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto sig = update::internal::decodeSignature(std::span<const uint8_t>(data, size));
  if (!sig) return 0;
  const std::string text(fuzz::AsText(data, size));
  const std::string canonical = crypto::EncodeStdBase64(*sig);
  FUZZ_CHECK(text == canonical || text == canonical + "\n", "accepted " + text);
  (void)update::ParsePublicKey(fuzz::AsText(data, size));
  return 0;
}
