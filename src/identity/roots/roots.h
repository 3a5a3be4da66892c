// The trust material every build carries: the root CA certificates of the service's PKI and
// the public keys of its transparency log, compiled into the program from the trust folder
// chosen at build time. They are parsed once per process; each root must fit the root profile.
//
// There is no way to add or remove roots at run time. An empty root set is allowed and fails
// closed: the pool is empty, so every service and device chain check fails as untrusted.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "identity/roots/embedded.h"
#include "kep/cert.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/x509.h"
#include "platform/net/tls.h"

namespace kestrova::roots {

// Wrapped by every rejection of a root.
inline const base::Error ErrInvalidRoot = base::Error::New("roots: invalid root certificate");

// A transparency-log public key: the 32 raw bytes of an Ed25519 key.
using LogKey = std::array<uint8_t, 32>;

// A new pool holding every embedded root, or the loading error. Each call builds a fresh
// pool from the list loaded once per process, so a caller may add to its pool without
// touching anyone else's. pool.certs() is what the chain checks take as their roots.
base::Result<net::CertPool> Pool();

// Null when cert fits the root profile, applied in this order: an Ed25519 key under the
// Ed25519 algorithm and a pure Ed25519 signature; basic constraints present and CA; key usage
// with keyCertSign; self-issued (subject and issuer are the same bytes); self-signed. Validity
// dates, path length and extended key usages are not looked at. Errors wrap ErrInvalidRoot.
base::Error CheckRoot(const crypto::Certificate& cert);

// The certificates of every CERTIFICATE block of text, in order, each of which has passed
// CheckRoot. Text outside blocks is skipped; a block of another type, a block with headers,
// a damaged block and a text without any block are refused. Errors wrap ErrInvalidRoot.
base::Result<std::vector<crypto::Certificate>> ParsePEM(std::string_view text);

// The roots of every "*.pem" file of folder (in name order, byte order; folders and other
// files are skipped). The first failure ends the load and nothing of it is returned.
base::Result<kep::CertList> loadEmbedded(const FileTree& tree, std::string_view folder);

// The trust material of one tree. Each list is loaded at most once, on first use, and the
// result, an error included, is kept for the life of the object: a failed load fails every
// later call the same way without reading the tree again. Safe for any number of threads: the
// first caller loads while the others wait for its result. The tree must outlive the object.
class TrustSet {
 public:
  TrustSet(const FileTree& tree, std::string folder) : tree_(tree), folder_(std::move(folder)) {}
  TrustSet(const TrustSet&) = delete;
  TrustSet& operator=(const TrustSet&) = delete;

  base::Result<net::CertPool> Pool() const;
  // A fresh copy of the log keys.
  base::Result<std::vector<LogKey>> TransparencyKeys() const;

 private:
  const FileTree& tree_;
  const std::string folder_;
  mutable std::once_flag rootsOnce_;
  mutable base::Result<kep::CertList> roots_;
  mutable std::once_flag keysOnce_;
  mutable base::Result<std::vector<LogKey>> keys_;
};

// The process-wide set over the embedded trust folder, behind Pool and TransparencyKeys.
const TrustSet& Embedded();

}  // namespace kestrova::roots
