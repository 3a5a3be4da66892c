// The system's service manager and its account database, as the service installer needs them:
// systemctl for the unit (run by argument vector, never through a shell) and getpwnam/useradd
// for the unprivileged account the service's helpers run as.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kestrova::svcmgr {

// A unit or account name that could be taken for an option or holds characters the tools do
// not accept.
inline const base::Error ErrBadName = base::Error::New("svcmgr: invalid name");

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Makes the manager read its unit files again.
  virtual base::Error DaemonReload() = 0;
  // Starts the unit at boot from now on / no longer.
  virtual base::Error Enable(const std::string& unit) = 0;
  virtual base::Error Disable(const std::string& unit) = 0;
  // Ask for a stop or a start and return without waiting for it (ActiveState tells).
  virtual base::Error Stop(const std::string& unit) = 0;
  virtual base::Error Start(const std::string& unit) = 0;
  // The unit's state: "active", "inactive", "failed", "activating", "deactivating", ...
  virtual base::Result<std::string> ActiveState(const std::string& unit) = 0;
};

// systemctl at path. A command that exits with another code than 0 fails
// "systemctl %s: exit code %d: %s" (the command's words, the code, its first output line).
class Systemctl final : public ServiceManager {
 public:
  explicit Systemctl(std::string path = "/usr/bin/systemctl") : path_(std::move(path)) {}
  base::Error DaemonReload() override;
  base::Error Enable(const std::string& unit) override;
  base::Error Disable(const std::string& unit) override;
  base::Error Stop(const std::string& unit) override;
  base::Error Start(const std::string& unit) override;
  base::Result<std::string> ActiveState(const std::string& unit) override;

 private:
  // Runs systemctl with args and then unit, when there is one.
  base::Result<std::string> run(std::vector<std::string> args, const std::string* unit);
  std::string path_;
};

struct Ids {
  uint32_t uid = 0;
  uint32_t gid = 0;
  friend bool operator==(const Ids&, const Ids&) = default;
};

class Accounts {
 public:
  virtual ~Accounts() = default;
  // The account's user and primary group, or nothing when there is no such account.
  virtual base::Result<std::optional<Ids>> Lookup(const std::string& name) = 0;
  // Creates a system account with a group of the same name, no home folder and no login shell.
  virtual base::Error CreateSystemAccount(const std::string& name) = 0;
};

// The system's account database; accounts are made with useradd at useradd_path. A failed
// useradd: "useradd %s: exit code %d: %s".
class SystemAccounts final : public Accounts {
 public:
  explicit SystemAccounts(std::string useradd_path = "/usr/sbin/useradd")
      : useradd_(std::move(useradd_path)) {}
  base::Result<std::optional<Ids>> Lookup(const std::string& name) override;
  base::Error CreateSystemAccount(const std::string& name) override;

 private:
  std::string useradd_;
};

// Whether name is acceptable as a unit or account name: 1 to 64 bytes of letters, digits and
// "-_.@:", not beginning with "-".
bool ValidName(const std::string& name);

}  // namespace kestrova::svcmgr
