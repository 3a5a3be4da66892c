#include "update/signature.h"

#include "base/format.h"
#include "identity/roots/embedded.h"
#include "kep/labels.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/ed25519ctx.h"
#include "update/errors.h"

namespace kestrova::update {
namespace {

// Canonical padded standard base64: decoding and encoding again gives the same text.
base::Result<crypto::Bytes> decodeCanonical(std::string_view text) {
  auto raw = crypto::DecodeStdBase64(text);
  if (!raw) return base::Fail(raw.error());
  if (crypto::EncodeStdBase64(*raw) != text) {
    return base::Fail(base::Error::New("not canonical base64"));
  }
  return raw;
}

std::string_view asText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

base::Result<PublicKey> ParsePublicKey(std::string_view text) {
  auto raw = decodeCanonical(text);
  if (!raw || raw->size() != 32) {
    return base::Fail(base::Errorf("update: malformed public key %q", text));
  }
  PublicKey key{};
  std::copy(raw->begin(), raw->end(), key.begin());
  return key;
}

base::Result<std::vector<PublicKey>> TrustedKeysFrom(std::span<const std::string> stored) {
  std::vector<PublicKey> keys;
  for (size_t i = 0; i < stored.size(); ++i) {
    auto key = ParsePublicKey(stored[i]);
    if (!key) return base::Fail(base::Errorf("update key %d: %w", i, key.error()));
    keys.push_back(*key);
  }
  return keys;
}

base::Result<std::vector<PublicKey>> TrustedKeys() {
  const roots::FileTree& tree = roots::EmbeddedTrust();
  auto entries = tree.ReadDir("production");
  if (!entries)
    return base::Fail(base::Errorf("update: read the built-in keys: %w", entries.error()));
  bool present = false;
  for (const roots::DirEntry& e : *entries)
    present = present || (!e.dir && e.name == "update.keys");
  if (!present) return std::vector<PublicKey>{};
  auto text = tree.ReadFile("production/update.keys");
  if (!text) return base::Fail(base::Errorf("update: read the built-in keys: %w", text.error()));
  const std::vector<std::string> stored = internal::splitStoredKeys(*text);
  return TrustedKeysFrom(stored);
}

namespace internal {

std::vector<std::string> splitStoredKeys(std::string_view file) {
  std::vector<std::string> keys;
  while (!file.empty()) {
    const size_t nl = file.find('\n');
    std::string_view line = file.substr(0, nl);
    if (!line.empty()) keys.emplace_back(line);
    if (nl == std::string_view::npos) break;
    file.remove_prefix(nl + 1);
  }
  return keys;
}

base::Result<std::array<uint8_t, 64>> decodeSignature(std::span<const uint8_t> file) {
  if (file.size() > kMaxSignatureBytes) {
    return base::Fail(base::Errorf("%w: %d bytes", ErrBadSignature, file.size()));
  }
  std::string_view text = asText(file);
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  auto raw = decodeCanonical(text);
  if (!raw || raw->size() != 64) return base::Fail(base::Errorf("%w: malformed", ErrBadSignature));
  std::array<uint8_t, 64> sig{};
  std::copy(raw->begin(), raw->end(), sig.begin());
  return sig;
}

}  // namespace internal

base::Error Verify(std::span<const uint8_t> manifest, std::span<const uint8_t> signature,
                   std::span<const PublicKey> keys) {
  if (keys.empty()) return ErrNoKeys;
  if (manifest.size() > kMaxManifestBytes) {
    return base::Errorf("%w: manifest of %d bytes", ErrBadSignature, manifest.size());
  }
  auto sig = internal::decodeSignature(signature);
  if (!sig) return sig.error();
  for (const PublicKey& key : keys) {
    if (crypto::Ed25519ctxVerify(key, manifest, kep::kLabelUpdateManifest, *sig)) return {};
  }
  return ErrBadSignature;
}

base::Result<Manifest> VerifyManifest(std::span<const uint8_t> manifest,
                                      std::span<const uint8_t> signature,
                                      std::span<const PublicKey> keys) {
  if (base::Error err = Verify(manifest, signature, keys)) return base::Fail(err);
  return Parse(manifest);
}

}  // namespace kestrova::update
