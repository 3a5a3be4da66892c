// The signalling messages of both sides: whatever parses must write back, and the written
// form must read back to a record that writes the same bytes (parse -> marshal -> parse).
#include "fuzz_util.h"
#include "kep/codes.h"
#include "kep/messages.h"

using namespace kestrova;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  for (kep::MessageSide side : {kep::MessageSide::kService, kep::MessageSide::kClient}) {
    auto msg = kep::parseMessage(text, side);
    if (!msg) continue;
    auto out = kep::MarshalMessage(msg->get());
    if (!out && base::Is(out.error(), kep::ErrMessageTooLarge)) continue;
    FUZZ_CHECK(out.has_value(), out.error().Text());
    auto back = kep::parseMessage(*out, side);
    FUZZ_CHECK(back.has_value(), *out + " -> " + back.error().Text());
    auto out2 = kep::MarshalMessage(back->get());
    FUZZ_CHECK(out2.has_value() && *out2 == *out, *out);
  }
  return 0;
}
