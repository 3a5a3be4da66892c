// The identity package's own access to a Device: the store keys, the trust anchors, the held
// certificate and its file, the operation lock, the directory and the clock. For the sources
// and tests of src/identity only; the contracts are on the Device members these forward to.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "base/secret.h"
#include "identity/device.h"
#include "platform/net/tls.h"

namespace kestrova::identity::internal {

class deviceAccess {
 public:
  static base::Result<base::SecretBytes> subkey(const Device& d, std::string_view name) {
    return d.subkey(name);
  }
  static base::Result<net::CertPool> trustPool(const Device& d) { return d.trustPool(); }
  static base::Error saveCert(const Device& d, const certState& st) { return d.saveCert(st); }
  static void swapCert(Device& d, std::shared_ptr<const certState> st) {
    d.swapCert(std::move(st));
  }
  static std::shared_ptr<const certState> heldCert(const Device& d) { return d.heldCert(); }
  static std::mutex& opMutex(Device& d) { return d.opMutex(); }
  static const std::string& dir(const Device& d) { return d.dir(); }
  static base::Clock& clock(const Device& d) { return d.clock(); }
};

}  // namespace kestrova::identity::internal
