// A scriptable user check for tests of its callers: answers what it was told (or what a
// hook returns) and records what it was asked.
#pragma once

#include <functional>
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
  base::Error Verify(const base::Context& ctx, std::string_view message) override {
    std::function<base::Error(std::string_view)> hook;
    base::Error err;
    {
      std::lock_guard lock(mu_);
      messages_.emplace_back(message);
      hook = on_verify_;
      err = verify_err_;
    }
    if (hook) return hook(message);
    if (err) return err;
    return ctx.Err();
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
  // Verify calls fn (outside the fake's lock) and returns its result; it may throw.
  void OnVerify(std::function<base::Error(std::string_view)> fn) {
    std::lock_guard lock(mu_);
    on_verify_ = std::move(fn);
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
  std::function<base::Error(std::string_view)> on_verify_;
  std::vector<std::string> messages_;
};

}  // namespace kestrova::accountauth
