// A transparency log's tree built straight from the recursive definitions of RFC 6962: the root
// of any range of leaves, inclusion paths and consistency proofs. The reference that the
// service's log, the proof checks and the client's checker are tested against.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kep/tlog.h"
#include "platform/crypto/crypto.h"

namespace kestrova::testing::tlogtree {

using Hashes = std::vector<kep::TLogHash>;

// The largest power of two below n (n >= 2).
inline uint64_t Split(uint64_t n) { return std::bit_floor(n - 1); }

// MTH(D[n]): the hash of the empty string for no leaves.
inline kep::TLogHash MTH(std::span<const kep::TLogHash> d) {
  if (d.empty()) return crypto::Sha256({});
  if (d.size() == 1) return d[0];
  const size_t k = Split(d.size());
  return kep::TLogNodeHash(MTH(d.first(k)), MTH(d.subspan(k)));
}

// PATH(m, D[n]): the inclusion path of leaf m.
inline Hashes Path(size_t m, std::span<const kep::TLogHash> d) {
  if (d.size() <= 1) return {};
  const size_t k = Split(d.size());
  Hashes out;
  if (m < k) {
    out = Path(m, d.first(k));
    out.push_back(MTH(d.subspan(k)));
  } else {
    out = Path(m - k, d.subspan(k));
    out.push_back(MTH(d.first(k)));
  }
  return out;
}

// SUBPROOF(m, D[n], b); the consistency proof of the first m leaves is SubProof(m, d, true).
inline Hashes SubProof(size_t m, std::span<const kep::TLogHash> d, bool b) {
  if (m == d.size()) return b ? Hashes{} : Hashes{MTH(d)};
  const size_t k = Split(d.size());
  Hashes out;
  if (m <= k) {
    out = SubProof(m, d.first(k), b);
    out.push_back(MTH(d.subspan(k)));
  } else {
    out = SubProof(m - k, d.subspan(k), false);
    out.push_back(MTH(d.first(k)));
  }
  return out;
}

}  // namespace kestrova::testing::tlogtree
