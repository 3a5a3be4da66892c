#include "platform/webview/wsbridge.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/random.h"
#include "platform/crypto/crypto.h"
#include "platform/net/websocket.h"
#include "platform/webview/message.h"
#include "platform/webview/wsbridge_internal.h"

namespace kestrova::webview {

namespace internal {
namespace {

base::Error badFrame(std::string_view why) { return base::Errorf("%s: %w", why, ErrBadMessage); }

struct Endpoint {
  in_addr addr{};
  uint16_t port = 0;
};

base::Result<Endpoint> ParseEndpoint(std::string_view s) {
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) {
    return base::Fail(base::Errorf("webview: bad socket address %q", s));
  }
  Endpoint e;
  std::string host(s.substr(0, colon));
  std::string_view port = s.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (inet_pton(AF_INET, host.c_str(), &e.addr) != 1 || ec != std::errc() ||
      end != port.data() + port.size() || value == 0 || value > 65535) {
    return base::Fail(base::Errorf("webview: bad socket address %q", s));
  }
  e.port = static_cast<uint16_t>(value);
  return e;
}

}  // namespace

base::Result<BridgeFrame> ParseBridgeFrame(std::string_view json) {
  if (json.size() > kMaxMessageBytes + 64) return base::Fail(badFrame("frame too large"));
  auto parsed = base::ParseJSON(json);
  if (!parsed) return base::Fail(base::Errorf("%v: %w", parsed.error(), ErrBadMessage));
  if (!parsed->IsObject()) return base::Fail(badFrame("frame is not an object"));
  BridgeFrame f;
  if (const base::JSONValue* hello = parsed->FindExact("hello")) {
    if (hello->kind != base::JSONKind::kString || hello->text.size() > 128) {
      return base::Fail(badFrame("hello is not a secret"));
    }
    f.kind = FrameKind::kHello;
    f.secret = hello->text;
    return f;
  }
  const base::JSONValue* id = parsed->FindExact("id");
  const base::JSONValue* request = parsed->FindExact("request");
  if (id == nullptr || request == nullptr)
    return base::Fail(badFrame("frame without id or request"));
  auto n = id->Uint();
  if (!n || *n > kMaxRequestId) return base::Fail(badFrame("bad request id"));
  if (!request->IsObject()) return base::Fail(badFrame("request is not an object"));
  f.kind = FrameKind::kRequest;
  f.id = *n;
  f.request = std::string(request->raw);
  return f;
}

std::string ReplyFrame(uint64_t id, std::string_view reply_json) {
  std::string out = R"({"id":)" + std::to_string(id) + R"(,"reply":)";
  // Replies come from message.h and are one JSON value already; anything else would break the
  // page's reading of every later frame, so it is sent as an error text instead.
  if (auto compact = base::CompactJSON(reply_json)) {
    out += *compact;
  } else {
    out += ReplyErrorText("webview: unreadable reply");
  }
  out += '}';
  return out;
}

std::string EventFrame(std::string_view event, std::string_view payload_json) {
  std::string data = "null";
  if (!payload_json.empty()) {
    if (auto compact = base::CompactJSON(payload_json)) data = std::move(*compact);
  }
  std::string out = R"({"event":{"name":)";
  base::AppendSafeJSONString(out, event);
  out += R"(,"data":)" + data + "}}";
  return out;
}

std::string EncodeSecret(const std::array<uint8_t, 32>& secret) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : secret) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::optional<std::array<uint8_t, 32>> DecodeSecret(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::array<uint8_t, 32> out{};
  for (size_t i = 0; i < 32; ++i) {
    int hi = nibble(text[2 * i]);
    int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

base::Result<uint32_t> SocketOwner(std::string_view local, std::string_view peer) {
  auto l = ParseEndpoint(local);
  if (!l) return base::Fail(l.error());
  auto p = ParseEndpoint(peer);
  if (!p) return base::Fail(p.error());

  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return base::Fail(base::Errorf("webview: socket diagnostics: %s", strerror(errno)));
  struct Request {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof(msg);
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  // The peer's socket: its own address is the peer address, its remote one ours.
  msg.req.id.idiag_sport = htons(p->port);
  msg.req.id.idiag_dport = htons(l->port);
  std::memcpy(&msg.req.id.idiag_src[0], &p->addr, sizeof(p->addr));
  std::memcpy(&msg.req.id.idiag_dst[0], &l->addr, sizeof(l->addr));
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;

  base::Result<uint32_t> result = base::Fail(
      base::Errorf("webview: no socket %s -> %s in the socket diagnostics", peer, local));
  if (sendto(fd, &msg, sizeof(msg), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) !=
      static_cast<ssize_t>(sizeof(msg))) {
    result = base::Fail(base::Errorf("webview: socket diagnostics: %s", strerror(errno)));
  } else {
    alignas(nlmsghdr) char buf[8192];
    ssize_t n;
    do {
      n = recv(fd, buf, sizeof(buf), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      result = base::Fail(base::Errorf("webview: socket diagnostics: %s", strerror(errno)));
    }
    int len = n < 0 ? 0 : static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && e->error != 0) {
          result = base::Fail(base::Errorf("webview: socket diagnostics: %s", strerror(-e->error)));
        }
        break;
      }
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
          h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (d->id.idiag_sport == msg.req.id.idiag_sport &&
            d->id.idiag_dport == msg.req.id.idiag_dport &&
            d->id.idiag_src[0] == msg.req.id.idiag_src[0] &&
            d->id.idiag_dst[0] == msg.req.id.idiag_dst[0]) {
          result = d->idiag_uid;
        }
        break;
      }
    }
  }
  close(fd);
  return result;
}

}  // namespace internal

struct WsBridge::Conn {
  uint64_t window = 0;
  std::shared_ptr<net::WebSocket> ws;

  void Send(std::string_view text) const {
    // A page that went away loses what was meant for it; its reconnection starts afresh.
    base::IgnoreError(ws->WriteText(base::Context::Background(), text),
                      "the page's connection has ended; nothing waits for this frame");
  }
};

struct WsBridge::Window {
  std::string name;
  std::array<uint8_t, 32> secret{};
  std::shared_ptr<Conn> conn;
};

WsBridge::WsBridge(Core& core, BridgeOptions options)
    : core_(core),
      opt_(std::move(options)),
      clock_(opt_.clock != nullptr ? *opt_.clock : base::SystemClock()) {}

WsBridge::~WsBridge() { Close(); }

std::string WsBridge::AddWindow(uint64_t id, std::string name) {
  auto w = std::make_shared<Window>();
  w->name = std::move(name);
  base::RandomFill(w->secret);
  std::string text = internal::EncodeSecret(w->secret);
  std::shared_ptr<Conn> old;
  {
    std::lock_guard lock(mu_);
    auto& slot = windows_[id];
    if (slot) old = std::move(slot->conn);
    slot = std::move(w);
  }
  if (old) old->ws->CloseNow();
  return text;
}

void WsBridge::RemoveWindow(uint64_t id) {
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(id);
    if (it == windows_.end()) return;
    conn = std::move(it->second->conn);
    windows_.erase(it);
  }
  if (conn) conn->ws->CloseNow();
}

void WsBridge::Emit(uint64_t id, std::string_view event, std::string_view payload_json) {
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(id);
    if (it != windows_.end()) conn = it->second->conn;
  }
  if (conn) conn->Send(internal::EventFrame(event, payload_json));
}

bool WsBridge::Connected(uint64_t id) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(id);
  return it != windows_.end() && it->second->conn != nullptr;
}

void WsBridge::Close() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [id, w] : windows_) {
      if (w->conn) conns.push_back(std::move(w->conn));
    }
  }
  for (const auto& c : conns) c->ws->CloseNow();
}

base::Error WsBridge::Admit(const net::ServerRequest& req, std::string_view local,
                            std::string_view origin) const {
  if (req.header.Values("Host") != std::vector<std::string>{std::string(local)}) {
    return base::Errorf("foreign host %q: %w", req.header.Get("Host"), ErrBridgeRefused);
  }
  if (req.header.Values("Origin") != std::vector<std::string>{std::string(origin)}) {
    return base::Errorf("foreign origin %q: %w", req.header.Get("Origin"), ErrBridgeRefused);
  }
  auto owner = opt_.socket_owner ? opt_.socket_owner(local, req.remote_addr)
                                 : internal::SocketOwner(local, req.remote_addr);
  if (!owner) return base::Errorf("%v: %w", owner.error(), ErrBridgeRefused);
  const uint32_t want = opt_.uid ? *opt_.uid : static_cast<uint32_t>(geteuid());
  if (*owner != want) return base::Errorf("socket of uid %d: %w", *owner, ErrBridgeRefused);
  return {};
}

void WsBridge::Serve(const base::Context& ctx, const net::ServerRequest& req,
                     net::ResponseWriter& w, std::string_view local, std::string_view origin) {
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      w.WriteHeader(503);
      return;
    }
  }
  // Refusals say nothing about which check failed: the reason helps only whoever probes.
  if (Admit(req, local, origin)) {
    w.WriteHeader(403);
    return;
  }
  auto ws = net::WebSocketAccept(ctx, req, w);
  if (!ws) return;
  auto conn = std::make_shared<Conn>();
  conn->ws = std::move(*ws);
  conn->ws->SetReadLimit(static_cast<int64_t>(kMaxMessageBytes + 64));
  RunConnection(ctx, conn);
}

void WsBridge::RunConnection(const base::Context& ctx, const std::shared_ptr<Conn>& conn) {
  net::WebSocket& ws = *conn->ws;
  auto refuse = [&] {
    base::IgnoreError(ws.Close(net::kClosePolicyViolation, "refused", base::Duration{}),
                      "the connection is dropped either way");
  };
  std::string name;
  {
    auto [hello_ctx, cancel] = base::WithTimeout(ctx, clock_, kHelloTimeout);
    auto first = ws.Read(hello_ctx);
    cancel();
    if (!first) return;
    auto frame = internal::ParseBridgeFrame(first->data);
    std::optional<std::array<uint8_t, 32>> secret;
    if (frame && frame->kind == internal::FrameKind::kHello)
      secret = internal::DecodeSecret(frame->secret);
    if (!secret) return refuse();
    if (!Claim(*secret, conn, name)) return refuse();
  }
  // Told before the page learns it, so that whoever waits for the page sees it connected.
  if (opt_.on_connect) opt_.on_connect(conn->window);
  conn->Send(R"({"ready":true})");
  for (;;) {
    auto msg = ws.Read(ctx);
    if (!msg) break;
    auto frame = internal::ParseBridgeFrame(msg->data);
    if (!frame || frame->kind != internal::FrameKind::kRequest) {
      refuse();
      break;
    }
    core_.Handle(
        conn->window, name, frame->request,
        [conn, id = frame->id](std::string reply) { conn->Send(internal::ReplyFrame(id, reply)); },
        nullptr);
  }
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(conn->window);
    if (it != windows_.end() && it->second->conn == conn) it->second->conn.reset();
  }
  conn->ws->CloseNow();
}

bool WsBridge::Claim(const std::array<uint8_t, 32>& secret, const std::shared_ptr<Conn>& conn,
                     std::string& name) {
  std::lock_guard lock(mu_);
  // Every window's secret is compared, each in constant time, so neither the time taken nor
  // the order of the windows tells how close a guess came.
  std::shared_ptr<Window> match;
  uint64_t match_id = 0;
  for (const auto& [id, w] : windows_) {
    if (crypto::ConstantTimeEqual(secret, w->secret)) {
      match = w;
      match_id = id;
    }
  }
  if (closed_ || !match || match->conn) return false;
  match->conn = conn;
  conn->window = match_id;
  name = match->name;
  return true;
}

}  // namespace kestrova::webview
