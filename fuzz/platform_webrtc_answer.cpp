// The offer an answer copies an extension line from comes from the other side: any bytes must
// be taken apart without fault, the answer only ever gains lines, and a second pass adds
// nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "platform/webrtc/netutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // Offer and answer are the input's two halves around its first NUL (or its middle).
  size_t cut = in.find('\0');
  const bool nul = cut != std::string_view::npos;
  if (!nul) cut = in.size() / 2;
  const std::string_view offer = in.substr(0, cut);
  const std::string_view answer = in.substr(nul ? cut + 1 : cut);
  constexpr std::string_view kURI =
      "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
  const std::string out = kestrova::webrtc::KeepExtension(offer, answer, kURI);
  FUZZ_CHECK(out.size() >= answer.size(), "the answer lost bytes");
  if (out != answer) {
    FUZZ_CHECK(out.find(kURI) != std::string::npos, "a line was added that is not the extension");
  }
  FUZZ_CHECK(kestrova::webrtc::KeepExtension(offer, out, kURI) == out, "a second pass added more");
  return 0;
}
