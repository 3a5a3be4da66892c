// Exec values of Desktop Entry files: whatever the reader accepts, the writer writes back as a
// value that reads to the same arguments.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "platform/setup/shortcuts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto args = kestrova::setup::ParseExecValue(text);
  if (!args) return 0;
  auto value = kestrova::setup::ExecValue(*args);
  if (!value) return 0;  // control characters reached through \n, \t or \r escapes
  auto again = kestrova::setup::ParseExecValue(*value);
  FUZZ_CHECK(again.has_value() && *again == *args, *value);
  return 0;
}
