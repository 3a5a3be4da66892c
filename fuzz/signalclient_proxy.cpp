// A proxy's answers to the signalling client: the head of an HTTP CONNECT answer and a SOCKS5
// greeting and reply, read from an in-memory connection. The first byte picks the proxy kind
// and the largest read. A tunnel that opens hands on exactly the bytes after the answer.
#include <string>

#include "fuzz_util.h"
#include "mem_conn.h"
#include "signalclient/proxy_internal.h"

using namespace kestrova;

namespace {

// Everything the tunnel yields until the input ends.
std::string drain(net::Conn& conn) {
  std::string out;
  uint8_t buf[512];
  for (;;) {
    auto n = conn.Read(std::span<uint8_t>(buf, sizeof buf));
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = data[0] & 0x3F;
  const bool socks = (data[0] & 0x40) != 0;
  const std::string input(fuzz::AsText(data + 1, size - 1));
  constexpr std::string_view kTarget = "signal.service.test:443";
  auto conn = std::make_unique<fuzz::MemConn>(input, chunk);
  if (!socks) {
    auto tunnel = signalclient::internal::httpConnectOver(base::Context::Background(),
                                                          std::move(conn), kTarget);
    if (!tunnel) return 0;
    const std::string rest = drain(**tunnel);
    FUZZ_CHECK(rest.size() <= input.size(), "tunnel yields more than was sent");
    const std::string_view head = std::string_view(input).substr(0, input.size() - rest.size());
    FUZZ_CHECK(std::string_view(input).substr(head.size()) == rest, "tunnel bytes differ");
    FUZZ_CHECK(head.size() <= signalclient::internal::kProxyHeadLimit, "head over its budget");
    FUZZ_CHECK(head.starts_with("HTTP/1."), "no status line");
    FUZZ_CHECK(head.ends_with("\n\n") || head.ends_with("\n\r\n") || head == "\n",
               "head does not end with an empty line");
    return 0;
  }
  auto req = signalclient::internal::socks5Request("127.0.0.1:1080", kTarget);
  FUZZ_CHECK(req.has_value(), "request for a valid target refused");
  auto tunnel = signalclient::internal::socks5Over(base::Context::Background(), std::move(conn),
                                                   "127.0.0.1:1080", kTarget, *req);
  if (!tunnel) return 0;
  const std::string rest = drain(**tunnel);
  FUZZ_CHECK(rest.size() <= input.size(), "tunnel yields more than was sent");
  const size_t used = input.size() - rest.size();
  FUZZ_CHECK(std::string_view(input).substr(used) == rest, "tunnel bytes differ");
  // Method choice, reply head, bound address (at most a 255-byte name with its length) and port.
  FUZZ_CHECK(used >= 2 + 4 + 4 + 2 || (used >= 2 + 4 + 1 + 2 && input[5] == 3),
             "reply shorter than its fields");
  FUZZ_CHECK(used <= 2 + 4 + 1 + 255 + 2, "reply longer than its fields");
  FUZZ_CHECK(input[0] == 5 && input[1] == 0 && input[2] == 5 && input[3] == 0,
             "accepted a refusing proxy");
  return 0;
}
