// Binary input events. A message either decodes completely into valid events or not at all;
// the layout has one encoding per event, so the decoded events written back with the layout
// must give exactly the message's bytes.
#include "fuzz_util.h"
#include "kep/input.h"

using namespace kestrova;

namespace {

void U16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

std::string Encode(const kep::InputEvent& e) {
  std::string out(1, static_cast<char>(e.type));
  switch (e.type) {
    case kep::InputType::MouseMove:
      out.push_back(static_cast<char>(e.monitor));
      U16(out, e.x);
      U16(out, e.y);
      break;
    case kep::InputType::MouseButton:
      out.push_back(static_cast<char>(e.button));
      out.push_back(e.down ? 1 : 0);
      break;
    case kep::InputType::Wheel:
      U16(out, static_cast<uint16_t>(e.dx));
      U16(out, static_cast<uint16_t>(e.dy));
      break;
    case kep::InputType::Key:
      U16(out, e.usage);
      out.push_back(static_cast<char>(e.flags));
      break;
    case kep::InputType::Text:
      U16(out, static_cast<uint16_t>(e.text.size()));
      out += e.text;
      break;
    case kep::InputType::ReleaseAll:
      break;
    case kep::InputType::Touch:
      out.push_back(static_cast<char>(e.action));
      out.push_back(static_cast<char>(e.pointer));
      U16(out, e.x);
      U16(out, e.y);
      break;
    case kep::InputType::SystemAction:
      out.push_back(static_cast<char>(e.action));
      break;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto events = kep::DecodeInput(std::span<const uint8_t>(data, size));
  if (!events) return 0;
  std::string again;
  for (const auto& e : *events) {
    FUZZ_CHECK(!e.validate(), e.validate().Text());
    again += Encode(e);
  }
  FUZZ_CHECK(again == fuzz::AsText(data, size), again);
  return 0;
}
