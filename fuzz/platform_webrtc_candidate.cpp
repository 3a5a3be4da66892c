// Remote ICE candidate lines come from the viewer: any bytes must be taken apart without
// fault, and an address found is one whitespace-free token of the line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "platform/webrtc/netutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto addr = kestrova::webrtc::CandidateAddress(in);
  if (addr) {
    FUZZ_CHECK(!addr->empty(), "empty address");
    FUZZ_CHECK(addr->find_first_of(" \t") == std::string::npos, "address with blanks");
    FUZZ_CHECK(in.find(*addr) != std::string_view::npos, "address not taken from the line");
    // A loopback address is always a parseable one.
    if (kestrova::webrtc::IsLoopbackIP(*addr))
      FUZZ_CHECK(kestrova::webrtc::ParseIP(*addr).has_value(), "loopback but unparsed");
  }
  (void)kestrova::webrtc::IsLoopbackIP(in);
  return 0;
}
