// A user check for tests: answers what it was told and records what it was asked.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/host/adapters.h"

namespace kestrova::host {

class FakeUserCheck final : public UserCheck {
 public:
  base::Result<bool> Available(const base::Context&) override {
    std::lock_guard lock(mu_);
    if (available_err_) return base::Fail(available_err_);
    return available_;
  }
  base::Error Verify(const base::Context& ctx, std::string_view message) override {
    std::function<base::Error(std::string_view)> hook;
    {
      std::lock_guard lock(mu_);
      messages_.emplace_back(message);
      hook = on_verify_;
    }
    if (hook) return hook(message);
    if (base::Error err = ctx.Err()) return err;
    return {};
  }

  void SetAvailable(bool available, base::Error err = {}) {
    std::lock_guard lock(mu_);
    available_ = available;
    available_err_ = std::move(err);
  }
  // Verify calls fn (outside the fake's lock) and returns its result; it may throw.
  void OnVerify(std::function<base::Error(std::string_view)> fn) {
    std::lock_guard lock(mu_);
    on_verify_ = std::move(fn);
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  mutable std::mutex mu_;
  bool available_ = true;
  base::Error available_err_;
  std::function<base::Error(std::string_view)> on_verify_;
  std::vector<std::string> messages_;
};

}  // namespace kestrova::host
