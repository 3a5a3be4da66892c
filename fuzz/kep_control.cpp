// Control channel messages: every failure carries a ControlError; whatever parses writes
// back and reads back to the same bytes.
#include "fuzz_util.h"
#include "kep/codes.h"
#include "kep/control.h"

using namespace kestrova;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto msg = kep::ParseControl(fuzz::AsText(data, size));
  if (!msg) {
    FUZZ_CHECK(base::As<kep::ControlError>(msg.error()) != nullptr, msg.error().Text());
    return 0;
  }
  auto out = kep::MarshalControl(msg->get());
  if (!out && base::Is(out.error(), kep::ErrMessageTooLarge)) return 0;
  FUZZ_CHECK(out.has_value(), out.error().Text());
  auto back = kep::ParseControl(*out);
  FUZZ_CHECK(back.has_value(), *out + " -> " + back.error().Text());
  FUZZ_CHECK((*back)->ControlType() == (*msg)->ControlType(), *out);
  auto out2 = kep::MarshalControl(back->get());
  FUZZ_CHECK(out2.has_value() && *out2 == *out, *out);
  return 0;
}
