// The development service's transparency log: every device certificate the fake PKI issues is
// appended as a leaf (RFC 6962 hashing), and heads are signed with the log's own Ed25519 key.
// Served as GET "/v1/transparency/sth", "/v1/transparency/proof?leaf=…&tree_size=N" and
// "/v1/transparency/consistency?first=N&second=M"; an unknown leaf answers 404.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "kep/tlog.h"
#include "platform/crypto/crypto.h"
#include "platform/net/http.h"

namespace kestrova::testing::devservice {

inline constexpr std::string_view kTransparencyPrefix = "/v1/transparency/";

class TransparencyLog {
 public:
  explicit TransparencyLog(base::Clock& clock);
  // A log that signs with a given key (a development trust folder's), which devices already pin.
  TransparencyLog(base::Clock& clock, crypto::Ed25519Key key);

  // Appends the certificate (a DER leaf) unless it is logged already.
  void Add(crypto::ByteView der);
  // The log's public key (32 bytes), to be pinned by devices.
  crypto::Bytes PublicKey() const;
  size_t Size() const;
  // The signed head of the first size leaves, stamped with the clock's now in milliseconds.
  kep::STH Head(uint64_t size) const;

  // The documents the endpoints answer with; nothing for a leaf or sizes the log cannot prove.
  std::string HeadJSON() const;
  std::optional<std::string> ProofJSON(const kep::TLogHash& certKey, uint64_t treeSize) const;
  std::optional<std::string> ConsistencyJSON(uint64_t first, uint64_t second) const;

  void Install(net::HttpServer& server);

 private:
  kep::STH headLocked(uint64_t size) const;

  base::Clock* clock_;
  crypto::Ed25519Key key_;
  mutable std::mutex mu_;
  std::vector<kep::TLogHash> leaves_;
  std::map<kep::TLogHash, size_t> index_;
};

}  // namespace kestrova::testing::devservice
