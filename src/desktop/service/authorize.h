// Whether the process at the other end of the service socket may be served: the desktop
// program of the user at the console, started from the installed copy of the service's own
// executable. A pure decision over what the accept loop gathered; every refusal names the
// first condition that failed.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/time.h"

namespace kestrova::service {

inline const base::Error ErrNotAuthorized = base::Error::New("service: client not authorized");

// The connected client, as the accept loop learned it from the socket and the system.
struct PeerInfo {
  uint32_t PID = 0;
  uint32_t Session = 0;      // the client process's session
  std::string Image;         // the client's executable, as the system reports it
  std::string FileID;        // the identity of that file
  std::string User;          // the client's user ("<uid>")
  base::Time Created{};      // when the client process started
  base::Time ConnectedAt{};  // when its connection was accepted (on the same clock)
};

// Checks, in order, and refuses at the first failure with "%w: %s" of ErrNotAuthorized and:
//   1  console session 0 or 4294967295       "no interactive console session (%d)"
//   2  client PID 0 or 1 (the kernel, init)  "system process id %d"
//   3  Created or ConnectedAt unset           "process times unknown"
//   4  Created after ConnectedAt              "process %d was created after the connection
//                                              (reused process id)"
//   5  client session not the console's       "client session %d, console session %d"
//   6  either user empty                      "user SID unknown"
//   7  client user not the console user       "client user %s is not the console user"
//   8  an executable path or identity empty   "executable identity unknown"
//   9  client image not the service's path,   "client executable %q is not %q"
//      byte for byte
//  10  client file identity not the service's "client executable is another file"
//  11  no install directory                   "install directory not recorded"
//  12  service or client image outside it     "executable %q is outside the install
//                                              directory %q"
base::Error Authorize(uint32_t console_session, const std::string& console_user,
                      const std::string& service_exe, const std::string& service_file_id,
                      const std::string& install_dir, const PeerInfo& peer);

}  // namespace kestrova::service
