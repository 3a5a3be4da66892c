// Scriptable stand-ins for the service manager and the account database. They keep the units'
// enabled and running states, record every call ("enable kestrova-service.service") and fail
// the calls they are told to.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/svcmgr/svcmgr.h"

namespace kestrova::svcmgr {

class FakeServiceManager final : public ServiceManager {
 public:
  // Makes the next call of the operation ("daemon-reload", "enable", "disable", "stop",
  // "start", "state") fail with err.
  void FailNext(const std::string& op, base::Error err);
  // The states ActiveState answers one after the other (the last one stays).
  void ScriptStates(std::vector<std::string> states);
  std::vector<std::string> Calls() const;
  bool Enabled(const std::string& unit) const;

  base::Error DaemonReload() override;
  base::Error Enable(const std::string& unit) override;
  base::Error Disable(const std::string& unit) override;
  base::Error Stop(const std::string& unit) override;
  base::Error Start(const std::string& unit) override;
  base::Result<std::string> ActiveState(const std::string& unit) override;

 private:
  base::Error call(const std::string& op, const std::string& unit);
  mutable std::mutex mu_;
  std::map<std::string, base::Error> fail_;
  std::deque<std::string> states_ = {"inactive"};
  std::vector<std::string> calls_;
  std::set<std::string> enabled_;
};

class FakeAccounts final : public Accounts {
 public:
  void Add(const std::string& name, Ids ids);
  void FailCreate(base::Error err);
  std::vector<std::string> Created() const;

  base::Result<std::optional<Ids>> Lookup(const std::string& name) override;
  base::Error CreateSystemAccount(const std::string& name) override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Ids> accounts_;
  base::Error fail_create_;
  std::vector<std::string> created_;
  uint32_t next_ = 990;
};

}  // namespace kestrova::svcmgr
