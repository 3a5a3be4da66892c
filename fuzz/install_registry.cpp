// The installer's registry file: whatever the file holds, reading either refuses it or gives
// a model that the writer writes back as text reading to the same model.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/install/registry_internal.h"
#include "fuzz/fuzz_util.h"

namespace ii = kestrova::install::internal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = ii::parseRegistry(text);
  if (!m) return 0;
  const std::string once = ii::encodeRegistry(*m);
  auto again = ii::parseRegistry(once);
  FUZZ_CHECK(again.has_value(), once);
  FUZZ_CHECK(ii::encodeRegistry(*again) == once, once);
  return 0;
}
