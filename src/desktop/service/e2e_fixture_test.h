// What the service's end-to-end tests share: the service manager's notification socket, lines
// of a confined child's output, and files replaced whole.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include "platform/confined/confined.h"

namespace kestrova::service::testutil {

// A datagram socket standing in for the service manager's notification socket.
class Notifications {
 public:
  explicit Notifications(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~Notifications() { ::close(fd_); }
  Notifications(const Notifications&) = delete;
  Notifications& operator=(const Notifications&) = delete;

  // The next report, or "" after 60 s.
  std::string Next() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) return "";
    char buf[256];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n <= 0 ? "" : std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_;
};

// One line of a confined child's output ("" at its end).
inline std::string ReadLine(confined::Process& p) {
  std::string line;
  uint8_t c = 0;
  while (true) {
    auto n = p.Read(std::span(&c, 1));
    if (!n || *n == 0) return line;
    if (c == '\n') return line;
    line.push_back(static_cast<char>(c));
  }
}

// Replaces path whole, as the service's own writers do, so a reader never sees half a file.
inline void WriteAtomic(const std::filesystem::path& path, const std::string& text,
                        std::filesystem::perms mode = std::filesystem::perms(0644)) {
  const std::filesystem::path tmp = path.string() + ".tmp";
  std::ofstream(tmp, std::ios::trunc) << text;
  std::filesystem::permissions(tmp, mode);
  std::filesystem::rename(tmp, path);
}

}  // namespace kestrova::service::testutil
