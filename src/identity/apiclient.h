// The HTTP side of the service clients: the transport settings both the edge and the API client
// share, the API host's TLS configuration (ordinary server-authenticated TLS; the device proves
// itself there by signed requests), and the transport wrapper that names the program in every
// request to the API host.
#pragma once

#include <memory>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "identity/device.h"
#include "identity/dialer.h"
#include "platform/net/http.h"
#include "platform/net/tls.h"

namespace kestrova::identity {

// The User-Agent the API client adds to a request that has none.
inline constexpr std::string_view kClientUserAgent = "kestrova-client";

// Transport and client settings of both service clients.
inline constexpr base::Duration kTLSHandshakeTimeout = std::chrono::seconds(10);
inline constexpr base::Duration kResponseHeaderTimeout = std::chrono::seconds(30);
inline constexpr size_t kMaxIdleConns = 2;
inline constexpr base::Duration kIdleConnTimeout = std::chrono::seconds(90);
inline constexpr base::Duration kRequestTimeout = std::chrono::seconds(60);

// Adds "User-Agent: kestrova-client" to a request that has none (or an empty one) and passes
// it on; the caller's request is never changed.
class userAgentTransport final : public net::Transport {
 public:
  explicit userAgentTransport(std::shared_ptr<net::Transport> next) : next_(std::move(next)) {}
  base::Result<net::Response> RoundTrip(const base::Context& ctx, const net::Request& req) override;
  const std::shared_ptr<net::Transport>& next() const { return next_; }

 private:
  std::shared_ptr<net::Transport> next_;
};

// The transport options of a service client: dials through dialer (a zero LocalhostDialer when
// null; copied), time-outs and the idle pool on clock, direct connections only, HTTP/1.1.
net::TransportOptions serviceTransportOptions(net::TlsConfig tls, const LocalhostDialer* dialer,
                                              base::Clock& clock);
// A client over transport with the overall request time-out on clock. Redirects are returned
// to the caller, never followed.
net::Client serviceClient(std::shared_ptr<net::Transport> transport, base::Clock& clock);

// The API host's TLS configuration: TLS 1.3 at least, server name host, trust anchors roots (the
// operating system's store when null), certificate validity judged at clock's time.
base::Result<net::TlsConfig> apiTLSConfig(std::string_view host,
                                          std::shared_ptr<const net::CertPool> roots,
                                          base::Clock& clock);
// The API host's client: apiTLSConfig's configuration under the shared transport settings,
// wrapped in userAgentTransport. clock must outlive the client.
base::Result<net::Client> apiClient(std::string_view host, const LocalhostDialer* dialer,
                                    std::shared_ptr<const net::CertPool> roots, base::Clock& clock);

// The API host's TLS configuration for device: apiTLSConfig on the device's clock. roots null
// means the operating system's trust store. The configuration keeps the Device alive.
base::Result<net::TlsConfig> APITLSConfig(const std::shared_ptr<const Device>& device,
                                          std::string_view host,
                                          std::shared_ptr<const net::CertPool> roots);
// The API host's client for device (see apiClient); the device's clock must outlive it.
base::Result<net::Client> APIClient(const std::shared_ptr<const Device>& device,
                                    std::string_view host, const LocalhostDialer* dialer,
                                    std::shared_ptr<const net::CertPool> roots);

}  // namespace kestrova::identity
