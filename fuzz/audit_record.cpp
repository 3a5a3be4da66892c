// Audit record lines read back from a month file: parse, re-seal and authenticate.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "agent/audit/record_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrova::audit::internal;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto rec = parseRecord(line);
  if (!rec) return 0;
  static const std::vector<uint8_t> key(32, 1);
  sealer s(key);
  (void)s.authentic(*rec);
  // Whatever parses must re-encode to itself: the body plus "mac" is the line.
  auto again = encodeCanonical(kestrova::audit::Value(rec->fields));
  if (!again || *again != line) __builtin_trap();
  return 0;
}
