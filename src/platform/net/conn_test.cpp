#include "platform/net/conn.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "testing/error_matchers.h"

namespace kestrova::net {
namespace {

using base::Context;

struct Pair {
  ListenerPtr listener;
  ConnPtr client;
  ConnPtr server;
};

Pair MakePair(const std::string& host, base::Clock* clock = nullptr) {
  Pair p;
  auto l = Listen("tcp", JoinHostPort(host, "0"), clock);
  EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().Text());
  p.listener = std::move(*l);
  Dialer d{.clock = clock};
  auto c = d.DialContext(Context::Background(), "tcp", p.listener->Addr());
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
  p.client = std::move(*c);
  auto s = p.listener->Accept();
  EXPECT_TRUE(s.has_value());
  p.server = std::move(*s);
  return p;
}

void CheckEcho(const std::string& host) {
  Pair p = MakePair(host);
  ASSERT_TRUE(p.client && p.server);
  ASSERT_FALSE(p.client->WriteString("hello"));
  uint8_t buf[5];
  ASSERT_FALSE(ReadFull(*p.server, buf));
  EXPECT_EQ(std::string(buf, buf + 5), "hello");
  EXPECT_EQ(p.client->RemoteAddr(), p.listener->Addr());
  EXPECT_EQ(p.server->RemoteAddr(), p.client->LocalAddr());
  EXPECT_OK(p.client->Close());
  auto n = p.server->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_THAT(n.error(), testing::IsError(ErrEOF));
}

TEST(ConnTest, EchoIPv4) { CheckEcho("127.0.0.1"); }

TEST(ConnTest, EchoIPv6) {
  if (!HasIPv6Loopback()) GTEST_SKIP() << "no ::1 on this machine";
  CheckEcho("::1");
}

TEST(ConnTest, ReadReturnsAtDeadlineOnFakeClock) {
  base::FakeClock clock;
  Pair p = MakePair("127.0.0.1", &clock);
  p.server->SetReadDeadline(clock.Now() + base::seconds(5));
  auto result = std::async(std::launch::async, [&] {
    uint8_t buf[1];
    return p.server->Read(buf);
  });
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(base::seconds(4));
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  clock.Advance(base::seconds(1));
  auto n = result.get();
  ASSERT_FALSE(n);
  EXPECT_THAT(n.error(), testing::IsError(ErrDeadlineExceeded));
  // Clearing the deadline makes the connection usable again.
  p.server->SetReadDeadline({});
  ASSERT_FALSE(p.client->WriteString("x"));
  uint8_t buf[1];
  EXPECT_TRUE(p.server->Read(buf).has_value());
}

TEST(ConnTest, PastDeadlineFailsAtOnceAndRealDeadlineFires) {
  Pair p = MakePair("127.0.0.1");
  p.server->SetReadDeadline(base::SystemClock().Now() - base::seconds(1));
  uint8_t buf[1];
  auto n = p.server->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_THAT(n.error(), testing::IsError(ErrDeadlineExceeded));
  p.server->SetReadDeadline(base::SystemClock().Now() + base::milliseconds(30));
  auto start = std::chrono::steady_clock::now();
  n = p.server->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_THAT(n.error(), testing::IsError(ErrDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(ConnTest, CloseFromAnotherThreadUnblocksRead) {
  Pair p = MakePair("127.0.0.1");
  auto result = std::async(std::launch::async, [&] {
    uint8_t buf[1];
    return p.server->Read(buf);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));  // let the read block
  EXPECT_OK(p.server->Close());
  auto n = result.get();
  ASSERT_FALSE(n);
  EXPECT_THAT(n.error(), testing::IsError(ErrClosed));
  EXPECT_THAT(p.server->WriteString("x"), testing::IsError(ErrClosed));
}

TEST(ConnTest, ContextCancelUnblocksRead) {
  Pair p = MakePair("127.0.0.1");
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  auto result = std::async(std::launch::async, [&, ctx = ctx] {
    uint8_t buf[1];
    return ReadContext(ctx, *p.server, buf);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  cancel();
  auto n = result.get();
  ASSERT_FALSE(n);
  EXPECT_THAT(n.error(), testing::IsError(base::Canceled));
}

TEST(ConnTest, DialErrors) {
  auto l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string addr = (*l)->Addr();
  EXPECT_OK((*l)->Close());
  l->reset();
  auto c = Dial(Context::Background(), "tcp", addr);
  ASSERT_FALSE(c);
  auto code = base::SystemCode(c.error());
  ASSERT_TRUE(code) << c.error().Text();
  EXPECT_EQ(*code, std::errc::connection_refused);

  EXPECT_FALSE(Dial(Context::Background(), "udp", "127.0.0.1:1"));
  EXPECT_FALSE(Dial(Context::Background(), "tcp", "127.0.0.1"));
  EXPECT_FALSE(Dial(Context::Background(), "tcp4", "[::1]:80"));

  auto [ctx, cancel] = base::WithCancel(Context::Background());
  cancel();
  c = Dial(ctx, "tcp", "127.0.0.1:1");
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error(), testing::IsError(base::Canceled));
}

TEST(ConnTest, DialResolvesLocalhostName) {
  auto l = Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string host, port;
  ASSERT_FALSE(SplitHostPort((*l)->Addr(), &host, &port));
  auto c = Dial(Context::Background(), "tcp4", JoinHostPort("localhost", port));
  ASSERT_OK(c);
  EXPECT_EQ((*c)->RemoteAddr(), (*l)->Addr());
}

TEST(ConnTest, ListenerCloseUnblocksAccept) {
  auto l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  auto result = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_OK((*l)->Close());
  auto c = result.get();
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error(), testing::IsError(ErrClosed));
}

TEST(ConnTest, SplitHostPortTable) {
  struct Case {
    std::string in, host, port;
    bool ok;
  } cases[] = {
      {"a.example:443", "a.example", "443", true},
      {"[::1]:8443", "::1", "8443", true},
      {":80", "", "80", true},
      {"host", "", "", false},
      {"::1:80", "", "", false},
      {"[::1]", "", "", false},
      {"[::1]x:80", "", "", false},
  };
  for (const auto& c : cases) {
    std::string h, p;
    base::Error err = SplitHostPort(c.in, &h, &p);
    EXPECT_EQ(!err, c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(h, c.host);
      EXPECT_EQ(p, c.port);
      EXPECT_EQ(JoinHostPort(h, p), c.in);
    }
  }
}

TEST(ConnTest, BufferedConnServesPrefixFirst) {
  Pair p = MakePair("127.0.0.1");
  ASSERT_FALSE(p.client->WriteString("tail"));
  BufferedConn bc(std::move(p.server), {'h', 'e', 'a', 'd'});
  uint8_t buf[8];
  ASSERT_FALSE(ReadFull(bc, std::span<uint8_t>(buf, 8)));
  EXPECT_EQ(std::string(buf, buf + 8), "headtail");
}

}  // namespace
}  // namespace kestrova::net
