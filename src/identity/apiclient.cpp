#include "identity/apiclient.h"

#include <string>
#include <utility>

#include "identity/device_internal.h"

namespace kestrova::identity {

namespace {

net::Client newAPIClient(net::TlsConfig tls, const LocalhostDialer* dialer, base::Clock& clock) {
  auto transport =
      std::make_shared<net::HttpTransport>(serviceTransportOptions(std::move(tls), dialer, clock));
  return serviceClient(std::make_shared<userAgentTransport>(std::move(transport)), clock);
}

}  // namespace

base::Result<net::Response> userAgentTransport::RoundTrip(const base::Context& ctx,
                                                          const net::Request& req) {
  if (!req.header.Get("User-Agent").empty()) return next_->RoundTrip(ctx, req);
  net::Request named = req;
  named.header.Set("User-Agent", kClientUserAgent);
  return next_->RoundTrip(ctx, named);
}

net::TransportOptions serviceTransportOptions(net::TlsConfig tls, const LocalhostDialer* dialer,
                                              base::Clock& clock) {
  net::TransportOptions opt;
  opt.dial_context = [d = dialer ? *dialer : LocalhostDialer{}](
                         const base::Context& ctx, std::string_view network,
                         std::string_view address) { return d.DialContext(ctx, network, address); };
  // No ALPN: the service is spoken to over HTTP/1.1 only.
  tls.next_protos.clear();
  opt.tls_config = std::move(tls);
  opt.tls_handshake_timeout = kTLSHandshakeTimeout;
  opt.response_header_timeout = kResponseHeaderTimeout;
  opt.max_idle_conns = kMaxIdleConns;
  opt.idle_conn_timeout = kIdleConnTimeout;
  opt.clock = &clock;
  return opt;
}

net::Client serviceClient(std::shared_ptr<net::Transport> transport, base::Clock& clock) {
  return net::Client(std::move(transport), kRequestTimeout, &clock);
}

base::Result<net::TlsConfig> apiTLSConfig(std::string_view host,
                                          std::shared_ptr<const net::CertPool> roots,
                                          base::Clock& clock) {
  if (host.empty())
    return base::Fail(base::Error::New("identity: api TLS config: empty server name"));
  net::TlsConfig cfg;
  cfg.min_version = net::kVersionTLS13;
  cfg.server_name = std::string(host);
  cfg.root_cas = std::move(roots);
  cfg.time = [&clock] { return clock.Now(); };
  return cfg;
}

base::Result<net::Client> apiClient(std::string_view host, const LocalhostDialer* dialer,
                                    std::shared_ptr<const net::CertPool> roots,
                                    base::Clock& clock) {
  auto tls = apiTLSConfig(host, std::move(roots), clock);
  if (!tls) return base::Fail(tls.error());
  return newAPIClient(std::move(*tls), dialer, clock);
}

base::Result<net::TlsConfig> APITLSConfig(const std::shared_ptr<const Device>& device,
                                          std::string_view host,
                                          std::shared_ptr<const net::CertPool> roots) {
  if (!device) return base::Fail(base::Error::New("identity: api TLS config: nil device"));
  auto cfg = apiTLSConfig(host, std::move(roots), internal::deviceAccess::clock(*device));
  if (!cfg) return cfg;
  cfg->time = [device] { return internal::deviceAccess::clock(*device).Now(); };
  return cfg;
}

base::Result<net::Client> APIClient(const std::shared_ptr<const Device>& device,
                                    std::string_view host, const LocalhostDialer* dialer,
                                    std::shared_ptr<const net::CertPool> roots) {
  auto tls = APITLSConfig(device, host, std::move(roots));
  if (!tls) return base::Fail(tls.error());
  return newAPIClient(std::move(*tls), dialer, internal::deviceAccess::clock(*device));
}

}  // namespace kestrova::identity
