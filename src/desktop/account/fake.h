// Fakes of the account service's guard and emitter, for tests of the service and its users.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/account/account.h"

namespace kestrova::account {

inline const base::Error ErrFakeControlActive =
    base::Error::New("fake guard: a partner controls this computer");
inline const base::Error ErrFakeNotConfirmed = base::Error::New("fake guard: the user declined");

// Refuses the actions in Refused() while control is active; confirms links unless told not to.
// on_confirm runs inside ConfirmLink before it answers (e.g. to start control meanwhile).
class FakeGuard final : public Guard {
 public:
  base::Error AllowWidening(const base::Context&, Action action) override {
    std::lock_guard lock(mu_);
    asked_.emplace_back(action);
    return control_active_ ? ErrFakeControlActive : base::Error{};
  }
  base::Error ConfirmLink(const base::Context&, std::string_view email) override {
    std::function<void()> hook;
    bool confirm;
    {
      std::lock_guard lock(mu_);
      confirmations_.emplace_back(email);
      hook = on_confirm_;
      confirm = confirm_;
    }
    if (hook) hook();
    return confirm ? base::Error{} : ErrFakeNotConfirmed;
  }

  void SetControlActive(bool on) {
    std::lock_guard lock(mu_);
    control_active_ = on;
  }
  void SetConfirm(bool on) {
    std::lock_guard lock(mu_);
    confirm_ = on;
  }
  void OnConfirm(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    on_confirm_ = std::move(hook);
  }
  // The actions asked about, in order.
  std::vector<std::string> Asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }
  std::vector<std::string> Confirmations() const {
    std::lock_guard lock(mu_);
    return confirmations_;
  }

 private:
  mutable std::mutex mu_;
  bool control_active_ = false;
  bool confirm_ = true;
  std::function<void()> on_confirm_;
  std::vector<std::string> asked_;
  std::vector<std::string> confirmations_;
};

// Records every event with its JSON payload.
class RecordingEmitter final : public Emitter {
 public:
  void Emit(std::string_view name, const Payload& payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(name), PayloadJSON(payload));
  }
  std::vector<std::pair<std::string, std::string>> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
};

}  // namespace kestrova::account
