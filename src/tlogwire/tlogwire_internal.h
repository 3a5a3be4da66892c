// Internals of the transparency wiring shared with its tests.
#pragma once

#include <functional>
#include <vector>

#include "identity/roots/roots.h"
#include "tlogwire/tlogwire.h"

namespace kestrova::tlogwire::internal {

inline constexpr base::Duration kRecordTimeout = base::seconds(2);

using KeysFunc = std::function<base::Result<std::vector<roots::LogKey>>()>;

// Config over the keys keys returns.
base::Result<std::optional<signalclient::TransparencyConfig>> configWith(
    const KeysFunc& keys, std::string baseURL, std::shared_ptr<net::Client> client,
    std::shared_ptr<signalclient::STHStore> store, base::Duration grace);

}  // namespace kestrova::tlogwire::internal
