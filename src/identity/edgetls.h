// The edge host's mutual TLS: the device presents its device certificate, chosen afresh at
// every handshake (so a renewed or reset identity takes effect on the next new connection),
// and accepts only TLS 1.3 and a server chain that leads to the device's trust anchors and
// fits the service certificate profile. Certificates are judged on the device's clock.
//
// The configurations and clients keep the Device alive; they hold no mutable state of their own
// and may be shared by any number of threads. The device's clock must outlive them.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "identity/device.h"
#include "identity/dialer.h"
#include "platform/net/http.h"
#include "platform/net/tls.h"

namespace kestrova::identity {

// TLS 1.3 only, server name host, the device's trust pool as anchors, the device certificate
// per handshake (clientCertificate) and, after the handshake, the version and service-chain
// check. Fails on an empty host and with trustPool's error when the anchors are unusable.
base::Result<net::TlsConfig> EdgeTLSConfig(const std::shared_ptr<const Device>& device,
                                           std::string_view host);

// The edge host's client: EdgeTLSConfig under the service transport settings (apiclient.h),
// dialing through dialer (a zero LocalhostDialer when null). No User-Agent is added.
base::Result<net::Client> EdgeClient(const std::shared_ptr<const Device>& device,
                                     std::string_view host, const LocalhostDialer* dialer);

// The certificate offered when the edge host asks for one: the device certificate (leaf and
// Device CA with the device key) when the device is enrolled, its leaf is valid at the device's
// current time and the request accepts it; otherwise an empty one, so the handshake continues
// without client authentication. Never fails.
net::TlsCertificate clientCertificate(const Device& device,
                                      const net::CertificateRequestInfo& info);

}  // namespace kestrova::identity
