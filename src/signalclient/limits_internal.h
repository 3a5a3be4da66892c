// Four small per-sender limiters that bound what a flood of relayed session requests can cost
// the host. Each has its own mutex, held for a whole operation and never while calling out,
// so they are leaves in every lock order. Entries expire lazily; nothing runs a task. All times
// are the injected clock's monotonic readings.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/clock.h"
#include "base/time.h"

namespace kestrova::signalclient::internal {

struct limitSizes {
  int64_t guardCapacity = 65536;
  int64_t sidQuota = 256;
  int64_t answeredCap = 1024;
  int64_t answeredPeer = 8;
};

// The replay guard's window, which every limit that follows its entries shares.
inline constexpr base::Duration kGuardRetention = base::hours(49) + base::minutes(4);
inline constexpr size_t kMaxLimitedSenders = 4096;

// Each sender's share of the replay guard.
class sidQuota {
 public:
  sidQuota(base::Clock& clock, int64_t limit) : clock_(clock), limit_(limit) {}
  // The sender holds limit live entries or more.
  bool over(const std::string& id);
  // A request of the sender entered the replay guard.
  void charge(const std::string& id);
  // How many senders have live entries or have not been swept yet.
  size_t senders();

 private:
  void pruneLocked(const std::string& id, base::Duration now);
  base::Clock& clock_;
  const int64_t limit_;
  std::mutex mu_;
  std::unordered_map<std::string, std::deque<base::Duration>> peers_;
  // The table is swept whole when it grows to this many senders; after a sweep it is twice what
  // remained (at least kMaxLimitedSenders), so sweeping costs a constant share per request.
  size_t sweepAt_ = kMaxLimitedSenders;
};

using sessionID = std::array<uint8_t, 16>;

// Session IDs already answered with a one-time reject.
class answeredSet {
 public:
  answeredSet(base::Clock& clock, int64_t capacity, int64_t perPeerCap)
      : clock_(clock), capacity_(capacity), perPeerCap_(perPeerCap) {}
  bool seen(const sessionID& sid);
  // True when newly recorded, so the reject may be sent.
  bool add(const std::string& peer, const sessionID& sid);

 private:
  struct answered {
    std::string peer;
    base::Duration at{};
  };
  struct sidHash {
    size_t operator()(const sessionID& s) const noexcept;
  };
  bool fullLocked(const std::string& peer) const;
  void forgetLocked(std::unordered_map<sessionID, answered, sidHash>::iterator it);
  base::Clock& clock_;
  const int64_t capacity_;
  const int64_t perPeerCap_;
  std::mutex mu_;
  std::unordered_map<sessionID, answered, sidHash> sids_;
  std::unordered_map<std::string, int64_t> perPeer_;
};

// Rejects to senders whose certificate chains fail: at most 3 per 60-second window.
class chainFailLimiter {
 public:
  explicit chainFailLimiter(base::Clock& clock) : clock_(clock) {}
  bool exceeded(const std::string& id);
  // Counts one failure; true when it is within the budget.
  bool note(const std::string& id);

 private:
  struct chainFailState {
    base::Duration start{};
    int n = 0;
  };
  base::Clock& clock_;
  std::mutex mu_;
  std::unordered_map<std::string, chainFailState> ids_;
};

// How often one sender may have the local user prompted.
class requestThrottle {
 public:
  explicit requestThrottle(base::Clock& clock) : clock_(clock) {}
  bool dropEarly(const std::string& id);
  bool blocked(const std::string& id);
  void noteReply(const std::string& id);
  void admitted(const std::string& id);
  void refused(const std::string& id);
  void accepted(const std::string& id);

 private:
  struct peerThrottle {
    std::optional<base::Duration> blockedUntil;
    int denials = 0;
    int replies = 0;
    std::optional<base::Duration> last;
  };
  void pruneLocked(base::Duration now);
  peerThrottle* entryLocked(const std::string& id, base::Duration now);
  void blockLocked(peerThrottle& p, base::Duration until);
  base::Clock& clock_;
  std::mutex mu_;
  std::unordered_map<std::string, peerThrottle> ids_;
};

}  // namespace kestrova::signalclient::internal
