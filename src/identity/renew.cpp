#include "identity/renew.h"

#include <algorithm>

#include "base/format.h"
#include "base/random.h"
#include "identity/device.h"
#include "identity/device_internal.h"
#include "identity/enroll_internal.h"
#include "kep/cert.h"

namespace kestrova::identity {

namespace {

base::Time StateLeafNotAfter(const certState& st) {
  return certTime(st.leaf.NotAfterUnix().value_or(0));
}

}  // namespace

bool NeedsRenew(const Device& dev, base::Time now) {
  auto held = internal::deviceAccess::heldCert(dev);
  return held != nullptr && now >= held->renewAt;
}

base::Duration jitterWith(base::Duration d, double r) {
  const double factor = 1.0 + (2.0 * r - 1.0) * kRenewJitter;
  return base::Duration(static_cast<int64_t>(static_cast<double>(d.count()) * factor));
}

base::Duration jitter(base::Duration d) { return jitterWith(d, base::RandomFraction()); }

base::Result<renewStep> planRenew(const certState* held, base::Time now) {
  if (held == nullptr) return base::Fail(base::Errorf("identity: renew loop: %w", ErrNotEnrolled));
  const base::Time notAfter = StateLeafNotAfter(*held);
  if (now >= notAfter) {
    return base::Fail(base::Errorf("identity: renew loop: certificate of %s expired at %s: %w",
                                   held->id, base::FormatRFC3339(notAfter), ErrDeviceCertExpired));
  }
  // An ephemeral certificate is never renewed: wait for its end.
  if (held->ephemeral) return renewStep{.wait = notAfter - now};
  if (now < held->renewAt) return renewStep{.wait = held->renewAt - now};
  return renewStep{.renew = true};
}

base::Duration failureWait(base::Duration& backoff, const base::Error& failure, base::Time notAfter,
                           base::Time now, double r) {
  base::Duration wait = jitterWith(backoff, r);
  if (const ServerError* se = base::As<ServerError>(failure); se && se->RetryAfter > wait) {
    wait = se->RetryAfter;
  }
  backoff = std::min(backoff * 2, kRenewMaxBackoff);
  // After a failure the old certificate's end must be noticed at once.
  const base::Duration left = std::max(notAfter - now, base::Duration::zero());
  return std::min(wait, left);
}

base::Error sleep(const base::Context& ctx, base::Clock& clock, base::Duration d) {
  return clock.Sleep(ctx, std::min(d, kRenewWaitSlice));
}

base::Error renewLoop(Device& dev, const base::Context& ctx, const renewFunc& renew,
                      const fractionFunc& fraction) {
  base::Clock& clock = internal::deviceAccess::clock(dev);
  base::Duration backoff = kRenewInitialBackoff;
  for (;;) {
    if (base::Error err = ctx.Err()) return err;
    const std::shared_ptr<const certState> held = internal::deviceAccess::heldCert(dev);
    auto step = planRenew(held.get(), clock.Now());
    if (!step) return step.error();
    if (!step->renew) {
      if (base::Error err = sleep(ctx, clock, step->wait)) return err;
      continue;
    }

    base::Error failure = renew(ctx);
    if (base::Error err = ctx.Err()) return err;
    base::Duration wait;
    if (failure) {
      wait = failureWait(backoff, failure, StateLeafNotAfter(*held), clock.Now(), fraction());
    } else {
      backoff = kRenewInitialBackoff;
      if (!NeedsRenew(dev, clock.Now())) continue;
      // The new certificate is already due: try again shortly rather than at once.
      wait = kRenewInitialBackoff;
    }
    if (base::Error err = sleep(ctx, clock, wait)) return err;
  }
}

base::Error RenewLoop(Device& dev, const base::Context& ctx, const net::Client* client,
                      std::string_view baseURL) {
  const std::string url(baseURL);
  return renewLoop(
      dev, ctx, [&](const base::Context& c) { return Renew(dev, c, client, url); },
      base::RandomFraction);
}

base::Error RenewLoopSigned(Device& dev, const base::Context& ctx, const net::Client* client,
                            std::string_view baseURL) {
  const std::string url(baseURL);
  return renewLoop(
      dev, ctx, [&](const base::Context& c) { return RenewSigned(dev, c, client, url); },
      base::RandomFraction);
}

}  // namespace kestrova::identity
