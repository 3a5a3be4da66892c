#include "desktop/accountauth/accountauth.h"

#include <utility>

#include "agent/settings/settings.h"
#include "base/format.h"
#include "base/task.h"

namespace kestrova::accountauth {

PolkitCheck::PolkitCheck(std::shared_ptr<polkit::Authority> authority, std::string action)
    : authority_(std::move(authority)), action_(std::move(action)) {}

base::Result<bool> PolkitCheck::Available(const base::Context& ctx) {
  if (!authority_) return false;
  auto known = authority_->KnowsAction(ctx, action_);
  if (!known) {
    if (base::Is(known.error(), polkit::ErrUnavailable)) return false;
    return base::Fail(known.error());
  }
  return *known;
}

base::Error PolkitCheck::Verify(const base::Context& ctx, std::string_view message) {
  if (message.find('\0') != std::string_view::npos) {
    return base::Error::New("accountauth: the message holds a NUL character");
  }
  if (!authority_) return ErrNoCheck;
  auto ok = authority_->CheckAuthorization(ctx, action_);
  if (!ok) {
    if (base::Is(ok.error(), polkit::ErrUnavailable)) {
      return base::Errorf("%w: %w", ErrNoCheck, ok.error());
    }
    return ok.error();
  }
  if (!*ok) return base::Errorf("%w (not authorized)", ErrNotConfirmed);
  return {};
}

std::shared_ptr<UserCheck> SystemUserCheck() {
  return std::make_shared<PolkitCheck>(polkit::SystemAuthority());
}

std::string LinkMessage(std::string_view label) {
  return "Link this computer to the Kestrova account " + std::string(label) +
         "? Connecting to it still needs your confirmation.";
}

VerifyFunc VerifyLink(std::shared_ptr<UserCheck> check) {
  return [check](const base::Context& ctx, std::string_view label) -> base::Error {
    if (!check) return ErrNoCheck;
    base::Result<bool> available = false;
    base::Error panic = base::CatchPanicVoid([&] { available = check->Available(ctx); });
    if (panic || !available || !*available) return ErrNoCheck;
    base::Error err = base::CatchPanic([&] { return check->Verify(ctx, LinkMessage(label)); });
    if (!err) return {};
    if (base::Is(err, ErrNoCheck)) return ErrNoCheck;
    return ErrNotConfirmed;
  };
}

ControlFunc ControlCheck(settings::Manager* manager) {
  return [manager](std::string_view action) {
    if (manager == nullptr) return true;
    return !manager->CheckAccountAction(action).IsNull();
  };
}

}  // namespace kestrova::accountauth
