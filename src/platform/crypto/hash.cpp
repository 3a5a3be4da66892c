// SHA-256, HMAC-SHA256 and HKDF-SHA256.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <utility>

#include "base/format.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/internal.h"

namespace kestrova::crypto {

using internal::Fatal;
using internal::Ptr;

namespace {
// Fetched once: OpenSSL 3 otherwise looks the algorithm up on every call, which costs more
// than hashing a short message.
const EVP_MD* Sha256MD() {
  static EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) Fatal("sha256 fetch");
    return fetched;
  }();
  return md;
}
}  // namespace

std::array<uint8_t, 32> Sha256(ByteView data) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_Digest(Ptr(data), data.size(), out.data(), &len, Sha256MD(), nullptr) != 1 ||
      len != out.size()) {
    Fatal("sha256");
  }
  return out;
}

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, Sha256MD(), nullptr) != 1) {
    Fatal("sha256 init");
  }
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(ctx_); }

Sha256Hasher::Sha256Hasher(Sha256Hasher&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void Sha256Hasher::Update(ByteView data) {
  // A moved-from hasher starts afresh rather than crash.
  if (ctx_ == nullptr) *this = Sha256Hasher();
  if (data.empty()) return;
  if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) Fatal("sha256 update");
}

std::array<uint8_t, 32> Sha256Hasher::Finish() {
  if (ctx_ == nullptr) *this = Sha256Hasher();
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1 || len != out.size() ||
      EVP_DigestInit_ex(ctx_, Sha256MD(), nullptr) != 1) {
    Fatal("sha256 final");
  }
  return out;
}

std::array<uint8_t, 32> HmacSha256(ByteView key, ByteView data) {
  std::array<uint8_t, 32> out{};
  size_t len = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, Ptr(key), key.size(), Ptr(data),
                data.size(), out.data(), out.size(), &len) == nullptr ||
      len != out.size()) {
    Fatal("hmac-sha256");
  }
  return out;
}

base::Result<base::SecretBytes> HkdfSha256(ByteView secret, ByteView salt, ByteView info,
                                           size_t len) {
  constexpr size_t kMaxLen = 255 * 32;
  if (len == 0 || len > kMaxLen) {
    return base::Fail(
        base::Errorf("%w: hkdf-sha256 of %d bytes (want 1 to %d)", ErrInvalidLength, len, kMaxLen));
  }
  internal::KdfPtr kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (!kdf) return base::Fail(internal::OpenSSLFailure("hkdf fetch"));
  internal::KdfCtxPtr ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return base::Fail(internal::OpenSSLFailure("hkdf context"));

  // OSSL_PARAM wants mutable pointers; OpenSSL only reads these.
  auto octets = [](const char* name, ByteView v) {
    return OSSL_PARAM_construct_octet_string(name, const_cast<unsigned char*>(Ptr(v)), v.size());
  };
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      octets(OSSL_KDF_PARAM_KEY, secret),
      octets(OSSL_KDF_PARAM_SALT, salt),
      octets(OSSL_KDF_PARAM_INFO, info),
      OSSL_PARAM_construct_end(),
  };
  base::SecretBytes out(len);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    return base::Fail(internal::OpenSSLFailure("hkdf-sha256"));
  }
  return out;
}

}  // namespace kestrova::crypto
