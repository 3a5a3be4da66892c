#include "platform/webview/pageserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/clock.h"
#include "testing/error_matchers.h"

namespace kestrova::webview {
namespace {

using ::testing::StartsWith;

// A connection to 127.0.0.1:port, or -1.
int dialPageServer(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One whole request and everything the server answers until it closes (a bounded wait).
std::string fetchPage(uint16_t port, const std::string& host, const std::string& path) {
  const int fd = dialPageServer(port);
  if (fd < 0) return "connect failed";
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string req =
      "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  std::string got;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got.empty() ? "no answer" : got;
}

// Another local user opens more connections than the server has places and sends each a
// request head that never ends. The server's clock stands still, so nothing of theirs would
// ever time out: the windows' own requests are served only because those connections are
// closed as they are accepted.
TEST(PageServerTest, AnotherUsersUnfinishedRequestsCrowdOutNothing) {
  base::FakeClock clock;
  auto server = PageServer::Start(EmbeddedAssets({{"/index.html", "<p>"}}), nullptr, clock);
  ASSERT_OK(server);
  const std::string host = (*server)->Host();
  const auto port = static_cast<uint16_t>(std::stoi(host.substr(host.rfind(':') + 1)));
  const std::string head = "GET /index.html HTTP/1.1\r\nHost: " + host + "\r\n";

  int ready[2], hold[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only system calls from here on: the parent has threads.
    ::close(ready[0]);
    ::close(hold[1]);
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(2);
    }
    // More than the server's places, fewer than they and its listen queue hold together.
    for (int i = 0; i < 150; ++i) {
      const int fd = dialPageServer(port);
      if (fd >= 0) (void)!::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    }
    char b = 'r';
    (void)!::write(ready[1], &b, 1);
    (void)!::read(hold[0], &b, 1);  // until the test is done
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  // However the test ends, the other user lets go and is reaped.
  struct releaseOther {
    pid_t pid;
    int hold, ready;
    int status = -1;
    void end() {
      if (pid < 0) return;
      ::close(hold);
      ::close(ready);
      if (::waitpid(pid, &status, 0) != pid) status = -1;
      pid = -1;
    }
    ~releaseOther() { end(); }
  } other{pid, hold[1], ready[0]};
  char b = 0;
  ASSERT_EQ(::read(ready[0], &b, 1), 1) << "the other user's connections were not all made";

  for (int i = 0; i < 4; ++i) {
    ASSERT_THAT(fetchPage(port, host, "/index.html"), StartsWith("HTTP/1.1 200")) << i;
  }
  other.end();
  EXPECT_TRUE(WIFEXITED(other.status) && WEXITSTATUS(other.status) == 0) << other.status;
}

}  // namespace
}  // namespace kestrova::webview
