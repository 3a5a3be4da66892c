#include "identity/edgetls.h"

#include <string>
#include <utility>

#include "base/format.h"
#include "identity/apiclient.h"
#include "identity/device_internal.h"
#include "kep/cert.h"

namespace kestrova::identity {

net::TlsCertificate clientCertificate(const Device& device,
                                      const net::CertificateRequestInfo& info) {
  auto held = device.TLSCertificate();
  if (!held || !held->leaf) return {};
  const base::Time now = internal::deviceAccess::clock(device).Now();
  const crypto::Certificate& leaf = held->leaf;
  if (now < certTime(leaf.NotBeforeUnix().value_or(0)) ||
      now > certTime(leaf.NotAfterUnix().value_or(0))) {
    return {};
  }
  net::TlsCertificate cert = held->ForTLS();
  if (info.SupportsCertificate(cert)) return {};
  return cert;
}

base::Result<net::TlsConfig> EdgeTLSConfig(const std::shared_ptr<const Device>& device,
                                           std::string_view host) {
  if (!device) return base::Fail(base::Error::New("identity: edge TLS config: nil device"));
  if (host.empty()) {
    return base::Fail(base::Error::New("identity: edge TLS config: empty server name"));
  }
  auto pool = internal::deviceAccess::trustPool(*device);
  if (!pool) return base::Fail(pool.error());
  auto roots = std::make_shared<const net::CertPool>(std::move(*pool));

  net::TlsConfig cfg;
  cfg.min_version = net::kVersionTLS13;
  cfg.max_version = net::kVersionTLS13;
  cfg.server_name = std::string(host);
  cfg.root_cas = roots;
  cfg.time = [device] { return internal::deviceAccess::clock(*device).Now(); };
  cfg.get_client_certificate =
      [device](const net::CertificateRequestInfo& info) -> base::Result<net::TlsCertificate> {
    return clientCertificate(*device, info);
  };
  // Runs once the TLS stack has verified the chain against roots and the name: the edge host
  // must also speak TLS 1.3 and present a certificate of the service profile.
  cfg.verify_connection =
      [device, roots, name = std::string(host)](const net::ConnectionState& st) -> base::Error {
    if (st.version != net::kVersionTLS13) {
      return base::Errorf("identity: edge negotiated TLS version %#04x, want TLS 1.3", st.version);
    }
    auto leaf = kep::VerifyServiceChain(st.peer_certificates, &roots->certs(),
                                        internal::deviceAccess::clock(*device).Now(), name);
    if (!leaf) return base::Errorf("identity: edge certificate: %w", leaf.error());
    return {};
  };
  return cfg;
}

base::Result<net::Client> EdgeClient(const std::shared_ptr<const Device>& device,
                                     std::string_view host, const LocalhostDialer* dialer) {
  auto tls = EdgeTLSConfig(device, host);
  if (!tls) return base::Fail(tls.error());
  auto transport = std::make_shared<net::HttpTransport>(
      serviceTransportOptions(std::move(*tls), dialer, internal::deviceAccess::clock(*device)));
  return serviceClient(std::move(transport), internal::deviceAccess::clock(*device));
}

}  // namespace kestrova::identity
