#include "platform/net/http.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "platform/net/fake.h"
#include "testing/error_matchers.h"
#include "testing/pki.h"

namespace kestrova::net {
namespace {

using base::Context;
using testing::MintedCert;
using testing::MustMint;

Request GetRequest(const std::string& url) {
  Request r;
  auto u = ParseURL(url);
  EXPECT_TRUE(u) << url;
  if (u) r.url = *u;
  return r;
}

TEST(HttpTest, KeepAliveReusesTheConnection) {
  HttpServer server;
  std::mutex mu;
  std::vector<std::string> peers;
  server.Handle("GET", "/hello", [&](const Context&, const ServerRequest& req, ResponseWriter& w) {
    {
      std::lock_guard lock(mu);
      peers.push_back(req.remote_addr);
    }
    w.header().Set("Content-Type", "text/plain");
    w.Write("hi " + req.header.Get("User-Agent"));
  });
  ASSERT_FALSE(server.Start());
  auto transport = std::make_shared<HttpTransport>();
  Client client(transport);
  for (int i = 0; i < 2; ++i) {
    auto resp = client.Do(Context::Background(), GetRequest(server.URL() + "/hello"));
    ASSERT_OK(resp);
    EXPECT_EQ(resp->status_code, 200);
    EXPECT_EQ(resp->status, "200 OK");
    EXPECT_EQ(resp->header.Get("content-type"), "text/plain");
    auto body = resp->ReadBody(1024);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, "hi " + std::string(kDefaultUserAgent));
    EXPECT_EQ(transport->IdleCount(), 1u);
  }
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0], peers[1]);  // same client socket both times
}

TEST(HttpTest, PrefixRoutesServeWhatNoExactRouteTakes) {
  HttpServer server;
  auto answer = [](std::string name) {
    return [name](const Context&, const ServerRequest& req, ResponseWriter& w) {
      w.Write(name + " " + req.path);
    };
  };
  server.Handle("GET", "/a/b", answer("exact"));
  server.HandlePrefix("GET", "/a/", answer("short"));
  server.HandlePrefix("GET", "/a/b/", answer("long"));
  server.HandlePrefix("PUT", "/p/", answer("put"));
  ASSERT_FALSE(server.Start());
  Client client;
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {"GET", "/a/b", 200, "exact /a/b"},
           {"GET", "/a/x", 200, "short /a/x"},
           {"GET", "/a/b/c", 200, "long /a/b/c"},
           {"GET", "/a", 404, "404 page not found\n"},
           {"GET", "/p/q", 405, "Method Not Allowed\n"},
           {"PUT", "/p/q", 200, "put /p/q"},
       }) {
    Request req = GetRequest(server.URL() + c.path);
    req.method = c.method;
    auto resp = client.Do(Context::Background(), req);
    ASSERT_OK(resp);
    EXPECT_EQ(resp->status_code, c.status) << c.method << " " << c.path;
    auto body = resp->ReadBody(1024);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, c.body) << c.method << " " << c.path;
  }
}

TEST(HttpTest, IdlePoolHonoursLimitAndIdleTimeout) {
  base::FakeClock clock;
  std::vector<std::unique_ptr<HttpServer>> servers;
  std::mutex mu;
  std::vector<std::string> peers;
  for (int i = 0; i < 3; ++i) {
    servers.push_back(std::make_unique<HttpServer>());
    servers.back()->Handle("GET", "/",
                           [&](const Context&, const ServerRequest& req, ResponseWriter& w) {
                             std::lock_guard lock(mu);
                             peers.push_back(req.remote_addr);
                             w.Write("ok");
                           });
    ASSERT_FALSE(servers.back()->Start());
  }
  auto transport = std::make_shared<HttpTransport>(TransportOptions{
      .max_idle_conns = 2, .idle_conn_timeout = base::seconds(90), .clock = &clock});
  Client client(transport);
  auto fetch = [&](int i) {
    auto resp = client.Get(Context::Background(), servers[i]->URL() + "/");
    ASSERT_OK(resp);
    ASSERT_TRUE(resp->ReadBody(10));
  };
  for (int i = 0; i < 3; ++i) fetch(i);
  EXPECT_EQ(transport->IdleCount(), 2u);  // the oldest idle connection was evicted
  fetch(2);
  EXPECT_EQ(peers[3], peers[2]);  // reused
  clock.Advance(base::seconds(90));
  fetch(2);
  EXPECT_NE(peers[4], peers[3]);  // the idle one had expired
}

TEST(HttpTest, StaleIdleConnectionIsRetriedOnce) {
  // Answers each connection's first request, then closes it: the pooled connection is dead
  // by the time the second request goes out.
  auto l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  auto server = std::async(std::launch::async, [&] {
    int served = 0;
    for (int i = 0; i < 2; ++i) {
      auto c = (*l)->Accept();
      if (!c) break;
      uint8_t buf[4096];
      if (!(*c)->Read(buf)) break;
      (void)(*c)->WriteString("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      ++served;
      base::IgnoreError((*c)->Close(), "the client sees the end of the stream");
    }
    return served;
  });
  auto transport = std::make_shared<HttpTransport>();
  Client client(transport);
  for (int i = 0; i < 2; ++i) {
    auto resp = client.Get(Context::Background(), "http://" + (*l)->Addr() + "/");
    ASSERT_TRUE(resp) << i << ": " << resp.error().Text();
    EXPECT_EQ(*resp->ReadBody(10), "ok");
  }
  EXPECT_EQ(server.get(), 2);
}

TEST(HttpTest, RedirectIsReturnedNotFollowed) {
  HttpServer server;
  int followed = 0;
  server.Handle("GET", "/pki", [](const Context&, const ServerRequest&, ResponseWriter& w) {
    w.header().Set("Location", "/elsewhere");
    w.WriteHeader(302);
  });
  server.Handle("GET", "/elsewhere", [&](const Context&, const ServerRequest&, ResponseWriter& w) {
    ++followed;
    w.Write("page");
  });
  ASSERT_FALSE(server.Start());
  Client client;
  auto resp = client.Do(Context::Background(), GetRequest(server.URL() + "/pki"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status_code, 302);
  EXPECT_EQ(resp->header.Get("Location"), "/elsewhere");
  resp->body->Close();
  EXPECT_EQ(followed, 0);
}

TEST(HttpTest, ResponseHeadTimeoutOnFakeClock) {
  base::FakeClock clock;
  HttpServer server;
  server.Handle("GET", "/never", [](const Context& ctx, const ServerRequest&, ResponseWriter&) {
    ctx.Wait();  // never answers until the server closes
  });
  ASSERT_FALSE(server.Start());
  Client client(std::make_shared<HttpTransport>(
      TransportOptions{.response_header_timeout = base::seconds(30), .clock = &clock}));
  auto result = std::async(std::launch::async, [&] {
    return client.Do(Context::Background(), GetRequest(server.URL() + "/never"));
  });
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(base::seconds(29));
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  clock.Advance(base::seconds(1));
  auto resp = result.get();
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error(), testing::IsError(ErrResponseHeaderTimeout)) << resp.error().Text();
  EXPECT_EQ(resp.error().Text().rfind("Get \"" + server.URL() + "/never\": ", 0), 0u)
      << resp.error().Text();
}

TEST(HttpTest, BodyIsReadUpToTheCallersLimit) {
  HttpServer server;
  server.Handle("GET", "/big", [](const Context&, const ServerRequest&, ResponseWriter& w) {
    w.Write(std::string(100, 'x'));
  });
  ASSERT_FALSE(server.Start());
  Client client;
  struct Case {
    size_t max;
    size_t want;
  } cases[] = {{10, 10}, {100, 100}, {101, 100}};
  for (const auto& c : cases) {
    auto resp = client.Do(Context::Background(), GetRequest(server.URL() + "/big"));
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->content_length, 100);
    auto body = resp->ReadBody(c.max);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->size(), c.want) << c.max;
  }
}

TEST(HttpTest, WholeRequestTimeoutCoversTheBody) {
  // A server that sends the head and part of the body, then stalls.
  auto l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  auto server = std::async(std::launch::async, [&] {
    auto c = (*l)->Accept();
    if (!c) return;
    uint8_t buf[4096];
    (void)(*c)->Read(buf);
    (void)(*c)->WriteString("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
    (void)(*c)->Read(buf);  // until the client gives up
  });
  base::FakeClock clock;
  Client client(std::make_shared<HttpTransport>(TransportOptions{.clock = &clock}),
                base::seconds(60), &clock);
  auto resp = client.Do(Context::Background(), GetRequest("http://" + (*l)->Addr() + "/"));
  ASSERT_OK(resp);
  auto body = std::async(std::launch::async, [&] { return resp->ReadBody(1000); });
  clock.Advance(base::seconds(60));
  auto b = body.get();
  ASSERT_FALSE(b);
  EXPECT_THAT(b.error(), testing::IsError(ErrClientTimeout)) << b.error().Text();
  server.get();
}

TEST(HttpTest, HttpsPostRoutingAndErrors) {
  MintedCert root = MustMint({.common_name = "Root", .is_ca = true}, nullptr);
  MintedCert leaf = MustMint({.common_name = "api.test", .dns_names = {"api.test"}}, &root);
  TlsConfig tls;
  tls.certificates = {TlsCertificate::FromKey(leaf.key, {leaf.der})};
  HttpServer server(ServerOptions{.tls = tls});
  server.Handle("POST", "/v1/echo",
                [](const Context&, const ServerRequest& req, ResponseWriter& w) {
                  w.header().Set("X-Type", req.header.Get("Content-Type"));
                  w.Write(req.body + "|" + req.raw_query);
                });
  ASSERT_FALSE(server.Start());

  TransportOptions opt;
  opt.tls_config.server_name = "api.test";
  opt.tls_config.min_version = kVersionTLS13;
  auto pool = std::make_shared<CertPool>();
  pool->AddCert(root.cert);
  opt.tls_config.root_cas = pool;
  opt.tls_handshake_timeout = base::seconds(10);
  Client client(std::make_shared<HttpTransport>(opt), base::seconds(60));

  auto resp = client.Post(Context::Background(), server.URL() + "/v1/echo?x=1", "application/json",
                          "{\"a\":1}");
  ASSERT_OK(resp);
  EXPECT_EQ(resp->status_code, 200);
  ASSERT_TRUE(resp->tls);
  EXPECT_EQ(resp->tls->version, kVersionTLS13);
  EXPECT_EQ(resp->tls->peer_certificates.at(0), leaf.der);
  EXPECT_EQ(resp->header.Get("X-Type"), "application/json");
  EXPECT_EQ(*resp->ReadBody(1024), "{\"a\":1}|x=1");

  auto wrong_method = client.Get(Context::Background(), server.URL() + "/v1/echo");
  ASSERT_TRUE(wrong_method);
  EXPECT_EQ(wrong_method->status_code, 405);
  wrong_method->body->Close();
  auto missing = client.Get(Context::Background(), server.URL() + "/nope");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status_code, 404);
  missing->body->Close();

  // Plain HTTP client against the TLS port, and an unsupported scheme.
  EXPECT_FALSE(client.Get(Context::Background(), "ftp://" + server.Addr() + "/"));
}

TEST(HttpTest, CustomDialFunctionIsUsed) {
  HttpServer server;
  server.Handle("GET", "/", [](const Context&, const ServerRequest& req, ResponseWriter& w) {
    w.Write(req.header.Get("Host"));
  });
  ASSERT_FALSE(server.Start());
  std::vector<std::string> dialed;
  TransportOptions opt;
  opt.dial_context = [&](const Context& ctx, std::string_view network, std::string_view addr) {
    dialed.push_back(std::string(network) + " " + std::string(addr));
    return Dial(ctx, network, server.Addr());  // override the target like a connect address
  };
  Client client(std::make_shared<HttpTransport>(opt));
  auto resp = client.Get(Context::Background(), "http://service.test:8080/");
  ASSERT_OK(resp);
  EXPECT_EQ(*resp->ReadBody(100), "service.test:8080");
  EXPECT_EQ(dialed, std::vector<std::string>{"tcp service.test:8080"});
}

TEST(HttpTest, ContextCancelEndsAWaitingRequest) {
  HttpServer server;
  server.Handle("GET", "/never",
                [](const Context& ctx, const ServerRequest&, ResponseWriter&) { ctx.Wait(); });
  ASSERT_FALSE(server.Start());
  Client client;
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  auto result = std::async(std::launch::async, [&, ctx = ctx] {
    return client.Do(ctx, GetRequest(server.URL() + "/never"));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  cancel();
  auto resp = result.get();
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error(), testing::IsError(base::Canceled)) << resp.error().Text();
}

TEST(HttpTest, ClientOverACustomTransport) {
  auto fake = std::make_shared<FakeTransport>([](const Context&, const Request& req) {
    if (req.url.path == "/throw") throw std::runtime_error("boom");
    return base::Result<Response>(FakeResponse(204));
  });
  Client client(fake, base::seconds(5));
  Request req = GetRequest("https://api.test/x");
  req.header.Set("User-Agent", "custom");
  auto resp = client.Do(Context::Background(), req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status_code, 204);
  EXPECT_EQ(*resp->ReadBody(10), "");
  ASSERT_EQ(fake->Requests().size(), 1u);
  EXPECT_EQ(fake->Requests()[0].header.Get("User-Agent"), "custom");
  auto thrown = client.Get(Context::Background(), "https://api.test/throw");
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().Text(), "Get \"https://api.test/throw\": panic: boom");
}

TEST(UrlTest, ParseTable) {
  struct Case {
    std::string in;
    bool ok;
    std::string scheme, host, path, query, hostname, port;
  } cases[] = {
      {"https://api.example:8443/v1/x?y=1#f", true, "https", "api.example:8443", "/v1/x", "y=1",
       "api.example", "8443"},
      {"HTTPS://Example.com", true, "https", "Example.com", "", "", "Example.com", ""},
      {"https://[::1]:443/a%20b", true, "https", "[::1]:443", "/a b", "", "::1", "443"},
      {"wss://user:pw@h/", true, "wss", "h", "/", "", "h", ""},
      {"://x", false},
      {"http://a b/", false},
      {"http://h:port/", false},
      {"http://h/%zz", false},
      {"http://h/\n", false},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_EQ(u.has_value(), c.ok) << c.in << (u ? "" : " " + u.error().Text());
    if (!u) continue;
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->raw_query, c.query) << c.in;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.in;
    EXPECT_EQ(u->Port(), c.port) << c.in;
  }
  auto u = ParseURL("wss://user:secret@h/x");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Redacted(), "wss://user:xxxxx@h/x");
  EXPECT_EQ(ParseURL("://x").error().Text(), "parse \"://x\": missing protocol scheme");
}

}  // namespace
}  // namespace kestrova::net
