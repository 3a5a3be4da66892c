#include "identity/pins.h"

#include <algorithm>

#include "base/format.h"
#include "base/secret.h"
#include "fsutil/fsutil.h"
#include "identity/device.h"
#include "identity/device_internal.h"
#include "identity/files.h"
#include "identity/initlock.h"
#include "kep/codes.h"
#include "kep/id.h"

namespace kestrova::identity {

namespace {

constexpr std::string_view kPinsHeaderName = "KEPINS";
constexpr size_t kCountSize = 4;

base::Error corrupt(std::string_view fault) {
  return base::Errorf("%s: %w", fault, ErrPinsCorrupt);
}

}  // namespace

base::Result<pinTable> decodePins(const sealedCipher& aead, crypto::ByteView file) {
  auto opened = aead.Open(file);
  if (!opened) {
    return base::Fail(corrupt(opened.error() == sealedFault::kBadHeader ? "bad header or length"
                                                                        : "authentication failed"));
  }
  // The plaintext wipes itself on every way out from here.
  const base::SecretBytes& plain = *opened;
  const std::span<const uint8_t> table = plain.span();
  if (table.size() < kCountSize) return base::Fail(corrupt("short table"));
  const uint64_t n = uint64_t{table[0]} << 24 | uint64_t{table[1]} << 16 | uint64_t{table[2]} << 8 |
                     uint64_t{table[3]};
  if (n > kMaxPins || table.size() != kCountSize + kPinRecordSize * n) {
    return base::Fail(corrupt("table size mismatch"));
  }
  pinTable out;
  std::string_view prev;  // the first record is compared with the empty text
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t* rec = table.data() + kCountSize + kPinRecordSize * i;
    const std::string_view id(reinterpret_cast<const char*>(rec), 9);
    if (!kep::ValidID(id) || id <= prev) return base::Fail(corrupt("bad or unsorted record"));
    std::array<uint8_t, 32> key;
    std::copy_n(rec + 9, key.size(), key.begin());
    // Records arrive in ascending order, so each goes to the end of the map.
    out.emplace_hint(out.end(), std::string(id), key);
    prev = id;
  }
  return out;
}

base::Result<crypto::Bytes> encodePins(const sealedCipher& aead, const pinTable& table) {
  const size_t n = table.size();
  base::SecretBytes plain(kCountSize + kPinRecordSize * n);
  uint8_t* p = plain.data();
  *p++ = static_cast<uint8_t>(n >> 24);
  *p++ = static_cast<uint8_t>(n >> 16);
  *p++ = static_cast<uint8_t>(n >> 8);
  *p++ = static_cast<uint8_t>(n);
  // The map is ordered by ID, which is the file's order.
  for (const auto& [id, key] : table) {
    p = std::copy(id.begin(), id.end(), p);
    p = std::copy(key.begin(), key.end(), p);
  }
  return aead.Seal(plain.span());
}

PinStore::PinStore(std::filesystem::path path, sealedCipher aead, base::Clock& clock)
    : path_(std::move(path)), aead_(std::move(aead)), clock_(clock) {}

std::optional<std::array<uint8_t, 32>> PinStore::Get(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = pins_.find(id);
  if (it == pins_.end()) return std::nullopt;
  return it->second;
}

PinStatus PinStore::Check(std::string_view id, crypto::ByteView key) const {
  auto pinned = Get(id);
  if (!pinned) return PinStatus::PinUnknown;
  if (key.size() == pinned->size() && crypto::ConstantTimeEqual(*pinned, key)) {
    return PinStatus::PinMatch;
  }
  return PinStatus::PinMismatch;
}

size_t PinStore::Len() const {
  std::lock_guard lock(mu_);
  return pins_.size();
}

std::vector<Pin> PinStore::List() const {
  std::lock_guard lock(mu_);
  std::vector<Pin> out;
  out.reserve(pins_.size());
  for (const auto& [id, key] : pins_) out.push_back(Pin{id, key});
  return out;
}

base::Result<pinTable> PinStore::read() const {
  auto data = fsutil::ReadFileLimited(path_, kMaxPinsFile, clock_);
  if (!data) {
    if (base::IsNotExist(data.error())) return pinTable{};
    return base::Fail(base::Errorf("identity: pins: read: %v: %w", data.error(), ErrPinsCorrupt));
  }
  auto table = decodePins(aead_, *data);
  if (!table) return base::Fail(base::Errorf("identity: pins: %w", table.error()));
  return table;
}

base::Error PinStore::reload() {
  std::lock_guard lock(mu_);
  auto table = read();
  if (!table) return table.error();
  pins_ = std::move(*table);
  return {};
}

base::Error PinStore::update(const pinEdit& edit) {
  std::lock_guard lock(mu_);
  auto release = lockSecrets(path_.parent_path(), clock_);
  if (!release) return base::Errorf("identity: pins: %w", release.error());

  base::Error err = [&]() -> base::Error {
    auto fresh = read();
    if (!fresh) return fresh.error();
    auto changed = edit(*fresh);
    if (!changed) return changed.error();
    if (*changed) {
      auto file = encodePins(aead_, *fresh);
      if (!file) return base::Errorf("identity: pins: %w", file.error());
      if (base::Error werr = fsutil::WriteFileAtomic(path_, *file, 0600, clock_)) {
        return base::Errorf("identity: pins: %w", werr);
      }
    }
    pins_ = std::move(*fresh);
    return {};
  }();

  base::Error relErr = (*release)();
  if (!err && relErr) err = base::Errorf("identity: pins: %w", relErr);
  return err;
}

base::Error PinStore::Set(std::string_view id, crypto::ByteView key) {
  if (!kep::ValidID(id)) return base::Errorf("identity: pins: set %q: %w", id, kep::ErrInvalidID);
  if (key.size() != 32) {
    return base::Errorf("identity: pins: set %s: key is %d bytes: %w", id, key.size(),
                        kep::ErrInvalidKey);
  }
  std::array<uint8_t, 32> k;
  std::copy(key.begin(), key.end(), k.begin());
  return update([&](pinTable& table) -> base::Result<bool> {
    auto it = table.find(id);
    if (it == table.end() && table.size() >= kMaxPins) {
      return base::Fail(
          base::Errorf("identity: pins: set %s: table holds the maximum of %d pins", id, kMaxPins));
    }
    if (it == table.end()) {
      table.emplace(std::string(id), k);
    } else {
      it->second = k;
    }
    // Reported as a change even when the same key was pinned, so every Set rewrites the file.
    return true;
  });
}

base::Error PinStore::Forget(std::string_view id) {
  return update([&](pinTable& table) -> base::Result<bool> {
    auto it = table.find(id);
    if (it == table.end()) return false;
    table.erase(it);
    return true;
  });
}

base::Result<std::shared_ptr<PinStore>> openPins(const Device& device,
                                                 std::shared_ptr<PinStore>& slot) {
  if (!slot) {
    auto key = internal::deviceAccess::subkey(device, "pins");
    if (!key) return base::Fail(key.error());
    auto aead = sealedCipher::New(kPinsHeaderName, key->span());
    key->Clear();
    if (!aead) return base::Fail(base::Errorf("identity: pins: %w", aead.error()));
    slot = std::make_shared<PinStore>(
        std::filesystem::path(internal::deviceAccess::dir(device)) / kPinsFile, std::move(*aead),
        internal::deviceAccess::clock(device));
  }
  if (base::Error err = slot->reload()) return base::Fail(err);
  return slot;
}

}  // namespace kestrova::identity
