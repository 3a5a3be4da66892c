// Ed25519 (pure, no pre-hash and no context).
#include <openssl/evp.h>

#include "base/format.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/internal.h"

namespace kestrova::crypto {

using internal::Fatal;
using internal::MdCtxPtr;
using internal::Ptr;

base::Result<Ed25519Key> Ed25519Key::FromSeed(ByteView seed32) {
  if (seed32.size() != kEd25519SeedSize) {
    return base::Fail(base::Errorf("%w: ed25519 seed is %d bytes, want %d", ErrInvalidKey,
                                   seed32.size(), kEd25519SeedSize));
  }
  EvpPkeyPtr key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed32.data(), seed32.size()));
  if (!key) return base::Fail(internal::OpenSSLFailure("ed25519 key from seed"));
  return Ed25519Key(std::move(key));
}

Ed25519Key Ed25519Key::Generate() {
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (raw == nullptr) Fatal("ed25519 keygen");
  return Ed25519Key(EvpPkeyPtr(raw));
}

Ed25519Key::Ed25519Key(const Ed25519Key& other) : key_(UpRef(other.key_.get())) {}

Ed25519Key& Ed25519Key::operator=(const Ed25519Key& other) {
  if (this != &other) key_ = UpRef(other.key_.get());
  return *this;
}

base::SecretBytes Ed25519Key::Seed() const {
  base::SecretBytes seed(kEd25519SeedSize);
  size_t len = seed.size();
  if (!key_ || EVP_PKEY_get_raw_private_key(key_.get(), seed.data(), &len) != 1 ||
      len != kEd25519SeedSize) {
    Fatal("ed25519 seed");
  }
  return seed;
}

std::array<uint8_t, 32> Ed25519Key::Public() const {
  std::array<uint8_t, 32> pub{};
  size_t len = pub.size();
  if (!key_ || EVP_PKEY_get_raw_public_key(key_.get(), pub.data(), &len) != 1 ||
      len != pub.size()) {
    Fatal("ed25519 public key");
  }
  return pub;
}

std::array<uint8_t, 64> Ed25519Key::Sign(ByteView msg) const {
  std::array<uint8_t, 64> sig{};
  size_t len = sig.size();
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!key_ || !ctx ||
      EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key_.get(), nullptr) !=
          1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, Ptr(msg), msg.size()) != 1 || len != sig.size()) {
    Fatal("ed25519 sign");
  }
  return sig;
}

bool Ed25519Verify(ByteView pub32, ByteView msg, ByteView sig) {
  if (pub32.size() != kEd25519PublicKeySize || sig.size() != kEd25519SignatureSize) {
    return false;
  }
  EvpPkeyPtr key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub32.data(), pub32.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  const bool ok = key && ctx &&
                  EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(),
                                          nullptr) == 1 &&
                  EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), Ptr(msg), msg.size()) == 1;
  internal::DrainErrors();
  return ok;
}

}  // namespace kestrova::crypto
