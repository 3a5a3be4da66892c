#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/format.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/internal.h"
#include "platform/crypto/native.h"

namespace kestrova::crypto {

ByteView AsBytes(std::string_view s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

void EvpPkeyDeleter::operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }

EvpPkeyPtr UpRef(EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_up_ref(key) != 1) return nullptr;
  return EvpPkeyPtr(key);
}

bool ConstantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace internal {

const unsigned char* Ptr(ByteView v) {
  static const unsigned char kEmpty[1] = {0};
  return v.empty() ? kEmpty : v.data();
}

std::string DrainErrors() {
  std::string out;
  const char* file = nullptr;
  int line = 0;
  const char* func = nullptr;
  const char* data = nullptr;
  int flags = 0;
  while (unsigned long code = ERR_get_error_all(&file, &line, &func, &data, &flags)) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof(buf));
    if (!out.empty()) out += "; ";
    out += buf;
    if ((flags & ERR_TXT_STRING) != 0 && data != nullptr && *data != '\0') {
      out += " (";
      out += data;
      out += ")";
    }
  }
  return out;
}

base::Error OpenSSLFailure(std::string_view op) {
  std::string detail = DrainErrors();
  if (detail.empty()) return base::Errorf("%w: %s", ErrInternal, op);
  return base::Errorf("%w: %s: %s", ErrInternal, op, detail);
}

void Fatal(std::string_view op) {
  std::string detail = DrainErrors();
  std::fprintf(stderr, "crypto: %.*s failed: %s\n", static_cast<int>(op.size()), op.data(),
               detail.empty() ? "unknown OpenSSL error" : detail.c_str());
  std::abort();
}

}  // namespace internal
}  // namespace kestrova::crypto
