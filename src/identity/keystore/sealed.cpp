// The key store over a sealer: the entry format, its checks and the order of the steps.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "base/random.h"
#include "identity/keystore/blobdir.h"
#include "identity/keystore/keystore.h"
#include "platform/crypto/crypto.h"

namespace kestrova::keystore {

namespace fs = std::filesystem;

namespace {

constexpr uint8_t kMagic[4] = {'K', 'E', 'K', 'D'};
constexpr uint8_t kVersion = 0x01;
constexpr size_t kHeader = sizeof kMagic + 1;

base::Error CheckName(std::string_view name) {
  if (!ValidName(name)) return base::Errorf("%w: %q", ErrInvalidName, name);
  return base::Error();
}

// The sealer's entropy: the purpose label, then the name, so that an entry copied to another
// name cannot be unsealed there.
std::vector<uint8_t> Entropy(std::string_view name) {
  std::vector<uint8_t> e(kep::kLabelKeystoreEntropy.begin(), kep::kLabelKeystoreEntropy.end());
  e.insert(e.end(), name.begin(), name.end());
  return e;
}

// HMAC-SHA-256 over magic | version | len(name) | name | sealed.
std::array<uint8_t, kTagSize> Tag(std::span<const uint8_t> mac_key, std::string_view name,
                                  std::span<const uint8_t> sealed) {
  std::vector<uint8_t> msg(std::begin(kMagic), std::end(kMagic));
  msg.push_back(kVersion);
  msg.push_back(static_cast<uint8_t>(name.size()));  // 1..64, checked by ValidName
  msg.insert(msg.end(), name.begin(), name.end());
  msg.insert(msg.end(), sealed.begin(), sealed.end());
  return crypto::HmacSha256(mac_key, msg);
}

class SealedStore final : public Store {
 public:
  SealedStore(fs::path dir, std::shared_ptr<sealer::Sealer> sealer)
      : dir_(std::move(dir)), sealer_(std::move(sealer)) {}

  base::Error Save(std::string_view name, std::span<const uint8_t> secret) override {
    if (base::Error err = CheckName(name)) return err;
    if (secret.empty()) return ErrEmpty;
    if (secret.size() > kMaxSecret) {
      return base::Errorf("%w: %d bytes, limit %d", ErrTooLarge, secret.size(), kMaxSecret);
    }
    // MAC key and secret, wiped when this buffer goes away on every way out.
    base::SecretBytes plaintext(kMacKeySize + secret.size());
    base::RandomFill(plaintext.span().first(kMacKeySize));
    std::copy(secret.begin(), secret.end(), plaintext.data() + kMacKeySize);

    // While other entries exist, a missing master key is only out of reach: a new one would
    // leave them unopenable for good, so none is made.
    auto sealed = HasOtherEntries(name)
                      ? sealer_->SealWithExistingKey(plaintext.span(), Entropy(name))
                      : sealer_->Seal(plaintext.span(), Entropy(name));
    if (!sealed) {
      return base::Errorf("keystore: save %q: %w", name, base::Errorf("seal: %w", sealed.error()));
    }
    if (sealed->empty()) {
      return base::Errorf("keystore: save %q: %w", name,
                          base::Error::New("seal returned an empty blob"));
    }
    std::vector<uint8_t> blob(std::begin(kMagic), std::end(kMagic));
    blob.push_back(kVersion);
    blob.insert(blob.end(), sealed->begin(), sealed->end());
    const auto tag = Tag(plaintext.span().first(kMacKeySize), name, *sealed);
    blob.insert(blob.end(), tag.begin(), tag.end());
    // Never write an entry that Load would refuse: that would report a lost secret as saved.
    if (blob.size() > kMaxBlob) {
      return base::Errorf("keystore: save %q: sealed entry of %d bytes exceeds %d bytes", name,
                          blob.size(), kMaxBlob);
    }
    return dir_.Write(name, blob);
  }

  base::Result<base::SecretBytes> Load(std::string_view name) override {
    if (base::Error err = CheckName(name)) return base::Fail(err);
    auto blob = dir_.Read(name);
    if (!blob) return base::Fail(blob.error());
    if (blob->size() < kMinBlob ||
        !std::equal(std::begin(kMagic), std::end(kMagic), blob->data()) ||
        (*blob)[sizeof kMagic] != kVersion) {
      return base::Fail(
          base::Errorf("keystore: load %q: unknown blob format: %w", name, ErrSecretCorrupt));
    }
    const std::span<const uint8_t> all(*blob);
    const auto sealed = all.subspan(kHeader, all.size() - kHeader - kTagSize);
    const auto stored_tag = all.last(kTagSize);

    auto plaintext = sealer_->Unseal(sealed, Entropy(name));
    if (!plaintext) {
      // A sealing that can never be opened is a corrupt entry; a sealer that cannot work just
      // now (its key unreadable, say) is not, so that callers do not give the secret up.
      if (base::Is(plaintext.error(), sealer::ErrNotAuthentic)) {
        return base::Fail(
            base::Errorf("keystore: load %q: %w", name,
                         base::Errorf("unseal: %w: %w", ErrSecretCorrupt, plaintext.error())));
      }
      return base::Fail(base::Errorf("keystore: load %q: %w", name,
                                     base::Errorf("unseal: %w", plaintext.error())));
    }
    if (plaintext->empty()) {
      return base::Fail(
          base::Errorf("keystore: load %q: %w", name,
                       base::Errorf("unseal returned an empty secret: %w", ErrSecretCorrupt)));
    }
    if (plaintext->size() <= kMacKeySize) {
      return base::Fail(base::Errorf("keystore: load %q: decrypted payload too short: %w", name,
                                     ErrSecretCorrupt));
    }
    const auto want = Tag(plaintext->span().first(kMacKeySize), name, sealed);
    if (!crypto::ConstantTimeEqual(want, stored_tag)) {
      return base::Fail(
          base::Errorf("keystore: load %q: integrity check failed: %w", name, ErrSecretCorrupt));
    }
    return base::SecretBytes(plaintext->span().subspan(kMacKeySize));
  }

  base::Error Delete(std::string_view name) override {
    if (base::Error err = CheckName(name)) return err;
    return dir_.Remove(name);
  }

  std::string Kind() const override { return sealer_->Kind(); }
  bool Weak() const override { return sealer_->Weak(); }

 private:
  // Whether the folder holds an entry file of another name (temporary files do not count).
  // When it cannot be listed, entries are assumed.
  // Only sealed entries count: the store's folder may be shared with other files and folders
  // (the default data directory holds the logs and the page data beside the keys), and taking
  // those for entries would refuse the first key of a fresh installation for good.
  bool HasOtherEntries(std::string_view name) const {
    std::error_code ec;
    fs::directory_iterator it(dir_.dir(), ec);
    if (ec) return ec != std::errc::no_such_file_or_directory;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string entry = it->path().filename().string();
      if (entry == name || !ValidName(entry)) continue;
      std::error_code sec;
      if (!fs::is_regular_file(it->symlink_status(sec))) continue;
      std::ifstream in(it->path(), std::ios::binary);
      if (!in) return true;  // a file that cannot be read may well be an entry
      char head[sizeof kMagic] = {};
      if (in.read(head, sizeof head) && std::memcmp(head, kMagic, sizeof kMagic) == 0) return true;
    }
    return static_cast<bool>(ec);
  }

  const BlobDir dir_;
  const std::shared_ptr<sealer::Sealer> sealer_;
};

}  // namespace

base::Result<std::shared_ptr<Store>> NewSealed(std::string_view dir,
                                               std::shared_ptr<sealer::Sealer> sealer) {
  fs::path path(dir);
  if (dir.empty() || !path.is_absolute()) {
    return base::Fail(base::Errorf("keystore: directory must be an absolute path, got %q", dir));
  }
  if (!sealer) return base::Fail(base::Errorf("keystore: sealer is required"));
  std::string clean = path.lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return std::shared_ptr<Store>(std::make_shared<SealedStore>(fs::path(clean), std::move(sealer)));
}

}  // namespace kestrova::keystore
