// The installer's ports: everything deploying and undeploying touches outside this package,
// so that the install logic is the same whatever backs it (this system's backends from
// NewSystem, or the recording fakes of fake.h in tests).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "desktop/install/files.h"
#include "desktop/install/registry.h"
#include "platform/setup/autostart.h"
#include "platform/setup/ports.h"
#include "platform/setup/shortcuts.h"

namespace kestrova::install {

// Registration of the program's system service.
class SystemService {
 public:
  virtual ~SystemService() = default;
  virtual base::Error Install(const std::string& executable) = 0;
  virtual base::Error Uninstall() = 0;
};

struct System {
  std::shared_ptr<Registry> Reg;               // bookkeeping: the uninstall entry
  std::shared_ptr<setup::AutostartEntry> Run;  // the current user's autostart entry
  std::shared_ptr<setup::Shortcuts> Links;     // menu and desktop entries
  std::shared_ptr<setup::Firewall> FW;         // inbound firewall rules
  std::shared_ptr<install::Files> Files;       // also the replacement journal's file system
  std::shared_ptr<setup::Remover> Remover;     // may be null
  std::shared_ptr<SystemService> Service;      // may be null
  // The store of the secure-attention policy (HiveMachine values); null on a system that has
  // no such policy, this one included, where the service steps then leave it alone.
  std::shared_ptr<Registry> Policy;
  std::optional<base::Logger> Log;            // may be absent
  base::Clock* Clock = &base::SystemClock();  // never null; gives the install date

  // Logs msg at warning level with err under "err", when there is an error and a logger.
  void warn(std::string_view msg, const base::Error& err) const;
};

// This system's ports: the registry files of SystemRegistry, the autostart entry
// "$XDG_CONFIG_HOME/autostart/kestrova.desktop", Desktop Entry shortcuts (executable on the
// user's desktop folder), no firewall interface, the real file system and the tree remover.
// Service stays null until the caller sets the service registrar; the caller sets Log.
System NewSystem();

}  // namespace kestrova::install
