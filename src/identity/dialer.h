// The dialer of the service clients. It applies the operator's connect override and keeps
// "localhost" names on this computer's loopback interface: such a name is never handed to the
// system resolver or a hosts file, so a local development service cannot be redirected
// elsewhere by name resolution.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/net/conn.h"

namespace kestrova::identity {

struct LocalhostDialer {
  // "host:port"; when set, every dial goes here instead of the requested address.
  std::string ConnectAddr;
  // Used for each connection attempt; the zero value means the platform defaults.
  net::Dialer Dialer;

  // network: "tcp", "tcp4" or "tcp6". A localhost target is tried on 127.0.0.1 and/or [::1]
  // (as the network allows) in that order; any other target is dialed as it is.
  base::Result<net::ConnPtr> DialContext(const base::Context& ctx, std::string_view network,
                                         std::string_view address) const;
};

// True for "localhost" and names ending in ".localhost" (case-insensitive, one trailing dot
// allowed) whose labels are all non-empty. IP addresses are not localhost names.
bool IsLocalhostName(std::string_view host);

}  // namespace kestrova::identity
