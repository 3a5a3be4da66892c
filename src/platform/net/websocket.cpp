#include "platform/net/websocket.h"

#include <algorithm>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <cctype>
#include <cstring>

#include "base/format.h"
#include "base/random.h"
#include "base/utf8.h"
#include "platform/net/beast_stream.h"

namespace kestrova::net {

namespace http = boost::beast::http;
using detail::BeastStream;

struct WebSocket::Frame {
  bool fin = false;
  int opcode = 0;
  std::vector<uint8_t> payload;
};

namespace {

constexpr int kOpContinuation = 0x0;
constexpr int kOpText = 0x1;
constexpr int kOpBinary = 0x2;
constexpr int kOpClose = 0x8;
constexpr int kOpPing = 0x9;
constexpr int kOpPong = 0xA;

bool wsEqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Whether a comma-separated header value holds token (case-insensitive).
bool HasToken(const Header& h, std::string_view key, std::string_view token) {
  for (const auto& value : h.Values(key)) {
    std::string_view v = value;
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view part = v.substr(0, comma);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      if (wsEqualFold(part, token)) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

std::string AcceptFor(std::string_view key) {
  boost::beast::websocket::detail::sec_ws_accept_type accept;
  boost::beast::websocket::detail::make_sec_ws_accept(accept, key);
  return std::string(accept.data(), accept.size());
}

std::string NewKey() {
  uint8_t raw[16];
  base::RandomFill(raw);
  std::string out(boost::beast::detail::base64::encoded_size(sizeof raw), '\0');
  out.resize(boost::beast::detail::base64::encode(out.data(), raw, sizeof raw));
  return out;
}

bool ValidCloseCode(int code) {
  if (code >= 3000 && code <= 4999) return true;
  switch (code) {
    case 1000:
    case 1001:
    case 1002:
    case 1003:
    case 1007:
    case 1008:
    case 1009:
    case 1010:
    case 1011:
    case 1012:
    case 1013:
    case 1014:
      return true;
    default:
      return false;
  }
}

std::vector<uint8_t> ClosePayload(int code, std::string_view reason) {
  std::vector<uint8_t> p = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code & 0xff)};
  // Control payloads are at most 125 bytes; cut the reason on a character boundary.
  reason = reason.substr(0, 123);
  while (!reason.empty() && !base::ValidUTF8(reason)) reason.remove_suffix(1);
  p.insert(p.end(), reason.begin(), reason.end());
  return p;
}

}  // namespace

WebSocket::WebSocket(ConnPtr conn, Role role) : conn_(std::move(conn)), role_(role) {}

WebSocket::~WebSocket() { base::IgnoreError(conn_->Close(), "nothing is left to tell"); }

void WebSocket::CloseNow() {
  base::IgnoreError(conn_->Close(), "closing without a handshake on purpose");
}

base::Error WebSocket::WriteFrame(int opcode, std::span<const uint8_t> payload) {
  std::vector<uint8_t> frame;
  frame.reserve(payload.size() + 14);
  frame.push_back(static_cast<uint8_t>(0x80 | opcode));
  const uint8_t mask_bit = role_ == Role::kClient ? 0x80 : 0x00;
  size_t n = payload.size();
  if (n < 126) {
    frame.push_back(static_cast<uint8_t>(mask_bit | n));
  } else if (n <= 0xffff) {
    frame.push_back(mask_bit | 126);
    frame.push_back(static_cast<uint8_t>(n >> 8));
    frame.push_back(static_cast<uint8_t>(n));
  } else {
    frame.push_back(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<uint8_t>(n >> shift));
  }
  size_t body = frame.size();
  if (role_ == Role::kClient) {
    uint8_t key[4];
    base::RandomFill(key);
    frame.insert(frame.end(), key, key + 4);
    body = frame.size();
    frame.insert(frame.end(), payload.begin(), payload.end());
    for (size_t i = 0; i < n; ++i) frame[body + i] ^= key[i % 4];
  } else {
    frame.insert(frame.end(), payload.begin(), payload.end());
  }
  std::lock_guard lock(write_mu_);
  if (close_sent_) return ErrWebSocketClosed;
  if (opcode == kOpClose) close_sent_ = true;
  return conn_->Write(frame);
}

base::Result<WebSocket::Frame> WebSocket::ReadFrame(int64_t data_budget) {
  uint8_t h[2];
  if (auto err = ReadFull(*conn_, h)) return base::Fail(err);
  Frame f;
  f.fin = (h[0] & 0x80) != 0;
  f.opcode = h[0] & 0x0f;
  if (h[0] & 0x70) return base::Fail(base::Errorf("%w: reserved bits set", ErrProtocol));
  const bool masked = (h[1] & 0x80) != 0;
  uint64_t len = h[1] & 0x7f;
  if (len == 126) {
    uint8_t b[2];
    if (auto err = ReadFull(*conn_, b)) return base::Fail(err);
    len = (uint64_t{b[0]} << 8) | b[1];
  } else if (len == 127) {
    uint8_t b[8];
    if (auto err = ReadFull(*conn_, b)) return base::Fail(err);
    len = 0;
    for (uint8_t x : b) len = (len << 8) | x;
    if (len >> 63) return base::Fail(base::Errorf("%w: bad frame length", ErrProtocol));
  }
  if (f.opcode >= 8 && (!f.fin || len > 125)) {
    return base::Fail(base::Errorf("%w: bad control frame", ErrProtocol));
  }
  if (masked != (role_ == Role::kServer)) {
    return base::Fail(base::Errorf(
        "%w: %s", ErrProtocol, masked ? "masked frame from server" : "unmasked frame from client"));
  }
  if (f.opcode < 8 && len > static_cast<uint64_t>(std::max<int64_t>(data_budget, 0))) {
    return base::Fail(
        base::Errorf("%w: read limited at %d bytes", ErrMessageTooBig, read_limit_.load()));
  }
  uint8_t key[4] = {};
  if (masked) {
    if (auto err = ReadFull(*conn_, key)) return base::Fail(err);
  }
  f.payload.resize(len);
  if (len > 0) {
    if (auto err = ReadFull(*conn_, f.payload)) {
      return base::Fail(base::Is(err, ErrEOF) ? ErrUnexpectedEOF : err);
    }
  }
  if (masked) {
    for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= key[i % 4];
  }
  return f;
}

base::Error WebSocket::Fail(int code, base::Error err) {
  std::string_view reason = base::Is(err, ErrMessageTooBig) ? "message too big" : "protocol error";
  base::IgnoreError(WriteFrame(kOpClose, ClosePayload(code, reason)),
                    "the protocol error is the one reported");
  base::IgnoreError(conn_->Close(), "the protocol error is the one reported");
  return err;
}

base::Result<Message> WebSocket::Read(const base::Context& ctx) {
  if (ctx.Done()) return base::Fail(ctx.Err());
  {
    std::lock_guard lock(state_mu_);
    if (close_received_ || close_called_) return base::Fail(ErrWebSocketClosed);
    if (reading_) return base::Fail(base::Error::New("websocket: concurrent Read"));
    reading_ = true;
  }
  OnDoneGuard reg = CloseOnDone(ctx, conn_.get());
  struct Done {
    WebSocket* ws;
    ~Done() {
      {
        std::lock_guard lock(ws->state_mu_);
        ws->reading_ = false;
      }
      ws->state_cv_.notify_all();
    }
  } done{this};

  std::optional<MessageType> type;
  std::string data;
  for (;;) {
    const int64_t limit = read_limit_;
    auto f = ReadFrame(limit - static_cast<int64_t>(data.size()));
    if (!f) {
      reg.Stop();
      return base::Fail(ReadFailed(ctx, f.error()));
    }
    switch (f->opcode) {
      case kOpPing:
        if (auto err = WriteFrame(kOpPong, f->payload); err && !base::Is(err, ErrWebSocketClosed)) {
          base::IgnoreError(conn_->Close(), "the write error is the one reported");
          return base::Fail(err);
        }
        continue;
      case kOpPong:
        NotePong(std::move(f->payload));
        continue;
      case kOpClose:
        reg.Stop();
        return base::Fail(PeerClosed(f->payload));
      case kOpText:
      case kOpBinary:
        if (type) {
          return base::Fail(
              Fail(kCloseProtocolError,
                   base::Errorf("%w: new message inside a fragmented one", ErrProtocol)));
        }
        type = f->opcode == kOpText ? MessageType::kText : MessageType::kBinary;
        break;
      case kOpContinuation:
        if (!type) {
          return base::Fail(Fail(kCloseProtocolError,
                                 base::Errorf("%w: continuation without a message", ErrProtocol)));
        }
        break;
      default:
        return base::Fail(Fail(kCloseProtocolError,
                               base::Errorf("%w: unknown opcode %d", ErrProtocol, f->opcode)));
    }
    data.append(reinterpret_cast<const char*>(f->payload.data()), f->payload.size());
    if (!f->fin) continue;
    reg.Stop();
    if (*type == MessageType::kText && !base::ValidUTF8(data)) {
      return base::Fail(
          Fail(kCloseInvalidData, base::Errorf("%w: invalid UTF-8 in text message", ErrProtocol)));
    }
    return Message{*type, std::move(data)};
  }
}

base::Error WebSocket::ReadFailed(const base::Context& ctx, base::Error err) {
  if (ctx.Done()) {
    base::IgnoreError(conn_->Close(), "the context's end is the one reported");
    return ctx.Err();
  }
  if (base::Is(err, ErrMessageTooBig)) return Fail(kCloseMessageTooBig, err);
  if (base::Is(err, ErrProtocol)) return Fail(kCloseProtocolError, err);
  base::IgnoreError(conn_->Close(), "the read error is the one reported");
  return err;
}

void WebSocket::NotePong(std::vector<uint8_t> payload) {
  {
    std::lock_guard lock(state_mu_);
    pongs_.push_back(std::move(payload));
    if (pongs_.size() > 16) pongs_.erase(pongs_.begin());
    ++pong_generation_;
  }
  state_cv_.notify_all();
}

base::Error WebSocket::PeerClosed(const std::vector<uint8_t>& p) {
  CloseStatus status;
  if (p.size() == 1)
    return Fail(kCloseProtocolError, base::Errorf("%w: bad close frame", ErrProtocol));
  if (p.size() >= 2) {
    status.code = (p[0] << 8) | p[1];
    status.reason.assign(p.begin() + 2, p.end());
    if (!ValidCloseCode(status.code) || !base::ValidUTF8(status.reason)) {
      return Fail(kCloseProtocolError, base::Errorf("%w: bad close frame", ErrProtocol));
    }
  }
  // Echo the status, completing the closing handshake.
  base::IgnoreError(
      WriteFrame(kOpClose, p.size() >= 2 ? ClosePayload(status.code, "") : std::vector<uint8_t>{}),
      "the peer closed first; an unsent echo loses nothing");
  {
    std::lock_guard lock(state_mu_);
    close_received_ = true;
  }
  state_cv_.notify_all();
  base::IgnoreError(conn_->Close(), "the peer's close is the one reported");
  std::string text =
      base::Sprintf("websocket: closed by peer: status %d reason %q", status.code, status.reason);
  return base::Error::Typed(std::move(text), status, {ErrWebSocketClosed});
}

base::Error WebSocket::Write(const base::Context& ctx, MessageType type,
                             std::span<const uint8_t> data) {
  if (ctx.Done()) return ctx.Err();
  OnDoneGuard reg = CloseOnDone(ctx, conn_.get());
  base::Error err = WriteFrame(type == MessageType::kText ? kOpText : kOpBinary, data);
  reg.Stop();
  if (err && ctx.Done()) return ctx.Err();
  return err;
}

base::Error WebSocket::WriteText(const base::Context& ctx, std::string_view text) {
  return Write(
      ctx, MessageType::kText,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

base::Error WebSocket::Ping(const base::Context& ctx) {
  std::vector<uint8_t> payload(8);
  base::RandomFill(payload);
  if (auto err = WriteFrame(kOpPing, payload)) return err;
  OnDoneGuard reg(ctx, [this] {
    { std::lock_guard lock(state_mu_); }
    state_cv_.notify_all();
  });
  std::unique_lock lock(state_mu_);
  state_cv_.wait(lock, [&] {
    return ctx.Done() || close_received_ ||
           std::find(pongs_.begin(), pongs_.end(), payload) != pongs_.end();
  });
  if (std::find(pongs_.begin(), pongs_.end(), payload) != pongs_.end()) return {};
  if (close_received_) return ErrWebSocketClosed;
  return ctx.Err();
}

base::Error WebSocket::Close(int code, std::string_view reason, base::Duration wait) {
  // Waiting for the peer's answer reads the connection, so it takes the reader role: a Read
  // cannot start meanwhile (nor after Close), and a Read in progress keeps it.
  bool wait_here;
  {
    std::lock_guard lock(state_mu_);
    close_called_ = true;
    wait_here = !reading_ && !close_received_;
    if (wait_here) reading_ = true;
  }
  base::Error err = WriteFrame(kOpClose, ClosePayload(code, reason));
  if (wait_here && !err) {
    // Read until the peer's close frame arrives (data frames are dropped), or give up.
    conn_->SetReadDeadline(conn_->clock().Now() + wait);
    for (;;) {
      auto f = ReadFrame(std::max<int64_t>(read_limit_.load(), 1 << 20));
      if (!f || f->opcode == kOpClose) break;
    }
  }
  base::IgnoreError(conn_->Close(), "the closing handshake is over");
  if (wait_here) {
    {
      std::lock_guard lock(state_mu_);
      reading_ = false;
    }
    state_cv_.notify_all();
  }
  if (base::Is(err, ErrWebSocketClosed)) return {};
  return err;
}

// ---- Handshakes --------------------------------------------------------------------------------

namespace {

// The HTTP URL to dial for a WebSocket URL.
base::Result<Url> WebSocketTarget(std::string_view url_text) {
  auto url = ParseURL(url_text);
  if (!url) return base::Fail(url.error());
  Url target = *url;
  if (target.scheme == "ws") {
    target.scheme = "http";
  } else if (target.scheme == "wss") {
    target.scheme = "https";
  } else if (target.scheme != "http" && target.scheme != "https") {
    return base::Fail(base::Errorf("websocket: unsupported scheme %q", url->scheme));
  }
  if (target.host.empty()) return base::Fail(base::Error::New("websocket: URL has no host"));
  return target;
}

// The upgrade request for target with the caller's header (less the fields the handshake owns).
base::Result<http::request<http::empty_body>> UpgradeRequest(const Url& target,
                                                             const Header& header,
                                                             const std::string& key) {
  http::request<http::empty_body> req{http::verb::get, target.RequestURI(), 11};
  std::string port = target.Port();
  std::string default_port = target.scheme == "https" ? "443" : "80";
  req.set(http::field::host,
          port.empty() || port == default_port
              ? (target.Hostname().find(':') != std::string::npos ? "[" + target.Hostname() + "]"
                                                                  : target.Hostname())
              : target.host);
  for (const auto& [k, v] : header.entries()) {
    if (wsEqualFold(k, "Host") || wsEqualFold(k, "Upgrade") || wsEqualFold(k, "Connection") ||
        wsEqualFold(k, "Sec-WebSocket-Key") || wsEqualFold(k, "Sec-WebSocket-Version")) {
      continue;
    }
    for (char c : k + v) {
      if (c == '\r' || c == '\n' || c == '\0') {
        return base::Fail(base::Errorf("websocket: invalid header field %q", k));
      }
    }
    req.insert(k, v);
  }
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::sec_websocket_key, key);
  req.set(http::field::sec_websocket_version, "13");
  return req;
}

// Whether the server's answer (info) accepted the upgrade asked for with key.
base::Error CheckUpgradeAnswer(const HandshakeFailure& info, const std::string& key) {
  if (info.status_code != 101) {
    std::string text = base::Sprintf("websocket: bad handshake: status %d", info.status_code);
    return base::Error::Typed(std::move(text), info, {ErrBadHandshake});
  }
  if (!HasToken(info.header, "Upgrade", "websocket") ||
      !HasToken(info.header, "Connection", "upgrade") ||
      info.header.Get("Sec-WebSocket-Accept") != AcceptFor(key)) {
    return base::Error::Typed("websocket: bad handshake: invalid upgrade headers", info,
                              {ErrBadHandshake});
  }
  return {};
}

}  // namespace

base::Result<std::unique_ptr<WebSocket>> WebSocketDial(const base::Context& ctx,
                                                       std::string_view url_text,
                                                       const WebSocketDialOptions& options) {
  auto parsed = WebSocketTarget(url_text);
  if (!parsed) return base::Fail(parsed.error());
  const Url& target = *parsed;

  std::unique_ptr<HttpTransport> own;
  HttpTransport* transport = options.transport;
  if (!transport) {
    own = std::make_unique<HttpTransport>();
    transport = own.get();
  }
  auto conn = transport->DialFor(ctx, target);
  if (!conn) return base::Fail(conn.error());
  std::optional<ConnectionState> tls;
  if (auto* t = dynamic_cast<TlsConn*>(conn->get())) tls = t->State();

  Conn* raw = conn->get();
  OnDoneGuard reg = CloseOnDone(ctx, raw);
  auto fail = [&](base::Error err) -> base::Result<std::unique_ptr<WebSocket>> {
    reg.Stop();
    base::IgnoreError(raw->Close(), "the handshake error is the one reported");
    return base::Fail(ctx.Done() ? ctx.Err() : err);
  };

  const std::string key = NewKey();
  auto req = UpgradeRequest(target, options.header, key);
  if (!req) return fail(req.error());

  BeastStream stream(raw);
  boost::system::error_code ec;
  http::write(stream, *req, ec);
  if (ec)
    return fail(stream.error() ? stream.error() : base::Errorf("websocket: %s", ec.message()));

  boost::beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // never read a body: a refusal is reported from its head alone
  http::read_header(stream, buffer, parser, ec);
  if (ec) {
    return fail(stream.error() ? stream.error()
                               : base::Errorf("websocket: read upgrade answer: %s", ec.message()));
  }
  const auto& msg = parser.get();
  HandshakeFailure info;
  info.status_code = static_cast<int>(msg.result_int());
  for (const auto& field : msg) {
    info.header.Add(std::string(field.name_string()), std::string(field.value()));
  }
  if (auto err = CheckUpgradeAnswer(info, key)) return fail(err);
  reg.Stop();
  if (ctx.Done()) return fail(ctx.Err());

  ConnPtr ws_conn = std::move(*conn);
  if (buffer.size() > 0) {
    const auto* p = static_cast<const uint8_t*>(buffer.data().data());
    ws_conn = std::make_unique<BufferedConn>(std::move(ws_conn),
                                             std::vector<uint8_t>(p, p + buffer.size()));
  }
  auto ws = std::make_unique<WebSocket>(std::move(ws_conn), WebSocket::Role::kClient);
  ws->tls_ = std::move(tls);
  ws->response_header_ = std::move(info.header);
  return ws;
}

base::Result<std::unique_ptr<WebSocket>> WebSocketAccept(const base::Context& ctx,
                                                         const ServerRequest& req,
                                                         ResponseWriter& w) {
  auto refuse = [&](std::string_view why) -> base::Result<std::unique_ptr<WebSocket>> {
    w.WriteHeader(400);
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Write(std::string(why) + "\n");
    HandshakeFailure info{.status_code = 400};
    return base::Fail(base::Error::Typed(base::Sprintf("websocket: bad handshake: %s", why), info,
                                         {ErrBadHandshake}));
  };
  if (req.method != "GET") return refuse("method must be GET");
  if (!HasToken(req.header, "Upgrade", "websocket")) return refuse("missing Upgrade: websocket");
  if (!HasToken(req.header, "Connection", "upgrade")) return refuse("missing Connection: Upgrade");
  if (req.header.Get("Sec-WebSocket-Version") != "13") {
    w.header().Set("Sec-WebSocket-Version", "13");
    return refuse("unsupported Sec-WebSocket-Version");
  }
  std::string key = req.header.Get("Sec-WebSocket-Key");
  if (key.size() != 24) return refuse("invalid Sec-WebSocket-Key");
  if (ctx.Done()) return base::Fail(ctx.Err());

  auto hijacked = w.Hijack();
  if (!hijacked) return base::Fail(hijacked.error());
  ConnPtr conn = std::move(hijacked->conn);
  std::optional<ConnectionState> tls = req.tls;
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      AcceptFor(key) + "\r\n\r\n";
  OnDoneGuard reg = CloseOnDone(ctx, conn.get());
  base::Error err = conn->WriteString(answer);
  reg.Stop();
  if (err) {
    base::IgnoreError(conn->Close(), "the write error is the one reported");
    return base::Fail(ctx.Done() ? ctx.Err() : err);
  }
  if (!hijacked->buffered.empty()) {
    conn = std::make_unique<BufferedConn>(std::move(conn), std::move(hijacked->buffered));
  }
  auto ws = std::make_unique<WebSocket>(std::move(conn), WebSocket::Role::kServer);
  ws->tls_ = std::move(tls);
  return ws;
}

}  // namespace kestrova::net
