// The peer key pin store: for every other device this installation had a session with, the
// Ed25519 public key that device used (trust on first use).
//
// "pins.bin" in the identity directory is a sealed file (sealedfile.h, header "KEPINS" 0x00
// 0x01) under the device's subkey("pins"). Its content, the table:
//
//   n (4 bytes, big-endian, 0..100000) | n records of device ID (9 ASCII digits) | key (32)
//
// with the records in ascending ID order and no ID twice. Every change reads the file afresh
// under the directory lock, edits that table and writes it back, so pins that another process
// wrote in between are kept. A file that cannot be read or decoded is never overwritten.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "identity/sealedfile.h"
#include "platform/crypto/crypto.h"

namespace kestrova::identity {

class Device;

// Every failure to read or decode "pins.bin" wraps this.
inline const base::Error ErrPinsCorrupt =
    base::Error::New("identity: pins file is corrupt or not decryptable");

// Most pins in the table.
inline constexpr size_t kMaxPins = 100000;
// Size of one record: ID and key.
inline constexpr size_t kPinRecordSize = 9 + 32;
// Largest file: header, nonce, count, records, tag (4100040 bytes).
inline constexpr int64_t kMaxPinsFile = static_cast<int64_t>(
    kSealedHeaderSize + kSealedNonceSize + 4 + kPinRecordSize * kMaxPins + kSealedTagSize);

// The result of Check.
enum class PinStatus : int {
  PinUnknown = 0,   // no pin for this device ID
  PinMatch = 1,     // the pinned key equals the given key
  PinMismatch = 2,  // a different key is pinned (a key of another length counts as different)
};

// One row of List.
struct Pin {
  std::string ID;
  std::array<uint8_t, 32> Key{};

  friend bool operator==(const Pin&, const Pin&) = default;
};

// The table: device ID (wire form) -> public key.
using pinTable = std::map<std::string, std::array<uint8_t, 32>, std::less<>>;

// The decoder of a whole "pins.bin"; failures read "<fault>: %w" around ErrPinsCorrupt (the
// store adds "identity: pins: ").
base::Result<pinTable> decodePins(const sealedCipher& aead, crypto::ByteView file);
// The whole "pins.bin" for table, sealed with a fresh nonce.
base::Result<crypto::Bytes> encodePins(const sealedCipher& aead, const pinTable& table);

// One per device identity (the device makes it on the first Pins call and keeps it). All
// operations may be called from any thread. Lookups answer from the table in memory, which
// follows the file after each reload and each change.
class PinStore {
 public:
  // A store over the file path with its cipher; the table starts empty. clock drives the
  // directory lock's waits.
  PinStore(std::filesystem::path path, sealedCipher aead, base::Clock& clock);
  PinStore(const PinStore&) = delete;
  PinStore& operator=(const PinStore&) = delete;

  // A copy of the pinned key of id, or nothing. The ID's form is not checked.
  std::optional<std::array<uint8_t, 32>> Get(std::string_view id) const;
  PinStatus Check(std::string_view id, crypto::ByteView key) const;
  size_t Len() const;
  // Every pin in ascending ID order.
  std::vector<Pin> List() const;

  // Pins key (32 bytes) for id (wire form), replacing an earlier pin of id, and rewrites the
  // file (also when the same key was pinned already).
  base::Error Set(std::string_view id, crypto::ByteView key);
  // Removes the pin of id and rewrites the file when there was one; the ID is not checked.
  base::Error Forget(std::string_view id);

  // Replaces the table in memory with the file's; on failure the table stays as it was.
  base::Error reload();

  const std::filesystem::path& path() const { return path_; }

 private:
  // The edit of a change: changes the table and says whether it changed, or fails.
  using pinEdit = std::function<base::Result<bool>(pinTable&)>;

  base::Result<pinTable> read() const;
  base::Error update(const pinEdit& edit);

  const std::filesystem::path path_;
  const sealedCipher aead_;
  base::Clock& clock_;

  mutable std::mutex mu_;
  pinTable pins_;  // guarded by mu_
};

// The work of the device's Pins operation, for the device to call under its pin-store mutex
// with the slot where it keeps its store: makes the store on the first call (from
// subkey("pins")), reloads it from the file and returns it. A failed reload is returned as an
// error and leaves the store in the slot with its previous table.
base::Result<std::shared_ptr<PinStore>> openPins(const Device& device,
                                                 std::shared_ptr<PinStore>& slot);

}  // namespace kestrova::identity
