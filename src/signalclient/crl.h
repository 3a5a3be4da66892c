// The revocation-list source of the runtime: one HTTPS GET of the service's list.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "platform/net/http.h"
#include "platform/net/tls.h"
#include "signalclient/config.h"

namespace kestrova::signalclient {

// Largest revocation list accepted, in bytes.
inline constexpr size_t kMaxCRLBytes = 4194304;

class HTTPCRLSource final : public CRLSource {
 public:
  // The full URL of the list (the service base URL followed by "/v1/pki/crl").
  std::string URL;
  // Used unchanged when set.
  std::shared_ptr<net::Client> Client;
  // Pinned roots of the client built when Client is absent (the system store is never used).
  std::shared_ptr<const net::CertPool> Roots;
  // Certificate validity and time-outs of the built client; never null.
  base::Clock* Clock = &base::SystemClock();

  base::Result<crypto::Bytes> FetchCRL(const base::Context& ctx) override;

 private:
  std::once_flag once_;
  std::shared_ptr<net::Client> built_;
};

}  // namespace kestrova::signalclient
