#include "desktop/install/sysservice.h"

#include <vector>

#include "base/format.h"

#ifndef KESTROVA_SYSTEM_SERVICE
#define KESTROVA_SYSTEM_SERVICE 0
#endif

namespace kestrova::install {

base::Result<bool> enableSAS(Registry& reg) {
  const std::string value(kSASValue);
  auto got = reg.GetDWord(HiveMachine, std::string(kSASPolicyKey), value);
  if (!got) return base::Fail(base::Errorf("install: read %s: %w", value, got.error()));
  if (got->second) return false;
  if (base::Error err =
          reg.SetValues(HiveMachine, std::string(kSetupKey),
                        {{.Name = std::string(kSASMarker), .DWord = 1, .IsDWord = true}})) {
    return base::Fail(base::Errorf("install: remember the %s change: %w", value, err));
  }
  if (base::Error err = reg.SetValues(HiveMachine, std::string(kSASPolicyKey),
                                      {{.Name = value, .DWord = 1, .IsDWord = true}})) {
    return base::Fail(base::Errorf("install: set %s: %w", value, err));
  }
  return true;
}

base::Error restoreSAS(Registry& reg) {
  const std::string value(kSASValue);
  auto marker = reg.GetDWord(HiveMachine, std::string(kSetupKey), std::string(kSASMarker));
  if (!marker) return base::Errorf("install: read the %s marker: %w", value, marker.error());
  if (!marker->second || marker->first != 1) return {};

  std::vector<base::Error> errs;
  auto policy = reg.GetDWord(HiveMachine, std::string(kSASPolicyKey), value);
  if (!policy) {
    errs.push_back(base::Errorf("read %s: %w", value, policy.error()));
  } else if (policy->second && policy->first == 1) {
    if (base::Error err = reg.DeleteValue(HiveMachine, std::string(kSASPolicyKey), value)) {
      errs.push_back(base::Errorf("remove %s: %w", value, err));
    }
  }
  // The marker goes last and only after everything else worked, so that a later uninstall
  // still knows the policy value was ours.
  if (errs.empty()) {
    if (base::Error err = reg.DeleteKey(HiveMachine, std::string(kSetupKey))) {
      errs.push_back(err);
    } else {
      base::IgnoreError(reg.DeleteKey(HiveMachine, std::string(kProductKey)),
                        "the product key stays while the service's subkey is still there");
    }
  }
  if (errs.empty()) return {};
  return base::Errorf("install: restore %s: %w", value, base::Join(std::move(errs)));
}

base::Error installSystemService(const System& sys, const Layout& layout) {
  if (!sys.Service || layout.Scope != ScopeMachine) return {};
  std::vector<base::Error> errs;
  if (base::Error err = sys.Service->Install(layout.Exe)) {
    errs.push_back(base::Errorf("install: system service: %w", err));
  }
  if (sys.Policy) {
    auto changed = enableSAS(*sys.Policy);
    if (!changed) errs.push_back(changed.error());
  }
  return base::Join(std::move(errs));
}

base::Error uninstallSystemService(const System& sys) {
  std::vector<base::Error> errs;
  if (sys.Service) {
    if (base::Error err = sys.Service->Uninstall()) {
      errs.push_back(base::Errorf("install: remove the system service: %w", err));
    }
  }
  if (sys.Policy) {
    if (base::Error err = restoreSAS(*sys.Policy)) errs.push_back(err);
  }
  return base::Join(std::move(errs));
}

bool SystemServiceBuilt() { return KESTROVA_SYSTEM_SERVICE != 0; }

base::Error ServiceRegistrar::Install(const std::string& executable) {
  if (!enabled_) return ErrSystemServiceDisabled;
  if (base::Error err = manager_->Install(executable); err && !base::Is(err, alreadyInstalled_)) {
    return err;
  }
  return manager_->Restart();
}

base::Error ServiceRegistrar::Uninstall() { return manager_->Uninstall(); }

}  // namespace kestrova::install
