#include "platform/svcmgr/fake.h"

namespace kestrova::svcmgr {

void FakeServiceManager::FailNext(const std::string& op, base::Error err) {
  std::lock_guard lock(mu_);
  fail_[op] = std::move(err);
}

void FakeServiceManager::ScriptStates(std::vector<std::string> states) {
  std::lock_guard lock(mu_);
  states_.assign(states.begin(), states.end());
}

std::vector<std::string> FakeServiceManager::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

bool FakeServiceManager::Enabled(const std::string& unit) const {
  std::lock_guard lock(mu_);
  return enabled_.contains(unit);
}

base::Error FakeServiceManager::call(const std::string& op, const std::string& unit) {
  calls_.push_back(unit.empty() ? op : op + " " + unit);
  if (auto it = fail_.find(op); it != fail_.end()) {
    base::Error err = it->second;
    fail_.erase(it);
    return err;
  }
  return {};
}

base::Error FakeServiceManager::DaemonReload() {
  std::lock_guard lock(mu_);
  return call("daemon-reload", "");
}

base::Error FakeServiceManager::Enable(const std::string& unit) {
  std::lock_guard lock(mu_);
  base::Error err = call("enable", unit);
  if (!err) enabled_.insert(unit);
  return err;
}

base::Error FakeServiceManager::Disable(const std::string& unit) {
  std::lock_guard lock(mu_);
  base::Error err = call("disable", unit);
  if (!err) enabled_.erase(unit);
  return err;
}

base::Error FakeServiceManager::Stop(const std::string& unit) {
  std::lock_guard lock(mu_);
  return call("stop", unit);
}

base::Error FakeServiceManager::Start(const std::string& unit) {
  std::lock_guard lock(mu_);
  return call("start", unit);
}

base::Result<std::string> FakeServiceManager::ActiveState(const std::string& unit) {
  std::lock_guard lock(mu_);
  if (base::Error err = call("state", unit)) return base::Fail(err);
  std::string state = states_.front();
  if (states_.size() > 1) states_.pop_front();
  return state;
}

void FakeAccounts::Add(const std::string& name, Ids ids) {
  std::lock_guard lock(mu_);
  accounts_[name] = ids;
}

void FakeAccounts::FailCreate(base::Error err) {
  std::lock_guard lock(mu_);
  fail_create_ = std::move(err);
}

std::vector<std::string> FakeAccounts::Created() const {
  std::lock_guard lock(mu_);
  return created_;
}

base::Result<std::optional<Ids>> FakeAccounts::Lookup(const std::string& name) {
  std::lock_guard lock(mu_);
  if (auto it = accounts_.find(name); it != accounts_.end()) return std::optional<Ids>(it->second);
  return std::optional<Ids>();
}

base::Error FakeAccounts::CreateSystemAccount(const std::string& name) {
  std::lock_guard lock(mu_);
  if (fail_create_) return fail_create_;
  created_.push_back(name);
  accounts_[name] = Ids{next_, next_};
  ++next_;
  return {};
}

}  // namespace kestrova::svcmgr
