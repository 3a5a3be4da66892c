// Byte-stream connections with deadlines, shaped after what the service clients need: a
// blocking Read or Write returns at its deadline, at once when another thread calls Close, and
// (for dials) when the caller's Context ends. Blocking happens on the calling thread; there is
// no event loop.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace kestrova::net {

// End of stream: the peer closed its side. Read returns it once no more bytes will come.
inline const base::Error ErrEOF = base::Error::New("EOF");
// The connection (or listener) was closed locally.
inline const base::Error ErrClosed = base::Error::New("use of closed network connection");
// A read or write deadline passed.
inline const base::Error ErrDeadlineExceeded = base::Error::New("i/o timeout");

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads up to buf.size() bytes; at least one unless buf is empty. ErrEOF at end of stream.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Writes all of data or fails; after a failure the stream is unusable (part of data may
  // have gone out).
  virtual base::Error Write(std::span<const uint8_t> data) = 0;
  // Writes data only as far as it goes out without waiting (used for last words such as a
  // TLS close_notify while closing). True when all of it was written.
  virtual bool WriteNoWait(std::span<const uint8_t> data) {
    (void)data;
    return false;
  }
  // Closes the connection. Safe from any thread and more than once; a Read or Write blocked
  // in another thread returns ErrClosed at once.
  virtual base::Error Close() = 0;

  // Deadlines are wall times on the connection's clock; a zero Time means none. A deadline in
  // the past makes the next call fail at once with ErrDeadlineExceeded; moving it into the
  // future (or clearing it) makes the connection usable again.
  virtual void SetReadDeadline(base::Time t) = 0;
  virtual void SetWriteDeadline(base::Time t) = 0;
  void SetDeadline(base::Time t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }

  // "host:port" ("[v6]:port" for IPv6).
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;

  // The clock that deadlines are measured on.
  virtual base::Clock& clock() const = 0;

  // Convenience over Write for text.
  base::Error WriteString(std::string_view s) {
    return Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
};
using ConnPtr = std::unique_ptr<Conn>;

// Reads exactly buf.size() bytes (ErrEOF when the stream ends before the first byte,
// ErrUnexpectedEOF after it).
inline const base::Error ErrUnexpectedEOF = base::Error::New("unexpected EOF");
base::Error ReadFull(Conn& conn, std::span<uint8_t> buf);

using base::OnDoneGuard;

// Closes conn when ctx ends (until Stop).
OnDoneGuard CloseOnDone(const base::Context& ctx, Conn* conn);

// Reads with the Context bounding the wait: when ctx ends before data arrives the connection
// is closed (so the blocked read returns at once) and ctx's error is returned.
base::Result<size_t> ReadContext(const base::Context& ctx, Conn& conn, std::span<uint8_t> buf);

// Splits "host:port" / "[v6]:port". Errors name the address like "address %s: missing port in
// address".
base::Error SplitHostPort(std::string_view hostport, std::string* host, std::string* port);
// Joins host and port, bracketing hosts that contain a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// Connects TCP streams. The zero value uses the system clock and no time-out of its own; the
// Context given to DialContext bounds name resolution and connecting.
struct Dialer {
  // Time-out for the whole dial, resolution included; zero means none.
  base::Duration timeout{};
  // Clock for deadlines of the returned connection and for timeout; null means SystemClock().
  base::Clock* clock = nullptr;

  // network: "tcp", "tcp4" or "tcp6"; address: "host:port". Host names go to the system
  // resolver; each resolved address is tried in order until one connects.
  base::Result<ConnPtr> DialContext(const base::Context& ctx, std::string_view network,
                                    std::string_view address) const;
};

// The signature of a dial function, so callers can supply their own (proxies, overrides).
using DialFunc = std::function<base::Result<ConnPtr>(const base::Context&, std::string_view network,
                                                     std::string_view address)>;

base::Result<ConnPtr> Dial(const base::Context& ctx, std::string_view network,
                           std::string_view address);

class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next connection. Close from another thread makes it return ErrClosed.
  virtual base::Result<ConnPtr> Accept() = 0;
  virtual base::Error Close() = 0;
  // "host:port" of the bound socket (the chosen port when 0 was asked).
  virtual std::string Addr() const = 0;
};
using ListenerPtr = std::unique_ptr<Listener>;

// Listens on a TCP address such as "127.0.0.1:0" or "[::1]:0". clock: null means SystemClock();
// accepted connections measure their deadlines on it.
base::Result<ListenerPtr> Listen(std::string_view network, std::string_view address,
                                 base::Clock* clock = nullptr);

// The 16 bytes of an IPv6 address written without brackets or zone ("::1", "fe80::2"); false
// for anything else.
bool ParseIPv6Literal(std::string_view text, std::array<uint8_t, 16>* out);

// Whether the machine can bind the IPv6 loopback address (tests skip their ::1 leg without).
bool HasIPv6Loopback();

// A connection whose first reads return already-buffered bytes (read ahead while parsing a
// proxy's answer), then read the wrapped connection. Everything else goes to the connection.
class BufferedConn final : public Conn {
 public:
  BufferedConn(ConnPtr conn, std::vector<uint8_t> buffered);
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Error Write(std::span<const uint8_t> data) override { return conn_->Write(data); }
  bool WriteNoWait(std::span<const uint8_t> data) override { return conn_->WriteNoWait(data); }
  base::Error Close() override { return conn_->Close(); }
  void SetReadDeadline(base::Time t) override { conn_->SetReadDeadline(t); }
  void SetWriteDeadline(base::Time t) override { conn_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  base::Clock& clock() const override { return conn_->clock(); }
  // Bytes still waiting to be read from the buffer.
  size_t Buffered() const { return buffered_.size() - pos_; }

 private:
  ConnPtr conn_;
  std::vector<uint8_t> buffered_;
  size_t pos_ = 0;
};

}  // namespace kestrova::net
