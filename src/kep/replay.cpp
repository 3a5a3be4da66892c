#include "kep/replay.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/format.h"
#include "kep/codes.h"
#include "kep/id.h"
#include "kep/session.h"

namespace kestrova::kep {

namespace {

constexpr int64_t kNanosPerMilli = 1'000'000;

int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

int64_t saturatingSub(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

// Unix milliseconds of wall + offset, floored, without overflowing for any offset.
int64_t correctedMillis(base::Time wall, base::Duration offset) {
  const int64_t ns = saturatingAdd(wall.time_since_epoch().count(), offset.count());
  int64_t ms = ns / kNanosPerMilli;
  if (ns % kNanosPerMilli < 0) --ms;
  return ms;
}

// Monotonic time plus a span, pinned at the largest representable time rather than wrapping:
// a wrapped expiry would lie in the past and forget a session at once.
base::Duration saturatingAdd(base::Duration a, base::Duration b) {
  return base::Duration(saturatingAdd(a.count(), b.count()));
}

}  // namespace

ReplayGuard::ReplayGuard(base::Clock* clock, int64_t capacity, base::Duration retention,
                         base::Duration idle)
    : clock_(clock != nullptr ? clock : &base::SystemClock()),
      max_(capacity > 0 ? static_cast<size_t>(capacity) : kDefaultReplayCapacity),
      retention_(std::max(retention, kMinReplayRetention)),
      idle_(std::max(idle > base::Duration::zero() ? idle : kDefaultReplayIdle, retention_)) {}

std::unique_ptr<ReplayGuard> NewReplayGuard(base::Clock* clock, int64_t capacity,
                                            base::Duration retention, base::Duration idle) {
  return std::make_unique<ReplayGuard>(clock, capacity, retention, idle);
}

base::Duration ReplayGuard::expiry(const session& s) const {
  return s.closed ? saturatingAdd(s.closedAt, retention_) : saturatingAdd(s.lastSeen, idle_);
}

void ReplayGuard::notePrune(base::Duration t) {
  if (!pruneAt_ || t < *pruneAt_) pruneAt_ = t;
}

void ReplayGuard::prune(base::Duration now) {
  std::optional<base::Duration> earliest;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    const base::Duration exp = expiry(it->second);
    if (now >= exp) {
      it = sessions_.erase(it);
      continue;
    }
    if (!earliest || exp < *earliest) earliest = exp;
    ++it;
  }
  pruneAt_ = earliest;
}

base::Error ReplayGuard::makeRoom(base::Duration now) {
  if (sessions_.size() < max_) return {};
  prune(now);
  if (sessions_.size() < max_) return {};
  // Live sessions are never evicted: a flood of requests must not push out a running session
  // and reopen its IDs to replays.
  return base::Errorf("replay guard: %d sessions remembered: %w", sessions_.size(), ErrBusy);
}

base::Error ReplayGuard::Check(const Envelope* env) {
  if (env == nullptr) return base::Errorf("replay guard: nil envelope: %w", ErrBadEnvelope);

  std::lock_guard lock(mu_);
  const base::Time wall = clock_->Now();
  const base::Duration now = clock_->Monotonic();
  const int64_t t = correctedMillis(wall, offset_);

  const int64_t diff = saturatingSub(env->TS, t);
  if (diff < -kReplayWindowMillis || diff > kReplayWindowMillis) {
    return base::Errorf("replay guard: ts %d is %d ms from local time, window %d ms: %w", env->TS,
                        diff, kReplayWindowMillis, ErrReplay);
  }

  auto it = sessions_.find(env->SID);
  if (it != sessions_.end() && expired(it->second, now)) {
    sessions_.erase(it);
    it = sessions_.end();
  }

  if (env->Type == kTypeSessionRequest) {
    if (it != sessions_.end()) {
      return base::Errorf("replay guard: session.request with a sid seen before: %w", ErrReplay);
    }
    if (env->Seq != 1) {
      return base::Errorf("replay guard: session.request with seq %d, want 1: %w", env->Seq,
                          ErrReplay);
    }
    if (base::Error err = makeRoom(now)) return err;
    sessions_.emplace(env->SID, session{.peer = env->From, .lastSeq = 1, .lastSeen = now});
    notePrune(saturatingAdd(now, idle_));
    return {};
  }

  if (it == sessions_.end()) {
    return base::Errorf("replay guard: %s for an unknown session: %w", env->Type, ErrReplay);
  }
  session& s = it->second;
  if (s.closed) {
    return base::Errorf("replay guard: %s for a closed session: %w", env->Type, ErrReplay);
  }
  if (env->From != s.peer) {
    return base::Errorf("replay guard: %s from %s, session partner is %s: %w", env->Type, env->From,
                        s.peer, ErrReplay);
  }
  if (env->Seq <= s.lastSeq) {
    return base::Errorf("replay guard: seq %d after %d: %w", env->Seq, s.lastSeq, ErrReplay);
  }
  s.lastSeq = env->Seq;
  s.lastSeen = now;
  return {};
}

base::Error ReplayGuard::Register(const SessionID& sid, std::string_view partner) {
  if (!ValidID(partner)) {
    return base::Errorf("replay guard: register peer %q: %w", partner, ErrInvalidID);
  }
  std::lock_guard lock(mu_);
  const base::Duration now = clock_->Monotonic();
  if (sessions_.contains(sid)) {
    return base::Errorf("replay guard: register: sid already used: %w", ErrReplay);
  }
  if (base::Error err = makeRoom(now)) return err;
  sessions_.emplace(sid, session{.peer = std::string(partner), .lastSeq = 0, .lastSeen = now});
  notePrune(saturatingAdd(now, idle_));
  return {};
}

void ReplayGuard::Close(const SessionID& sid) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(sid);
  if (it == sessions_.end() || it->second.closed) return;
  const base::Duration now = clock_->Monotonic();
  it->second.closed = true;
  it->second.closedAt = now;
  notePrune(saturatingAdd(now, retention_));
}

void ReplayGuard::SetClockOffset(base::Duration offset) {
  std::lock_guard lock(mu_);
  offset_ = offset;
}

base::Duration ReplayGuard::ClockOffset() const {
  std::lock_guard lock(mu_);
  return offset_;
}

size_t ReplayGuard::Len() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

size_t ReplayGuard::LiveLen() {
  std::lock_guard lock(mu_);
  if (pruneAt_) {
    const base::Duration now = clock_->Monotonic();
    if (now >= *pruneAt_) prune(now);
  }
  return sessions_.size();
}

}  // namespace kestrova::kep
