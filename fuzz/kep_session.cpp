// Session bodies: a type (chosen by the first byte among the known ones, or taken as text up
// to 0xFF 0xFE) and a body. Whatever parses writes back and reads back to the same bytes.
#include <array>

#include "fuzz_util.h"
#include "kep/codes.h"
#include "kep/session.h"

using namespace kestrova;

namespace {
constexpr std::array<std::string_view, 9> kTypes = {
    kep::kTypeSessionRequest, kep::kTypeSessionAccept, kep::kTypeSessionReject,
    kep::kTypeSessionCancel,  kep::kTypeSessionEnd,    kep::kTypeSDPOffer,
    kep::kTypeSDPAnswer,      kep::kTypeICECandidate,  kep::kTypeICEDone};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  std::string_view type;
  const size_t sep = text.find(fuzz::kSep);
  if (sep != std::string_view::npos) {
    type = text.substr(0, sep);
    text.remove_prefix(sep + fuzz::kSep.size());
  } else {
    if (text.empty()) return 0;
    type = kTypes[static_cast<uint8_t>(text[0]) % kTypes.size()];
    text.remove_prefix(1);
  }
  auto body = kep::ParseSessionBody(type, text);
  if (!body) return 0;
  FUZZ_CHECK((*body)->SessionType() == type, std::string(type));
  auto out = kep::MarshalSessionBody(body->get());
  if (!out && base::Is(out.error(), kep::ErrMessageTooLarge)) return 0;
  FUZZ_CHECK(out.has_value(), out.error().Text());
  auto back = kep::ParseSessionBody(type, *out);
  FUZZ_CHECK(back.has_value(), *out + " -> " + back.error().Text());
  auto out2 = kep::MarshalSessionBody(back->get());
  FUZZ_CHECK(out2.has_value() && *out2 == *out, *out);
  return 0;
}
