// Attaching a secure-desktop path to the host controller: the switch that moves a session's
// capture and input to the path while the secure desktop is shown, the episodes it starts, their
// audit records and the watchers of the path's emergency and answer queues, all delivered as the
// controller's secure-desktop hooks.
#pragma once

#include <functional>
#include <memory>

#include "agent/input/input.h"
#include "agent/session/config.h"
#include "agent/session/host.h"
#include "base/clock.h"
#include "base/log.h"
#include "desktop/host/controller.h"
#include "desktop/host/securedesktop.h"

namespace kestrova::host {

struct SecureAttachConfig {
  // Required; both outlive the controller the hooks are given to.
  SecureDesktop* Src = nullptr;
  input::Injector* Injector = nullptr;  // the desktop injector
  // The controller's session host; null until it exists (Attach::TrustAttach is told of it).
  std::function<session::Host*()> SessionHost;
  // Whether the local user paused remote input from the control panel; none: never.
  std::function<bool()> InputPaused;
  // None: no "desktop.secure" records. Outlives the controller.
  session::AuditWriter* Audit = nullptr;
  base::Logger Log;
  base::Clock* Clock = &base::SystemClock();
};

// The attached path as its owner sees it.
class SecureAttachment {
 public:
  virtual ~SecureAttachment() = default;
  // Where the episodes are shown; null: nowhere. May be set at any time.
  virtual void SetPanel(SecureIndicator* panel) = 0;
  // May the secure path be used now (false until the controller handed over its prompt counter).
  virtual bool Allowed() const = 0;
};

// Fills the secure-desktop hooks of at: the prompt counter's receiver, the capture wrapper,
// the switch injector, the Ctrl+Alt+Del probe (only when Src can tell that the service is
// reachable and says this system can send it; otherwise no probe), the consent windows'
// secure-input predicate, the episode check of the event fan-out, the emergency queue, and the
// start of the audit writer and the answers watcher. Returns null and leaves at untouched
// unless both Src and Injector are set. The hooks share the result; whoever keeps it must let
// it go no earlier than the controller.
std::shared_ptr<SecureAttachment> AttachSecure(Attach& at, SecureAttachConfig cfg);

}  // namespace kestrova::host
