// AES-256-GCM with a 12-byte nonce and a 16-byte tag appended to the ciphertext.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>

#include "base/format.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/internal.h"

namespace kestrova::crypto {
namespace {

using internal::CipherCtxPtr;
using internal::OpenSSLFailure;

// EVP's update calls take int lengths; longer inputs go through in pieces.
constexpr size_t kChunk = size_t{1} << 30;

base::Error CheckSizes(ByteView key, ByteView nonce) {
  if (key.size() != kAesGcmKeySize) {
    return base::Errorf("%w: aes-256-gcm key is %d bytes, want %d", ErrInvalidKey, key.size(),
                        kAesGcmKeySize);
  }
  if (nonce.size() != kAesGcmNonceSize) {
    return base::Errorf("%w: aes-gcm nonce is %d bytes, want %d", ErrInvalidNonce, nonce.size(),
                        kAesGcmNonceSize);
  }
  return {};
}

// Feeds the associated data (out == nullptr) or the text through the cipher.
bool Feed(EVP_CIPHER_CTX* ctx, bool encrypt, ByteView in, uint8_t* out) {
  size_t done = 0;
  while (done < in.size()) {
    const size_t n = std::min(kChunk, in.size() - done);
    int written = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, out ? out + done : nullptr, &written,
                                               in.data() + done, static_cast<int>(n))
                           : EVP_DecryptUpdate(ctx, out ? out + done : nullptr, &written,
                                               in.data() + done, static_cast<int>(n));
    if (ok != 1) return false;
    if (out != nullptr && static_cast<size_t>(written) != n) return false;
    done += n;
  }
  return true;
}

}  // namespace

base::Result<Bytes> AesGcmSeal(ByteView key32, ByteView nonce12, ByteView plaintext, ByteView aad) {
  if (base::Error err = CheckSizes(key32, nonce12)) return base::Fail(err);
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key32.data(),
                                 nonce12.data()) != 1) {
    return base::Fail(OpenSSLFailure("aes-gcm seal init"));
  }
  Bytes out(plaintext.size() + kAesGcmTagSize);
  int final_len = 0;
  if (!Feed(ctx.get(), true, aad, nullptr) || !Feed(ctx.get(), true, plaintext, out.data()) ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &final_len) != 1 ||
      final_len != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAesGcmTagSize),
                          out.data() + plaintext.size()) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return base::Fail(OpenSSLFailure("aes-gcm seal"));
  }
  return out;
}

base::Result<Bytes> AesGcmOpen(ByteView key32, ByteView nonce12, ByteView sealed, ByteView aad) {
  if (base::Error err = CheckSizes(key32, nonce12)) return base::Fail(err);
  if (sealed.size() < kAesGcmTagSize) {
    return base::Fail(base::Errorf("%w: sealed message of %d bytes is shorter than its tag",
                                   ErrDecrypt, sealed.size()));
  }
  const ByteView ct = sealed.first(sealed.size() - kAesGcmTagSize);
  const ByteView tag = sealed.last(kAesGcmTagSize);
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key32.data(),
                                 nonce12.data()) != 1) {
    return base::Fail(OpenSSLFailure("aes-gcm open init"));
  }
  Bytes out(ct.size());
  // The tag is only compared in DecryptFinal; until then out holds unauthenticated plaintext,
  // which is wiped on failure so that no caller can see it.
  if (!Feed(ctx.get(), false, aad, nullptr) || !Feed(ctx.get(), false, ct, out.data()) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAesGcmTagSize),
                          const_cast<uint8_t*>(tag.data())) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return base::Fail(OpenSSLFailure("aes-gcm open"));
  }
  int final_len = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + out.size(), &final_len) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    internal::DrainErrors();
    return base::Fail(ErrDecrypt);
  }
  return out;
}

}  // namespace kestrova::crypto
