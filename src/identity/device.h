// The device identity: the installation's one long-lived credential.
//
// An Ed25519 key pair whose 32-byte seed lives in the key store ("device.key"), a 32-byte data
// key ("data.key") from which the encrypted stores of the identity directory derive their keys,
// and the device certificate the service's PKI issued for the key, kept in "cert.json" of the
// identity directory. The private key never leaves the key store and this object.
//
// A Device is opened once and shared by many tasks. Locks, always taken in this order:
// opMu_ (whole enrolments, renewals and resets), then the directory lock (initlock.h), then
// mu_ (the key pair, the data key and the held certificate, for the time of a copy).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/secret.h"
#include "base/time.h"
#include "identity/keystore/keystore.h"
#include "kep/devicecert.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/x509.h"
#include "platform/net/tls.h"

namespace kestrova::identity {

inline const base::Error ErrCorrupt = base::Error::New("identity: stored identity is corrupt");
inline const base::Error ErrNotEnrolled = base::Error::New("identity: device is not enrolled");
inline const base::Error ErrIDMismatch =
    base::Error::New("identity: server returned a different device ID");
inline const base::Error ErrDeviceCertExpired =
    base::Error::New("identity: device certificate expired");
inline const base::Error ErrEphemeralExpired =
    base::Error::New("identity: ephemeral device expired");

// Lengths of the two secrets in the key store.
inline constexpr size_t kDeviceSeedSize = 32;
inline constexpr size_t kDataKeySize = 32;
// Length of each key subkey derives.
inline constexpr size_t kSubkeySize = 32;

// The held certificate. Never changed once made: it is replaced whole under the state lock,
// so a reader may keep using the state it read.
struct certState {
  std::string id;                    // device ID (9 digits)
  std::vector<crypto::Bytes> chain;  // exactly two DER certificates: leaf, Device CA
  crypto::Certificate leaf;          // the parsed leaf
  base::Time renewAt{};              // renewal is due from this time on
  bool ephemeral = false;            // a temporary device, never renewed
};

// The device's TLS client certificate: a copy of the chain (leaf, Device CA), the private key
// and the parsed leaf. The key and the leaf are immutable objects shared with the device, so a
// later Reset or renewal never changes a certificate already handed out.
struct TLSCert {
  std::vector<crypto::Bytes> chain;
  crypto::Ed25519Key key;
  crypto::Certificate leaf;

  // The form the TLS layer offers to a server.
  net::TlsCertificate ForTLS() const;
};

// A certificate time given in Unix seconds, held to what base::Time can represent.
base::Time certTime(int64_t unixSeconds);

// When renewal of leaf is due: the service's renewAfterMs (Unix milliseconds) clamped into
// [NotBefore, NotBefore + 2/3 of the lifetime]; the upper end when renewAfterMs is 0 or less.
base::Time renewTime(const crypto::Certificate& leaf, int64_t renewAfterMs);

namespace internal {
class deviceAccess;
}  // namespace internal

class PinStore;
class TrustStore;
class HeadStore;

class Device {
 public:
  // Opens the identity in dir (an absolute path; created with mode 0700 when missing) with the
  // secrets of ks, on the system clock, trusting the embedded roots. Creates the device key
  // and the data key on first use.
  static base::Result<std::shared_ptr<Device>> Open(std::string_view dir,
                                                    std::shared_ptr<keystore::Store> ks);
  // Open with an injected clock (which must outlive the device) and trust anchors (none: the
  // embedded roots).
  static base::Result<std::shared_ptr<Device>> openWith(std::string_view dir,
                                                        std::shared_ptr<keystore::Store> ks,
                                                        base::Clock& clock,
                                                        std::optional<net::CertPool> trust);

  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // The device ID of the held certificate; empty when none.
  std::string ID() const;
  // True when a certificate is held, also an expired one.
  bool Enrolled() const;
  // The held certificate's ephemeral flag; false when none.
  bool Ephemeral() const;
  std::array<uint8_t, 32> PublicKey() const;
  // The short text form of the public key for people to compare.
  std::string Fingerprint() const;
  // A copy of the held chain (leaf, Device CA); empty when not enrolled.
  std::vector<crypto::Bytes> Chain() const;
  // End of validity of the held leaf; the zero time when none.
  base::Time NotAfter() const;
  // The held renewal time; the zero time when none.
  base::Time RenewAfter() const;
  // ErrNotEnrolled (unwrapped) when no certificate is held.
  base::Result<TLSCert> TLSCertificate() const;

  // Pure Ed25519 over msg exactly as given; callers put any context label into msg.
  std::array<uint8_t, 64> Sign(crypto::ByteView msg) const;
  // The key Sign uses, as the object a TLS stack signs a client certificate's proof with: the
  // device's own key object, shared (its seed is never copied out). A key handed out before a
  // Reset stays the old key.
  crypto::Ed25519Key TLSKey() const;

  // The peer key pin store ("pins.bin"), reloaded from its file at every call. The same store
  // is handed out each time; a failed reload keeps its last good table and returns the error.
  base::Result<std::shared_ptr<PinStore>> Pins();
  // The extra-trust store ("trust.bin"); reads no file until used.
  base::Result<std::unique_ptr<TrustStore>> Trust() const;
  // The transparency tree heads of one log server ("tlog-heads.json"); reads no file until used.
  HeadStore TransparencyHeads(std::string_view server) const;

  // Replaces the device key with a new one and drops the certificate ("cert.json" included).
  // The data key and the stores are kept; the next enrolment gets a new device ID.
  base::Error Reset();

 private:
  // ---- For the identity package only (enrolment, TLS and the stores of the directory), through
  // internal::deviceAccess (device_internal.h).
  friend class internal::deviceAccess;

  // The key of the encrypted store name: HKDF-SHA256 of the data key, no salt, info =
  // kep::kLabelStoreSubkey followed by name. The caller's copy is wiped when it goes away.
  base::Result<base::SecretBytes> subkey(std::string_view name) const;
  // A copy of the injected trust anchors, else the embedded roots.
  base::Result<net::CertPool> trustPool() const;
  // Writes st as "cert.json" (atomically, mode 0600). Callers write the file first and swap
  // the held state second.
  base::Error saveCert(const certState& st) const;
  // Replaces the held certificate (null: none) under the state lock.
  void swapCert(std::shared_ptr<const certState> st);
  // The held certificate; null when none.
  std::shared_ptr<const certState> heldCert() const;

  // The operation lock: held for a whole enrolment, renewal or reset, before any other lock.
  std::mutex& opMutex() { return opMu_; }
  const std::string& dir() const { return dir_; }
  base::Clock& clock() const { return clock_; }

  // ---- The device's own steps.

  Device(std::string dir, std::shared_ptr<keystore::Store> ks, base::Clock& clock,
         std::optional<net::CertPool> trust);

  base::Error loadSecrets();
  base::Result<std::pair<base::SecretBytes, bool>> loadOrCreate(std::string_view name,
                                                                size_t length);
  base::Result<std::shared_ptr<const certState>> loadCert();
  base::Result<std::optional<kep::DeviceCert>> verifyStored(const std::vector<crypto::Bytes>& chain,
                                                            const crypto::Certificate& leaf,
                                                            const std::string& id);
  base::Error reset();
  std::array<uint8_t, 32> pubCopy() const;

  const std::string dir_;
  const std::shared_ptr<keystore::Store> ks_;
  base::Clock& clock_;
  const std::optional<net::CertPool> trust_;

  std::mutex opMu_;
  mutable std::shared_mutex mu_;
  std::optional<crypto::Ed25519Key> priv_;  // guarded by mu_; set once the secrets are loaded
  std::array<uint8_t, 32> pub_{};           // guarded by mu_; always priv_'s public key
  base::SecretBytes dataKey_;               // guarded by mu_
  std::shared_ptr<const certState> cert_;   // guarded by mu_
  std::mutex pinsMu_;                       // before the directory lock
  std::shared_ptr<PinStore> pins_;          // guarded by pinsMu_
};

}  // namespace kestrova::identity
