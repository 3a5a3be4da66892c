// "update-state.json" as found on disk: a state that reads writes out to text that reads back
// equal, and only valid channels and parsable versions survive the reading.
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "update/decide.h"
#include "update/version.h"

using namespace kestrova;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto s = update::internal::parseState(fuzz::AsText(data, size));
  if (!s) return 0;
  FUZZ_CHECK(s->channel.empty() || update::ValidChannel(s->channel), "channel " + s->channel);
  for (const auto& [key, value] : s->seen) {
    FUZZ_CHECK(update::ValidManifestChannel(key) && update::ParseVersion(value).has_value(),
               "seen " + key + "=" + value);
  }
  const std::string text = update::internal::encodeState(*s);
  auto back = update::internal::parseState(text);
  FUZZ_CHECK(back.has_value() && *back == *s, "state does not read back: " + text);
  return 0;
}
