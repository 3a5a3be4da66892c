// WebSocket frames over an in-memory connection, as the client (unmasked frames expected) or
// the server (masked frames expected) reads them, chosen by the first byte together with the
// read limit and the largest read.
#include "fuzz_util.h"
#include "mem_conn.h"
#include "platform/net/websocket.h"

using namespace kestrova;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto role = (data[0] & 1) ? net::WebSocket::Role::kServer : net::WebSocket::Role::kClient;
  const size_t chunk = (data[0] >> 1) & 0x07;
  net::WebSocket ws(std::make_unique<fuzz::MemConn>(fuzz::AsText(data + 1, size - 1), chunk), role);
  ws.SetReadLimit((data[0] & 0x10) ? 125 : 32768);
  for (int i = 0; i < 64; ++i) {
    auto msg = ws.Read(base::Context::Background());
    if (!msg) break;
    FUZZ_CHECK(msg->data.size() <= 32768, std::to_string(msg->data.size()));
  }
  return 0;
}
