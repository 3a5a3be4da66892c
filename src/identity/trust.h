// The extra-trust store: the binding of at most one viewer computer that the local user marked
// as extra-trusted, and the notices of sessions that ran under it and were not yet dismissed.
//
// "trust.bin" in the identity directory is a sealed file (sealedfile.h, header "KETRST" 0x00
// 0x01) under the device's subkey("trust"), holding the record as compact JSON:
//
//   {"binding":{"peer_id":"…","key":"<padded standard base64>","name":"…","rights":[…]|null,
//    "created_ms":N,"expires_ms":N,"enabled":B},
//    "pending":[{"sid":"…","peer_id":"…","name":"…","start_ms":N,"end_ms":N,
//                "rights":[…]|null,"files":N},…],
//    "dropped":N}
//
// with the members in exactly this order; "binding" is left out when there is none,
// "pending" when empty and "dropped" when 0. The reader refuses members it does not know at
// every level. Every Update reads the file afresh under the directory lock, runs the edit,
// trims the notices to the newest 32 and writes the file back; a file that cannot be read or
// decoded is never overwritten.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "identity/sealedfile.h"
#include "platform/crypto/crypto.h"

namespace kestrova::identity {

class Device;

// Every failure to read or decode "trust.bin" wraps this.
inline const base::Error ErrTrustCorrupt =
    base::Error::New("identity: trust file is corrupt or not decryptable");

// Largest JSON text of the record.
inline constexpr size_t kMaxTrustJSON = 65536;
// Largest file: header, nonce, JSON, tag (65572 bytes).
inline constexpr int64_t kMaxTrustFile = static_cast<int64_t>(kMaxTrustJSON + kSealedOverhead);
// Notices kept after every Update.
inline constexpr size_t kMaxTrustNotices = 32;

// The one extra-trusted viewer. The store checks only PeerID and Key; the rest is the
// extra-trust manager's and kept as given.
struct ExtraTrustBinding {
  std::string PeerID;               // the viewer's device ID (wire form)
  crypto::Bytes Key;                // its Ed25519 public key (32 bytes)
  std::string Name;                 // the viewer's name as shown to the local user
  std::vector<std::string> Rights;  // granted rights; none is written as null
  int64_t CreatedMs = 0;            // Unix milliseconds
  int64_t ExpiresMs = 0;            // Unix milliseconds
  bool Enabled = false;             // false while the local user has disabled the binding

  friend bool operator==(const ExtraTrustBinding&, const ExtraTrustBinding&) = default;
};

// A session that ran under the binding and that the local user has not dismissed yet.
struct TrustNotice {
  std::string SID;                  // the session's identifier; the key of dismissal
  std::string PeerID;               // the viewer's device ID
  std::string Name;                 // the viewer's name
  int64_t StartMs = 0;              // Unix milliseconds
  int64_t EndMs = 0;                // Unix milliseconds
  std::vector<std::string> Rights;  // the rights the session ran with; none is written as null
  int64_t Files = 0;                // files transferred in the session

  friend bool operator==(const TrustNotice&, const TrustNotice&) = default;
};

// The content of "trust.bin".
struct TrustRecord {
  std::optional<ExtraTrustBinding> Binding;
  std::vector<TrustNotice> Pending;  // oldest first
  // Notices dropped for the limit of 32 since the list was last empty.
  int64_t Dropped = 0;

  friend bool operator==(const TrustRecord&, const TrustRecord&) = default;
};

// The record's JSON text, compact, members in the fixed order. Refuses (bare problem texts) a
// record the reader would not take back: a binding whose ID is not a valid device ID or whose
// key is not 32 bytes, a text that is not UTF-8, an integer beyond ±(2^53-1).
base::Result<std::string> marshalTrustRecord(const TrustRecord& record);
// Reads the JSON text strictly: a JSON object whose members, at every level, are the known
// ones with their types (an absent or null member keeps its empty value), nothing else. The
// binding's ID and key are not checked here. Errors are bare problem texts.
base::Result<TrustRecord> unmarshalTrustRecord(std::string_view text);

// The whole "trust.bin" for record; failures read "identity: trust: …" as the store reports them.
base::Result<crypto::Bytes> encodeTrust(const sealedCipher& aead, const TrustRecord& record);
// The record of a whole "trust.bin"; every failure wraps ErrTrustCorrupt.
base::Result<TrustRecord> decodeTrust(const sealedCipher& aead, crypto::ByteView file);

// An edit of Update: changes the record in place, or fails (and nothing is written). It runs
// with the store's locks held and must not call back into the store.
using TrustEdit = std::function<base::Error(TrustRecord&)>;

class TrustStore {
 public:
  TrustStore(std::filesystem::path path, sealedCipher aead, base::Clock& clock);
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  // The current record; a missing file gives the empty record.
  base::Result<TrustRecord> Load() const;
  // Reads the record afresh, runs edit on it, trims the notices to the newest 32 and writes
  // it, also when the edit changed nothing. The edit's error is returned as it is.
  base::Error Update(const TrustEdit& edit);

  const std::filesystem::path& path() const { return path_; }

 private:
  base::Result<TrustRecord> read() const;

  const std::filesystem::path path_;
  const sealedCipher aead_;
  base::Clock& clock_;
  mutable std::mutex mu_;
};

// The device's Trust operation: a new store for the device's "trust.bin" under
// subkey("trust"). It reads no file.
base::Result<std::unique_ptr<TrustStore>> openTrust(const Device& device);

}  // namespace kestrova::identity
