#include "platform/setup/fake.h"

namespace kestrova::setup {

void FakeFirewall::Script(std::vector<base::Error> results) {
  std::lock_guard lock(mu_);
  results_.insert(results_.end(), results.begin(), results.end());
}

base::Error FakeFirewall::next(Call call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
  if (results_.empty()) return {};
  base::Error err = results_.front();
  results_.pop_front();
  return err;
}

base::Error FakeFirewall::AddRule(const std::string& name, const std::string& program) {
  return next({"add", name, program});
}

base::Error FakeFirewall::DeleteRule(const std::string& name, const std::string& program) {
  return next({"delete", name, program});
}

std::vector<FakeFirewall::Call> FakeFirewall::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void FakeRemover::Script(std::vector<base::Error> results) {
  std::lock_guard lock(mu_);
  results_.insert(results_.end(), results.begin(), results.end());
}

base::Error FakeRemover::RemoveAfterExit(const std::string& dir) {
  std::lock_guard lock(mu_);
  calls_.push_back(dir);
  if (results_.empty()) return {};
  base::Error err = results_.front();
  results_.pop_front();
  return err;
}

std::vector<std::string> FakeRemover::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace kestrova::setup
