// Consent prompt replies come from the consent page: any bytes must be refused cleanly, and
// an accepted one never exceeds the size limit.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/consent/reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = kestrova::consent::ParsePromptReply(in);
  if (!r.has_value() && !kestrova::base::Is(r.error(), kestrova::consent::ErrBadPromptReply)) {
    __builtin_trap();  // every refusal must carry the package's sentinel
  }
  if (r.has_value() && size > kestrova::consent::kMaxPromptReply) __builtin_trap();
  return 0;
}
