// The HTTP server's request reader over an in-memory connection: pipelined requests, bodies,
// and WebSocket upgrades (whose frames then go to the WebSocket reader). The first byte sets
// the largest read, so requests also arrive in small pieces.
#include "fuzz_util.h"
#include "mem_conn.h"
#include "platform/net/http.h"
#include "platform/net/websocket.h"

using namespace kestrova;

namespace {

net::HttpServer& Server() {
  static net::HttpServer* server = [] {
    net::ServerOptions opts;
    opts.max_request_body_bytes = 4096;
    opts.max_request_header_bytes = 4096;
    auto* s = new net::HttpServer(std::move(opts));
    s->Handle("GET", "/ws",
              [](const base::Context& ctx, const net::ServerRequest& req, net::ResponseWriter& w) {
                auto ws = net::WebSocketAccept(ctx, req, w);
                if (!ws) return;
                for (int i = 0; i < 16; ++i) {
                  if (!(*ws)->Read(ctx)) break;
                }
              });
    s->Handle("", "/",
              [](const base::Context&, const net::ServerRequest& req, net::ResponseWriter& w) {
                w.header().Set("Content-Type", "text/plain");
                w.Write(req.path);
                w.Write(req.raw_query);
                w.Write(req.header.Get("Host"));
              });
    return s;
  }();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = data[0] & 0x0F;
  Server().Serve(base::Context::Background(),
                 std::make_unique<fuzz::MemConn>(fuzz::AsText(data + 1, size - 1), chunk));
  return 0;
}
