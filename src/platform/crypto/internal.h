// Helpers shared by the crypto layer's sources; not part of its interface.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/native.h"

namespace kestrova::crypto::internal {

template <class T, void (*Free)(T*)>
struct FreeWith {
  void operator()(T* p) const { Free(p); }
};

using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, FreeWith<EVP_MD_CTX, EVP_MD_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, FreeWith<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, FreeWith<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using KdfPtr = std::unique_ptr<EVP_KDF, FreeWith<EVP_KDF, EVP_KDF_free>>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, FreeWith<EVP_KDF_CTX, EVP_KDF_CTX_free>>;

struct BioDeleter {
  void operator()(BIO* p) const { BIO_free_all(p); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// OpenSSL wants a non-null pointer even for empty inputs in a few places; an empty span may
// have a null data().
const unsigned char* Ptr(ByteView v);

// Drains OpenSSL's thread-local error queue into one line ("" when it is empty).
std::string DrainErrors();

// ErrInternal wrapped with the failed operation and OpenSSL's own error text. Drains the queue.
base::Error OpenSSLFailure(std::string_view op);

// For operations that cannot fail on valid inputs except by running out of memory: report
// what failed and abort rather than return a wrong value.
[[noreturn]] void Fatal(std::string_view op);

}  // namespace kestrova::crypto::internal
