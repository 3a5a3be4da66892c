// The HTTP client's response reader over an in-memory connection: status line, headers,
// bodies by length, chunked or to the end of the stream. The first byte sets the largest read.
#include "fuzz_util.h"
#include "mem_conn.h"
#include "platform/net/http.h"

using namespace kestrova;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = data[0] & 0x0F;
  const std::string input(fuzz::AsText(data + 1, size - 1));
  net::TransportOptions opts;
  opts.disable_keep_alives = true;
  opts.max_response_header_bytes = 4096;
  opts.dial_context = [&](const base::Context&, std::string_view,
                          std::string_view) -> base::Result<net::ConnPtr> {
    return std::make_unique<fuzz::MemConn>(input, chunk);
  };
  net::HttpTransport transport(std::move(opts));
  net::Request req;
  req.method = (data[0] & 0x10) ? "HEAD" : "GET";
  req.url = net::ParseURL("http://service.test/v1/thing").value();
  auto res = transport.RoundTrip(base::Context::Background(), req);
  if (!res) return 0;
  FUZZ_CHECK(res->body != nullptr, std::string("no body"));
  auto body = res->ReadBody(1 << 16);
  if (body) {
    FUZZ_CHECK(res->content_length < 0 || body->size() <= static_cast<size_t>(res->content_length),
               std::to_string(body->size()));
  }
  return 0;
}
