// What an unprivileged process can learn about the computer's networks and its firewall: the
// interfaces of the active networks (NetworkManager over the system bus, else the kernel's
// interface list), the zones and targets of firewalld over the system bus, and readable
// configuration files.
//
// Every call that can block takes a Context and returns promptly when it ends (a bus call in
// flight is cancelled). Calls may be made from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kestrova::netinfo {

// The service asked is not there (firewalld not on the bus, a file that does not exist).
inline const base::Error ErrUnavailable = base::Error::New("netinfo: not available");

class Sources {
 public:
  virtual ~Sources() = default;

  // The interface names of the active networks: the devices of NetworkManager's active
  // connections when NetworkManager answers, else every interface that is up, is not a
  // loopback and has an IPv4 or IPv6 address. Empty when there is none.
  virtual base::Result<std::vector<std::string>> ActiveInterfaces(const base::Context& ctx) = 0;
  // firewalld's default zone; ErrUnavailable when firewalld does not answer on the bus.
  virtual base::Result<std::string> FirewalldDefaultZone(const base::Context& ctx) = 0;
  // The zone an interface is bound to; empty when none (it then falls in the default zone).
  virtual base::Result<std::string> FirewalldZoneOf(const base::Context& ctx,
                                                    const std::string& iface) = 0;
  // A zone's target ("default", "ACCEPT", "DROP", "%%REJECT%%").
  virtual base::Result<std::string> FirewalldZoneTarget(const base::Context& ctx,
                                                        const std::string& zone) = 0;
  // A whole file of at most 1 MiB; ErrUnavailable when it does not exist.
  virtual base::Result<std::string> ReadFile(const std::filesystem::path& path) = 0;
};

// This system's sources on the given bus address ("" for the system bus).
std::unique_ptr<Sources> SystemSources(std::string bus_address = "");

}  // namespace kestrova::netinfo
