// Internals of the transparency checker shared by its file and its tests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "kep/tlog.h"
#include "signalclient/transparency.h"

namespace kestrova::signalclient::internal {

class client;

inline constexpr size_t kMaxTransparencyInFlight = 4;
inline constexpr base::Duration kTransparencySeenFor = base::hours(1);
inline constexpr size_t kMaxTransparencySeen = 1024;
inline constexpr base::Duration kTransparencyDeadline = base::minutes(5);
// Added to a certificate's NotBefore before the grace: the log's own publishing delay.
inline constexpr base::Duration kTransparencyLogDelay = base::minutes(5);

// A tree-head check that shows the log misbehaving (or a head that cannot be trusted): the
// result code, its sentence, the cause and the kept head it was measured against.
struct headFailure {
  TransparencyCode code;
  std::string reason;
  base::Error err;
  std::optional<kep::STH> prev;

  // The reason, ": " and the cause's text.
  std::string Text() const;
};

// What updateHead gives: the new head (zero when none was obtained) and either nothing, a
// headFailure, or another error.
struct headUpdate {
  kep::STH head;
  std::optional<headFailure> failure;
  base::Error err;
};

// The result builders: every result of the table carries its code's sentence.
TransparencyResult failure(std::string peer, const kep::TLogHash& key, std::string code,
                           base::Error err, kep::STH head = {},
                           std::optional<kep::STH> prev = std::nullopt);
TransparencyResult unavailable(std::string peer, const kep::TLogHash& key, std::string code,
                               base::Error err);
// The sentence of a code ("" for an unknown one).
std::string_view reasonOf(std::string_view code);

// One client's checker: at most 4 checks at once, each on its own task under a 5-minute
// deadline, a verified key not checked again for an hour, and tree-head updates serialised
// so the kept head moves forward only, to heads proven consistent with it.
class tlogChecker {
 public:
  using Report = std::function<void(const TransparencyResult&)>;

  // report receives every result: a "busy" one on the caller's task, the others on the
  // check's task. Checks end when life ends; the destructor cancels and joins them.
  tlogChecker(const TransparencyConfig& cfg, base::Clock& clock, const base::Context& life,
              Report report);
  ~tlogChecker();
  tlogChecker(const tlogChecker&) = delete;
  tlogChecker& operator=(const tlogChecker&) = delete;

  // Starts a check of chain's first certificate; returns at once.
  void observe(const std::string& peer, const std::vector<crypto::Bytes>& chain);
  // Waits for every running check.
  void wait();

  enum class Begin { kSkip, kBusy, kStart };
  Begin begin(const kep::TLogHash& key);
  void end(const kep::TLogHash& key, bool record);
  TransparencyResult check(const base::Context& ctx, const std::string& peer,
                           const crypto::Bytes& leaf);
  headUpdate updateHead(const base::Context& ctx);
  std::optional<kep::STH> loadKept() const;
  base::Error verifyHead(const kep::STH& head) const;
  base::Error keep(const kep::STH& head);
  TransparencyResult checkProof(const std::string& peer, const kep::TLogHash& key,
                                const crypto::Bytes& leaf, const kep::STH& head,
                                std::string_view proof) const;

  // The cancellable wait between the two proof attempts; returns the cancellation cause.
  std::function<base::Error(const base::Context&, base::Duration)> sleep;

  base::Duration grace() const { return grace_; }
  size_t seenCount() {
    std::lock_guard lock(mu_);
    return seen_.size();
  }

 private:
  std::shared_ptr<TransparencySource> src_;
  std::vector<crypto::Bytes> keys_;
  std::shared_ptr<STHStore> store_;
  base::Duration grace_;
  base::Clock* clock_;
  Report report_;

  std::mutex headMu_;
  std::optional<kep::STH> mem_;  // guarded by headMu_

  std::mutex mu_;
  std::set<kep::TLogHash> inflight_;
  std::map<kep::TLogHash, base::Time> seen_;

  base::TaskGroup tasks_;
};

// Builds the checker: "signalclient: Config.Transparency needs a Source" without a source,
// "signalclient: pinned log key: %w" for a key that is not 32 bytes.
base::Result<std::unique_ptr<tlogChecker>> newTLogChecker(const TransparencyConfig& cfg,
                                                          base::Clock& clock,
                                                          const base::Context& life,
                                                          tlogChecker::Report report);

// Logs a result at the level its outcome calls for and raises it as an EventTransparency.
void reportTransparency(client& c, const TransparencyResult& r);

}  // namespace kestrova::signalclient::internal
