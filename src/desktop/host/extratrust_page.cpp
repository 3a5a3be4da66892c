#include <utility>

#include "base/format.h"
#include "base/task.h"
#include "desktop/host/extratrust.h"
#include "kep/b64u.h"

namespace kestrova::host {

namespace {

constexpr std::string_view kNotReady = "extra_trust.not_ready";
constexpr std::string_view kCaller = "extra_trust.caller";
constexpr std::string_view kSession = "extra_trust.session";

struct codeOf {
  const base::Error* err;
  std::string_view code;
};

base::Error codeError(std::string_view code) { return base::Error::New(std::string(code)); }

base::Error pageError(const base::Error& err) {
  if (!err) return {};
  return codeError(ExtraTrustCode(err));
}

}  // namespace

std::string_view ExtraTrustCode(const base::Error& err) {
  if (!err) return {};
  // Checked in this order: a wrapped chain may hold more than one.
  static const codeOf kCodes[] = {
      {&ErrExtraInputActive, "extra_trust.input_active"},
      {&ErrExtraNoSession, "extra_trust.no_session"},
      {&ErrExtraDelay, "extra_trust.delay"},
      {&ErrExtraAuth, "extra_trust.auth"},
      {&ErrExtraToken, "extra_trust.token"},
      {&ErrExtraRights, "extra_trust.rights"},
      {&ErrExtraNoBinding, "extra_trust.no_binding"},
      {&ErrExtraNotReady, kNotReady},
      {&ErrExtraSAS, "extra_trust.sas"},
  };
  for (const auto& c : kCodes) {
    if (base::Is(err, *c.err)) return c.code;
  }
  return "extra_trust.failed";
}

bool ExtraTrustPage::fromMainWindow(const base::Context& ctx) const {
  if (!caller_) return false;
  bool ok = false;
  base::IgnoreError(base::CatchPanicVoid([&] { ok = caller_(ctx); }),
                    "a caller check that throws answers no");
  return ok;
}

base::Result<ExtraTrustView> ExtraTrustPage::GetExtraTrust() {
  if (trust_ == nullptr) return base::Fail(codeError(kNotReady));
  auto v = trust_->View();
  if (!v) return base::Fail(pageError(v.error()));
  return v;
}

base::Result<ExtraBeginResult> ExtraTrustPage::BeginExtraTrust(const base::Context& ctx,
                                                               std::string_view sid) {
  if (!fromMainWindow(ctx)) return base::Fail(codeError(kCaller));
  if (trust_ == nullptr) return base::Fail(codeError(kNotReady));
  auto raw = kep::DecodeB64uSize(sid, 16);
  if (!raw) return base::Fail(codeError(kSession));
  kep::SessionID id{};
  std::copy(raw->begin(), raw->end(), id.begin());
  auto r = trust_->Begin(id);
  if (!r) return base::Fail(pageError(r.error()));
  return r;
}

base::Result<ExtraTrustView> ExtraTrustPage::CommitExtraTrust(
    const base::Context& ctx, std::string_view token, const std::vector<std::string>& rights,
    std::string_view code) {
  if (!fromMainWindow(ctx)) return base::Fail(codeError(kCaller));
  if (trust_ == nullptr) return base::Fail(codeError(kNotReady));
  // The user may take the OS check's whole time, but not longer, and never past shutdown.
  auto [commitCtx, cancel] = base::WithTimeout(life_, *clock_, kExtraCommitLimit);
  auto r = trust_->Commit(commitCtx, token, rights, code);
  cancel();
  if (!r) return base::Fail(pageError(r.error()));
  return r;
}

base::Error ExtraTrustPage::DisableExtraTrust() {
  if (trust_ == nullptr) return codeError(kNotReady);
  return pageError(trust_->Disable());
}

base::Error ExtraTrustPage::RevokeExtraTrust() {
  if (trust_ == nullptr) return codeError(kNotReady);
  return pageError(trust_->Revoke());
}

base::Error ExtraTrustPage::NotMeExtraTrust() {
  if (trust_ == nullptr) return codeError(kNotReady);
  return pageError(trust_->NotMe());
}

base::Error ExtraTrustPage::DismissExtraNotice(std::string_view sid) {
  if (trust_ == nullptr) return codeError(kNotReady);
  return pageError(trust_->DismissNotice(sid));
}

}  // namespace kestrova::host
