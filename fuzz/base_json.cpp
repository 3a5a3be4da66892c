// The lenient JSON reader of the program's own files, and compacting and re-indenting what
// it accepts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = kestrova::base::ParseJSON(text);
  if (!v) return 0;
  auto compact = kestrova::base::CompactJSON(text);
  if (!compact) __builtin_trap();
  const std::string indented = kestrova::base::IndentJSON(*compact, "  ");
  auto back = kestrova::base::CompactJSON(indented);
  if (!back || *back != *compact) __builtin_trap();
  return 0;
}
