#include "platform/process/fake.h"

#include "base/format.h"

namespace kestrova::process {

void FakeElevator::Script(std::vector<base::Error> results) {
  std::lock_guard lock(mu_);
  results_.insert(results_.end(), results.begin(), results.end());
}

base::Error FakeElevator::RunElevated(const base::Context& ctx,
                                      const std::vector<std::string>& args) {
  std::lock_guard lock(mu_);
  calls_.push_back(args);
  if (ctx.Done()) {
    return base::Errorf("install: the elevated process did not finish: %w", ctx.Err());
  }
  if (results_.empty()) return {};
  base::Error err = results_.front();
  results_.pop_front();
  return err;
}

std::vector<std::vector<std::string>> FakeElevator::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void FakeLauncher::Script(std::vector<base::Error> results) {
  std::lock_guard lock(mu_);
  results_.insert(results_.end(), results.begin(), results.end());
}

base::Error FakeLauncher::Start(const std::string& path, const std::vector<std::string>& args) {
  std::lock_guard lock(mu_);
  calls_.push_back({path, args});
  if (results_.empty()) return {};
  base::Error err = results_.front();
  results_.pop_front();
  return err;
}

std::vector<FakeLauncher::Call> FakeLauncher::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace kestrova::process
