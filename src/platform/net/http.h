// HTTP/1.1 client and a small server over our connections (Beast does the message parsing
// and serialising). The client speaks HTTP/1.1 only, never goes through a proxy, never
// follows redirects (a 3xx is returned as it is), and keeps a small pool of idle keep-alive
// connections.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "platform/net/conn.h"
#include "platform/net/tls.h"

namespace kestrova::net {

// The response head did not arrive within the transport's response-header time-out.
inline const base::Error ErrResponseHeaderTimeout =
    base::Error::New("net/http: timeout awaiting response headers");
// The whole request (body included) ran past the client's time-out.
inline const base::Error ErrClientTimeout =
    base::Error::New("net/http: request canceled (Client.Timeout exceeded)");
// The body was read or closed after Close.
inline const base::Error ErrBodyClosed = base::Error::New("http: read on closed response body");

// The product token sent when a request carries no User-Agent.
inline constexpr std::string_view kDefaultUserAgent = "kestrova-http/1.1";

// Header fields in order; names compare without regard to case.
class Header {
 public:
  // The first value, or "" when absent.
  std::string Get(std::string_view key) const;
  std::vector<std::string> Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Set(std::string_view key, std::string_view value);
  void Add(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// A URL split as Go's url.URL splits it (opaque forms are not supported).
struct Url {
  std::string scheme;  // lower case
  std::string user;    // userinfo as written ("user:pass"), empty when absent
  bool has_user = false;
  std::string host;      // "host", "host:port", "[v6]:port"
  std::string path;      // decoded path
  std::string raw_path;  // path as written
  std::string raw_query;
  bool force_query = false;
  std::string fragment;

  // Host without port or brackets.
  std::string Hostname() const;
  // The port as written, or "".
  std::string Port() const;
  // path[?query] as sent in a request line ("/" when empty).
  std::string RequestURI() const;
  std::string String() const;
  // The URL with any password replaced by "xxxxx".
  std::string Redacted() const;
};

// Errors read "parse %q: <why>".
base::Result<Url> ParseURL(std::string_view raw);

struct Request {
  std::string method = "GET";
  Url url;
  Header header;
  std::string body;
  // Host header override; empty means the URL's host.
  std::string host;
};

// A streaming response body. Reading past the end gives ErrEOF.
class Body {
 public:
  virtual ~Body() = default;
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Releases the connection (back to the pool when the body was read to its end).
  virtual void Close() = 0;
};

struct Response {
  int status_code = 0;
  std::string status;  // "200 OK"
  Header header;
  int64_t content_length = -1;  // -1 when unknown
  std::unique_ptr<Body> body;   // never null after a successful round trip
  // The TLS state of the connection the response came over, when it was TLS.
  std::optional<ConnectionState> tls;

  // Reads at most max bytes of the body (fewer at its end) and closes it. A caller that
  // must refuse larger bodies asks for max+1 and checks the size.
  base::Result<std::string> ReadBody(size_t max);
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Result<Response> RoundTrip(const base::Context& ctx, const Request& req) = 0;
};

// Opens a ready TLS connection for "host:port" (dial and handshake in one).
using DialTLSFunc = std::function<base::Result<ConnPtr>(
    const base::Context&, std::string_view network, std::string_view address)>;

struct TransportOptions {
  // Opens the raw connection; null means Dialer{clock}.
  DialFunc dial_context;
  // Opens a ready TLS connection for https URLs; when null, dial_context plus a TLS client
  // handshake with tls_config (server name defaulted to the URL's host) is used.
  DialTLSFunc dial_tls_context;
  TlsConfig tls_config;
  base::Duration tls_handshake_timeout{};    // zero: none
  base::Duration response_header_timeout{};  // zero: none
  size_t max_idle_conns = 2;                 // idle connections kept in total; 0: none kept
  base::Duration idle_conn_timeout{};        // zero: kept until used or evicted
  bool disable_keep_alives = false;
  uint32_t max_response_header_bytes = 1 << 20;
  base::Clock* clock = nullptr;  // null: SystemClock()
};

class HttpTransport final : public Transport {
 public:
  explicit HttpTransport(TransportOptions options = {});
  ~HttpTransport() override;
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  base::Result<Response> RoundTrip(const base::Context& ctx, const Request& req) override;
  void CloseIdleConnections();
  // Idle connections held now (for tests and diagnostics).
  size_t IdleCount() const;

  struct Pool;
  // Opens a connection for scheme+host (TLS for https) the way RoundTrip does; the WebSocket
  // client uses it for its upgrade so it dials exactly like the HTTP client.
  base::Result<ConnPtr> DialFor(const base::Context& ctx, const Url& url);

 private:
  TransportOptions opt_;
  base::Clock& clock_;
  std::shared_ptr<Pool> pool_;
};

class Client {
 public:
  // transport null: a fresh HttpTransport with default options.
  explicit Client(std::shared_ptr<Transport> transport = nullptr, base::Duration timeout = {},
                  base::Clock* clock = nullptr);

  // Sends req; redirects are returned, never followed. With a time-out, the whole exchange
  // including reading the body ends by then (ErrClientTimeout).
  base::Result<Response> Do(const base::Context& ctx, const Request& req) const;
  base::Result<Response> Get(const base::Context& ctx, std::string_view url) const;
  base::Result<Response> Post(const base::Context& ctx, std::string_view url,
                              std::string_view content_type, std::string body) const;

  const std::shared_ptr<Transport>& transport() const { return transport_; }
  base::Duration timeout() const { return timeout_; }

 private:
  std::shared_ptr<Transport> transport_;
  base::Duration timeout_;
  base::Clock& clock_;
};

// ---- Server ----------------------------------------------------------------------------------

struct ServerRequest {
  std::string method;
  std::string target;  // as in the request line
  std::string path;    // decoded path of the target
  std::string raw_query;
  Header header;
  std::string body;
  std::string remote_addr;
  std::optional<ConnectionState> tls;
};

// Collects a handler's answer. Hijack takes the connection away from the server (for
// protocol upgrades); the server then neither answers nor closes it.
class ResponseWriter {
 public:
  Header& header() { return header_; }
  void WriteHeader(int status) {
    if (status_ == 0) status_ = status;
  }
  void Write(std::string_view data) {
    if (status_ == 0) status_ = 200;
    body_.append(data);
  }
  int status() const { return status_ == 0 ? 200 : status_; }
  const std::string& body() const { return body_; }

  // The connection and any bytes the server had read past the request.
  struct Hijacked {
    ConnPtr conn;
    std::vector<uint8_t> buffered;
  };
  base::Result<Hijacked> Hijack();
  bool hijacked() const { return hijacked_; }

 private:
  friend class HttpServer;
  Header header_;
  int status_ = 0;
  std::string body_;
  bool hijacked_ = false;
  ConnPtr* conn_ = nullptr;
  std::vector<uint8_t>* pending_ = nullptr;
};

// ctx ends when the server closes.
using Handler =
    std::function<void(const base::Context& ctx, const ServerRequest& req, ResponseWriter& w)>;

struct ServerOptions {
  // TLS server configuration; absent: plain HTTP.
  std::optional<TlsConfig> tls;
  base::Duration tls_handshake_timeout = base::seconds(10);
  size_t max_request_body_bytes = 1 << 20;
  // Limit of a request's head, trailers included.
  uint32_t max_request_header_bytes = 64 * 1024;
  // How long a request's head may take from its first byte, and a new connection may wait
  // before sending one; zero: no limit.
  base::Duration read_header_timeout = base::seconds(10);
  // How long a kept-alive connection may wait for its next request; zero: no limit.
  base::Duration idle_timeout = base::seconds(120);
  // How long one write to a client may block (a response, or a frame on a connection a
  // handler hijacked); zero: no limit.
  base::Duration write_timeout = base::seconds(30);
  // Connections served at once; zero: no cap. At the cap the connection that has waited
  // longest for its next request is closed to make room for a new one; when every
  // connection is busy, new ones wait to be accepted.
  size_t max_connections = 256;
  // Deadlines of accepted connections and the handshake time-out run on it; null: the
  // system clock.
  base::Clock* clock = nullptr;
  // Asked on the accepting thread for every accepted connection before it takes a place
  // among max_connections; false closes it at once. Null: every connection is served.
  std::function<bool(const Conn& conn)> admit;
};

// Routes by method and exact path; one thread per connection, keep-alive supported.
class HttpServer {
 public:
  explicit HttpServer(ServerOptions options = {});
  ~HttpServer();  // Close()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // method "" matches any method. Register before Start.
  void Handle(std::string method, std::string path, Handler handler);
  // Like Handle, for every path that begins with prefix. A path with an exact route never
  // reaches a prefix route; among prefixes the longest that matches the path serves it.
  void HandlePrefix(std::string method, std::string prefix, Handler handler);
  // Listens on address ("127.0.0.1:0") and serves on background threads.
  base::Error Start(std::string_view address = "127.0.0.1:0");
  // "host:port" the server listens on.
  std::string Addr() const;
  // "http://addr" or "https://addr".
  std::string URL() const;
  // Stops accepting, closes every connection, ends handler contexts and joins all threads.
  void Close();
  // Serves one connection on the calling thread until it ends, as the listener's threads do;
  // for connections that come from elsewhere (in-memory ones when fuzzing the reader).
  void Serve(const base::Context& ctx, ConnPtr conn);

  struct State;

 private:
  ServerOptions opt_;
  std::shared_ptr<State> state_;
};

}  // namespace kestrova::net
