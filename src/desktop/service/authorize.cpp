#include "desktop/service/authorize.h"

#include "base/format.h"
#include "desktop/service/install.h"

namespace kestrova::service {

base::Error Authorize(uint32_t console_session, const std::string& console_user,
                      const std::string& service_exe, const std::string& service_file_id,
                      const std::string& install_dir, const PeerInfo& peer) {
  auto refuse = [](const std::string& detail) {
    return base::Errorf("%w: %s", ErrNotAuthorized, detail);
  };
  if (console_session == 0xFFFFFFFF || console_session == 0) {
    return refuse(base::Sprintf("no interactive console session (%d)", console_session));
  }
  if (peer.PID == 0 || peer.PID == 1) {
    return refuse(base::Sprintf("system process id %d", peer.PID));
  }
  if (peer.Created == base::Time{} || peer.ConnectedAt == base::Time{}) {
    return refuse("process times unknown");
  }
  if (peer.Created > peer.ConnectedAt) {
    return refuse(
        base::Sprintf("process %d was created after the connection (reused process id)", peer.PID));
  }
  if (peer.Session != console_session) {
    return refuse(
        base::Sprintf("client session %d, console session %d", peer.Session, console_session));
  }
  if (console_user.empty() || peer.User.empty()) return refuse("user SID unknown");
  if (peer.User != console_user) {
    return refuse(base::Sprintf("client user %s is not the console user", peer.User));
  }
  if (service_exe.empty() || peer.Image.empty() || service_file_id.empty() || peer.FileID.empty()) {
    return refuse("executable identity unknown");
  }
  if (peer.Image != service_exe) {
    return refuse(base::Sprintf("client executable %q is not %q", peer.Image, service_exe));
  }
  if (peer.FileID != service_file_id) return refuse("client executable is another file");
  if (install_dir.empty()) return refuse("install directory not recorded");
  if (!InsideDir(service_exe, install_dir) || !InsideDir(peer.Image, install_dir)) {
    return refuse(base::Sprintf("executable %q is outside the install directory %q", peer.Image,
                                install_dir));
  }
  return {};
}

}  // namespace kestrova::service
