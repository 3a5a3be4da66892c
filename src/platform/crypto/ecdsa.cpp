// ECDSA on P-256 with SHA-256, DER signatures, SubjectPublicKeyInfo and PKCS#8 encodings.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>

#include "base/format.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/internal.h"

namespace kestrova::crypto {
namespace {

using internal::Fatal;
using internal::MdCtxPtr;
using internal::OpenSSLFailure;
using internal::Ptr;

using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO,
                                 internal::FreeWith<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;

bool IsP256(EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_is_a(key, "EC") != 1) return false;
  char name[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_group_name(key, name, sizeof(name), &len) != 1) {
    internal::DrainErrors();
    return false;
  }
  return std::strcmp(name, "prime256v1") == 0 || std::strcmp(name, "P-256") == 0;
}

// A buffer whose contents are wiped when it goes away (for encoded private keys).
struct WipedBytes {
  Bytes b;
  ~WipedBytes() {
    if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  }
};

}  // namespace

EcdsaP256Key EcdsaP256Key::Generate() {
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (raw == nullptr) Fatal("ecdsa p-256 keygen");
  return EcdsaP256Key(EvpPkeyPtr(raw));
}

base::Result<EcdsaP256Key> EcdsaP256Key::FromPEM(std::string_view pem) {
  auto blocks = DecodePEMBlocks(pem);
  if (!blocks) return base::Fail(blocks.error());
  if (blocks->size() != 1) {
    return base::Fail(
        base::Errorf("%w: want one PEM block, have %d", ErrInvalidPEM, blocks->size()));
  }
  WipedBytes der{std::move(blocks->front().bytes)};
  if (blocks->front().type != "PRIVATE KEY") {
    return base::Fail(base::Errorf("%w: PEM block is %q, want \"PRIVATE KEY\"", ErrInvalidPEM,
                                   blocks->front().type));
  }
  const unsigned char* p = der.b.data();
  Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.b.size())));
  if (!info || p != der.b.data() + der.b.size()) {
    internal::DrainErrors();
    return base::Fail(base::Errorf("%w: not a PKCS#8 private key", ErrInvalidKey));
  }
  EvpPkeyPtr key(EVP_PKCS82PKEY(info.get()));
  if (!key) {
    internal::DrainErrors();
    return base::Fail(base::Errorf("%w: unreadable PKCS#8 private key", ErrInvalidKey));
  }
  if (!IsP256(key.get())) {
    return base::Fail(base::Errorf("%w: private key is not an ECDSA P-256 key", ErrInvalidKey));
  }
  internal::PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_check(check.get()) != 1) {
    internal::DrainErrors();
    return base::Fail(base::Errorf("%w: inconsistent P-256 private key", ErrInvalidKey));
  }
  return EcdsaP256Key(std::move(key));
}

EcdsaP256Key::EcdsaP256Key(const EcdsaP256Key& other) : key_(UpRef(other.key_.get())) {}

EcdsaP256Key& EcdsaP256Key::operator=(const EcdsaP256Key& other) {
  if (this != &other) key_ = UpRef(other.key_.get());
  return *this;
}

Bytes EcdsaP256Key::Sign(ByteView msg) const {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  size_t len = 0;
  if (!key_ || !ctx ||
      EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key_.get(), nullptr) !=
          1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, Ptr(msg), msg.size()) != 1) {
    Fatal("ecdsa sign init");
  }
  Bytes sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, Ptr(msg), msg.size()) != 1) {
    Fatal("ecdsa sign");
  }
  sig.resize(len);
  return sig;
}

Bytes EcdsaP256Key::PublicDER() const {
  const int n = key_ ? i2d_PUBKEY(key_.get(), nullptr) : -1;
  if (n <= 0) Fatal("ecdsa public key encoding");
  Bytes out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  if (i2d_PUBKEY(key_.get(), &p) != n) Fatal("ecdsa public key encoding");
  return out;
}

base::Result<std::string> EcdsaP256Key::PrivatePEM() const {
  if (!key_) return base::Fail(base::Errorf("%w: empty ECDSA key", ErrInvalidKey));
  Pkcs8Ptr info(EVP_PKEY2PKCS8(key_.get()));
  if (!info) return base::Fail(OpenSSLFailure("pkcs#8 encoding"));
  const int n = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
  if (n <= 0) return base::Fail(OpenSSLFailure("pkcs#8 encoding"));
  WipedBytes der{Bytes(static_cast<size_t>(n))};
  unsigned char* p = der.b.data();
  if (i2d_PKCS8_PRIV_KEY_INFO(info.get(), &p) != n) {
    return base::Fail(OpenSSLFailure("pkcs#8 encoding"));
  }
  return EncodePEM("PRIVATE KEY", der.b);
}

bool EcdsaP256Verify(EVP_PKEY* pub, ByteView msg, ByteView der_sig) {
  if (!IsP256(pub) || der_sig.empty()) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  const bool ok =
      ctx &&
      EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, pub, nullptr) == 1 &&
      EVP_DigestVerify(ctx.get(), der_sig.data(), der_sig.size(), Ptr(msg), msg.size()) == 1;
  internal::DrainErrors();
  return ok;
}

base::Result<EvpPkeyPtr> ParsePublicKeyDER(ByteView der) {
  const unsigned char* p = der.data();
  EvpPkeyPtr key(der.empty() ? nullptr : d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key || p != der.data() + der.size()) {
    internal::DrainErrors();
    return base::Fail(base::Errorf("%w: not a DER SubjectPublicKeyInfo%s", ErrInvalidKey,
                                   key ? " (trailing bytes)" : ""));
  }
  return key;
}

}  // namespace kestrova::crypto
