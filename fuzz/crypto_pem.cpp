// PEM text: the strict block reader of the crypto layer (decoded blocks encode back and read
// back equal), the trust-material block reader and the transparency-log key reader.
#include "fuzz_util.h"
#include "kep/tlog.h"
#include "platform/crypto/crypto.h"

using namespace kestrova;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  auto blocks = crypto::DecodePEMBlocks(text);
  if (blocks) {
    FUZZ_CHECK(!blocks->empty(), std::string(text));
    std::string again;
    for (const auto& b : *blocks) again += crypto::EncodePEM(b.type, b.bytes);
    auto back = crypto::DecodePEMBlocks(again);
    FUZZ_CHECK(back.has_value() && *back == *blocks, again);
  }
  std::string_view rest = text;
  for (int i = 0; i < 64 && !rest.empty(); ++i) {
    const size_t before = rest.size();
    auto block = kep::nextPEMBlock(rest);
    if (!block || !*block) break;
    FUZZ_CHECK(rest.size() < before, std::string("no progress"));
  }
  (void)kep::ParseTLogKeyPEM(text);
  return 0;
}
