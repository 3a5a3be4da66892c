// The replay guard: every signed envelope is accepted at most once and only in its place. Its
// time must lie near the (offset-corrected) local clock, a session opens only once and only
// by a "session.request" with sequence number 1, every later envelope must come from the same
// partner with a higher number, and nothing is accepted for a closed or unknown session.
// Sessions are remembered for a bounded time and in bounded number.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"
#include "kep/envelope.h"
#include "kep/sas.h"

namespace kestrova::kep {

// How far an envelope's "ts" may lie from the offset-corrected local time, either way.
inline constexpr int64_t kReplayWindowMillis = 120000;
inline constexpr size_t kDefaultReplayCapacity = 4096;
inline constexpr base::Duration kMinReplayRetention = base::minutes(10);
inline constexpr base::Duration kDefaultReplayIdle = base::hours(24);

class ReplayGuard {
 public:
  // Prefer NewReplayGuard, which documents the defaults; the same defaults apply here.
  ReplayGuard(base::Clock* clock, int64_t capacity, base::Duration retention, base::Duration idle);
  ReplayGuard(const ReplayGuard&) = delete;
  ReplayGuard& operator=(const ReplayGuard&) = delete;

  // Accepts env and records it, or refuses it (ErrReplay; ErrBusy when a new session does not
  // fit; ErrBadEnvelope for a null env) and records nothing, except that an expired session met
  // on the way is forgotten.
  base::Error Check(const Envelope* env);
  base::Error Check(const Envelope& env) { return Check(&env); }

  // Opens a session that this device started itself, bound to partner (wire-form ID), so that
  // the partner's answers pass Check with any sequence number from 1.
  base::Error Register(const SessionID& sid, std::string_view partner);

  // Marks the session closed; it stays remembered, refusing everything, for the retention
  // time. Unknown and already closed sessions are left as they are.
  void Close(const SessionID& sid);

  // The service's time minus the local time; added to the local time when envelope times are
  // judged (and by senders when they stamp "ts"). It does not change how long sessions are
  // remembered.
  void SetClockOffset(base::Duration offset);
  base::Duration ClockOffset() const;

  // The number of remembered sessions, expired ones included, without pruning.
  size_t Len() const;
  // The same after forgetting the expired sessions, when one may have expired.
  size_t LiveLen();

 private:
  struct session {
    std::string peer;
    int64_t lastSeq = 0;
    // Monotonic clock readings: a step of the wall clock neither ages nor revives sessions.
    base::Duration lastSeen{};
    bool closed = false;
    base::Duration closedAt{};
  };
  struct sidHash {
    size_t operator()(const SessionID& sid) const noexcept {
      uint64_t a, b;
      std::memcpy(&a, sid.data(), 8);
      std::memcpy(&b, sid.data() + 8, 8);
      return static_cast<size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
    }
  };

  base::Duration expiry(const session& s) const;
  bool expired(const session& s, base::Duration now) const { return now >= expiry(s); }
  void notePrune(base::Duration t);
  void prune(base::Duration now);
  base::Error makeRoom(base::Duration now);

  base::Clock* const clock_;
  const size_t max_;
  const base::Duration retention_;
  const base::Duration idle_;

  mutable std::mutex mu_;
  base::Duration offset_{0};
  std::unordered_map<SessionID, session, sidHash> sessions_;
  // The earliest moment some remembered session may expire; none when nothing is due.
  std::optional<base::Duration> pruneAt_;
};

// A new, empty guard. clock null: the system clock; capacity not positive: 4096; retention
// raised to 10 minutes when shorter; idle not positive: 24 hours, and raised to the retention
// when shorter.
std::unique_ptr<ReplayGuard> NewReplayGuard(base::Clock* clock, int64_t capacity,
                                            base::Duration retention, base::Duration idle);

}  // namespace kestrova::kep
