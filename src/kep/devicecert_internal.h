// Steps of the device chain check; for kep's own sources and tests only.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/crypto/x509.h"

namespace kestrova::kep::internal {

// The device leaf profile, rule by rule; returns the device ID in wire form.
base::Result<std::string> checkDeviceLeaf(std::string_view context,
                                          const crypto::Certificate& leaf);

}  // namespace kestrova::kep::internal
