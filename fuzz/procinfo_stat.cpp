// A process's stat line, whose name part any user chooses: any bytes parse or fail cleanly, and
// what follows the last ")" alone decides the answer.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_util.h"
#include "platform/procinfo/procinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line = kestrova::fuzz::AsText(data, size);
  auto ticks = kestrova::procinfo::ParseStartTicks(line);
  size_t close = line.rfind(')');
  if (close == std::string_view::npos) {
    FUZZ_CHECK(!ticks.has_value(), "a line without a name parsed");
    return 0;
  }
  // Another name in front gives the same answer.
  std::string other = "1 (other name) " + std::string(line.substr(close + 1));
  auto again = kestrova::procinfo::ParseStartTicks(other);
  FUZZ_CHECK(ticks.has_value() == again.has_value(), "answer depends on the name");
  if (ticks) FUZZ_CHECK(*ticks == *again, "start time depends on the name");
  return 0;
}
