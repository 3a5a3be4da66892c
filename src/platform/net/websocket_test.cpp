#include "platform/net/websocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "testing/error_matchers.h"
#include "testing/pki.h"

namespace kestrova::net {
namespace {

using base::Context;
using testing::MintedCert;
using testing::MustMint;

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A TLS 1.3 WebSocket server whose handler is given per test.
class WsFixture {
 public:
  using WsHandler = std::function<void(const Context&, WebSocket&, const ServerRequest&)>;

  explicit WsFixture(WsHandler handler) : handler_(std::move(handler)) {
    TlsConfig tls;
    tls.min_version = kVersionTLS13;
    tls.certificates = {TlsCertificate::FromKey(leaf_.key, {leaf_.der})};
    server_ = std::make_unique<HttpServer>(ServerOptions{.tls = tls});
    server_->Handle("GET", "/ws",
                    [this](const Context& ctx, const ServerRequest& req, ResponseWriter& w) {
                      auto ws = WebSocketAccept(ctx, req, w);
                      if (!ws) return;
                      handler_(ctx, **ws, req);
                    });
    server_->Handle("GET", "/moved", [](const Context&, const ServerRequest&, ResponseWriter& w) {
      w.header().Set("Location", "/ws");
      w.WriteHeader(302);
    });
    EXPECT_FALSE(server_->Start());
    TransportOptions opt;
    opt.tls_config.server_name = "ws.test";
    opt.tls_config.min_version = kVersionTLS13;
    auto pool = std::make_shared<CertPool>();
    pool->AddCert(root_.cert);
    opt.tls_config.root_cas = pool;
    transport_ = std::make_unique<HttpTransport>(opt);
  }
  ~WsFixture() { server_->Close(); }

  base::Result<std::unique_ptr<WebSocket>> Dial(const std::string& path = "/ws",
                                                Header header = {}) {
    return WebSocketDial(Context::Background(), "wss://" + server_->Addr() + path,
                         {.header = std::move(header), .transport = transport_.get()});
  }

 private:
  MintedCert root_ = MustMint({.common_name = "Root", .is_ca = true}, nullptr);
  MintedCert leaf_ = MustMint({.common_name = "ws.test", .dns_names = {"ws.test"}}, &root_);
  WsHandler handler_;
  std::unique_ptr<HttpServer> server_;
  std::unique_ptr<HttpTransport> transport_;
};

void Echo(const Context& ctx, WebSocket& ws, const ServerRequest&) {
  ws.SetReadLimit(1 << 20);
  for (;;) {
    auto m = ws.Read(ctx);
    if (!m) return;
    if (ws.Write(ctx, m->type, Bytes(m->data))) return;
  }
}

TEST(WebSocketTest, EchoOverTls13TextAndBinary) {
  std::promise<std::string> user_agent;
  WsFixture fx([&](const Context& ctx, WebSocket& ws, const ServerRequest& req) {
    user_agent.set_value(req.header.Get("User-Agent"));
    Echo(ctx, ws, req);
  });
  Header h;
  h.Set("User-Agent", "kestrova/1.0 (linux)");
  auto ws = fx.Dial("/ws", h);
  ASSERT_OK(ws);
  EXPECT_EQ(user_agent.get_future().get(), "kestrova/1.0 (linux)");
  ASSERT_TRUE((*ws)->tls());
  EXPECT_EQ((*ws)->tls()->version, kVersionTLS13);
  auto ekm = (*ws)->tls()->ExportKeyingMaterial("EXPORTER-test", std::nullopt, 32);
  ASSERT_OK(ekm);

  const std::string binary("\x00\x01\xff\xfe", 4);
  const std::string large(70000, 'L');  // 64-bit length form
  struct Case {
    MessageType type;
    std::string data;
  } cases[] = {{MessageType::kText, "héllo"},
               {MessageType::kBinary, binary},
               {MessageType::kText, ""},
               {MessageType::kBinary, large}};
  (*ws)->SetReadLimit(1 << 20);
  for (const auto& c : cases) {
    ASSERT_FALSE((*ws)->Write(Context::Background(), c.type, Bytes(c.data)));
    auto m = (*ws)->Read(Context::Background());
    ASSERT_OK(m);
    EXPECT_EQ(m->type, c.type);
    EXPECT_EQ(m->data, c.data);
  }
  EXPECT_FALSE((*ws)->Close(kCloseNormal, "bye"));
}

TEST(WebSocketTest, ReadLimitIsPerMessage) {
  WsFixture fx([](const Context& ctx, WebSocket& ws, const ServerRequest&) {
    (void)ws.WriteText(ctx, std::string(10, 'a'));
    (void)ws.WriteText(ctx, std::string(11, 'b'));
    (void)ws.Read(ctx);  // until the client goes away
  });
  auto ws = fx.Dial();
  ASSERT_OK(ws);
  (*ws)->SetReadLimit(10);
  auto m = (*ws)->Read(Context::Background());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data.size(), 10u);
  m = (*ws)->Read(Context::Background());
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error(), testing::IsError(ErrMessageTooBig)) << m.error().Text();
}

TEST(WebSocketTest, OversizedMessageClosesWith1009) {
  std::promise<base::Error> server_err;
  WsFixture fx([&](const Context& ctx, WebSocket& ws, const ServerRequest&) {
    ws.SetReadLimit(16);
    auto m = ws.Read(ctx);
    server_err.set_value(m ? base::Error{} : m.error());
  });
  auto ws = fx.Dial();
  ASSERT_TRUE(ws);
  ASSERT_FALSE((*ws)->WriteText(Context::Background(), std::string(17, 'x')));
  auto m = (*ws)->Read(Context::Background());
  ASSERT_FALSE(m);
  const CloseStatus* st = base::As<CloseStatus>(m.error());
  ASSERT_NE(st, nullptr) << m.error().Text();
  EXPECT_EQ(st->code, kCloseMessageTooBig);
  EXPECT_THAT(server_err.get_future().get(), testing::IsError(ErrMessageTooBig));
}

TEST(WebSocketTest, ConcurrentWritersNeverInterleave) {
  constexpr int kWriters = 4;
  constexpr int kEach = 100;
  std::promise<int> bad;
  WsFixture fx([&](const Context& ctx, WebSocket& ws, const ServerRequest&) {
    ws.SetReadLimit(1 << 20);
    int corrupt = 0;
    for (int i = 0; i < kWriters * kEach; ++i) {
      auto m = ws.Read(ctx);
      if (!m) {
        corrupt = -1;
        break;
      }
      // Every message is one repeated letter; any interleaving shows as a mix.
      if (m->data.size() != 5000 || m->data.find_first_not_of(m->data[0]) != std::string::npos) {
        ++corrupt;
      }
    }
    bad.set_value(corrupt);
    (void)ws.Read(ctx);
  });
  auto ws = fx.Dial();
  ASSERT_TRUE(ws);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      std::string msg(5000, static_cast<char>('a' + w));
      for (int i = 0; i < kEach; ++i) {
        ASSERT_FALSE((*ws)->WriteText(Context::Background(), msg));
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(bad.get_future().get(), 0);
}

TEST(WebSocketTest, CloseCodeAndReasonReachThePeer) {
  std::promise<CloseStatus> got;
  WsFixture fx([&](const Context& ctx, WebSocket& ws, const ServerRequest&) {
    auto m = ws.Read(ctx);
    const CloseStatus* st = m ? nullptr : base::As<CloseStatus>(m.error());
    got.set_value(st ? *st : CloseStatus{});
  });
  auto ws = fx.Dial();
  ASSERT_TRUE(ws);
  EXPECT_FALSE((*ws)->Close(kClosePolicyViolation, "tls 1.3 required"));
  CloseStatus st = got.get_future().get();
  EXPECT_EQ(st.code, kClosePolicyViolation);
  EXPECT_EQ(st.reason, "tls 1.3 required");
}

// Close waits for the peer's answer by reading the connection; a Read started meanwhile
// must not read it too, or the two split the frames between them (and the stream's state).
// Whatever Read returns is whole and in order, and nothing is read once Close has returned.
TEST(WebSocketTest, ReadNeverSharesTheConnectionWithClose) {
  std::promise<void> go_read;
  std::atomic<bool> stop_writing{false};
  WsFixture fx([&](const Context& ctx, WebSocket& ws, const ServerRequest&) {
    // Numbered messages, as fast as the client takes them, until told to stop.
    std::thread writer([&] {
      for (int i = 0; !stop_writing; ++i) {
        if (ws.WriteText(ctx, std::to_string(i))) break;
      }
    });
    go_read.get_future().wait();
    (void)ws.Read(ctx);  // the client's close frame, answered here
    writer.join();
  });
  auto ws = fx.Dial();
  ASSERT_OK(ws);
  int next = 0;
  auto read_next = [&] {
    auto m = (*ws)->Read(Context::Background());
    if (m) {
      EXPECT_EQ(m->data, std::to_string(next++)) << "a message was lost or split";
    }
    return m;
  };
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(read_next());

  // No Read is running, so Close waits for the answer while the peer keeps sending.
  std::atomic<bool> close_returned{false};
  std::thread closer([&] {
    EXPECT_FALSE((*ws)->Close(kCloseNormal, "bye"));
    close_returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let Close start waiting
  std::thread reader([&] {
    for (;;) {
      const bool after_close = close_returned;
      auto m = read_next();
      if (!m) return;
      EXPECT_FALSE(after_close) << "read after Close returned";
    }
  });
  stop_writing = true;
  go_read.set_value();
  closer.join();
  reader.join();
  auto m = (*ws)->Read(Context::Background());
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error(), testing::IsError(ErrWebSocketClosed)) << m.error().Text();
}

TEST(WebSocketTest, PingIsAnsweredByThePeersReader) {
  WsFixture fx(Echo);
  auto ws = fx.Dial();
  ASSERT_TRUE(ws);
  auto reader = std::async(std::launch::async, [&] { return (*ws)->Read(Context::Background()); });
  auto [ctx, cancel] =
      base::WithTimeout(Context::Background(), base::SystemClock(), base::seconds(5));
  EXPECT_FALSE((*ws)->Ping(ctx));
  cancel();
  ASSERT_FALSE((*ws)->WriteText(Context::Background(), "after ping"));
  auto m = reader.get();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "after ping");
}

TEST(WebSocketTest, RedirectFailsTheDial) {
  WsFixture fx(Echo);
  auto ws = fx.Dial("/moved");
  ASSERT_FALSE(ws);
  EXPECT_THAT(ws.error(), testing::IsError(ErrBadHandshake));
  const HandshakeFailure* f = base::As<HandshakeFailure>(ws.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->status_code, 302);
  EXPECT_EQ(f->header.Get("Location"), "/ws");
}

TEST(WebSocketTest, ReadReturnsWhenContextIsCancelled) {
  WsFixture fx([](const Context& ctx, WebSocket& ws, const ServerRequest&) { (void)ws.Read(ctx); });
  auto ws = fx.Dial();
  ASSERT_TRUE(ws);
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  auto reader = std::async(std::launch::async, [&, ctx = ctx] { return (*ws)->Read(ctx); });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  cancel();
  auto m = reader.get();
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error(), testing::IsError(base::Canceled));
}

TEST(WebSocketTest, PlainUpgradeRefusedWithoutHeaders) {
  HttpServer server;
  server.Handle("GET", "/ws", [](const Context& ctx, const ServerRequest& req, ResponseWriter& w) {
    auto ws = WebSocketAccept(ctx, req, w);
    EXPECT_FALSE(ws);
  });
  ASSERT_FALSE(server.Start());
  Client client;
  auto resp = client.Get(Context::Background(), server.URL() + "/ws");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status_code, 400);
  resp->body->Close();
}

}  // namespace
}  // namespace kestrova::net
