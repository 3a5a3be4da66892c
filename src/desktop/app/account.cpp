#include "desktop/app/account.h"

#include <utility>

#include "base/task.h"
#include "desktop/protect/protect.h"

namespace kestrova::app {

accountauth::VerifyFunc AccountVerifyUser(accountauth::VerifyFunc verify) {
  return [verify = std::move(verify)](const base::Context& ctx, std::string_view label) {
    const protect::Release release = protect::Enter();
    struct Leave {
      const protect::Release& release;
      ~Leave() { release(); }
    } leave{release};
    base::Error err =
        verify ? base::CatchPanic([&] { return verify(ctx, label); }) : accountauth::ErrNoCheck;
    if (err && base::Is(err, accountauth::ErrNoCheck)) return ErrNoUserCheck;
    return err;
  };
}

accountauth::ControlFunc AccountControlActive(accountauth::ControlFunc check) {
  return [check = std::move(check)](std::string_view action) {
    if (!check) return true;
    bool refused = true;
    // A check that throws must not let an account action through.
    base::IgnoreError(base::CatchPanicVoid([&] { refused = check(action); }),
                      "a failed check keeps the refusal");
    return refused;
  };
}

}  // namespace kestrova::app
