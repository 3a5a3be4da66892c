#include <algorithm>
#include <array>
#include <cstring>

#include "base/format.h"
#include "base/utf8.h"
#include "platform/net/http.h"
#include "signalclient/errors.h"
#include "signalclient/proxy_internal.h"

namespace kestrova::signalclient::internal {
namespace {

// RFC 3492 Punycode of one label's code points.
std::string punycode(const std::u32string& in) {
  constexpr uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
  auto digit = [](uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); };
  auto adapt = [&](uint32_t delta, uint32_t numpoints, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / numpoints;
    uint32_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
      delta /= kBase - kTMin;
      k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
  };
  std::string out;
  for (char32_t c : in) {
    if (c < 0x80) out.push_back(static_cast<char>(c));
  }
  const uint32_t b = static_cast<uint32_t>(out.size());
  uint32_t h = b;
  if (b > 0) out.push_back('-');
  uint32_t n = 0x80, delta = 0, bias = 72;
  while (h < in.size()) {
    uint32_t m = UINT32_MAX;
    for (char32_t c : in) {
      if (c >= n && c < m) m = c;
    }
    delta += (m - n) * (h + 1);
    n = m;
    for (char32_t c : in) {
      if (c < n) ++delta;
      if (c == n) {
        uint32_t q = delta;
        for (uint32_t k = kBase;; k += kBase) {
          const uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
          if (q < t) break;
          out.push_back(digit(t + (q - t) % (kBase - t)));
          q = (q - t) / (kBase - t);
        }
        out.push_back(digit(q));
        bias = adapt(delta, h + 1, h == b);
        delta = 0;
        ++h;
      }
    }
    ++delta;
    ++n;
  }
  return out;
}

// Decodes UTF-8; false for invalid text.
bool decodeUTF8(std::string_view s, std::u32string* out) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    char32_t cp = len == 1 ? c : (c & (0x7F >> len));
    for (int j = 1; j < len; ++j) {
      const auto cc = static_cast<unsigned char>(s[i + j]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr std::array<char32_t, 5> kMin{0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out->push_back(cp);
    i += len;
  }
  return true;
}

base::Result<std::string> asciiHost(std::string_view host) {
  std::string out;
  size_t start = 0;
  while (start <= host.size()) {
    size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    const std::string_view label = host.substr(start, dot - start);
    const bool ascii = std::all_of(label.begin(), label.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!out.empty() || start > 0) out.push_back('.');
    if (ascii) {
      out.append(label);
    } else {
      std::u32string cps;
      if (!decodeUTF8(label, &cps)) {
        return base::Fail(base::Errorf("invalid host name %q", host));
      }
      for (char32_t& c : cps) {
        if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
      }
      out += "xn--" + punycode(cps);
    }
    start = dot + 1;
  }
  return out;
}

// Closes the connection on every path that does not hand it to the caller.
struct closer {
  net::ConnPtr* conn;
  ~closer() {
    if (conn && *conn)
      base::IgnoreError((*conn)->Close(), "a failed close of a refused tunnel changes nothing");
  }
};

base::Error readFullCtx(const base::Context& ctx, net::Conn& conn, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = net::ReadContext(ctx, conn, buf.subspan(got));
    if (!n) return got > 0 && base::Is(n.error(), net::ErrEOF) ? net::ErrUnexpectedEOF : n.error();
    got += *n;
  }
  return {};
}

std::string socksReplyText(uint8_t code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown code " + std::to_string(code);
  }
}

bool parseIPv4(std::string_view s, std::array<uint8_t, 4>* out) {
  size_t part = 0, i = 0;
  while (part < 4) {
    size_t j = i;
    unsigned v = 0;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9' && j - i < 3) v = v * 10 + (s[j++] - '0');
    if (j == i || v > 255 || (j - i > 1 && s[i] == '0')) return false;
    (*out)[part++] = static_cast<uint8_t>(v);
    if (part < 4) {
      if (j >= s.size() || s[j] != '.') return false;
      ++j;
    } else if (j != s.size()) {
      return false;
    }
    i = j;
  }
  return true;
}

}  // namespace

base::Result<std::string> connectHost(std::string_view target) {
  for (char c : target) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u == 0x7F || c == '/') {
      return base::Fail(base::Errorf("invalid target %q", target));
    }
  }
  std::string host, port;
  if (base::Error err = net::SplitHostPort(target, &host, &port)) return base::Fail(err);
  if (host.find(':') != std::string::npos) {
    if (size_t zone = host.find('%'); zone != std::string::npos) host.resize(zone);
    return net::JoinHostPort(host, port);
  }
  auto ascii = asciiHost(host);
  if (!ascii) return base::Fail(ascii.error());
  return net::JoinHostPort(*ascii, port);
}

base::Result<net::ConnPtr> dialThrough(const base::Context& ctx,
                                       const std::optional<std::string>& proxyURL,
                                       std::string_view target, base::Clock& clock) {
  if (!proxyURL) return net::Dialer{.clock = &clock}.DialContext(ctx, "tcp", target);
  auto url = net::ParseURL(*proxyURL);
  if (!url) return base::Fail(url.error());
  if (url->scheme == "http") return dialHTTPConnect(ctx, url->host, target, clock);
  if (url->scheme == "socks5") {
    std::string host, port;
    if (base::Error err = net::SplitHostPort(url->host, &host, &port)) {
      return base::Fail(base::Errorf("signalclient: socks5 proxy: %w", err));
    }
    return dialSOCKS5(ctx, url->host, target, clock);
  }
  return base::Fail(base::Errorf("signalclient: proxy scheme %q is not supported", url->scheme));
}

base::Result<net::ConnPtr> dialHTTPConnect(const base::Context& ctx, std::string_view proxy,
                                           std::string_view target, base::Clock& clock) {
  auto dialed = net::Dialer{.clock = &clock}.DialContext(ctx, "tcp", proxy);
  if (!dialed) return base::Fail(base::Errorf("signalclient: reach proxy: %w", dialed.error()));
  return httpConnectOver(ctx, std::move(*dialed), target);
}

base::Result<net::ConnPtr> httpConnectOver(const base::Context& ctx, net::ConnPtr conn,
                                           std::string_view target) {
  closer guard{&conn};
  if (auto deadline = ctx.Deadline()) conn->SetDeadline(*deadline);
  // The deadline bounds the exchange; cancellation without one closes the connection.
  net::OnDoneGuard onDone = net::CloseOnDone(ctx, conn.get());

  auto host = connectHost(target);
  if (!host) return base::Fail(base::Errorf("signalclient: build CONNECT: %w", host.error()));
  std::string req = "CONNECT " + std::string(target) + " HTTP/1.1\r\nHost: " + *host +
                    "\r\nUser-Agent: " + std::string(net::kDefaultUserAgent) + "\r\n\r\n";
  if (base::Error err = conn->WriteString(req)) {
    return base::Fail(base::Errorf("signalclient: send CONNECT: %w", err));
  }

  // Read the head within its byte budget; what the buffered reads took past the head stays
  // for the caller's first reads.
  std::string data;
  size_t budget = kProxyHeadLimit;
  size_t headEnd = std::string::npos;
  std::array<uint8_t, kProxyReadBuffer> buf{};
  auto readErr = [](const base::Error& e) {
    return base::Fail(base::Errorf("signalclient: read CONNECT answer: %w", e));
  };
  while (headEnd == std::string::npos) {
    if (budget == 0) return readErr(ErrProxyHeadTooLarge);
    const size_t want = std::min(buf.size(), budget);
    auto n = conn->Read(std::span<uint8_t>(buf.data(), want));
    if (!n) {
      if (ctx.Err() && !base::Is(n.error(), net::ErrDeadlineExceeded)) return readErr(ctx.Err());
      return readErr(base::Is(n.error(), net::ErrEOF) ? net::ErrUnexpectedEOF : n.error());
    }
    budget -= *n;
    const size_t from = data.size() >= 3 ? data.size() - 3 : 0;
    data.append(reinterpret_cast<const char*>(buf.data()), *n);
    // Lines may end in a bare LF as well.
    for (size_t i = from; i < data.size(); ++i) {
      if (data[i] != '\n') continue;
      if (i + 1 < data.size() && data[i + 1] == '\n') {
        headEnd = i + 2;
        break;
      }
      if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') {
        headEnd = i + 3;
        break;
      }
    }
    if (headEnd == std::string::npos && data.size() >= 2 && data[0] == '\n') headEnd = 1;
  }
  const std::string_view head(data.data(), headEnd);
  const size_t eol = head.find('\n');
  std::string_view status = head.substr(0, eol);
  if (!status.empty() && status.back() == '\r') status.remove_suffix(1);
  int code = -1;
  if ((status.starts_with("HTTP/1.0 ") || status.starts_with("HTTP/1.1 ")) && status.size() >= 12 &&
      (status.size() == 12 || status[12] == ' ') &&
      std::all_of(status.begin() + 9, status.begin() + 12,
                  [](char c) { return c >= '0' && c <= '9'; })) {
    code = (status[9] - '0') * 100 + (status[10] - '0') * 10 + (status[11] - '0');
  }
  if (code < 100) {
    return readErr(base::Errorf("malformed HTTP status line %q", std::string(status)));
  }
  // Every header line must be a field.
  size_t pos = eol + 1;
  while (pos < head.size()) {
    size_t next = head.find('\n', pos);
    std::string_view line = head.substr(pos, next - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && (line.find(':') == std::string_view::npos || line.front() == ':')) {
      return readErr(base::Errorf("malformed MIME header line: %s", std::string(line)));
    }
    pos = next + 1;
  }
  if (code != 200) return base::Fail(base::Errorf("%w: status %d", ErrProxyRefused, code));
  if (!onDone.Stop() || ctx.Err()) {
    return base::Fail(base::Errorf("signalclient: read CONNECT answer: %w", ctx.Err()));
  }
  conn->SetDeadline(base::Time{});
  std::vector<uint8_t> rest(data.begin() + static_cast<std::ptrdiff_t>(headEnd), data.end());
  net::ConnPtr out = std::move(conn);
  if (!rest.empty()) out = std::make_unique<net::BufferedConn>(std::move(out), std::move(rest));
  return out;
}

base::Result<net::ConnPtr> dialSOCKS5(const base::Context& ctx, std::string_view proxy,
                                      std::string_view target, base::Clock& clock) {
  auto req = socks5Request(proxy, target);
  if (!req) return base::Fail(req.error());
  auto dialed = net::Dialer{.clock = &clock}.DialContext(ctx, "tcp", proxy);
  if (!dialed) return base::Fail(dialed.error());
  return socks5Over(ctx, std::move(*dialed), proxy, target, *req);
}

base::Result<std::vector<uint8_t>> socks5Request(std::string_view proxy, std::string_view target) {
  std::string host, port;
  if (base::Error err = net::SplitHostPort(target, &host, &port)) return base::Fail(err);
  const auto fail = [&](const base::Error& cause) {
    return base::Fail(base::Errorf("socks connect tcp %s->%s: %w", proxy, target, cause));
  };
  int portNum = 0;
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      (portNum = std::stoi(port)) > 65535) {
    return fail(base::Errorf("port number out of range %s", port));
  }
  std::vector<uint8_t> req{5, 1, 0};
  std::array<uint8_t, 4> v4{};
  std::array<uint8_t, 16> v6{};
  if (parseIPv4(host, &v4)) {
    req.push_back(1);
    req.insert(req.end(), v4.begin(), v4.end());
  } else if (host.find(':') != std::string::npos) {
    std::string literal = host;
    if (size_t zone = literal.find('%'); zone != std::string::npos) literal.resize(zone);
    if (!net::ParseIPv6Literal(literal, &v6)) {
      return fail(base::Errorf("bad IPv6 address %q", host));
    }
    req.push_back(4);
    req.insert(req.end(), v6.begin(), v6.end());
  } else {
    if (host.empty() || host.size() > 255) return fail(base::Errorf("bad host name %q", host));
    req.push_back(3);
    req.push_back(static_cast<uint8_t>(host.size()));
    req.insert(req.end(), host.begin(), host.end());
  }
  req.push_back(static_cast<uint8_t>(portNum >> 8));
  req.push_back(static_cast<uint8_t>(portNum & 0xFF));
  return req;
}

base::Result<net::ConnPtr> socks5Over(const base::Context& ctx, net::ConnPtr conn,
                                      std::string_view proxy, std::string_view target,
                                      std::span<const uint8_t> req) {
  const auto fail = [&](const base::Error& cause) {
    return base::Fail(base::Errorf("socks connect tcp %s->%s: %w", proxy, target, cause));
  };
  closer guard{&conn};
  if (auto deadline = ctx.Deadline()) conn->SetDeadline(*deadline);
  net::OnDoneGuard onDone = net::CloseOnDone(ctx, conn.get());
  auto ioErr = [&](const base::Error& e) { return fail(ctx.Err() ? ctx.Err() : e); };

  const uint8_t greeting[3] = {5, 1, 0};  // version 5, one method: no authentication
  if (base::Error err = conn->Write(greeting)) return ioErr(err);
  std::array<uint8_t, 2> method{};
  if (base::Error err = readFullCtx(ctx, *conn, method)) return ioErr(err);
  if (method[0] != 5) return fail(base::Errorf("unexpected protocol version %d", method[0]));
  if (method[1] != 0) return fail(base::Error::New("no acceptable authentication methods"));
  if (base::Error err = conn->Write(req)) return ioErr(err);
  std::array<uint8_t, 4> rep{};
  if (base::Error err = readFullCtx(ctx, *conn, rep)) return ioErr(err);
  if (rep[0] != 5) return fail(base::Errorf("unexpected protocol version %d", rep[0]));
  if (rep[1] != 0) return fail(base::Error::New(socksReplyText(rep[1])));
  if (rep[2] != 0) return fail(base::Errorf("non-zero reserved field"));
  size_t addrLen = 0;
  if (rep[3] == 1) {
    addrLen = 4;
  } else if (rep[3] == 4) {
    addrLen = 16;
  } else if (rep[3] == 3) {
    std::array<uint8_t, 1> l{};
    if (base::Error err = readFullCtx(ctx, *conn, l)) return ioErr(err);
    addrLen = l[0];
  } else {
    return fail(base::Errorf("unknown address type %d", rep[3]));
  }
  std::vector<uint8_t> bound(addrLen + 2);
  if (base::Error err = readFullCtx(ctx, *conn, bound)) return ioErr(err);
  if (!onDone.Stop() || ctx.Err()) return fail(ctx.Err());
  conn->SetDeadline(base::Time{});
  net::ConnPtr out = std::move(conn);
  return out;
}

}  // namespace kestrova::signalclient::internal
