#include "identity/dialer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/format.h"
#include "testing/error_matchers.h"

namespace kestrova::identity {
namespace {

using base::Context;

TEST(IsLocalhostNameTest, Table) {
  struct Case {
    std::string_view host;
    bool want;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LOCALHOST", true},
      {"LocalHost", true},
      {"localhost.", true},
      {"LocalHost.", true},
      {"svc.localhost", true},
      {"a.b.LOCALHOST.", true},
      {"x-1.localhost", true},
      {"localhost..", false},
      {".localhost", false},
      {"a..localhost", false},
      {"..localhost", false},
      {"localhost.com", false},
      {"localhost.example", false},
      {"mylocalhost", false},
      {"127.0.0.1", false},
      {"::1", false},
      {"[::1]", false},
      {"", false},
      {".", false},
      {"localhos", false},
      {"local host", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLocalhostName(c.host), c.want) << base::Quote(c.host);
  }
}

// A loopback listener that accepts connections on its own thread until closed.
struct Acceptor {
  net::ListenerPtr listener;
  std::jthread thread;
  std::string port;

  static std::unique_ptr<Acceptor> On(std::string_view address) {
    auto l = net::Listen("tcp", address);
    if (!l) return nullptr;
    auto a = std::make_unique<Acceptor>();
    a->listener = std::move(*l);
    std::string host;
    EXPECT_FALSE(net::SplitHostPort(a->listener->Addr(), &host, &a->port));
    a->thread = std::jthread([l = a->listener.get()] {
      while (auto c = l->Accept()) base::IgnoreError((*c)->Close(), "the dialer sees the end");
    });
    return a;
  }
  ~Acceptor() {
    base::IgnoreError(listener->Close(), "the acceptor is going away");
    thread.join();
  }
};

// A port nobody listens on, on either loopback address.
std::string ClosedPort() {
  auto l = net::Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(l);
  std::string host, port;
  EXPECT_FALSE(net::SplitHostPort((*l)->Addr(), &host, &port));
  EXPECT_OK((*l)->Close());
  return port;
}

TEST(LocalhostDialerTest, ConnectAddrGoesToIPv4LoopbackFirst) {
  auto v4 = Acceptor::On("127.0.0.1:0");
  ASSERT_TRUE(v4);
  // The requested name is not looked at: the connect address replaces it, and its localhost
  // name ("svc.localhost" is in no hosts file) is mapped to loopback without resolving it.
  for (std::string connect :
       {"localhost:" + v4->port, "svc.localhost:" + v4->port, "LocalHost.:" + v4->port}) {
    LocalhostDialer d{.ConnectAddr = connect};
    auto conn = d.DialContext(Context::Background(), "tcp", "edge.example.invalid:443");
    ASSERT_TRUE(conn) << connect << ": " << conn.error().Text();
    EXPECT_EQ((*conn)->RemoteAddr(), "127.0.0.1:" + v4->port) << connect;
  }
}

TEST(LocalhostDialerTest, FallsBackToIPv6Loopback) {
  if (!net::HasIPv6Loopback()) GTEST_SKIP() << "no ::1 on this machine";
  auto v6 = Acceptor::On("[::1]:0");
  ASSERT_TRUE(v6);
  LocalhostDialer d{.ConnectAddr = "localhost:" + v6->port};
  auto conn = d.DialContext(Context::Background(), "tcp", "edge.example.invalid:443");
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ((*conn)->RemoteAddr(), "[::1]:" + v6->port);

  // "tcp6" goes straight to ::1 with the requested address when there is no connect address.
  LocalhostDialer plain;
  auto direct = plain.DialContext(Context::Background(), "tcp6", "localhost:" + v6->port);
  ASSERT_TRUE(direct) << direct.error().Text();
  EXPECT_EQ((*direct)->RemoteAddr(), "[::1]:" + v6->port);

  // "tcp4" never tries ::1.
  auto v4only = plain.DialContext(Context::Background(), "tcp4", "localhost:" + v6->port);
  ASSERT_FALSE(v4only);
  EXPECT_EQ(v4only.error().Text().find("::1"), std::string::npos) << v4only.error().Text();
}

TEST(LocalhostDialerTest, Tcp6TriesOnlyIPv6Loopback) {
  auto v4 = Acceptor::On("127.0.0.1:0");
  ASSERT_TRUE(v4);
  LocalhostDialer d;
  auto conn = d.DialContext(Context::Background(), "tcp6", "localhost:" + v4->port);
  ASSERT_FALSE(conn);
  const std::string text = conn.error().Text();
  EXPECT_TRUE(text.starts_with("identity: dial localhost:" + v4->port + " via loopback: ")) << text;
  EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;  // one attempt
}

TEST(LocalhostDialerTest, AllAttemptsFailedAreJoined) {
  const std::string port = ClosedPort();
  LocalhostDialer d{.ConnectAddr = "localhost:" + port};
  auto conn = d.DialContext(Context::Background(), "tcp", "edge.example.invalid:443");
  ASSERT_FALSE(conn);
  const std::string text = conn.error().Text();
  const std::string prefix = "identity: dial localhost:" + port + " via loopback: ";
  ASSERT_TRUE(text.starts_with(prefix)) << text;
  const std::string rest = text.substr(prefix.size());
  const size_t nl = rest.find('\n');
  ASSERT_NE(nl, std::string::npos) << text;
  EXPECT_NE(rest.substr(0, nl).find("127.0.0.1:" + port), std::string::npos) << text;
  EXPECT_NE(rest.substr(nl + 1).find("[::1]:" + port), std::string::npos) << text;
}

TEST(LocalhostDialerTest, EndedContextStopsAfterTheFirstAttempt) {
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  cancel();
  LocalhostDialer d;
  auto conn = d.DialContext(ctx, "tcp", "localhost:" + ClosedPort());
  ASSERT_FALSE(conn);
  EXPECT_THAT(conn, testing::IsError(base::Canceled));
  EXPECT_EQ(conn.error().Text().find('\n'), std::string::npos) << conn.error().Text();
}

TEST(LocalhostDialerTest, OtherTargetsAreDialedAsTheyAre) {
  auto v4 = Acceptor::On("127.0.0.1:0");
  ASSERT_TRUE(v4);
  LocalhostDialer d{.ConnectAddr = "127.0.0.1:" + v4->port};
  auto conn = d.DialContext(Context::Background(), "tcp", "edge.example.invalid:443");
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ((*conn)->RemoteAddr(), "127.0.0.1:" + v4->port);

  // A failure of a non-localhost target is the platform dialer's own error, unwrapped.
  LocalhostDialer closed{.ConnectAddr = "127.0.0.1:" + ClosedPort()};
  auto refused = closed.DialContext(Context::Background(), "tcp", "localhost:1");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().Text().starts_with("identity:")) << refused.error().Text();
}

TEST(LocalhostDialerTest, BadNetworkAndAddress) {
  LocalhostDialer d{.ConnectAddr = "localhost:1"};
  for (std::string_view network : {"udp", "unix", "", "TCP"}) {
    auto conn = d.DialContext(Context::Background(), network, "edge.test:443");
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Text(),
              base::Sprintf("identity: dial edge.test:443: unsupported network %q", network));
  }

  LocalhostDialer no_port{.ConnectAddr = "localhost"};
  auto conn = no_port.DialContext(Context::Background(), "tcp", "edge.test:443");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text(),
            "identity: dial localhost: address localhost: missing port in address");

  LocalhostDialer plain;
  conn = plain.DialContext(Context::Background(), "tcp", "[::1");
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Text().starts_with("identity: dial [::1: ")) << conn.error().Text();
}

}  // namespace
}  // namespace kestrova::identity
