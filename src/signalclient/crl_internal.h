// The revocation cache of one client: a list per Device CA (at most 8), fetched, checked against
// the CA that signed it, and consulted by serial number.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/queue.h"
#include "platform/crypto/crl.h"
#include "platform/crypto/x509.h"
#include "signalclient/config.h"

namespace kestrova::signalclient::internal {

inline constexpr size_t kMaxTrackedCAs = 8;
inline constexpr base::Duration kCRLFreshness = base::hours(72);
inline constexpr base::Duration kCRLFutureSkew = base::minutes(5);
inline constexpr base::Duration kCRLBackoff = base::minutes(15);
inline constexpr base::Duration kCRLFetchTimeout = base::seconds(10);
inline constexpr base::Duration kCAExpiryGrace = base::seconds(300);

// Builds the client HTTPCRLSource uses when it has Roots but no Client.
std::shared_ptr<net::Client> newCRLHTTPClient(std::shared_ptr<const net::CertPool> roots,
                                              base::Clock& clock);

class crlCache;

// One chain verification's revocation check.
class revCheck {
 public:
  // The callback handed to the chain check: true means revoked.
  bool isRevoked(const crypto::Certificate& cert);
  bool unknown() const { return unknown_; }

 private:
  friend class crlCache;
  crlCache* c_ = nullptr;
  crypto::Certificate issuer_;
  crypto::Bytes issuerDER_;
  bool unknown_ = false;
};

class crlCache {
 public:
  crlCache(std::shared_ptr<CRLSource> src, base::Clock& clock, base::Logger logger,
           crypto::Certificate ownCA, std::function<crypto::Certificate()> currentCA);

  // The current own Device CA, tracked; null when there is none.
  crypto::Certificate own();
  std::vector<crypto::Certificate> trackedCAs();
  uint64_t generation();
  bool due(const crypto::Certificate& ca, base::Duration minAge);
  void backoff(const std::vector<crypto::Certificate>& cas);
  // A null ca asks the source for its one list.
  base::Error fetchInstall(const base::Context& ctx, const crypto::Certificate& ca);
  base::Error install(crypto::ByteView der);
  // One refresh pass; returns incomplete() afterwards.
  bool refreshDue(const base::Context& ctx, base::Duration minAge);
  bool incomplete();
  bool stale();
  void kickIfDue(const crypto::Certificate& ca);
  revCheck newRevCheck(const std::vector<crypto::Bytes>& chain);
  // Early-pass tokens for the CRL task.
  base::Queue<int>& wake() { return wake_; }

 private:
  friend class revCheck;
  struct issuerCRL {
    crypto::Certificate ca;
    crypto::Bytes subject;
    int64_t notAfter = 0;
    std::shared_ptr<const crypto::CRL> list;
    std::unordered_set<std::string> serials;
    base::Time thisUpdate{};
    base::Time fetched{};
    base::Time nextTry{};
  };
  issuerCRL* learnLocked(const crypto::Certificate& ca, const crypto::Bytes& der);
  bool freshLocked(const issuerCRL& e, base::Time now) const;
  bool dueLocked(const std::string& key, base::Duration minAge, base::Time now);

  std::shared_ptr<CRLSource> src_;
  base::Clock& clock_;
  base::Logger logger_;
  crypto::Certificate ownCA_;
  std::function<crypto::Certificate()> currentCA_;
  base::Queue<int> wake_{1};
  base::Queue<int> sem_{1};
  std::mutex mu_;
  std::map<std::string, issuerCRL> issuers_;  // key: the CA's DER
  uint64_t gen_ = 0;
};

}  // namespace kestrova::signalclient::internal
