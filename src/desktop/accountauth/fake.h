// A scriptable user check for tests of its callers.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "desktop/accountauth/accountauth.h"

namespace kestrova::accountauth {

class FakeUserCheck final : public UserCheck {
 public:
  base::Result<bool> Available(const base::Context&) override {
    std::lock_guard lock(mu_);
    if (available_err_) return base::Fail(available_err_);
    return available_;
  }
  base::Error Verify(const base::Context&, std::string_view message) override {
    std::lock_guard lock(mu_);
    messages_.emplace_back(message);
    return verify_err_;
  }

  void SetAvailable(bool on, base::Error err = {}) {
    std::lock_guard lock(mu_);
    available_ = on;
    available_err_ = std::move(err);
  }
  void SetVerify(base::Error err) {
    std::lock_guard lock(mu_);
    verify_err_ = std::move(err);
  }
  std::vector<std::string> Messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  mutable std::mutex mu_;
  bool available_ = true;
  base::Error available_err_;
  base::Error verify_err_;
  std::vector<std::string> messages_;
};

}  // namespace kestrova::accountauth
