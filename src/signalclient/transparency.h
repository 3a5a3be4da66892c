// Background checks that a partner's certificate sits in the service's transparency log, and
// that the log's current tree head is consistent with the head this device kept before.
//
// A check never blocks, refuses or ends a session: its result is logged and handed on as an
// event, and the device runtime turns a failed result into an audit record and a notice.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "kep/tlog.h"
#include "platform/crypto/crypto.h"
#include "platform/net/http.h"

namespace kestrova::signalclient {

// Where tree heads and proofs come from. Every member may be called from several threads.
class TransparencySource {
 public:
  virtual ~TransparencySource() = default;
  // The JSON of the log's current signed tree head.
  virtual base::Result<std::string> FetchSTH(const base::Context& ctx) = 0;
  // The JSON of an inclusion proof of leaf (a certificate's log key) in the tree of treeSize
  // leaves. A leaf the log does not hold gives an error wrapping ErrNotInLog.
  virtual base::Result<std::string> FetchProof(const base::Context& ctx, const kep::TLogHash& leaf,
                                               uint64_t treeSize) = 0;
  // The JSON of a consistency proof between the trees of first and second leaves.
  virtual base::Result<std::string> FetchConsistency(const base::Context& ctx, uint64_t first,
                                                     uint64_t second) = 0;
};

// Keeps the last accepted tree head across restarts; it locks on its own.
class STHStore {
 public:
  virtual ~STHStore() = default;
  // The kept head, or nothing when none is kept.
  virtual base::Result<std::optional<kep::STH>> LoadSTH() const = 0;
  // Replaces the kept head.
  virtual base::Error SaveSTH(const kep::STH& head) const = 0;
};

struct TransparencyConfig {
  // Required.
  std::shared_ptr<TransparencySource> Source;
  // The pinned Ed25519 log keys, 32 bytes each. None: checks stay off.
  std::vector<crypto::Bytes> Keys;
  // Null: the head is kept in memory for the checker's life.
  std::shared_ptr<STHStore> Store;
  // The extra wait for a certificate not logged yet; zero or negative means 180 s.
  base::Duration Grace{};
};

inline constexpr base::Duration kDefaultTransparencyGrace = base::seconds(180);

enum TransparencyOutcome : int {
  TransparencyVerified = 1,
  TransparencyUnavailable = 2,
  TransparencyFailed = 3,
};
// "verified", "unavailable", "failed", and "unknown" for any other value.
std::string_view String(TransparencyOutcome o);

// Names the exact result: "verified", "busy", "head_forked", ...
using TransparencyCode = std::string;

// The outcome of one check of a partner's certificate.
struct TransparencyResult {
  std::string PeerID;
  // SHA-256 of the leaf certificate's DER.
  kep::TLogHash CertKey{};
  TransparencyOutcome Outcome = TransparencyUnavailable;
  TransparencyCode Code;
  // An English sentence.
  std::string Reason;
  base::Error Err;
  // The head the result refers to; all zero when there is none.
  kep::STH Head;
  // The kept head a log failure was measured against.
  std::optional<kep::STH> Previous;
};

// Largest log answer accepted.
inline constexpr size_t kMaxTransparencyBody = 16384;

// Asks the service over HTTP: GET BaseURL + "/v1/transparency/sth", ".../proof?leaf=…&tree_size=N"
// and ".../consistency?first=N&second=M". A 404 wraps ErrNotInLog.
class HTTPTransparencySource final : public TransparencySource {
 public:
  std::string BaseURL;
  std::shared_ptr<net::Client> Client;

  base::Result<std::string> FetchSTH(const base::Context& ctx) override;
  base::Result<std::string> FetchProof(const base::Context& ctx, const kep::TLogHash& leaf,
                                       uint64_t treeSize) override;
  base::Result<std::string> FetchConsistency(const base::Context& ctx, uint64_t first,
                                             uint64_t second) override;

 private:
  base::Result<std::string> get(const base::Context& ctx, const std::string& path) const;
};

}  // namespace kestrova::signalclient
