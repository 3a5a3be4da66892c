// What a machine-wide installation does beyond deploying files: it registers the system
// service, and it lets services generate the secure attention sequence, a machine-wide policy
// value that the installer sets only when no one set it before. A marker records that this
// program created the value, so uninstalling gives back exactly the state it found and never
// removes a policy an administrator chose. Failures here never fail an install or uninstall:
// the elevated helper logs them as warnings.
//
// This system has no secure-attention policy (the window system owns Ctrl+Alt+Del): its
// System carries no Policy store, and the service steps skip the policy instead of writing a
// value nothing reads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "desktop/install/layout.h"
#include "desktop/install/registry.h"
#include "desktop/install/system.h"

namespace kestrova::install {

// The policy value (a DWORD under HiveMachine) and the marker that this program created it.
inline constexpr std::string_view kSASPolicyKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
inline constexpr std::string_view kSASValue = "SoftwareSASGeneration";
inline constexpr std::string_view kSetupKey = "SOFTWARE\\Kestrova\\Setup";
inline constexpr std::string_view kSASMarker = "SoftwareSASGenerationSet";
inline constexpr std::string_view kProductKey = "SOFTWARE\\Kestrova";

inline const base::Error ErrSystemServiceDisabled =
    base::Error::New("install: the Kestrova system service is disabled in this release");

// Sets the policy to 1 (services) when it is absent, writing the marker first so that a crash
// in between leaves at worst a marker without a value, which restoreSAS cleans up. A value
// that exists, whatever it holds, is left alone: (false, success). Errors: "install: read %s:
// %w", "install: remember the %s change: %w" (the policy then untouched), "install: set %s:
// %w". The first failure ends the function.
base::Result<bool> enableSAS(Registry& reg);

// Undoes what enableSAS did, when the marker is 1: deletes the policy value if it still holds
// 1 (an administrator's later choice stays), then the marker key and the product key (the
// latter only when it has no subkeys left). Every step runs; a failure keeps the marker so a
// later uninstall tries again. A marker that cannot be read fails "install: read the %s
// marker: %w"; other failures are joined under "install: restore %s: %w".
base::Error restoreSAS(Registry& reg);

// For a machine layout and a present Service port: Service->Install(layout.Exe) (failure
// "install: system service: %w"), then enableSAS on sys.Policy when there is one, also after
// a failed registration. Failures are joined (no prefix). Anything else does nothing.
base::Error installSystemService(const System& sys, const Layout& layout);

// Service->Uninstall() when the port is present (failure "install: remove the system service:
// %w"), then restoreSAS on sys.Policy when there is one. Failures joined.
base::Error uninstallSystemService(const System& sys);

// The service layer's registration of the system service, as the installer needs it.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Registers the service for the executable; an existing one fails with (or wraps) the
  // already-installed error given to ServiceRegistrar.
  virtual base::Error Install(const std::string& executable) = 0;
  // Stops the service if it runs and starts it; no service is success.
  virtual base::Error Restart() = 0;
  // Stops and removes the service and its records; no service is success.
  virtual base::Error Uninstall() = 0;
};

// Whether this build registers the system service (the KESTROVA_SYSTEM_SERVICE build
// option). Off while the service layer does nothing on this system.
bool SystemServiceBuilt();

// The SystemService of NewSystem's callers. Install registers the service (an existing one
// counts as success) and restarts it, so that it runs the newly copied executable; while
// disabled it fails ErrSystemServiceDisabled and changes nothing. Uninstall always runs, so
// that a service left by a build that had it enabled is removed.
class ServiceRegistrar final : public SystemService {
 public:
  ServiceRegistrar(std::shared_ptr<ServiceManager> manager, base::Error alreadyInstalled,
                   bool enabled = SystemServiceBuilt())
      : manager_(std::move(manager)),
        alreadyInstalled_(std::move(alreadyInstalled)),
        enabled_(enabled) {}
  base::Error Install(const std::string& executable) override;
  base::Error Uninstall() override;

 private:
  std::shared_ptr<ServiceManager> manager_;
  base::Error alreadyInstalled_;
  bool enabled_;
};

}  // namespace kestrova::install
