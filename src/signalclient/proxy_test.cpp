#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <string>

#include "base/format.h"
#include "base/task.h"
#include "platform/net/conn.h"
#include "signalclient/errors.h"
#include "signalclient/proxy_internal.h"
#include "signalclient/proxy_test_util.h"

namespace kestrova::signalclient::internal {
namespace {

using testutil::ScriptedProxy;

std::string readSome(net::Conn& c, size_t n) {
  std::string out(n, '\0');
  auto err = net::ReadFull(c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), n));
  EXPECT_FALSE(err) << err.Text();
  return out;
}

TEST(DialHTTPConnect, TunnelDeliversBytesThatFollowedTheHeadFirst) {
  // The proxy answers 200 and, in the same write, the first bytes of the server's stream.
  ScriptedProxy proxy([](net::Conn& c, const std::string& head) {
    EXPECT_TRUE(head.starts_with("CONNECT example.test:443 HTTP/1.1\r\n")) << head;
    EXPECT_NE(head.find("\r\nHost: example.test:443\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nUser-Agent: "), std::string::npos) << head;
    (void)c.WriteString("HTTP/1.1 200 Connection established\r\n\r\nEARLY");
    std::array<uint8_t, 5> buf{};
    if (!net::ReadFull(c, buf)) (void)c.WriteString("LATER");
  });
  auto conn = dialThrough(base::Context(), "http://" + proxy.Addr(), "example.test:443",
                          base::SystemClock());
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ(readSome(**conn, 5), "EARLY");
  ASSERT_FALSE((*conn)->WriteString("hello"));
  EXPECT_EQ(readSome(**conn, 5), "LATER");
}

TEST(DialHTTPConnect, RefusalsCarryTheStatus) {
  for (int status : {403, 407, 204, 301}) {
    SCOPED_TRACE(status);
    std::atomic<bool> closed{false};
    ScriptedProxy proxy([&](net::Conn& c, const std::string&) {
      (void)c.WriteString(base::Sprintf("HTTP/1.1 %d No\r\nContent-Length: 0\r\n\r\n", status));
      std::array<uint8_t, 1> b{};
      closed = !c.Read(b).has_value();  // the client closes its side
    });
    auto conn =
        dialHTTPConnect(base::Context(), proxy.Addr(), "example.test:443", base::SystemClock());
    ASSERT_FALSE(conn);
    EXPECT_TRUE(base::Is(conn.error(), ErrProxyRefused));
    EXPECT_EQ(conn.error().Text(),
              base::Sprintf("signalclient: proxy refused the connection: status %d", status));
    proxy.Join();
    EXPECT_TRUE(closed);
  }
}

TEST(DialHTTPConnect, HeadOverTheBudgetFails) {
  std::atomic<size_t> sent{0};
  ScriptedProxy proxy([&](net::Conn& c, const std::string&) {
    std::string head = "HTTP/1.1 200 OK\r\n";
    while (head.size() < kProxyHeadLimit) head += "X-Pad: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
    head.resize(kProxyHeadLimit);
    if (!c.WriteString(head)) sent = head.size();
    std::array<uint8_t, 1> b{};
    (void)c.Read(b);
  });
  auto conn =
      dialHTTPConnect(base::Context(), proxy.Addr(), "example.test:443", base::SystemClock());
  ASSERT_FALSE(conn);
  EXPECT_TRUE(base::Is(conn.error(), ErrProxyHeadTooLarge));
  EXPECT_TRUE(conn.error().Text().starts_with("signalclient: read CONNECT answer: "))
      << conn.error().Text();
  proxy.Join();
  EXPECT_EQ(sent.load(), kProxyHeadLimit);
}

TEST(DialHTTPConnect, HeadJustInsideTheBudgetPasses) {
  ScriptedProxy proxy([&](net::Conn& c, const std::string&) {
    std::string head = "HTTP/1.1 200 OK\r\n";
    while (head.size() < kProxyHeadLimit - 40) head += "X-Pad: a\r\n";
    head += "\r\n";
    (void)c.WriteString(head);
    std::array<uint8_t, 1> b{};
    (void)c.Read(b);
  });
  auto conn =
      dialHTTPConnect(base::Context(), proxy.Addr(), "example.test:443", base::SystemClock());
  ASSERT_TRUE(conn) << conn.error().Text();
}

TEST(DialHTTPConnect, SilentProxyEndsAtTheDeadline) {
  base::FakeClock clock;
  ScriptedProxy proxy([&](net::Conn& c, const std::string&) {
    std::array<uint8_t, 1> b{};
    (void)c.Read(b);  // never answers
  });
  auto [ctx, cancel] = base::WithTimeout(base::Context(), clock, base::seconds(30));
  base::TaskGroup g;
  base::Result<net::ConnPtr> got = base::Fail(base::Error::New("not run"));
  std::atomic<bool> done{false};
  g.Go([&](const base::Context&) {
    got = dialHTTPConnect(ctx, proxy.Addr(), "example.test:443", clock);
    done = true;
    return base::Error();
  });
  proxy.WaitHead();
  clock.Advance(base::seconds(29));
  EXPECT_FALSE(done);
  clock.Advance(base::seconds(1));
  (void)g.Wait();
  cancel();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("signalclient: read CONNECT answer: "))
      << got.error().Text();
}

TEST(DialHTTPConnect, MalformedAnswersAndBadTargets) {
  ScriptedProxy proxy(
      [&](net::Conn& c, const std::string&) { (void)c.WriteString("SSH-2.0-nope\r\n\r\n"); });
  auto conn =
      dialHTTPConnect(base::Context(), proxy.Addr(), "example.test:443", base::SystemClock());
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Text().starts_with("signalclient: read CONNECT answer: malformed"))
      << conn.error().Text();

  ScriptedProxy unused([](net::Conn&, const std::string&) {});
  auto bad =
      dialHTTPConnect(base::Context(), unused.Addr(), "exa\r\nmple:443", base::SystemClock());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("signalclient: build CONNECT: "))
      << bad.error().Text();
}

TEST(ConnectHost, AsciiFormOfNames) {
  struct Case {
    std::string target, want;
  } cases[] = {
      {"edge.example.test:443", "edge.example.test:443"},
      {"bücher.example:443", "xn--bcher-kva.example:443"},
      {"[fe80::1%eth0]:443", "[fe80::1]:443"},
      {"127.0.0.1:8443", "127.0.0.1:8443"},
  };
  for (const auto& c : cases) {
    auto got = connectHost(c.target);
    ASSERT_TRUE(got) << c.target;
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_FALSE(connectHost("a b:443"));
  EXPECT_FALSE(connectHost("nohost"));
}

TEST(DialThrough, SchemesAndDirect) {
  auto https = dialThrough(base::Context(), "https://127.0.0.1:1", "x:443", base::SystemClock());
  ASSERT_FALSE(https);
  EXPECT_EQ(https.error().Text(), "signalclient: proxy scheme \"https\" is not supported");

  // Direct: the connection goes straight to the target.
  ScriptedProxy target(
      [](net::Conn& c, const std::string& first) {
        EXPECT_EQ(first.substr(0, 4), "ping");
        (void)c.WriteString("pong");
      },
      /*raw=*/true);
  auto direct = dialThrough(base::Context(), std::nullopt, target.Addr(), base::SystemClock());
  ASSERT_TRUE(direct) << direct.error().Text();
  ASSERT_FALSE((*direct)->WriteString("ping"));
  EXPECT_EQ(readSome(**direct, 4), "pong");
}

TEST(DialSOCKS5, ConnectHandsTheNameToTheProxy) {
  testutil::Socks5Proxy proxy;
  ScriptedProxy target([](net::Conn& c, const std::string&) { (void)c.WriteString("pong"); },
                       /*raw=*/true);
  proxy.MapName("signal.example.test", target.Addr());
  std::string port = target.Addr().substr(target.Addr().rfind(':') + 1);
  auto conn = dialThrough(base::Context(), "socks5://" + proxy.Addr(),
                          "signal.example.test:" + port, base::SystemClock());
  ASSERT_TRUE(conn) << conn.error().Text();
  ASSERT_FALSE((*conn)->WriteString("ping"));
  EXPECT_EQ(readSome(**conn, 4), "pong");
  EXPECT_EQ(proxy.LastRequestedHost(), "signal.example.test");
}

TEST(DialSOCKS5, UnreachableProxyAndRefusal) {
  // A port that was just free: nothing listens there.
  std::string addr;
  {
    auto l = net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l);
    addr = (*l)->Addr();
  }
  auto conn = dialThrough(base::Context(), "socks5://" + addr, "x.test:443", base::SystemClock());
  ASSERT_FALSE(conn);

  testutil::Socks5Proxy proxy;  // knows no names: answers "host unreachable"
  auto refused = dialThrough(base::Context(), "socks5://" + proxy.Addr(), "nowhere.test:443",
                             base::SystemClock());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("host unreachable"), std::string::npos)
      << refused.error().Text();
}

}  // namespace
}  // namespace kestrova::signalclient::internal
