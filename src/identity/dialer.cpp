#include "identity/dialer.h"

#include <string>
#include <vector>

#include "base/format.h"

namespace kestrova::identity {

namespace {

char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The loopback addresses a network may reach, in the order they are tried; empty for a network
// the dialer does not speak.
std::vector<std::string_view> LoopbackCandidates(std::string_view network) {
  if (network == "tcp") return {"127.0.0.1", "::1"};
  if (network == "tcp4") return {"127.0.0.1"};
  if (network == "tcp6") return {"::1"};
  return {};
}

}  // namespace

bool IsLocalhostName(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  std::string name;
  name.reserve(host.size());
  for (char c : host) name.push_back(LowerASCII(c));
  constexpr std::string_view kLocalhost = "localhost";
  if (name != kLocalhost && !name.ends_with(".localhost")) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = name.find('.', start);
    if (dot == start) return false;  // an empty label
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

base::Result<net::ConnPtr> LocalhostDialer::DialContext(const base::Context& ctx,
                                                        std::string_view network,
                                                        std::string_view address) const {
  const std::vector<std::string_view> candidates = LoopbackCandidates(network);
  if (candidates.empty()) {
    return base::Fail(base::Errorf("identity: dial %s: unsupported network %q", address, network));
  }
  const std::string target = ConnectAddr.empty() ? std::string(address) : ConnectAddr;
  std::string host;
  std::string port;
  if (base::Error err = net::SplitHostPort(target, &host, &port)) {
    return base::Fail(base::Errorf("identity: dial %s: %w", target, err));
  }
  if (!IsLocalhostName(host)) return Dialer.DialContext(ctx, network, target);

  std::vector<base::Error> attempts;
  for (std::string_view candidate : candidates) {
    auto conn = Dialer.DialContext(ctx, network, net::JoinHostPort(candidate, port));
    if (conn) return conn;
    attempts.push_back(conn.error());
    if (ctx.Done()) break;
  }
  return base::Fail(
      base::Errorf("identity: dial %s via loopback: %w", target, base::Join(std::move(attempts))));
}

}  // namespace kestrova::identity
