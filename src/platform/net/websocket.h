// WebSocket (RFC 6455) client and server over our connections: the HTTP upgrade with extra
// request headers, text and binary messages, ping/pong, close with code and reason, and a
// per-message read limit.
//
// One thread may read while any number of threads write: every frame goes out in a single
// write under the socket's write lock, and messages are sent unfragmented, so frames of
// concurrent writers never interleave. Pings from the peer are answered inside Read.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/net/conn.h"
#include "platform/net/http.h"
#include "platform/net/tls.h"

namespace kestrova::net {

enum class MessageType { kText = 1, kBinary = 2 };

// Close status codes used by this layer.
inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseGoingAway = 1001;
inline constexpr int kCloseProtocolError = 1002;
inline constexpr int kCloseNoStatus = 1005;
inline constexpr int kCloseInvalidData = 1007;
inline constexpr int kClosePolicyViolation = 1008;
inline constexpr int kCloseMessageTooBig = 1009;
inline constexpr int kCloseInternalError = 1011;

// A message was larger than the read limit; the connection is closed with 1009.
inline const base::Error ErrMessageTooBig = base::Error::New("websocket: message too big");
// The peer broke the protocol; the connection is closed with 1002 (or 1007 for bad UTF-8).
inline const base::Error ErrProtocol = base::Error::New("websocket: protocol error");
// The connection is closed (after a close frame, Close, or a failure).
inline const base::Error ErrWebSocketClosed = base::Error::New("websocket: connection closed");
// The upgrade was refused (non-101 answer or bad upgrade headers). See HandshakeFailure.
inline const base::Error ErrBadHandshake = base::Error::New("websocket: bad handshake");

// Payload of the error Read returns when the peer sent a close frame (found with As<>).
struct CloseStatus {
  int code = kCloseNoStatus;
  std::string reason;
};
// Payload of ErrBadHandshake errors: the HTTP answer to the upgrade request.
struct HandshakeFailure {
  int status_code = 0;
  Header header;
};

struct WebSocketDialOptions;

struct Message {
  MessageType type = MessageType::kText;
  std::string data;
};

class WebSocket {
 public:
  enum class Role { kClient, kServer };
  // Takes conn, which has completed the upgrade already.
  WebSocket(ConnPtr conn, Role role);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // The next data message. Control frames are handled here. When ctx ends the connection is
  // closed and ctx's error returned. A close frame from the peer is answered and returned as
  // an error wrapping ErrWebSocketClosed with a CloseStatus payload.
  base::Result<Message> Read(const base::Context& ctx);
  // Sends one message; when ctx ends mid-write the connection is closed.
  base::Error Write(const base::Context& ctx, MessageType type, std::span<const uint8_t> data);
  base::Error WriteText(const base::Context& ctx, std::string_view text);
  // Sends a ping and waits for its pong (a concurrent Read must be running to see it).
  base::Error Ping(const base::Context& ctx);
  // Sends a close frame with code and reason and closes the connection; when no Read is in
  // progress it first waits (at most wait on the connection's clock) for the peer's answer.
  // Reads started once Close is called fail with ErrWebSocketClosed.
  base::Error Close(int code, std::string_view reason, base::Duration wait = base::seconds(5));
  // Closes the connection without a close frame.
  void CloseNow();

  // Largest message Read accepts, in bytes (default 32768).
  void SetReadLimit(int64_t limit) { read_limit_ = limit; }

  // The TLS state of the connection, when it is TLS.
  const std::optional<ConnectionState>& tls() const { return tls_; }
  // The upgrade answer's headers (client side).
  const Header& response_header() const { return response_header_; }

  struct Frame;

 private:
  friend base::Result<std::unique_ptr<WebSocket>> WebSocketDial(const base::Context&,
                                                                std::string_view,
                                                                const WebSocketDialOptions&);
  friend base::Result<std::unique_ptr<WebSocket>> WebSocketAccept(const base::Context&,
                                                                  const ServerRequest&,
                                                                  ResponseWriter&);
  base::Error WriteFrame(int opcode, std::span<const uint8_t> payload);
  base::Result<Frame> ReadFrame(int64_t data_budget);
  base::Error Fail(int code, base::Error err);
  // Steps of Read: a frame that could not be read (err), a pong, and the peer's close frame
  // (its payload p); each error is the one Read reports.
  base::Error ReadFailed(const base::Context& ctx, base::Error err);
  void NotePong(std::vector<uint8_t> payload);
  base::Error PeerClosed(const std::vector<uint8_t>& p);

  ConnPtr conn_;
  Role role_;
  std::atomic<int64_t> read_limit_{32768};
  std::optional<ConnectionState> tls_;
  Header response_header_;

  std::mutex write_mu_;
  bool close_sent_ = false;  // guarded by write_mu_

  std::mutex state_mu_;
  std::condition_variable state_cv_;
  bool reading_ = false;  // held by Read, or by Close while it waits for the peer's answer
  bool close_received_ = false;
  bool close_called_ = false;
  std::vector<std::vector<uint8_t>> pongs_;
  uint64_t pong_generation_ = 0;
};

struct WebSocketDialOptions {
  // Extra request headers (User-Agent, authorisation, ...).
  Header header;
  // Dials the connection like the HTTP client does (its dial functions and TLS settings);
  // null means a transport with default options.
  HttpTransport* transport = nullptr;
};

// Dials url ("ws://", "wss://", or "http(s)://"), performs the upgrade and returns the
// connection. Any answer other than 101, redirects included, fails with ErrBadHandshake.
base::Result<std::unique_ptr<WebSocket>> WebSocketDial(const base::Context& ctx,
                                                       std::string_view url,
                                                       const WebSocketDialOptions& options = {});

// Completes the upgrade inside an HttpServer handler (hijacking the connection). A request
// that is not a valid upgrade is answered 400 and fails with ErrBadHandshake.
base::Result<std::unique_ptr<WebSocket>> WebSocketAccept(const base::Context& ctx,
                                                         const ServerRequest& req,
                                                         ResponseWriter& w);

}  // namespace kestrova::net
