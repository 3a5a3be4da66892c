// Keeping the device certificate fresh: the renew loop that the device runtime runs for the life
// of the process, with its timing rules.
//
// The loop renews at the held certificate's renewal time; after a failure it backs off from
// 30 s, doubling up to one hour, each wait scaled by a ±20 % jitter, a longer "Retry-After" of
// the service winning, and no wait passing the old certificate's NotAfter. Every wait is cut
// into slices of at most one hour, after which the held certificate is looked at again, so a
// reset, a re-enrolment or a clock change is noticed within the hour. An ephemeral certificate
// is never renewed: the loop waits for its end and returns.
//
// All timing goes through the device's clock.
#pragma once

#include <functional>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "platform/net/http.h"

namespace kestrova::identity {

class Device;
struct certState;

inline constexpr base::Duration kRenewInitialBackoff = base::seconds(30);
inline constexpr base::Duration kRenewMaxBackoff = base::hours(1);
// The longest single wait before the held certificate is looked at again.
inline constexpr base::Duration kRenewWaitSlice = base::hours(1);
// The relative spread of a back-off wait.
inline constexpr double kRenewJitter = 0.2;

// True when a certificate is held and now is not before its renewal time.
bool NeedsRenew(const Device& dev, base::Time now);

// The renew loop over Renew (mutual TLS, the edge client) or RenewSigned (the API client). Each
// returns only when ctx ends (its error), when no certificate is held (ErrNotEnrolled) or when
// the held certificate has ended (ErrDeviceCertExpired); the runtime then enrols again.
base::Error RenewLoop(Device& dev, const base::Context& ctx, const net::Client* client,
                      std::string_view baseURL);
base::Error RenewLoopSigned(Device& dev, const base::Context& ctx, const net::Client* client,
                            std::string_view baseURL);

// ---- The loop's parts, each a pure function of its inputs where it can be.

// d × (1 + (2r − 1) × 0.2), truncated to whole nanoseconds; r in [0, 1).
base::Duration jitterWith(base::Duration d, double r);
// jitterWith with r a fresh 53-bit random fraction: d scaled into [0.8 d, 1.2 d).
base::Duration jitter(base::Duration d);

// What the loop does next for the held certificate (null: none) at now.
struct renewStep {
  bool renew = false;     // run the renewal step now
  base::Duration wait{};  // otherwise wait this long and look again
};
// Fails with "identity: renew loop: %w" (ErrNotEnrolled) when none is held, and with the
// expiry error (ErrDeviceCertExpired) once now is not before the leaf's NotAfter.
base::Result<renewStep> planRenew(const certState* held, base::Time now);

// The wait after a failed renewal: the back-off jittered with r, or the failure's longer
// ServerError RetryAfter, cut to the time left until notAfter (never below zero). Doubles
// backoff up to one hour.
base::Duration failureWait(base::Duration& backoff, const base::Error& failure, base::Time notAfter,
                           base::Time now, double r);

// Waits min(d, 1 h) on clock, or until ctx ends (its error). A wait of zero or less only looks
// at ctx.
base::Error sleep(const base::Context& ctx, base::Clock& clock, base::Duration d);

// One renewal attempt.
using renewFunc = std::function<base::Error(const base::Context&)>;
// The 53-bit random fraction the jitter draws.
using fractionFunc = std::function<double()>;

// The loop shared by RenewLoop and RenewLoopSigned, with the renewal step and the random source
// given.
base::Error renewLoop(Device& dev, const base::Context& ctx, const renewFunc& renew,
                      const fractionFunc& fraction);

}  // namespace kestrova::identity
