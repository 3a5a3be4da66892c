// The desktop line of the user's folder list: whatever the file holds, the answer is either
// none or a clean absolute path without NUL.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "platform/paths/style.h"
#include "platform/setup/setup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto& style = kestrova::paths::PosixStyle();
  for (std::string_view home : {"/home/u", "/", ""}) {
    auto desk = kestrova::setup::internal::ParseUserDirsDesktop(text, home);
    if (!desk) continue;
    FUZZ_CHECK(style.IsAbs(*desk) && style.Clean(*desk) == *desk, *desk);
    FUZZ_CHECK(desk->find('\0') == std::string::npos, *desk);
  }
  return 0;
}
