#include "platform/daemon/daemon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "platform/net/conn.h"
#include "testing/error_matchers.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kestrova::daemon {
namespace {

// A bound datagram socket standing in for the service manager's.
struct Receiver {
  explicit Receiver(const std::string& name) {
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (name[0] == '@') {
      addr.sun_path[0] = '\0';
    } else {
      ++len;
    }
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
  }
  ~Receiver() { ::close(fd); }
  std::string Next() {
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    return n < 0 ? std::string("<none>") : std::string(buf, static_cast<size_t>(n));
  }
  int fd;
};

TEST(NotifyTest, SendsOneDatagramPerStateToPathAndAbstractNames) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "notify").string();
  const std::string abstract = "@kestrova-notify-test-" + std::to_string(::getpid());
  for (const std::string& name : {path, abstract}) {
    SCOPED_TRACE(name);
    Receiver r(name);
    testing::ScopedEnv env({{"NOTIFY_SOCKET", name}});
    EXPECT_OK(Notify("READY=1"));
    EXPECT_OK(Notify("STOPPING=1"));
    EXPECT_EQ(r.Next(), "READY=1");
    EXPECT_EQ(r.Next(), "STOPPING=1");
    EXPECT_EQ(r.Next(), "<none>");
  }
}

TEST(NotifyTest, WithoutSocketNothingFailsAndBadNamesAreRefused) {
  {
    testing::ScopedEnv env({{"NOTIFY_SOCKET", std::nullopt}});
    EXPECT_OK(Notify("READY=1"));
  }
  {
    testing::ScopedEnv env({{"NOTIFY_SOCKET", std::string("relative/sock")}});
    EXPECT_EQ(Notify("READY=1").Text(), R"(notify: socket name "relative/sock")");
  }
  {
    testing::TempDir dir;
    const std::string missing = (dir.path() / "gone").string();
    testing::ScopedEnv env({{"NOTIFY_SOCKET", missing}});
    base::Error err = Notify("READY=1");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text().rfind("notify " + missing + ": ", 0), 0u) << err.Text();
  }
}

TEST(TerminationSignalsTest, WaitReturnsForSIGTERMAndSIGINTAndForTheContext) {
  auto sigs = TerminationSignals::Install();
  ASSERT_OK(sigs);
  for (int sig : {SIGTERM, SIGINT}) {
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    EXPECT_OK((*sigs)->Wait(base::Context::Background()));
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread t([&] { EXPECT_EQ((*sigs)->Wait(ctx), base::Canceled); });
  cancel();
  t.join();
}

TEST(StdioStreamTest, CarriesBytesBothWaysAndEndsOnEOFOrClose) {
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  auto s = StdioStream::Open(in[0], out[1]);
  ASSERT_OK(s);
  // A write larger than the pipe holds goes out whole while the other end reads.
  std::vector<uint8_t> big(1 << 20, 7);
  std::thread drain([&] {
    std::vector<uint8_t> buf(1 << 16);
    size_t total = 0;
    while (total < big.size()) {
      ssize_t n = ::read(out[0], buf.data(), buf.size());
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
    EXPECT_EQ(total, big.size());
  });
  EXPECT_OK((*s)->Write(big));
  drain.join();

  ASSERT_EQ(::write(in[1], "abc", 3), 3);
  std::array<uint8_t, 8> buf{};
  EXPECT_THAT((*s)->Read(buf), testing::HoldsValue(3u));
  ::close(in[1]);
  EXPECT_THAT((*s)->Read(buf), testing::IsError(net::ErrEOF));

  // Close wakes a blocked read (the input is still open here).
  int in2[2];
  ASSERT_EQ(::pipe2(in2, O_CLOEXEC), 0);
  auto t = StdioStream::Open(in2[0], ::dup(out[1]));
  ASSERT_OK(t);
  std::thread reader([&] { EXPECT_THAT((*t)->Read(buf), testing::IsError(net::ErrClosed)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  (*t)->Close();
  reader.join();
  EXPECT_EQ((*t)->Write(big), net::ErrClosed);
  ::close(in2[1]);
  ::close(out[0]);
}

}  // namespace
}  // namespace kestrova::daemon
