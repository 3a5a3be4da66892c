// Stand-ins for the App service's collaborators in tests: an identity source and restart
// remedies that answer as scripted and count their calls.
#pragma once

#include <mutex>

#include "desktop/app/appservice.h"

namespace kestrova::app {

class FakeIdentitySource final : public IdentitySource {
 public:
  IdentityInfo Identity() override {
    std::lock_guard l(mu_);
    return info_;
  }
  // Waits for ctx when told to hang, else answers the scripted error.
  base::Error ResetIdentity(const base::Context& ctx) override {
    bool hang;
    {
      std::lock_guard l(mu_);
      ++resets_;
      hang = hang_;
      if (!hang) return reset_err_;
    }
    ctx.Wait();
    return base::Errorf("reset identity: %w", ctx.Err());
  }

  void SetIdentity(IdentityInfo info) {
    std::lock_guard l(mu_);
    info_ = std::move(info);
  }
  void FailReset(base::Error err) {
    std::lock_guard l(mu_);
    reset_err_ = std::move(err);
  }
  void HangReset(bool hang) {
    std::lock_guard l(mu_);
    hang_ = hang;
  }
  int resets() const {
    std::lock_guard l(mu_);
    return resets_;
  }

 private:
  mutable std::mutex mu_;
  IdentityInfo info_;
  base::Error reset_err_;
  bool hang_ = false;
  int resets_ = 0;
};

class FakeRemedies final : public Remedies {
 public:
  base::Error Restart() override {
    std::lock_guard l(mu_);
    ++restarts_;
    return restart_err_;
  }
  base::Error RetryConnection() override {
    std::lock_guard l(mu_);
    ++retries_;
    return retry_err_;
  }
  void FailRestart(base::Error err) {
    std::lock_guard l(mu_);
    restart_err_ = std::move(err);
  }
  void FailRetry(base::Error err) {
    std::lock_guard l(mu_);
    retry_err_ = std::move(err);
  }
  int restarts() const {
    std::lock_guard l(mu_);
    return restarts_;
  }
  int retries() const {
    std::lock_guard l(mu_);
    return retries_;
  }

 private:
  mutable std::mutex mu_;
  base::Error restart_err_;
  base::Error retry_err_;
  int restarts_ = 0;
  int retries_ = 0;
};

}  // namespace kestrova::app
