// URLs and host:port addresses from settings, proxies and service answers: whatever is
// accepted names a port that fits in 16 bits, written in digits only, or no port at all.
#include "fuzz_util.h"
#include "platform/net/conn.h"
#include "platform/net/http.h"

using namespace kestrova;

namespace {

bool PortOK(std::string_view port) {
  if (port.empty()) return true;
  unsigned v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 65535) return false;  // leading zeros are allowed, large values are not
  }
  return v >= 1 && v <= 65535;
}

void Check(const std::string& text) {
  if (auto url = net::ParseURL(text)) FUZZ_CHECK(PortOK(url->Port()), text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(fuzz::AsText(data, size));
  Check(text);
  // A bare host:port, as proxy settings hold it.
  Check("http://" + text + "/");
  std::string host, port;
  (void)net::SplitHostPort(text, &host, &port);
  return 0;
}
