// The records the main page sends to the host's page service (the whole settings record, the
// network preferences) as JSON text, and the decimal form of the audit history's
// floating-point fields. A record that is read back is written again in the one form the pages
// receive and reads back to the same record; a decimal never carries an exponent and reads back
// to the same double.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/json.h"
#include "desktop/host/service_internal.h"
#include "fuzz/fuzz_util.h"

using namespace kestrova;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= sizeof(double)) {
    double d;
    std::memcpy(&d, data, sizeof d);
    const std::string text = host::internal::plainDecimal(d);
    if (std::isfinite(d)) {
      FUZZ_CHECK(text.find_first_of("eE") == std::string::npos, text);
      FUZZ_CHECK(std::strtod(text.c_str(), nullptr) == d, text);
    }
  }
  auto v = base::ParseJSON(fuzz::AsText(data, size));
  if (!v) return 0;
  if (auto s = host::internal::parseSettings(*v)) {
    const std::string json = host::internal::settingsJSON(*s);
    auto again = base::ParseJSON(json);
    FUZZ_CHECK(again.has_value(), json);
    auto back = host::internal::parseSettings(*again);
    FUZZ_CHECK(back.has_value() && *back == *s, json);
  }
  if (auto p = host::internal::parsePrefs(*v)) {
    const std::string json = host::internal::prefsJSON(*p);
    auto again = base::ParseJSON(json);
    FUZZ_CHECK(again.has_value(), json);
    auto back = host::internal::parsePrefs(*again);
    FUZZ_CHECK(back.has_value() && *back == *p, json);
  }
  return 0;
}
