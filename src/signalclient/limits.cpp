#include <algorithm>
#include <cstring>

#include "signalclient/limits_internal.h"

namespace kestrova::signalclient::internal {

// ---- sidQuota

void sidQuota::expireLocked(base::Duration now) {
  while (!entries_.empty() && now - entries_.front().at >= kGuardRetention) {
    peerTable::value_type* peer = entries_.front().peer;
    entries_.pop_front();
    if (--peer->second <= 0) peers_.erase(peers_.find(peer->first));
  }
}

bool sidQuota::over(const std::string& id) {
  std::lock_guard lock(mu_);
  expireLocked(clock_.Monotonic());
  auto it = peers_.find(id);
  return it != peers_.end() && it->second >= limit_;
}

void sidQuota::charge(const std::string& id) {
  std::lock_guard lock(mu_);
  const base::Duration now = clock_.Monotonic();
  expireLocked(now);
  auto it = peers_.try_emplace(id, 0).first;
  ++it->second;
  entries_.push_back(charged{now, &*it});
}

size_t sidQuota::senders() {
  std::lock_guard lock(mu_);
  expireLocked(clock_.Monotonic());
  return peers_.size();
}

// ---- answeredSet

size_t answeredSet::sidHash::operator()(const sessionID& s) const noexcept {
  uint64_t a, b;
  std::memcpy(&a, s.data(), 8);
  std::memcpy(&b, s.data() + 8, 8);
  return static_cast<size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
}

bool answeredSet::fullLocked(const std::string& peer) const {
  if (static_cast<int64_t>(sids_.size()) >= capacity_) return true;
  auto it = perPeer_.find(peer);
  return it != perPeer_.end() && it->second >= perPeerCap_;
}

void answeredSet::forgetLocked(std::unordered_map<sessionID, answered, sidHash>::iterator it) {
  auto pit = perPeer_.find(it->second.peer);
  if (pit != perPeer_.end() && --pit->second <= 0) perPeer_.erase(pit);
  sids_.erase(it);
}

bool answeredSet::seen(const sessionID& sid) {
  std::lock_guard lock(mu_);
  auto it = sids_.find(sid);
  if (it == sids_.end()) return false;
  if (clock_.Monotonic() - it->second.at >= kGuardRetention) {
    forgetLocked(it);
    return false;
  }
  return true;
}

bool answeredSet::add(const std::string& peer, const sessionID& sid) {
  std::lock_guard lock(mu_);
  const base::Duration now = clock_.Monotonic();
  if (fullLocked(peer)) {
    for (auto it = sids_.begin(); it != sids_.end();) {
      auto next = std::next(it);
      if (now - it->second.at >= kGuardRetention) forgetLocked(it);
      it = next;
    }
  }
  if (sids_.contains(sid)) return false;
  if (fullLocked(peer)) return false;
  sids_.emplace(sid, answered{peer, now});
  ++perPeer_[peer];
  return true;
}

// ---- chainFailLimiter

namespace {
constexpr base::Duration kChainFailWindow = base::seconds(60);
constexpr int kChainFailBudget = 3;
}  // namespace

bool chainFailLimiter::exceeded(const std::string& id) {
  std::lock_guard lock(mu_);
  const base::Duration now = clock_.Monotonic();
  auto it = ids_.find(id);
  return it != ids_.end() && now - it->second.start < kChainFailWindow &&
         it->second.n >= kChainFailBudget;
}

bool chainFailLimiter::note(const std::string& id) {
  std::lock_guard lock(mu_);
  const base::Duration now = clock_.Monotonic();
  auto it = ids_.find(id);
  if (it == ids_.end() && ids_.size() >= kMaxLimitedSenders) {
    std::erase_if(ids_, [&](const auto& kv) { return now - kv.second.start >= kChainFailWindow; });
    if (ids_.size() >= kMaxLimitedSenders) return false;
  }
  if (it == ids_.end()) it = ids_.emplace(id, chainFailState{now, 0}).first;
  if (now - it->second.start >= kChainFailWindow) it->second = chainFailState{now, 0};
  return ++it->second.n <= kChainFailBudget;
}

// ---- requestThrottle

namespace {
constexpr base::Duration kPromptGap = base::seconds(30);
constexpr base::Duration kDenialBlock = base::minutes(5);
constexpr base::Duration kRepeatDenialBlock = base::minutes(10);
constexpr base::Duration kThrottleIdle = base::hours(1);
constexpr int kRateLimitedReplies = 2;
}  // namespace

void requestThrottle::pruneLocked(base::Duration now) {
  // An entry never set (no block, no admission) counts as long past.
  auto past = [&](const std::optional<base::Duration>& t) {
    return !t || now - *t > kThrottleIdle;
  };
  std::erase_if(
      ids_, [&](const auto& kv) { return past(kv.second.blockedUntil) && past(kv.second.last); });
}

requestThrottle::peerThrottle* requestThrottle::entryLocked(const std::string& id,
                                                            base::Duration now) {
  if (auto it = ids_.find(id); it != ids_.end()) return &it->second;
  if (ids_.size() >= kMaxLimitedSenders) pruneLocked(now);
  if (ids_.size() >= kMaxLimitedSenders) return nullptr;
  return &ids_[id];
}

void requestThrottle::blockLocked(peerThrottle& p, base::Duration until) {
  if (!p.blockedUntil || *p.blockedUntil < until) p.blockedUntil = until;
}

bool requestThrottle::dropEarly(const std::string& id) {
  std::lock_guard lock(mu_);
  const base::Duration now = clock_.Monotonic();
  auto it = ids_.find(id);
  return it != ids_.end() && it->second.blockedUntil && now < *it->second.blockedUntil &&
         it->second.replies >= kRateLimitedReplies;
}

bool requestThrottle::blocked(const std::string& id) {
  std::lock_guard lock(mu_);
  const base::Duration now = clock_.Monotonic();
  auto it = ids_.find(id);
  if (it != ids_.end()) return it->second.blockedUntil && now < *it->second.blockedUntil;
  if (ids_.size() >= kMaxLimitedSenders) pruneLocked(now);
  return ids_.size() >= kMaxLimitedSenders;
}

void requestThrottle::noteReply(const std::string& id) {
  std::lock_guard lock(mu_);
  if (auto it = ids_.find(id); it != ids_.end()) ++it->second.replies;
}

void requestThrottle::admitted(const std::string& id) {
  std::lock_guard lock(mu_);
  const base::Duration now = clock_.Monotonic();
  peerThrottle* p = entryLocked(id, now);
  if (!p) return;
  p->last = now;
  p->replies = 0;
  blockLocked(*p, now + kPromptGap);
}

void requestThrottle::refused(const std::string& id) {
  std::lock_guard lock(mu_);
  const base::Duration now = clock_.Monotonic();
  peerThrottle* p = entryLocked(id, now);
  if (!p) return;
  p->last = now;
  ++p->denials;
  p->replies = 0;
  blockLocked(*p, now + (p->denials >= 3 ? kRepeatDenialBlock : kDenialBlock));
}

void requestThrottle::accepted(const std::string& id) {
  std::lock_guard lock(mu_);
  if (auto it = ids_.find(id); it != ids_.end()) it->second.denials = 0;
}

}  // namespace kestrova::signalclient::internal
