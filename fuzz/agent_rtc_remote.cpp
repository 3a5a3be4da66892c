// What the viewer names on its own: data channel labels (shown in events), candidate lines and
// answer SDP. Any bytes must be taken apart without fault; a label comes out short, valid UTF-8
// and free of control characters.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/rtc/peer.h"
#include "base/utf8.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  using namespace kestrova::rtc::internal;

  const std::string label = sanitizeLabel(in);
  FUZZ_CHECK(label.size() <= 64, "label past 64 bytes");
  FUZZ_CHECK(kestrova::base::ValidUTF8(label), "label not valid UTF-8");
  for (char c : label) {
    const auto u = static_cast<unsigned char>(c);
    FUZZ_CHECK(u >= 0x20 && u != 0x7f, "control character in label");
  }
  // Every character becomes itself or one "?", so a label never grows.
  FUZZ_CHECK(label.size() <= in.size(), "label grew");

  const std::string type = candidateType(in);
  FUZZ_CHECK(
      type == "host" || type == "srflx" || type == "prflx" || type == "relay" || type == "unknown",
      "unknown candidate type");

  for (const std::string& v : {parseUfrag(in), parseMid(in)}) {
    FUZZ_CHECK(v.find('\n') == std::string::npos, "value spans lines");
    FUZZ_CHECK(in.find(v) != std::string_view::npos, "value not taken from the SDP");
  }
  return 0;
}
