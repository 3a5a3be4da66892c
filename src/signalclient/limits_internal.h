// Four small per-sender limiters that bound what a flood of relayed session requests can cost
// the host. Each has its own mutex, held for a whole operation and never while calling out,
// so they are leaves in every lock order. Entries expire when a limiter is used; nothing runs a
// task. All times are the injected clock's monotonic readings.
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

// Each sender's share of the replay guard. Every call first forgets the entries that have
// expired, oldest first, so the table holds only senders with live entries: a flood of
// one-time senders costs memory only for as long as the guard remembers their requests.
class sidQuota {
 public:
  sidQuota(base::Clock& clock, int64_t limit) : clock_(clock), limit_(limit) {}
  // The sender holds limit live entries or more.
  bool over(const std::string& id);
  // A request of the sender entered the replay guard.
  void charge(const std::string& id);
  // How many senders have live entries.
  size_t senders();

 private:
  using peerTable = std::unordered_map<std::string, int64_t>;
  struct charged {
    base::Duration at{};
    // The sender's count; elements of an unordered map keep their address when it rehashes,
    // and the count's element goes only with its last entry here.
    peerTable::value_type* peer = nullptr;
  };
  void expireLocked(base::Duration now);
  base::Clock& clock_;
  const int64_t limit_;
  std::mutex mu_;
  // Live entries per sender.
  peerTable peers_;
  // Every live entry, in the order charged: monotonic times never go back, so the oldest entry
  // is always in front, and an expiry costs one step per entry.
  std::deque<charged> entries_;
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
