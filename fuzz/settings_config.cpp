// Reads arbitrary bytes as "config.json": the lenient document reader, the MAC check over
// the compacted security member, strict decoding, salvage, and re-encoding of the result.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "agent/settings/file_internal.h"
#include "agent/settings/settings_internal.h"

using namespace kestrova::settings;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<uint8_t> key(32, 0x5A);
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (bool fresh : {false, true}) {
    auto doc = internal::parseDoc(bytes, key, fresh);
    if (!doc) continue;
    // Whatever was read must encode, and the encoding must read back verified.
    Settings s = doc->settings;
    auto out = internal::encode(key, doc->generation + 1, s);
    if (!out) __builtin_trap();
    auto again = internal::parseDoc(*out, key, false);
    if (!again || (doc->problem.empty() && !again->problem.empty())) __builtin_trap();
  }
  return 0;
}
