// Loopback proxies for the tests: a scripted one that reads the request head and hands the
// connection to the test, a forwarding HTTP CONNECT proxy and a forwarding SOCKS5 proxy.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/task.h"
#include "platform/net/conn.h"

namespace kestrova::signalclient::testutil {

// Copies a to b until either side ends, then closes both.
inline void pipe(net::Conn& a, net::Conn& b) {
  std::array<uint8_t, 4096> buf{};
  for (;;) {
    auto n = a.Read(buf);
    if (!n || b.Write(std::span<const uint8_t>(buf.data(), *n))) break;
  }
  (void)a.Close();
  (void)b.Close();
}

class ProxyBase {
 public:
  ProxyBase() {
    auto l = net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
  }
  virtual ~ProxyBase() { Join(); }
  std::string Addr() const { return listener_->Addr(); }
  // Stops accepting and joins every connection.
  void Join() {
    if (listener_) (void)listener_->Close();
    group_.Cancel();
    (void)group_.Wait();
  }

 protected:
  void Run() {
    group_.Go([this](const base::Context& ctx) {
      for (;;) {
        auto c = listener_->Accept();
        if (!c) return base::Error();
        std::shared_ptr<net::Conn> conn(std::move(*c));
        group_.Go([this, conn](const base::Context& cctx) {
          auto reg = cctx.OnDone([conn] { (void)conn->Close(); });
          Handle(*conn);
          (void)conn->Close();
          return base::Error();
        });
        (void)ctx;
      }
    });
  }
  virtual void Handle(net::Conn& c) = 0;
  net::ListenerPtr listener_;
  base::TaskGroup group_;
};

// Reads the head (up to an empty line, or the first bytes when raw) and calls fn.
class ScriptedProxy : public ProxyBase {
 public:
  explicit ScriptedProxy(std::function<void(net::Conn&, const std::string&)> fn, bool raw = false)
      : fn_(std::move(fn)), raw_(raw) {
    Run();
  }
  ~ScriptedProxy() override { Join(); }
  void WaitHead() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return heads_ > 0; });
  }

 private:
  void Handle(net::Conn& c) override {
    std::string head;
    std::array<uint8_t, 1> b{};
    while (raw_ ? head.size() < 4 : !head.ends_with("\r\n\r\n")) {
      auto n = c.Read(b);
      if (!n) break;
      head.push_back(static_cast<char>(b[0]));
    }
    {
      std::lock_guard lock(mu_);
      ++heads_;
    }
    cv_.notify_all();
    fn_(c, head);
  }
  std::function<void(net::Conn&, const std::string&)> fn_;
  bool raw_;
  std::mutex mu_;
  std::condition_variable cv_;
  int heads_ = 0;
};

// A forwarding HTTP CONNECT proxy; targets are dialed as given.
class ConnectProxy : public ProxyBase {
 public:
  ConnectProxy() { Run(); }
  ~ConnectProxy() override { Join(); }
  int Tunnels() {
    std::lock_guard lock(mu_);
    return tunnels_;
  }

 private:
  void Handle(net::Conn& c) override {
    std::string head;
    std::array<uint8_t, 1> b{};
    while (!head.ends_with("\r\n\r\n")) {
      auto n = c.Read(b);
      if (!n) return;
      head.push_back(static_cast<char>(b[0]));
    }
    const size_t sp = head.find(' ', 8);
    auto up = net::Dial(base::Context(), "tcp", head.substr(8, sp - 8));
    if (!head.starts_with("CONNECT ") || !up) {
      (void)c.WriteString("HTTP/1.1 502 Bad Gateway\r\n\r\n");
      return;
    }
    {
      std::lock_guard lock(mu_);
      ++tunnels_;
    }
    if (c.WriteString("HTTP/1.1 200 Connection established\r\n\r\n")) return;
    std::shared_ptr<net::Conn> upstream(std::move(*up));
    base::TaskGroup g;
    g.Go([&](const base::Context&) {
      pipe(*upstream, c);
      return base::Error();
    });
    pipe(c, *upstream);
    (void)g.Wait();
  }
  std::mutex mu_;
  int tunnels_ = 0;
};

// A forwarding SOCKS5 proxy (no authentication, CONNECT). Host names are looked up in its own
// table, never resolved: an unknown name is answered "host unreachable".
class Socks5Proxy : public ProxyBase {
 public:
  Socks5Proxy() { Run(); }
  ~Socks5Proxy() override { Join(); }
  void MapName(std::string name, std::string addr) {
    std::lock_guard lock(mu_);
    names_[std::move(name)] = std::move(addr);
  }
  std::string LastRequestedHost() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  void Handle(net::Conn& c) override {
    std::array<uint8_t, 2> greet{};
    if (net::ReadFull(c, greet) || greet[0] != 5) return;
    std::vector<uint8_t> methods(greet[1]);
    if (net::ReadFull(c, methods)) return;
    const uint8_t ok[2] = {5, 0};
    if (c.Write(ok)) return;
    std::array<uint8_t, 4> req{};
    if (net::ReadFull(c, req) || req[1] != 1) return;
    std::string target;
    if (req[3] == 3) {
      std::array<uint8_t, 1> len{};
      if (net::ReadFull(c, len)) return;
      std::string name(len[0], '\0');
      if (net::ReadFull(c,
                        std::span<uint8_t>(reinterpret_cast<uint8_t*>(name.data()), name.size())))
        return;
      std::lock_guard lock(mu_);
      last_ = name;
      auto it = names_.find(name);
      if (it != names_.end()) target = it->second.substr(0, it->second.rfind(':'));
    } else if (req[3] == 1) {
      std::array<uint8_t, 4> ip{};
      if (net::ReadFull(c, ip)) return;
      target = std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) +
               "." + std::to_string(ip[3]);
    } else {
      return;
    }
    std::array<uint8_t, 2> port{};
    if (net::ReadFull(c, port)) return;
    const uint8_t unreachable[10] = {5, 4, 0, 1, 0, 0, 0, 0, 0, 0};
    if (target.empty()) {
      (void)c.Write(unreachable);
      return;
    }
    auto up =
        net::Dial(base::Context(), "tcp", target + ":" + std::to_string(port[0] * 256 + port[1]));
    if (!up) {
      (void)c.Write(unreachable);
      return;
    }
    const uint8_t success[10] = {5, 0, 0, 1, 127, 0, 0, 1, 0, 0};
    if (c.Write(success)) return;
    std::shared_ptr<net::Conn> upstream(std::move(*up));
    base::TaskGroup g;
    g.Go([&](const base::Context&) {
      pipe(*upstream, c);
      return base::Error();
    });
    pipe(c, *upstream);
    (void)g.Wait();
  }
  std::mutex mu_;
  std::map<std::string, std::string> names_;
  std::string last_;
};

}  // namespace kestrova::signalclient::testutil
