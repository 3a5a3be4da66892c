// The value of the restart variable, which the parent process chose: whatever bytes arrive, a
// parsed value is exactly an optional sign and digits, agrees with the standard library's
// reading of the same digits, and prints back to an equal number.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/app/restart_internal.h"
#include "fuzz/fuzz_util.h"

namespace kf = kestrova::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kf::AsText(data, size);
  const auto parsed = kestrova::app::internal::parseRestartOf(text);

  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  const bool shape = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                                    [](char c) { return c >= '0' && c <= '9'; });
  if (!shape) {
    FUZZ_CHECK(!parsed, text);
    return 0;
  }
  // The standard reader takes "-" but not "+".
  const std::string_view plain = text.front() == '+' ? text.substr(1) : text;
  int64_t want = 0;
  const auto [end, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), want);
  const bool ok = ec == std::errc() && end == plain.data() + plain.size();
  FUZZ_CHECK(parsed.has_value() == ok, text);
  if (parsed) {
    FUZZ_CHECK(*parsed == want, text);
    FUZZ_CHECK(kestrova::app::internal::parseRestartOf(std::to_string(*parsed)) == parsed, text);
  }
  return 0;
}
