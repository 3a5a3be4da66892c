// Proxy addresses: parsing, the preferences' validation and proxy choice, and the sources of
// the system proxy.
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "base/format.h"
#include "desktop/netprefs/netprefs.h"
#include "platform/net/conn.h"

namespace kestrova::netprefs {
namespace {

std::string_view Trim(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// host:port split as the system's resolver expects it: "[v6]:port" or "host:port" with no
// other colon. nullopt when the text does not split so.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  if (hostport.starts_with('[')) {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos || close + 1 >= hostport.size() ||
        hostport[close + 1] != ':') {
      return std::nullopt;
    }
    std::string_view port = hostport.substr(close + 2);
    if (port.find_first_of("[]:") != std::string_view::npos) return std::nullopt;
    return std::make_pair(std::string(hostport.substr(1, close - 1)), std::string(port));
  }
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = hostport.substr(0, colon);
  if (host.find_first_of("[]:") != std::string_view::npos) return std::nullopt;
  return std::make_pair(std::string(host), std::string(hostport.substr(colon + 1)));
}

bool CanonicalPort(std::string_view p) {
  if (p.empty() || p.size() > 5 || p[0] == '0') return false;
  int v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535;
}

}  // namespace

Prefs Default() { return Prefs{}; }

namespace {

// The port written in a URL's authority ("" when there is none).
std::string_view authorityPort(std::string_view address) {
  const size_t scheme = address.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view authority = address.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const size_t bracket = authority.rfind(']'); bracket != std::string_view::npos) {
    authority.remove_prefix(bracket + 1);
  }
  const size_t colon = authority.rfind(':');
  return colon == std::string_view::npos ? std::string_view() : authority.substr(colon + 1);
}

}  // namespace

base::Result<net::Url> ParseProxy(std::string_view address) {
  if (address.empty() || address.size() > 512) {
    return base::Fail(base::Errorf("proxy address length: %w", ErrInvalid));
  }
  // "scheme:rest" without "//" is an opaque URL: it names no authority at all.
  if (const size_t colon = address.find(':'); colon != std::string_view::npos && colon > 0) {
    const std::string_view scheme = address.substr(0, colon);
    const bool is_scheme =
        std::isalpha(static_cast<unsigned char>(scheme[0])) &&
        scheme.find_first_not_of(
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") ==
            std::string_view::npos;
    const std::string_view rest = address.substr(colon + 1);
    if (is_scheme && !rest.empty() && rest[0] != '/') {
      const std::string lower = Lower(scheme);
      if (lower != "http" && lower != "socks5") {
        return base::Fail(base::Errorf("proxy scheme %q: %w", lower, ErrInvalid));
      }
      return base::Fail(
          base::Errorf("proxy address has a path, query or fragment: %w", ErrInvalid));
    }
  }
  auto u = net::ParseURL(address);
  if (!u) {
    // The URL reader refuses ports outside 1..65535 itself; such an address still gets the
    // setting's own port text.
    if (auto port = authorityPort(address);
        !port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos &&
        !CanonicalPort(port)) {
      return base::Fail(base::Errorf("proxy port %q: %w", std::string(port), ErrInvalid));
    }
    return base::Fail(base::Errorf("proxy address: %w", ErrInvalid));
  }
  if (u->scheme != "http" && u->scheme != "socks5") {
    return base::Fail(base::Errorf("proxy scheme %q: %w", u->scheme, ErrInvalid));
  }
  if (u->has_user) {
    return base::Fail(base::Errorf("proxy address carries user information: %w", ErrInvalid));
  }
  if (!u->raw_query.empty() || u->force_query || !u->fragment.empty() ||
      (!u->raw_path.empty() && u->raw_path != "/") || address.find('#') != std::string_view::npos) {
    return base::Fail(base::Errorf("proxy address has a path, query or fragment: %w", ErrInvalid));
  }
  auto hp = SplitHostPort(u->host);
  if (!hp || hp->first.empty()) {
    return base::Fail(base::Errorf("proxy address needs host and port: %w", ErrInvalid));
  }
  if (!CanonicalPort(hp->second)) {
    return base::Fail(base::Errorf("proxy port %q: %w", hp->second, ErrInvalid));
  }
  // The host must read back as the same host once the proxy URL is written out again, so it is
  // either an IPv6 literal (the only thing brackets may hold) or a plain name or IPv4 address.
  std::array<uint8_t, 16> v6{};
  const bool bracketed = !u->host.empty() && u->host.front() == '[';
  const bool host_ok = bracketed ? net::ParseIPv6Literal(hp->first, &v6)
                                 : hp->first.find_first_not_of(
                                       "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                       "0123456789-._~") == std::string::npos;
  if (!host_ok) return base::Fail(base::Errorf("proxy host: %w", ErrInvalid));
  net::Url out;
  out.scheme = u->scheme;
  out.host = bracketed ? "[" + hp->first + "]:" + hp->second : hp->first + ":" + hp->second;
  out.path = "/";
  out.raw_path = "/";
  return out;
}

base::Error Prefs::Validate() const {
  if (proxy_mode != "none" && proxy_mode != "system" && proxy_mode != "custom") {
    return base::Errorf("proxy mode %q: %w", proxy_mode, ErrInvalid);
  }
  if (proxy_mode == "custom" && proxy_url.empty()) {
    return base::Errorf("proxy address is empty for mode %q: %w", proxy_mode, ErrInvalid);
  }
  if (!proxy_url.empty()) {
    if (auto u = ParseProxy(proxy_url); !u) return u.error();
  }
  return {};
}

Prefs Prefs::Strengthening() const {
  Prefs p;
  p.paused_incoming = paused_incoming;
  p.force_turn = force_turn;
  return p;
}

ProxyFunc Prefs::Proxy(ProxyFunc fallback) const {
  if (proxy_mode == "custom") {
    auto u = ParseProxy(proxy_url);
    if (!u) return nullptr;
    return [url = *u](const net::Url&) -> std::optional<net::Url> { return url; };
  }
  if (proxy_mode == "system") return fallback;
  return nullptr;
}

std::optional<net::Url> Prefs::SignalProxy(const SystemSource& system) const {
  if (proxy_mode == "custom") {
    auto u = ParseProxy(proxy_url);
    if (!u) return std::nullopt;
    return *u;
  }
  if (proxy_mode == "system" && system) return system();
  return std::nullopt;
}

std::vector<std::string> Weakening(const Prefs& old_p, const Prefs& new_p) {
  std::vector<std::string> out;
  if (old_p.paused_incoming && !new_p.paused_incoming) out.emplace_back("network.paused_incoming");
  if (old_p.force_turn && !new_p.force_turn) out.emplace_back("network.force_turn");
  if (old_p.proxy_mode != new_p.proxy_mode ||
      (new_p.proxy_mode == "custom" && old_p.proxy_url != new_p.proxy_url)) {
    out.emplace_back("network.proxy");
  }
  return out;
}

std::optional<net::Url> FromWinINET(bool enabled, std::string_view server) {
  const std::string_view text = Trim(server);
  if (!enabled || text.empty()) return std::nullopt;
  auto parse = [](std::string_view scheme, std::string_view value) -> std::optional<net::Url> {
    auto u = ParseProxy(std::string(scheme) + "://" + std::string(value));
    if (!u) return std::nullopt;
    return *u;
  };
  if (text.find('=') == std::string_view::npos) return parse("http", text);
  std::map<std::string, std::string> entries;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = Trim(text.substr(start, end - start));
    if (const size_t eq = piece.find('='); eq != std::string_view::npos) {
      entries[Lower(piece.substr(0, eq))] = std::string(Trim(piece.substr(eq + 1)));
    }
    start = end + 1;
  }
  for (auto [key, scheme] : {std::pair{"https", "http"}, {"http", "http"}, {"socks", "socks5"}}) {
    auto it = entries.find(key);
    if (it == entries.end() || it->second.empty()) continue;
    if (auto u = parse(scheme, it->second)) return u;
  }
  return std::nullopt;
}

std::optional<net::Url> FromEnvironment(
    const std::function<std::optional<std::string>(std::string_view name)>& lookup) {
  for (std::string_view name :
       {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    const auto value = lookup(name);
    if (!value) continue;
    const std::string_view v = Trim(*value);
    if (v.empty()) continue;
    const std::string address =
        v.find("://") == std::string_view::npos ? "http://" + std::string(v) : std::string(v);
    if (auto u = ParseProxy(address)) return *u;
  }
  return std::nullopt;
}

std::optional<net::Url> SystemProxy() {
  return FromEnvironment([](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
}

}  // namespace kestrova::netprefs
