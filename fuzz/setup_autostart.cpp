// Autostart entries: whatever the reader accepts names a program whose entry, as the writer
// writes it, reads back as that program alone.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "platform/setup/autostart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto args = kestrova::setup::internal::ParseAutostartEntry(text);
  if (!args || !*args) return 0;
  FUZZ_CHECK(!(*args)->empty(), text);
  auto written = kestrova::setup::internal::AutostartEntryText("Kestrova", (**args)[0]);
  if (!written) return 0;  // control characters reached through escapes
  auto again = kestrova::setup::internal::ParseAutostartEntry(*written);
  FUZZ_CHECK(again.has_value() && *again && **again == std::vector<std::string>{(**args)[0]},
             *written);
  return 0;
}
