#include "platform/net/http.h"

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iterator>
#include <list>
#include <mutex>
#include <set>

#include "base/format.h"
#include "base/task.h"
#include "platform/net/beast_stream.h"

namespace kestrova::net {

namespace http = boost::beast::http;
using detail::BeastStream;

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string DefaultPort(const std::string& scheme) { return scheme == "https" ? "443" : "80"; }

// "host:port" to dial for a URL.
std::string DialAddress(const Url& url) {
  std::string port = url.Port();
  return JoinHostPort(url.Hostname(), port.empty() ? DefaultPort(url.scheme) : port);
}

// The Host header: the URL's host without a default port.
std::string HostHeader(const Url& url) {
  std::string port = url.Port();
  if (!port.empty() && port != DefaultPort(url.scheme)) return url.host;
  std::string host = url.Hostname();
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

bool Idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

// Beast's error, or ours when the stream failed.
base::Error StreamError(const BeastStream& stream, const boost::system::error_code& ec) {
  // A message cut short is an error of its own, never the connection's plain end of stream
  // (which a reader takes for the end of the message).
  if (ec == http::error::partial_message) return ErrUnexpectedEOF;
  if (stream.error()) return stream.error();
  if (ec == http::error::end_of_stream) return ErrUnexpectedEOF;
  return base::Errorf("http: %s", ec.message());
}

// Runs one Beast read. The parser throws for some input (a field value of 64 KiB or more
// cannot be stored, even in a trailer); that becomes a parse error here, never an exception
// that ends the thread.
template <class Read>
base::Error ParseGuard(boost::system::error_code& ec, Read&& read) {
  try {
    read();
    return {};
  } catch (const std::exception& e) {
    ec = http::error::bad_value;
    return base::Errorf("http: %s", e.what());
  } catch (...) {
    ec = http::error::bad_value;
    return base::Error::New("http: malformed message");
  }
}

// A chunked body is read with the stream holding back until this many bytes are unparsed:
// the shortest last chunk, "0\r\n\r\n".
constexpr size_t kLastChunkBytes = 5;

std::string MethodOp(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) {
    op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  }
  return op;
}

}  // namespace

// ---- Header -----------------------------------------------------------------------------------

std::string Header::Get(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (EqualFold(k, key)) return v;
  }
  return "";
}

std::vector<std::string> Header::Values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (EqualFold(k, key)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view key) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const auto& e) { return EqualFold(e.first, key); });
}

void Header::Set(std::string_view key, std::string_view value) {
  Del(key);
  Add(key, value);
}

void Header::Add(std::string_view key, std::string_view value) {
  entries_.emplace_back(std::string(key), std::string(value));
}

void Header::Del(std::string_view key) {
  std::erase_if(entries_, [&](const auto& e) { return EqualFold(e.first, key); });
}

base::Result<std::string> Response::ReadBody(size_t max) {
  if (!body) return std::string();
  std::string out;
  uint8_t buf[16 * 1024];
  while (out.size() < max) {
    size_t want = std::min(sizeof buf, max - out.size());
    auto n = body->Read(std::span<uint8_t>(buf, want));
    if (!n) {
      if (base::Is(n.error(), ErrEOF)) break;
      body->Close();
      return base::Fail(n.error());
    }
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  body->Close();
  return out;
}

// ---- Transport ----------------------------------------------------------------------------------

namespace {

struct PersistConn {
  ConnPtr conn;
  std::string key;
  std::optional<ConnectionState> tls;
  boost::beast::flat_buffer buffer;
  base::Duration idle_since{};
};

}  // namespace

struct HttpTransport::Pool {
  std::mutex mu;
  std::deque<std::unique_ptr<PersistConn>> idle;  // oldest first
  size_t max_idle = 2;
  base::Duration idle_timeout{};
  base::Clock* clock = nullptr;
  bool closed = false;

  // Takes out expired connections; the caller closes them outside the lock.
  void PruneLocked(std::vector<std::unique_ptr<PersistConn>>& out) {
    if (idle_timeout <= base::Duration::zero()) return;
    base::Duration now = clock->Monotonic();
    for (auto it = idle.begin(); it != idle.end();) {
      if (now - (*it)->idle_since >= idle_timeout) {
        out.push_back(std::move(*it));
        it = idle.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::unique_ptr<PersistConn> Get(const std::string& key) {
    std::vector<std::unique_ptr<PersistConn>> expired;
    std::unique_ptr<PersistConn> found;
    {
      std::lock_guard lock(mu);
      PruneLocked(expired);
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if ((*it)->key == key) {
          found = std::move(*it);
          idle.erase(std::next(it).base());
          break;
        }
      }
    }
    for (auto& pc : expired)
      base::IgnoreError(pc->conn->Close(), "an expired idle connection is only let go");
    return found;
  }

  void Put(std::unique_ptr<PersistConn> pc) {
    std::vector<std::unique_ptr<PersistConn>> evicted;
    {
      std::lock_guard lock(mu);
      if (closed || max_idle == 0) {
        evicted.push_back(std::move(pc));
      } else {
        pc->idle_since = clock->Monotonic();
        idle.push_back(std::move(pc));
        PruneLocked(evicted);
        while (idle.size() > max_idle) {
          evicted.push_back(std::move(idle.front()));
          idle.pop_front();
        }
      }
    }
    for (auto& e : evicted)
      base::IgnoreError(e->conn->Close(), "an evicted idle connection is only let go");
  }

  void CloseAll(bool final) {
    std::deque<std::unique_ptr<PersistConn>> all;
    {
      std::lock_guard lock(mu);
      all.swap(idle);
      if (final) closed = true;
    }
    for (auto& pc : all) base::IgnoreError(pc->conn->Close(), "idle connections are only let go");
  }
};

namespace {

// Closes the connection when the response head does not arrive in time.
struct HeadTimer {
  std::mutex mu;
  Conn* conn = nullptr;
  bool fired = false;
};

class TransportBody final : public Body {
 public:
  TransportBody(std::unique_ptr<PersistConn> pc,
                std::unique_ptr<http::response_parser<http::buffer_body>> parser, OnDoneGuard reg,
                std::weak_ptr<HttpTransport::Pool> pool, bool reusable, base::Context ctx)
      : pc_(std::move(pc)),
        parser_(std::move(parser)),
        reg_(std::move(reg)),
        pool_(std::move(pool)),
        reusable_(reusable),
        ctx_(std::move(ctx)) {
    if (parser_->is_done()) Finish();
  }
  ~TransportBody() override { Close(); }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (closed_) return base::Fail(ErrBodyClosed);
    if (err_) return base::Fail(err_);
    if (done_) return base::Fail(ErrEOF);
    if (buf.empty()) return 0;
    BeastStream stream(pc_->conn.get());
    if (parser_->chunked()) stream.hold_until(&pc_->buffer, kLastChunkBytes);
    for (;;) {
      auto& body = parser_->get().body();
      body.data = buf.data();
      body.size = buf.size();
      boost::system::error_code ec;
      base::Error thrown = ParseGuard(ec, [&] { http::read(stream, pc_->buffer, *parser_, ec); });
      if (ec == http::error::need_buffer) ec = {};
      size_t n = buf.size() - parser_->get().body().size;
      if (ec) {
        err_ = ctx_.Done() ? ctx_.Err() : thrown ? thrown : StreamError(stream, ec);
        Discard();
        // The bytes that came before the failure are delivered first.
        if (n > 0) return n;
        return base::Fail(err_);
      }
      if (parser_->is_done()) Finish();
      if (n > 0) return n;
      if (done_) return base::Fail(ErrEOF);
    }
  }

  void Close() override {
    if (closed_) return;
    if (!done_) Discard();
    closed_ = true;
  }

 private:
  void Finish() {
    done_ = true;
    bool ctx_fired = !reg_.Stop() && ctx_.Done();
    auto pool = pool_.lock();
    if (reusable_ && !ctx_fired && pool && parser_->get().keep_alive() && pc_->buffer.size() == 0) {
      pool->Put(std::move(pc_));
    } else {
      base::IgnoreError(pc_->conn->Close(),
                        "the response is complete; the connection is not reused");
    }
  }
  void Discard() {
    done_ = true;
    reg_.Stop();
    if (pc_) base::IgnoreError(pc_->conn->Close(), "the response is abandoned");
  }

  std::unique_ptr<PersistConn> pc_;
  std::unique_ptr<http::response_parser<http::buffer_body>> parser_;
  OnDoneGuard reg_;
  std::weak_ptr<HttpTransport::Pool> pool_;
  bool reusable_;
  base::Context ctx_;
  base::Error err_;  // the failure that ended the body, returned by every later Read
  bool done_ = false;
  bool closed_ = false;
};

}  // namespace

HttpTransport::HttpTransport(TransportOptions options)
    : opt_(std::move(options)),
      clock_(opt_.clock ? *opt_.clock : base::SystemClock()),
      pool_(std::make_shared<Pool>()) {
  pool_->max_idle = opt_.disable_keep_alives ? 0 : opt_.max_idle_conns;
  pool_->idle_timeout = opt_.idle_conn_timeout;
  pool_->clock = &clock_;
}

HttpTransport::~HttpTransport() { pool_->CloseAll(true); }

void HttpTransport::CloseIdleConnections() { pool_->CloseAll(false); }

size_t HttpTransport::IdleCount() const {
  std::lock_guard lock(pool_->mu);
  return pool_->idle.size();
}

base::Result<ConnPtr> HttpTransport::DialFor(const base::Context& ctx, const Url& url) {
  std::string addr = DialAddress(url);
  if (url.scheme == "https" && opt_.dial_tls_context) {
    return opt_.dial_tls_context(ctx, "tcp", addr);
  }
  base::Result<ConnPtr> raw = opt_.dial_context
                                  ? opt_.dial_context(ctx, "tcp", addr)
                                  : Dialer{.clock = &clock_}.DialContext(ctx, "tcp", addr);
  if (!raw) return raw;
  if (url.scheme != "https") return raw;
  TlsConfig cfg = opt_.tls_config;
  if (cfg.server_name.empty()) cfg.server_name = url.Hostname();
  base::Context hctx = ctx;
  base::CancelFunc cancel;
  if (opt_.tls_handshake_timeout > base::Duration::zero()) {
    std::tie(hctx, cancel) = base::WithTimeout(ctx, clock_, opt_.tls_handshake_timeout);
  }
  auto tls = TlsClient(hctx, std::move(*raw), cfg);
  bool timed_out = !tls && hctx.Done() && !ctx.Done();
  if (cancel) cancel();
  if (!tls) {
    if (timed_out) return base::Fail(base::Error::New("net/http: TLS handshake timeout"));
    return base::Fail(tls.error());
  }
  return ConnPtr(std::move(*tls));
}

namespace {

using ResponseParser = http::response_parser<http::buffer_body>;

// Refuses a request that cannot be sent as it stands.
base::Error CheckRequest(const base::Context& ctx, const Request& req) {
  const Url& url = req.url;
  if (url.scheme != "http" && url.scheme != "https") {
    return base::Errorf("unsupported protocol scheme %q", url.scheme);
  }
  if (url.host.empty()) return base::Error::New("http: no Host in request URL");
  if (ctx.Done()) return ctx.Err();
  for (const auto& [k, v] : req.header.entries()) {
    for (char c : k + v) {
      if (c == '\r' || c == '\n' || c == '\0') {
        return base::Errorf("net/http: invalid header field %q", k);
      }
    }
  }
  return {};
}

// The request as it goes on the wire, sent with method.
http::request<http::string_body> WireRequest(const Request& req, const std::string& method,
                                             bool disable_keep_alives) {
  http::request<http::string_body> out;
  out.version(11);
  http::verb verb = http::string_to_verb(method);
  if (verb == http::verb::unknown) {
    out.method_string(method);
  } else {
    out.method(verb);
  }
  out.target(req.url.RequestURI());
  out.set(http::field::host, req.host.empty() ? HostHeader(req.url) : req.host);
  for (const auto& [k, v] : req.header.entries()) {
    if (EqualFold(k, "Host") || EqualFold(k, "Content-Length") ||
        EqualFold(k, "Transfer-Encoding")) {
      continue;
    }
    out.insert(k, v);
  }
  if (!req.header.Has("User-Agent")) out.set(http::field::user_agent, kDefaultUserAgent);
  if (disable_keep_alives) out.set(http::field::connection, "close");
  out.body() = req.body;
  out.prepare_payload();
  return out;
}

// Reads the head of the final answer into parser, passing over interim ones (1xx but 101).
// ec is set when it failed; the result is then the error the parser threw, if it threw.
base::Error ReadFinalHead(BeastStream& stream, boost::beast::flat_buffer& buffer,
                          std::unique_ptr<ResponseParser>& parser, uint32_t header_limit,
                          bool head_request, boost::system::error_code& ec) {
  base::Error thrown;
  for (;;) {
    parser->header_limit(header_limit);
    parser->body_limit(boost::none);
    if (head_request) parser->skip(true);
    thrown = ParseGuard(ec, [&] { http::read_header(stream, buffer, *parser, ec); });
    if (ec) break;
    unsigned status = parser->get().result_int();
    if (status >= 100 && status < 200 && status != 101) {
      parser = std::make_unique<ResponseParser>();
      continue;
    }
    break;
  }
  return thrown;
}

// The response described by a parsed head; its body is left to the caller.
Response ResponseOfHead(const ResponseParser& parser, std::string_view method) {
  Response resp;
  const auto& msg = parser.get();
  resp.status_code = static_cast<int>(msg.result_int());
  resp.status = base::Sprintf("%d %s", resp.status_code, std::string(msg.reason()));
  for (const auto& field : msg) {
    resp.header.Add(std::string(field.name_string()), std::string(field.value()));
  }
  if (auto len = parser.content_length()) resp.content_length = static_cast<int64_t>(*len);
  if (method == "HEAD" || resp.status_code == 204 || resp.status_code == 304) {
    resp.content_length = resp.content_length < 0 ? 0 : resp.content_length;
  }
  return resp;
}

}  // namespace

base::Result<Response> HttpTransport::RoundTrip(const base::Context& ctx, const Request& req) {
  if (auto err = CheckRequest(ctx, req)) return base::Fail(err);
  const Url& url = req.url;
  const std::string method = req.method.empty() ? "GET" : req.method;
  const std::string key = url.scheme + "://" + DialAddress(url);
  http::request<http::string_body> out = WireRequest(req, method, opt_.disable_keep_alives);
  const bool request_close = opt_.disable_keep_alives || !out.keep_alive();

  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<PersistConn> pc = attempt == 0 ? pool_->Get(key) : nullptr;
    const bool reused = pc != nullptr;
    if (!pc) {
      auto conn = DialFor(ctx, url);
      if (!conn) return base::Fail(conn.error());
      pc = std::make_unique<PersistConn>();
      // Nothing the parser must hold whole (a head, a chunk header, the trailers) may grow
      // past the head limit.
      pc->buffer.max_size(std::max<size_t>(opt_.max_response_header_bytes, 1));
      pc->key = key;
      if (auto* tls = dynamic_cast<TlsConn*>(conn->get())) pc->tls = tls->State();
      pc->conn = std::move(*conn);
    }
    Conn* raw = pc->conn.get();
    OnDoneGuard reg = CloseOnDone(ctx, raw);
    BeastStream stream(raw);
    boost::system::error_code ec;
    http::write(stream, out, ec);
    if (ec) {
      base::Error err = ctx.Done() ? ctx.Err() : StreamError(stream, ec);
      reg.Stop();
      base::IgnoreError(raw->Close(), "the write error is the one reported");
      if (reused && !ctx.Done()) continue;  // the idle connection had gone stale
      return base::Fail(err);
    }

    auto head_timer = std::make_shared<HeadTimer>();
    head_timer->conn = raw;
    base::TimerPtr timer;
    if (opt_.response_header_timeout > base::Duration::zero()) {
      timer = clock_.AfterFunc(opt_.response_header_timeout, [head_timer] {
        std::lock_guard lock(head_timer->mu);
        if (!head_timer->conn) return;
        head_timer->fired = true;
        base::IgnoreError(head_timer->conn->Close(), "the waiting read reports the time-out");
      });
    }
    auto parser = std::make_unique<ResponseParser>();
    base::Error thrown = ReadFinalHead(stream, pc->buffer, parser, opt_.max_response_header_bytes,
                                       method == "HEAD", ec);
    if (timer) timer->Stop();
    bool head_timed_out;
    {
      std::lock_guard lock(head_timer->mu);
      head_timer->conn = nullptr;
      head_timed_out = head_timer->fired;
    }
    if (ec) {
      base::Error err = head_timed_out ? ErrResponseHeaderTimeout
                        : ctx.Done()   ? ctx.Err()
                        : thrown       ? thrown
                                       : StreamError(stream, ec);
      reg.Stop();
      base::IgnoreError(raw->Close(), "the read error is the one reported");
      if (reused && !head_timed_out && !ctx.Done() && stream.bytes_read() == 0 &&
          Idempotent(method)) {
        continue;
      }
      return base::Fail(err);
    }
    if (head_timed_out) {
      // The head arrived as the timer fired; the connection is closed, so give up on it.
      reg.Stop();
      return base::Fail(ErrResponseHeaderTimeout);
    }

    Response resp = ResponseOfHead(*parser, method);
    resp.tls = pc->tls;
    bool reusable = !request_close && resp.status_code != 101;
    resp.body = std::make_unique<TransportBody>(std::move(pc), std::move(parser), std::move(reg),
                                                pool_, reusable, ctx);
    return resp;
  }
}

// ---- Client
// ---------------------------------------------------------------------------------------

namespace {

// The body of a response that a custom transport returned without one.
class EmptyBody final : public Body {
 public:
  base::Result<size_t> Read(std::span<uint8_t>) override { return base::Fail(ErrEOF); }
  void Close() override {}
};

// Ends the client's time-out when the body is closed; maps the time-out to its own error.
class TimeoutBody final : public Body {
 public:
  TimeoutBody(std::unique_ptr<Body> inner, base::Context parent, base::Context ctx,
              base::CancelFunc cancel)
      : inner_(std::move(inner)),
        parent_(std::move(parent)),
        ctx_(std::move(ctx)),
        cancel_(std::move(cancel)) {}
  ~TimeoutBody() override { Close(); }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    auto n = inner_->Read(buf);
    if (!n && ctx_.Done() && !parent_.Done() && !base::Is(n.error(), ErrEOF)) {
      return base::Fail(base::Errorf("%w: %w", ErrClientTimeout, n.error()));
    }
    return n;
  }
  void Close() override {
    inner_->Close();
    if (cancel_) {
      cancel_();
      cancel_ = nullptr;
    }
  }

 private:
  std::unique_ptr<Body> inner_;
  base::Context parent_, ctx_;
  base::CancelFunc cancel_;
};

}  // namespace

Client::Client(std::shared_ptr<Transport> transport, base::Duration timeout, base::Clock* clock)
    : transport_(transport ? std::move(transport) : std::make_shared<HttpTransport>()),
      timeout_(timeout),
      clock_(clock ? *clock : base::SystemClock()) {}

base::Result<Response> Client::Do(const base::Context& parent, const Request& req) const {
  const std::string url_text = req.url.Redacted();
  const std::string op = MethodOp(req.method.empty() ? "GET" : req.method);
  base::Context ctx = parent;
  base::CancelFunc cancel;
  if (timeout_ > base::Duration::zero()) {
    std::tie(ctx, cancel) = base::WithTimeout(parent, clock_, timeout_);
  }
  base::Result<Response> resp = base::Fail(base::Error{});
  base::Error panic = base::CatchPanicVoid([&] { resp = transport_->RoundTrip(ctx, req); });
  if (panic) resp = base::Fail(panic);
  if (!resp) {
    base::Error err = resp.error();
    if (cancel && ctx.Done() && !parent.Done()) err = base::Errorf("%w: %w", ErrClientTimeout, err);
    if (cancel) cancel();
    return base::Fail(base::Errorf("%s %q: %w", op, url_text, err));
  }
  if (!resp->body) resp->body = std::make_unique<EmptyBody>();
  if (cancel) {
    resp->body = std::make_unique<TimeoutBody>(std::move(resp->body), parent, ctx, cancel);
  }
  return resp;
}

base::Result<Response> Client::Get(const base::Context& ctx, std::string_view url) const {
  auto u = ParseURL(url);
  if (!u) return base::Fail(u.error());
  Request req;
  req.url = std::move(*u);
  return Do(ctx, req);
}

base::Result<Response> Client::Post(const base::Context& ctx, std::string_view url,
                                    std::string_view content_type, std::string body) const {
  auto u = ParseURL(url);
  if (!u) return base::Fail(u.error());
  Request req;
  req.method = "POST";
  req.url = std::move(*u);
  req.header.Set("Content-Type", content_type);
  req.body = std::move(body);
  return Do(ctx, req);
}

// ---- Server ------------------------------------------------------------------------------------

base::Result<ResponseWriter::Hijacked> ResponseWriter::Hijack() {
  if (hijacked_ || conn_ == nullptr || !*conn_) {
    return base::Fail(base::Error::New("http: connection cannot be hijacked"));
  }
  hijacked_ = true;
  Hijacked h;
  h.conn = std::move(*conn_);
  if (pending_) h.buffered = std::move(*pending_);
  return h;
}

struct HttpServer::State {
  struct Route {
    std::string method, path;
    Handler handler;
    bool prefix = false;
  };
  std::vector<Route> routes;
  std::mutex mu;
  bool closed = false;
  ListenerPtr listener;
  std::set<std::shared_ptr<Conn>> conns;  // raw connections being served
  // Guarded by mu: connections accepted and not yet finished, and those of them waiting for
  // a request's first byte (oldest first), which may be closed to make room for a new one.
  size_t active = 0;
  std::list<Conn*> idle;
  std::set<Conn*> evicted;  // closed to make room, their workers not yet finished
  std::condition_variable slot_freed;
  // The acceptor and one task per connection; its context is every handler's.
  std::unique_ptr<base::TaskGroup> tasks;
  std::string addr;
};

HttpServer::HttpServer(ServerOptions options)
    : opt_(std::move(options)), state_(std::make_shared<State>()) {}

HttpServer::~HttpServer() { Close(); }

void HttpServer::Handle(std::string method, std::string path, Handler handler) {
  state_->routes.push_back({std::move(method), std::move(path), std::move(handler)});
}

void HttpServer::HandlePrefix(std::string method, std::string prefix, Handler handler) {
  state_->routes.push_back({std::move(method), std::move(prefix), std::move(handler), true});
}

base::Error HttpServer::Start(std::string_view address) {
  auto l = Listen("tcp", address, opt_.clock);
  if (!l) return l.error();
  state_->listener = std::move(*l);
  state_->addr = state_->listener->Addr();
  state_->tasks = std::make_unique<base::TaskGroup>();
  state_->tasks->Go([this](const base::Context& ctx) {
    base::Clock& clock = opt_.clock ? *opt_.clock : base::SystemClock();
    for (;;) {
      auto c = state_->listener->Accept();
      if (!c) {
        if (base::Is(c.error(), ErrClosed)) return base::Error();
        // Out of descriptors or memory: back off briefly rather than spin or stop serving.
        if (clock.Sleep(ctx, base::milliseconds(10))) return base::Error();
        continue;
      }
      if (opt_.admit && !opt_.admit(**c)) {
        base::IgnoreError((*c)->Close(), "a connection not admitted is dropped unread");
        continue;
      }
      Conn* const key = c->get();
      auto shared = std::make_shared<ConnPtr>(std::move(*c));
      {
        std::unique_lock lock(state_->mu);
        // At the cap, an idle connection makes room (its client reconnects when it needs
        // to); without one the new connection waits, and further ones wait in the listen
        // queue.
        while (!state_->closed && opt_.max_connections > 0 &&
               state_->active >= opt_.max_connections) {
          if (state_->active - state_->evicted.size() >= opt_.max_connections &&
              !state_->idle.empty()) {
            Conn* oldest = state_->idle.front();
            state_->idle.pop_front();
            state_->evicted.insert(oldest);
            base::IgnoreError(oldest->Close(), "its worker sees the close and ends");
          }
          state_->slot_freed.wait(lock);
        }
        if (state_->closed) {
          base::IgnoreError((*shared)->Close(), "the server is closing");
          return base::Error();
        }
        ++state_->active;
      }
      state_->tasks->Go([this, shared, key](const base::Context& ctx) {
        Serve(ctx, std::move(*shared));
        {
          std::lock_guard lock(state_->mu);
          --state_->active;
          state_->evicted.erase(key);
        }
        state_->slot_freed.notify_all();
        return base::Error();
      });
    }
  });
  return {};
}

std::string HttpServer::Addr() const { return state_->addr; }

std::string HttpServer::URL() const { return (opt_.tls ? "https://" : "http://") + state_->addr; }

void HttpServer::Close() {
  if (!state_->listener) return;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
  }
  state_->slot_freed.notify_all();
  state_->tasks->Cancel();
  base::IgnoreError(state_->listener->Close(), "the server is closing");
  {
    // A connection accepted from now on sees closed and is dropped, so every one being
    // served is in conns (Serve registers under mu, checking closed).
    std::lock_guard lock(state_->mu);
    for (const auto& c : state_->conns) base::IgnoreError(c->Close(), "the server is closing");
  }
  base::IgnoreError(state_->tasks->Wait(), "no task of the server returns an error");
}

namespace {

// Shares the raw connection with the server's registry, so Close can reach it whoever ends
// up owning the stream (a TLS layer, or a handler that hijacked it).
//
// Every write is also bounded by the server's write time-out (on top of any deadline the
// owner sets), so a client that stops reading cannot hold a response or a hijacked
// connection's writer for ever.
class SharedConn final : public Conn {
 public:
  SharedConn(std::shared_ptr<Conn> c, base::Duration write_timeout)
      : c_(std::move(c)), write_timeout_(write_timeout) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return c_->Read(buf); }
  base::Error Write(std::span<const uint8_t> data) override {
    if (write_timeout_ <= base::Duration::zero()) return c_->Write(data);
    std::lock_guard write_lock(write_mu_);
    {
      std::lock_guard lock(deadline_mu_);
      limit_ = c_->clock().Now() + write_timeout_;
      c_->SetWriteDeadline(Earlier(deadline_, limit_));
    }
    base::Error err = c_->Write(data);
    {
      std::lock_guard lock(deadline_mu_);
      limit_ = {};
      c_->SetWriteDeadline(deadline_);
    }
    return err;
  }
  bool WriteNoWait(std::span<const uint8_t> data) override { return c_->WriteNoWait(data); }
  base::Error Close() override { return c_->Close(); }
  void SetReadDeadline(base::Time t) override { c_->SetReadDeadline(t); }
  void SetWriteDeadline(base::Time t) override {
    std::lock_guard lock(deadline_mu_);
    deadline_ = t;
    c_->SetWriteDeadline(Earlier(deadline_, limit_));
  }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  base::Clock& clock() const override { return c_->clock(); }

 private:
  // The earlier of two deadlines, where the zero time means none.
  static base::Time Earlier(base::Time a, base::Time b) {
    if (a == base::Time{}) return b;
    if (b == base::Time{}) return a;
    return std::min(a, b);
  }

  std::shared_ptr<Conn> c_;
  const base::Duration write_timeout_;
  std::mutex write_mu_;
  std::mutex deadline_mu_;
  base::Time deadline_{};  // the owner's write deadline
  base::Time limit_{};     // the running write's time-out
};

// Bytes the fields after the first head_fields took on the wire ("name: value\r\n").
template <class Fields>
size_t TrailerBytes(const Fields& fields, size_t head_fields) {
  size_t i = 0, bytes = 0;
  for (const auto& f : fields) {
    if (i++ >= head_fields) bytes += f.name_string().size() + f.value().size() + 4;
  }
  return bytes;
}

using RequestParser = http::request_parser<http::string_body>;

// The TLS handshake of an accepted connection, within the handshake time-out; state receives
// the connection's TLS state.
base::Result<ConnPtr> ServerHandshake(const base::Context& ctx, ConnPtr conn,
                                      const ServerOptions& opt,
                                      std::optional<ConnectionState>& state) {
  base::Clock& clock = opt.clock ? *opt.clock : base::SystemClock();
  auto [hctx, cancel] = base::WithTimeout(ctx, clock, opt.tls_handshake_timeout);
  auto tls = TlsServer(hctx, std::move(conn), *opt.tls);
  cancel();
  if (!tls) return base::Fail(tls.error());
  state = (*tls)->State();
  return ConnPtr(std::move(*tls));
}

// Waits for the first bytes of a request on a connection with none buffered. Meanwhile the
// connection is idle (listed in st, the server's state), and may be closed to make room for a
// new one. False when the read failed.
template <class ServerState>
bool ReadRequestStart(ServerState& st, Conn* raw, Conn& conn, boost::beast::flat_buffer& buffer,
                      base::Time deadline) {
  {
    std::lock_guard lock(st.mu);
    st.idle.push_back(raw);
  }
  st.slot_freed.notify_all();
  conn.SetReadDeadline(deadline);
  auto space = buffer.prepare(std::min<size_t>(4096, buffer.max_size()));
  auto n = conn.Read(std::span<uint8_t>(static_cast<uint8_t*>(space.data()), space.size()));
  {
    std::lock_guard lock(st.mu);
    st.idle.remove(raw);
  }
  if (!n) return false;
  buffer.commit(*n);
  return true;
}

// Reads one request, head and body, from stream (buffer holds what was read past the last
// one); the head gets the read deadline conn already has, the body none. ec is set when it
// failed; the result is then the error the parser threw, if it threw.
base::Error ReadServerRequest(Conn& conn, BeastStream& stream, boost::beast::flat_buffer& buffer,
                              RequestParser& parser, uint32_t max_header_bytes,
                              boost::system::error_code& ec) {
  size_t head_bytes = 0;
  base::Error thrown =
      ParseGuard(ec, [&] { head_bytes = http::read_header(stream, buffer, parser, ec); });
  conn.SetReadDeadline(base::Time{});
  if (ec) return thrown;
  const size_t head_fields =
      static_cast<size_t>(std::distance(parser.get().begin(), parser.get().end()));
  if (parser.chunked()) stream.hold_until(&buffer, kLastChunkBytes);
  thrown = ParseGuard(ec, [&] { http::read(stream, buffer, parser, ec); });
  // Trailers count towards the head's limit.
  if (!ec && head_bytes + TrailerBytes(parser.get(), head_fields) > max_header_bytes) {
    ec = http::error::header_limit;
  }
  return thrown;
}

// Answers a request that could not be read (ec) with 413 or 400 and no keep-alive.
void AnswerUnreadable(BeastStream& stream, const boost::system::error_code& ec) {
  bool too_large = ec == http::error::body_limit;
  http::response<http::string_body> res{
      too_large ? http::status::payload_too_large : http::status::bad_request, 11};
  res.set(http::field::connection, "close");
  res.body() = too_large ? "413 Request Entity Too Large" : "400 Bad Request";
  res.prepare_payload();
  boost::system::error_code wec;
  http::write(stream, res, wec);
}

ServerRequest ServerRequestOf(http::request<http::string_body>& msg, const Conn& conn,
                              const std::optional<ConnectionState>& tls_state) {
  ServerRequest req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  std::string_view target = req.target;
  size_t q = target.find('?');
  auto url = ParseURL(target.substr(0, q));
  req.path = url ? url->path : std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
  for (const auto& field : msg) {
    req.header.Add(std::string(field.name_string()), std::string(field.value()));
  }
  req.body = std::move(msg.body());
  req.remote_addr = conn.RemoteAddr();
  req.tls = tls_state;
  return req;
}

// The route for req: an exact path before the longest prefix, then the method. path_known
// tells a path no route has (404) from a method its routes refuse (405).
template <class Route>
const Route* FindServerRoute(const std::vector<Route>& routes, const ServerRequest& req,
                             bool& path_known) {
  const Route* route = nullptr;
  path_known = false;
  for (const auto& r : routes) {
    if (r.prefix || r.path != req.path) continue;
    path_known = true;
    if (r.method.empty() || r.method == req.method) return &r;
  }
  if (path_known) return nullptr;
  size_t longest = 0;
  for (const auto& r : routes) {
    if (!r.prefix || !req.path.starts_with(r.path) || r.path.size() < longest) continue;
    if (r.path.size() > longest) {
      longest = r.path.size();
      route = nullptr;
    }
    path_known = true;
    if (!route && (r.method.empty() || r.method == req.method)) route = &r;
  }
  return route;
}

// The answer when no route takes the request: 405 for a path that has routes, else 404.
void AnswerNoRoute(ResponseWriter& w, bool path_known) {
  w.WriteHeader(path_known ? 405 : 404);
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Write(path_known ? "Method Not Allowed\n" : "404 page not found\n");
}

// The bytes buffered past the request just read (pipelining), and putting them back as the
// whole of the buffer for the next one.
std::vector<uint8_t> UnreadBytes(const boost::beast::flat_buffer& buffer) {
  auto data = buffer.data();
  const auto* p = static_cast<const uint8_t*>(data.data());
  return std::vector<uint8_t>(p, p + data.size());
}
void RequeueBytes(boost::beast::flat_buffer& buffer, const std::vector<uint8_t>& pending) {
  buffer.consume(buffer.size());
  if (pending.empty()) return;
  auto dst = buffer.prepare(pending.size());
  std::memcpy(dst.data(), pending.data(), pending.size());
  buffer.commit(pending.size());
}

// Writes the handler's answer; false when the write failed.
bool WriteServerAnswer(BeastStream& stream, ResponseWriter& w, bool head_request, bool keep) {
  http::response<http::string_body> res{static_cast<http::status>(w.status()), 11};
  for (const auto& [k, v] : w.header().entries()) res.insert(k, v);
  res.body() = w.body();
  res.keep_alive(keep);
  boost::system::error_code wec;
  if (head_request) {
    res.content_length(w.body().size());
    http::response_serializer<http::string_body> sr{res};
    http::write_header(stream, sr, wec);
  } else {
    res.prepare_payload();
    http::write(stream, res, wec);
  }
  return !wec;
}

}  // namespace

void HttpServer::Serve(const base::Context& ctx, ConnPtr accepted) {
  std::shared_ptr<Conn> raw(std::move(accepted));
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) {
      base::IgnoreError(raw->Close(), "the server is closing");
      return;
    }
    state_->conns.insert(raw);
  }
  ConnPtr conn = std::make_unique<SharedConn>(raw, opt_.write_timeout);
  auto unregister = [&] {
    std::lock_guard lock(state_->mu);
    state_->conns.erase(raw);
  };
  std::optional<ConnectionState> tls_state;
  if (opt_.tls) {
    auto tls = ServerHandshake(ctx, std::move(conn), opt_, tls_state);
    if (!tls) {
      unregister();
      return;
    }
    conn = std::move(*tls);
  }

  // Nothing the parser must hold whole (the head, a chunk header, the trailers) may grow past
  // the head limit.
  boost::beast::flat_buffer buffer(std::max<size_t>(opt_.max_request_header_bytes, 1));
  base::Clock& clock = conn->clock();
  auto deadline = [&](base::Duration d) {
    return d > base::Duration::zero() ? clock.Now() + d : base::Time{};
  };
  for (bool first = true;; first = false) {
    if (buffer.size() == 0) {
      // Waiting for the request's first byte: the connection is idle and may be closed to
      // make room. A new connection gets the head's time-out for it, a kept-alive one the
      // idle time-out.
      if (!ReadRequestStart(*state_, raw.get(), *conn, buffer,
                            deadline(first ? opt_.read_header_timeout : opt_.idle_timeout))) {
        break;
      }
    }
    conn->SetReadDeadline(deadline(opt_.read_header_timeout));

    BeastStream stream(conn.get());
    RequestParser parser;
    parser.header_limit(opt_.max_request_header_bytes);
    parser.body_limit(opt_.max_request_body_bytes);
    boost::system::error_code ec;
    base::Error thrown =
        ReadServerRequest(*conn, stream, buffer, parser, opt_.max_request_header_bytes, ec);
    if (ec) {
      // A malformed or oversized request gets an answer; a vanished peer does not.
      if (thrown || !stream.error()) AnswerUnreadable(stream, ec);
      break;
    }
    auto& msg = parser.get();
    ServerRequest req = ServerRequestOf(msg, *conn, tls_state);

    ResponseWriter w;
    std::vector<uint8_t> pending = UnreadBytes(buffer);
    w.conn_ = &conn;
    w.pending_ = &pending;

    bool path_known = false;
    const State::Route* route = FindServerRoute(state_->routes, req, path_known);
    if (route) {
      base::Error panic = base::CatchPanicVoid([&] { route->handler(ctx, req, w); });
      if (panic && !w.hijacked()) {
        w.status_ = 500;
        w.body_ = "500 Internal Server Error";
      }
    } else {
      AnswerNoRoute(w, path_known);
    }
    if (w.hijacked()) {
      unregister();
      return;
    }
    // Bytes that followed the request (pipelining) stay queued for the next one.
    RequeueBytes(buffer, pending);

    const bool keep = msg.keep_alive() && !ctx.Done();
    if (!WriteServerAnswer(stream, w, req.method == "HEAD", keep)) break;
    if (!keep) break;
  }
  unregister();
  base::IgnoreError(conn->Close(), "the exchange is over");
}

}  // namespace kestrova::net
