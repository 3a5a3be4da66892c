// The HTTP layer against hostile and broken peers: oversized trailers, cut-off bodies, bodies
// arriving a byte at a time, clients that hold connections, and bad ports.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "base/task.h"
#include "platform/net/conn.h"
#include "platform/net/http.h"
#include "platform/net/websocket.h"
#include "testing/error_matchers.h"

namespace kestrova::net {
namespace {

using base::Context;

Request Get(const std::string& url) {
  Request r;
  auto u = ParseURL(url);
  EXPECT_TRUE(u) << url;
  if (u) r.url = *u;
  return r;
}

ConnPtr MustDial(const std::string& addr) {
  auto c = Dial(Context::Background(), "tcp", addr);
  EXPECT_OK(c);
  return c ? std::move(*c) : nullptr;
}

// Writes data one byte per write, pausing between them so that each goes out in a segment of
// its own.
void WriteByteByByte(Conn& conn, std::string_view data) {
  for (char c : data) {
    if (conn.WriteString(std::string(1, c))) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Everything the peer sends until it closes (or 10 s of real time pass).
std::string ReadAll(Conn& conn) {
  conn.SetReadDeadline(base::SystemClock().Now() + base::seconds(10));
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = conn.Read(buf);
    if (!n) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  return out;
}

// Whether the peer closed the connection (rather than staying silent for a short while).
bool PeerClosed(Conn& conn, base::Duration within = base::seconds(10)) {
  conn.SetReadDeadline(base::SystemClock().Now() + within);
  uint8_t buf[256];
  for (;;) {
    auto n = conn.Read(buf);
    if (!n) return base::Is(n.error(), ErrEOF) || !base::Is(n.error(), ErrDeadlineExceeded);
  }
}

// A server that answers every connection with the bytes respond gives for it (after reading
// the request's head), sent by send, and then closes the connection.
class RawServer {
 public:
  using Responder = std::function<void(Conn&)>;
  explicit RawServer(Responder respond) : respond_(std::move(respond)) {
    auto l = Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    tasks_.Go([this](const Context&) {
      for (;;) {
        auto c = listener_->Accept();
        if (!c) return base::Error();
        std::string head;
        uint8_t b;
        while (head.find("\r\n\r\n") == std::string::npos) {
          auto n = (*c)->Read(std::span<uint8_t>(&b, 1));
          if (!n) break;
          head.push_back(static_cast<char>(b));
        }
        respond_(**c);
        (void)(*c)->Close();  // the peer sees the end of the stream
      }
    });
  }
  ~RawServer() {
    (void)listener_->Close();
    base::IgnoreError(tasks_.Wait(), "the serving task reports no errors");
  }
  std::string URL() const { return "http://" + listener_->Addr() + "/"; }

 private:
  Responder respond_;
  ListenerPtr listener_;
  base::TaskGroup tasks_;
};

// Reads a body to its end or first failure; returns the bytes and the failure (null at a
// clean end).
std::pair<std::string, base::Error> Drain(Body& body) {
  std::string out;
  uint8_t buf[7000];  // not a divisor of the test bodies' sizes
  for (;;) {
    auto n = body.Read(buf);
    if (!n) {
      body.Close();
      return {out, base::Is(n.error(), ErrEOF) ? base::Error() : n.error()};
    }
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

// ---- item: trailers and huge fields ----

TEST(HttpHostileTest, ServerSurvivesOversizedTrailersAndServesTheNextClient) {
  struct Case {
    const char* name;
    uint32_t header_limit;
    size_t head_pad;     // size of an extra header field in the head
    size_t trailer_len;  // size of a trailer field's value
    int want;
  };
  const Case cases[] = {
      {"trailer value of 65534 bytes", 64 * 1024, 0, 65534, 400},
      {"the same under a 1 MiB head limit", 1 << 20, 0, 65534, 400},
      {"head and trailers together past the limit", 64 * 1024, 40000, 30000, 400},
      {"small trailer", 64 * 1024, 0, 10, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server(ServerOptions{.max_request_header_bytes = c.header_limit});
    server.Handle("", "/x", [](const Context&, const ServerRequest& req, ResponseWriter& w) {
      w.Write("got " + req.body);
    });
    ASSERT_FALSE(server.Start());
    auto conn = MustDial(server.Addr());
    ASSERT_TRUE(conn);
    std::string req = "POST /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n";
    if (c.head_pad > 0) req += "X-Pad: " + std::string(c.head_pad, 'p') + "\r\n";
    req += "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Trailer: " +
           std::string(c.trailer_len, 't') + "\r\n\r\n";
    ASSERT_FALSE(conn->WriteString(req));
    const std::string answer = ReadAll(*conn);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.want) + " "))
        << answer.substr(0, 80);

    // The process and the server live on.
    Client client;
    auto resp = client.Do(Context::Background(), Get(server.URL() + "/x"));
    ASSERT_OK(resp);
    EXPECT_EQ(resp->status_code, 200);
    auto body = resp->ReadBody(100);
    ASSERT_OK(body);
    EXPECT_EQ(*body, "got ");
  }
}

TEST(HttpHostileTest, ClientRefusesOversizedTrailersAndFields) {
  struct Case {
    const char* name;
    uint32_t header_limit;
    std::string response;
    bool head_fails;  // else the body does
  };
  const std::string big(65534, 'v');
  const Case cases[] = {
      {"trailer value of 65534 bytes", 1 << 20,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: " + big +
           "\r\n\r\n",
       false},
      {"the same under a 4 MiB head limit", 4 << 20,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: " + big +
           "\r\n\r\n",
       false},
      {"head field value of 65534 bytes", 1 << 20,
       "HTTP/1.1 200 OK\r\nX-Big: " + big + "\r\nContent-Length: 0\r\n\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&](Conn& conn) { (void)conn.WriteString(c.response); });
    Client client(std::make_shared<HttpTransport>(
        TransportOptions{.max_response_header_bytes = c.header_limit}));
    auto resp = client.Do(Context::Background(), Get(server.URL()));
    if (c.head_fails) {
      EXPECT_FALSE(resp);
      continue;
    }
    ASSERT_OK(resp);
    auto body = resp->ReadBody(1 << 20);
    EXPECT_FALSE(body);
  }
}

// ---- item: truncated bodies ----

TEST(HttpHostileTest, TruncatedBodiesAreErrorsAndKeepTheirBytes) {
  {
    RawServer server([](Conn& conn) {
      (void)conn.WriteString("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    });
    Client client;
    auto resp = client.Do(Context::Background(), Get(server.URL()));
    ASSERT_OK(resp);
    auto [got, err] = Drain(*resp->body);
    EXPECT_EQ(got, "abc");
    EXPECT_THAT(err, testing::IsError(ErrUnexpectedEOF)) << (err ? err.Text() : "<nil>");
  }
  {
    const std::string body = Pattern(50000);
    RawServer server([&](Conn& conn) {
      (void)conn.WriteString("HTTP/1.1 200 OK\r\nContent-Length: 50000\r\n\r\n" +
                             body.substr(0, 40000));
    });
    Client client;
    auto resp = client.Do(Context::Background(), Get(server.URL()));
    ASSERT_OK(resp);
    auto read = resp->ReadBody(1 << 20);
    ASSERT_FALSE(read);
    EXPECT_THAT(read.error(), testing::IsError(ErrUnexpectedEOF)) << read.error().Text();
  }
}

// Every cut of a set of responses, and responses with bytes past their end: whatever the
// client reports as a complete body is the whole body, and what it delivers before a failure
// is a prefix of it.
TEST(HttpHostileTest, NoCutOrOversizedResponseReadsAsAWholeBody) {
  struct Sample {
    const char* name;
    std::string head, framed_body, body;
  };
  const std::string big = Pattern(50000);
  std::string chunked_big;
  for (size_t at = 0; at < big.size(); at += 16384) {
    const std::string part = big.substr(at, 16384);
    chunked_big += base::Sprintf("%x\r\n", part.size()) + part + "\r\n";
  }
  chunked_big += "0\r\n\r\n";
  const Sample samples[] = {
      {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "0123456789",
       "0123456789"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       "4\r\n0123\r\n6;ext=1\r\n456789\r\n0\r\nX-T: 1\r\n\r\n", "0123456789"},
      {"empty chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "0\r\n\r\n", ""},
      {"large content-length", "HTTP/1.1 200 OK\r\nContent-Length: 50000\r\n\r\n", big, big},
      {"large chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunked_big, big},
  };
  std::mutex mu;
  std::string next;
  bool byte_by_byte = false;
  RawServer server([&](Conn& conn) {
    std::string out;
    bool slow;
    {
      std::lock_guard lock(mu);
      out = next;
      slow = byte_by_byte;
    }
    if (slow) {
      WriteByteByByte(conn, out);
    } else {
      (void)conn.WriteString(out);
    }
  });
  Client client(std::make_shared<HttpTransport>(TransportOptions{.disable_keep_alives = true}));
  int completed = 0, failed = 0;
  for (const Sample& s : samples) {
    const std::string full = s.head + s.framed_body;
    std::vector<std::pair<std::string, bool>> sends;  // bytes, one byte per write
    const size_t step = full.size() > 1000 ? 997 : 1;
    for (size_t cut = 0; cut <= full.size(); cut += step)
      sends.push_back({full.substr(0, cut), false});
    for (size_t cut = full.size() > 20 ? full.size() - 20 : 0; cut <= full.size(); ++cut) {
      sends.push_back({full.substr(0, cut), false});
    }
    if (full.size() < 200) sends.push_back({full, true});
    sends.push_back({full + "HTTP/1.1 200 OK\r\n" + std::string(3000, 'x'), false});
    for (const auto& [bytes, slow] : sends) {
      SCOPED_TRACE(std::string(s.name) + ", " + std::to_string(bytes.size()) + " of " +
                   std::to_string(full.size()) + " bytes" + (slow ? ", byte by byte" : ""));
      {
        std::lock_guard lock(mu);
        next = bytes;
        byte_by_byte = slow;
      }
      auto resp = client.Do(Context::Background(), Get(server.URL()));
      if (!resp) {
        ++failed;
        EXPECT_LT(bytes.size(), full.size());
        continue;
      }
      auto [got, err] = Drain(*resp->body);
      ASSERT_TRUE(s.body.starts_with(got)) << "delivered bytes that are not the body's";
      if (!err) {
        ++completed;
        EXPECT_EQ(got.size(), s.body.size()) << "a short body read as complete";
      } else {
        ++failed;
        EXPECT_LT(bytes.size(), full.size()) << err.Text();
      }
    }
  }
  EXPECT_GT(completed, 0);
  EXPECT_GT(failed, 0);
}

// ---- item: bodies arriving a byte at a time ----

TEST(HttpHostileTest, ChunkedBodiesInOneByteSegments) {
  for (const std::string& body : {std::string("0\r\n\r\n"), std::string("3\r\nabc\r\n0\r\n\r\n")}) {
    const std::string want = body.size() > 5 ? "abc" : "";
    SCOPED_TRACE(want.empty() ? "empty body" : "three bytes");
    // Server side.
    HttpServer server;
    server.Handle("POST", "/x", [](const Context&, const ServerRequest& req, ResponseWriter& w) {
      w.Write("got " + req.body);
    });
    ASSERT_FALSE(server.Start());
    auto conn = MustDial(server.Addr());
    ASSERT_TRUE(conn);
    ASSERT_FALSE(conn->WriteString(
        "POST /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"));
    WriteByteByByte(*conn, body);
    const std::string answer = ReadAll(*conn);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\ngot " + want)) << answer;

    // Client side.
    RawServer raw([&](Conn& c) {
      (void)c.WriteString("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
      WriteByteByByte(c, body);
    });
    Client client;
    auto resp = client.Do(Context::Background(), Get(raw.URL()));
    ASSERT_OK(resp);
    auto read = resp->ReadBody(100);
    ASSERT_OK(read);
    EXPECT_EQ(*read, want);
  }
}

// ---- item: time-outs and the connection cap ----

TEST(HttpHostileTest, ConnectionCapMakesRoomByClosingIdleConnections) {
  base::FakeClock clock;  // no time-out fires on its own
  HttpServer server(ServerOptions{.max_connections = 2, .clock = &clock});
  server.Handle("GET", "/x",
                [](const Context&, const ServerRequest&, ResponseWriter& w) { w.Write("ok"); });
  ASSERT_FALSE(server.Start());
  auto idle1 = MustDial(server.Addr());
  auto idle2 = MustDial(server.Addr());
  ASSERT_TRUE(idle1 && idle2);
  auto get = [&] {
    Client client(std::make_shared<HttpTransport>(TransportOptions{.disable_keep_alives = true}));
    auto resp = client.Do(Context::Background(), Get(server.URL() + "/x"));
    ASSERT_OK(resp);
    auto body = resp->ReadBody(10);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, "ok");
  };
  get();
  // Exactly one of them made room.
  const bool closed1 = PeerClosed(*idle1, base::milliseconds(500));
  const bool closed2 = PeerClosed(*idle2, base::milliseconds(500));
  EXPECT_EQ(closed1 + closed2, 1);
  // Clients keep being served while the cap holds.
  get();
  get();
}

TEST(HttpHostileTest, SlowHeadsAndIdleConnectionsAreClosedOnTime) {
  base::FakeClock clock;
  HttpServer server(ServerOptions{.read_header_timeout = base::seconds(10),
                                  .idle_timeout = base::seconds(60),
                                  .write_timeout = {},  // its timers would blur the count
                                  .max_connections = 1,
                                  .clock = &clock});
  server.Handle("GET", "/x",
                [](const Context&, const ServerRequest&, ResponseWriter& w) { w.Write("ok"); });
  ASSERT_FALSE(server.Start());

  // A head sent slowly holds the only slot until its time-out; then the next client is served.
  auto slow = MustDial(server.Addr());
  ASSERT_TRUE(slow);
  ASSERT_FALSE(slow->WriteString("GET /x HTTP/1.1\r\nHost: h\r\nX-Slow: "));
  ASSERT_TRUE(clock.WaitForPending(1));
  EXPECT_FALSE(PeerClosed(*slow, base::milliseconds(50)));
  Client client(std::make_shared<HttpTransport>(TransportOptions{.disable_keep_alives = true}));
  auto next = std::async(std::launch::async, [&] {
    auto resp = client.Do(Context::Background(), Get(server.URL() + "/x"));
    if (resp) (void)resp->ReadBody(10);
    return resp.has_value();
  });
  clock.Advance(base::seconds(10));
  EXPECT_TRUE(PeerClosed(*slow));
  EXPECT_TRUE(next.get());

  // A kept-alive connection is closed after the idle time-out, not before.
  auto keep = MustDial(server.Addr());
  ASSERT_TRUE(keep);
  ASSERT_FALSE(keep->WriteString("GET /x HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::string answer;
  uint8_t buf[512];
  while (!answer.ends_with("ok")) {
    auto n = keep->Read(buf);
    ASSERT_TRUE(n);
    answer.append(reinterpret_cast<const char*>(buf), *n);
  }
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(base::seconds(59));
  EXPECT_FALSE(PeerClosed(*keep, base::milliseconds(50)));
  clock.Advance(base::seconds(1));
  EXPECT_TRUE(PeerClosed(*keep));
}

TEST(HttpHostileTest, WriteTimeoutFreesAHandlerWhoseClientNeverReads) {
  base::FakeClock clock;
  // Only write time-outs run on the fake clock here (a head time-out would end the upgrade).
  HttpServer server(
      ServerOptions{.read_header_timeout = {}, .write_timeout = base::seconds(5), .clock = &clock});
  std::promise<base::Error> ended;
  server.Handle("GET", "/ws", [&](const Context& ctx, const ServerRequest& req, ResponseWriter& w) {
    auto ws = WebSocketAccept(ctx, req, w);
    if (!ws) {
      ended.set_value(ws.error());
      return;
    }
    const std::string chunk(64 * 1024, 'x');
    for (;;) {
      if (base::Error err = (*ws)->WriteText(ctx, chunk)) {
        ended.set_value(err);
        return;
      }
    }
  });
  ASSERT_FALSE(server.Start());
  auto client = MustDial(server.Addr());
  ASSERT_TRUE(client);
  ASSERT_FALSE(client->WriteString(
      "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
  auto result = ended.get_future();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < give_up) {
    // Each write arms its own time-out; moving past it ends a blocked one.
    if (clock.WaitForPending(1, base::milliseconds(20))) clock.Advance(base::seconds(5));
  }
  ASSERT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "the handler is still blocked in a write";
  base::Error err = result.get();
  EXPECT_TRUE(err);
  (void)client->Close();
}

// ---- item: ports ----

TEST(HttpHostileTest, PortsOutsideTheRangeAreRefused) {
  for (const char* addr :
       {"localhost:99999999999", "127.0.0.1:70000", "127.0.0.1:65536", "127.0.0.1:0",
        "127.0.0.1:-1", "127.0.0.1:+80", "127.0.0.1: 80", "localhost:0x50"}) {
    SCOPED_TRACE(addr);
    auto c = Dial(Context::Background(), "tcp", addr);
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().Text().find("invalid port"), std::string::npos) << c.error().Text();
  }
  EXPECT_FALSE(Listen("tcp", "127.0.0.1:65536"));
  EXPECT_FALSE(Listen("tcp", "localhost:99999999999"));

  for (const char* url : {"http://localhost:99999999999/", "http://127.0.0.1:70000/",
                          "http://127.0.0.1:0/", "http://[::1]:65536/"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(ParseURL(url));
    Client client;
    auto resp = client.Get(Context::Background(), url);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Text().find("panic"), std::string::npos) << resp.error().Text();
  }
  auto u = ParseURL("http://h:65535/");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Port(), "65535");
}

}  // namespace
}  // namespace kestrova::net
