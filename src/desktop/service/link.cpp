#include "desktop/service/link.h"

#include <utility>

#include "base/format.h"
#include "base/task.h"
#include "desktop/service/install.h"
#include "winsec/winsec.h"

namespace kestrova::service {

Link::Link(LinkConfig cfg, base::Clock& clock) : cfg_(std::move(cfg)), clock_(&clock) {}

Link::~Link() { base::IgnoreError(Close(), "Close always succeeds"); }

std::shared_ptr<base::Queue<bool>> Link::emergencyQueue() {
  std::lock_guard lock(qMu_);
  if (!emergency_) emergency_ = std::make_shared<base::Queue<bool>>(kEmergencyQueueCap);
  return emergency_;
}

std::shared_ptr<base::Queue<std::string>> Link::approvalsQueue() {
  std::lock_guard lock(qMu_);
  if (!approvals_) approvals_ = std::make_shared<base::Queue<std::string>>(kApprovalsQueueCap);
  return approvals_;
}

base::Queue<bool>& Link::Emergency() { return *emergencyQueue(); }

base::Queue<std::string>& Link::Approvals() { return *approvalsQueue(); }

base::Result<std::shared_ptr<Client>> Link::client() {
  std::lock_guard lock(mu_);
  if (c_) {
    if (!c_->Done().Done()) return c_;
    c_.reset();
    lost_ = true;
  }
  const base::Duration now = clock_->Monotonic();
  if ((nextTry_ && now < *nextTry_) || !cfg_.Dial) return base::Fail(ErrNotAvailable);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), *clock_, kDialLimit);
  base::Result<std::unique_ptr<Client>> dialled = base::Fail(ErrNotAvailable);
  if (auto err = base::CatchPanicVoid([&] { dialled = cfg_.Dial(ctx); })) {
    dialled = base::Fail(err);
  } else if (dialled && !*dialled) {
    dialled = base::Fail(base::Error::New("dial returned no client"));
  }
  cancel();
  if (!dialled) {
    const base::Duration pause = lost_                                 ? kRedialAfterLoss
                                 : cfg_.RedialAfter > base::Duration{} ? cfg_.RedialAfter
                                                                       : kDefaultRedialAfter;
    lost_ = false;
    nextTry_ = clock_->Monotonic() + pause;
    return base::Fail(base::Errorf("%w: %w", ErrNotAvailable, dialled.error()));
  }
  std::shared_ptr<Client> c = std::move(*dialled);
  // The queues are held by the callbacks, not the link, so a late report from a client's read
  // task never reaches a link that is gone.
  // not an error: a full queue already holds one
  c->SetOnEmergency([q = emergencyQueue()] { (void)q->TrySend(true); });
  c->SetOnApproval([q = approvalsQueue()](ApprovalState s) {
    std::string text = "pending";
    switch (s) {
      case ApprovalState::kApprove:
      case ApprovalState::kDeny:
      case ApprovalState::kTimeout:
      case ApprovalState::kExpire:
        text = String(s);
        break;
      default:
        break;
    }
    (void)q->TrySend(std::move(text));  // not an error: a full queue already holds one
  });
  c_ = c;
  lost_ = false;
  return c;
}

void Link::refreshLang(Client& c) {
  service::Lang lang = service::Lang::kEnglish;
  if (cfg_.Lang) {
    if (base::CatchPanicVoid([&] { lang = cfg_.Lang(); })) lang = service::Lang::kEnglish;
  }
  c.SetLang(lang);
}

base::Result<SecureViews> Link::Open(AllowedFunc allowed, RectOfFunc rectOf) {
  auto c = client();
  if (!c) return base::Fail(c.error());
  refreshLang(**c);
  SecureViews v;
  v.Capturer = SecureCapturer(
      *c, std::move(allowed), std::move(rectOf),
      cfg_.StartTimeout > base::Duration::zero() ? cfg_.StartTimeout : kSecureStartTimeout,
      *clock_);
  v.Injector = SecureInjector(*c);
  return v;
}

base::Error Link::SAS() {
  auto c = client();
  if (!c) return c.error();
  refreshLang(**c);
  return (*c)->SAS();
}

bool Link::Available() { return client().has_value(); }

bool Link::SASSupported() const { return winsec::SASSupported(); }

bool Link::Installed() {
  if (cfg_.InstallProbe) {
    bool ok = false;
    if (base::CatchPanicVoid([&] { ok = cfg_.InstallProbe(); })) return false;
    return ok;
  }
  return Installation().Installed();
}

base::Error Link::Close() {
  std::shared_ptr<Client> c;
  {
    std::lock_guard lock(mu_);
    c = std::move(c_);
    c_.reset();
  }
  if (c) c->Close();
  return {};
}

}  // namespace kestrova::service
