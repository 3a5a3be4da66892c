// Guarded one-off actions and keyed signatures under the settings key.
#include <string>

#include "agent/settings/settings.h"
#include "agent/settings/settings_internal.h"
#include "base/format.h"
#include "kep/labels.h"
#include "platform/crypto/crypto.h"

namespace kestrova::settings {
namespace {

// The known actions and their classes. A name outside the table has no class and is guarded
// like a weakening one.
Class ActionClass(Action action) {
  if (action == "forget_pin" || action == "reset_device_key" || action == "clear_audit_log") {
    return Class::kWeakening;
  }
  return Class::kNone;
}

base::Error RunCaught(const Manager::Operation& op) {
  try {
    return op ? op() : base::Error();
  } catch (const std::exception& e) {
    return base::Errorf("settings: operation failed: %s", e.what());
  } catch (...) {
    return base::Error::New("settings: operation failed");
  }
}

}  // namespace

bool Widening(AccountAction name) {
  return name != "account_sign_out" && name != "account_unlink" && name != "account_unshare";
}

base::Error Manager::CheckActionLocked(Action action, std::vector<Event>& events) {
  const Class cls = ActionClass(action);
  base::Error refusal;
  if (cls != Class::kNeutral && cls != Class::kStrengthening && InputControlActive()) {
    events.push_back({"settings.change_denied", "", {std::string(action)}});
    refusal = internal::lockedError({std::string(action)});
  }
  if (!key_.empty()) return refusal;
  if (!refusal) return ErrClosed;
  return base::Errorf("%w: %w", ErrClosed, refusal);
}

base::Error Manager::CheckAction(Action action) {
  std::vector<Event> events;
  base::Error err;
  {
    std::lock_guard lock(mu_);
    err = CheckActionLocked(action, events);
  }
  Emit(events);
  return err;
}

base::Error Manager::RunAction(Action action, const Operation& op) {
  std::vector<Event> events;
  base::Error err;
  {
    std::lock_guard lock(mu_);
    err = CheckActionLocked(action, events);
    if (!err) err = RunCaught(op);
  }
  Emit(events);
  return err;
}

base::Error Manager::CheckAccountAction(AccountAction name) {
  if (!Widening(name)) return {};
  return CheckAction(name);
}

base::Error Manager::RunAccountAction(AccountAction name, const Operation& op) {
  if (!Widening(name)) return RunCaught(op);
  return RunAction(name, op);
}

base::Result<std::array<uint8_t, 32>> Manager::Sign(std::string_view purpose,
                                                    std::span<const uint8_t> data) {
  std::lock_guard lock(mu_);
  if (key_.empty()) return base::Fail(base::Errorf("sign %s: %w", purpose, ErrNoSigningKey));
  std::string msg(kep::kLabelSettingsSign);
  msg.append(purpose);
  msg.push_back('\0');
  msg.append(reinterpret_cast<const char*>(data.data()), data.size());
  return crypto::HmacSha256(key_.span(), crypto::AsBytes(msg));
}

}  // namespace kestrova::settings
