// Opening the raw connection of a signalling connect: directly, through an HTTP proxy's CONNECT
// tunnel, or through a SOCKS5 proxy. The proxy only ever sees the TLS stream.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/net/conn.h"

namespace kestrova::signalclient::internal {

// Most bytes read from an HTTP proxy while its answer head is parsed.
inline constexpr size_t kProxyHeadLimit = 16384;
inline constexpr size_t kProxyReadBuffer = 4096;

// proxyURL: none (direct), "http://host:port" or "socks5://host:port". The caller owns the
// returned connection; on every error path a connection opened here is already closed.
// Connections measure their deadlines on clock.
base::Result<net::ConnPtr> dialThrough(const base::Context& ctx,
                                       const std::optional<std::string>& proxyURL,
                                       std::string_view target, base::Clock& clock);

// A CONNECT tunnel through the HTTP proxy at proxy ("host:port") to target. Bytes the proxy
// sent after its answer head reach the caller's first reads.
base::Result<net::ConnPtr> dialHTTPConnect(const base::Context& ctx, std::string_view proxy,
                                           std::string_view target, base::Clock& clock);

// A SOCKS5 CONNECT (no authentication; host names resolved by the proxy).
base::Result<net::ConnPtr> dialSOCKS5(const base::Context& ctx, std::string_view proxy,
                                      std::string_view target, base::Clock& clock);

// The exchanges on a connection already open to the proxy (which they take over, and close on
// failure): the CONNECT request and its answer head, and the SOCKS5 greeting, the request
// socks5Request built for target and the proxy's reply.
base::Result<net::ConnPtr> httpConnectOver(const base::Context& ctx, net::ConnPtr conn,
                                           std::string_view target);
base::Result<std::vector<uint8_t>> socks5Request(std::string_view proxy, std::string_view target);
base::Result<net::ConnPtr> socks5Over(const base::Context& ctx, net::ConnPtr conn,
                                      std::string_view proxy, std::string_view target,
                                      std::span<const uint8_t> req);

// The "Host" value of a CONNECT request for target: a host name in its ASCII (punycode) form,
// an IPv6 zone left out. Fails for a target that cannot form a valid request.
base::Result<std::string> connectHost(std::string_view target);

}  // namespace kestrova::signalclient::internal
