#include "kep/auth.h"

#include <algorithm>

#include "base/format.h"
#include "kep/codes.h"
#include "kep/envelope.h"
#include "kep/id.h"
#include "kep/labels.h"

namespace kestrova::kep {

namespace {

constexpr size_t kIDSize = 9;
constexpr size_t kDigestSize = 32;

base::Error checkNonce(crypto::ByteView nonce) {
  if (nonce.size() != kProofNonceSize) {
    return base::Errorf("nonce is %d bytes, want %d: %w", nonce.size(), kProofNonceSize,
                        ErrBadMessage);
  }
  return {};
}

bool validMethod(std::string_view method) {
  return !method.empty() && method.size() <= kMaxHTTPMethodSize &&
         std::all_of(method.begin(), method.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

bool validPath(std::string_view path) {
  return !path.empty() && path.front() == '/' && path.size() <= kMaxHTTPPathSize &&
         std::all_of(path.begin(), path.end(), [](char c) {
           const auto b = static_cast<unsigned char>(c);
           return b >= 0x21 && b <= 0x7E;
         });
}

void append(crypto::Bytes& out, crypto::ByteView bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}
void append(crypto::Bytes& out, std::string_view text) { append(out, crypto::AsBytes(text)); }

}  // namespace

base::Result<crypto::Bytes> AuthSignedBytes(crypto::ByteView nonce, std::string_view id,
                                            crypto::ByteView binding) {
  if (base::Error err = checkNonce(nonce)) {
    return base::Fail(base::Errorf("auth signed bytes: %w", err));
  }
  if (!ValidID(id))
    return base::Fail(base::Errorf("auth signed bytes: id %q: %w", id, ErrInvalidID));
  if (binding.size() != kChannelBindingSize) {
    return base::Fail(base::Errorf("auth signed bytes: binding is %d bytes, want %d: %w",
                                   binding.size(), kChannelBindingSize, ErrBadMessage));
  }
  crypto::Bytes out;
  out.reserve(kLabelLogin.size() + kProofNonceSize + kIDSize + kChannelBindingSize);
  append(out, kLabelLogin);
  append(out, nonce);
  append(out, id);
  append(out, binding);
  return out;
}

base::Result<crypto::Bytes> EnrollSignedBytes(crypto::ByteView nonce, crypto::ByteView csrDER) {
  if (base::Error err = checkNonce(nonce)) {
    return base::Fail(base::Errorf("enroll signed bytes: %w", err));
  }
  if (csrDER.empty()) {
    return base::Fail(base::Errorf("enroll signed bytes: empty CSR: %w", ErrBadMessage));
  }
  crypto::Bytes out;
  out.reserve(kLabelEnroll.size() + kProofNonceSize + kDigestSize);
  append(out, kLabelEnroll);
  append(out, nonce);
  append(out, crypto::Sha256(csrDER));
  return out;
}

base::Result<crypto::Bytes> RenewSignedBytes(crypto::ByteView nonce, std::string_view id) {
  if (base::Error err = checkNonce(nonce)) {
    return base::Fail(base::Errorf("renew signed bytes: %w", err));
  }
  if (!ValidID(id))
    return base::Fail(base::Errorf("renew signed bytes: id %q: %w", id, ErrInvalidID));
  crypto::Bytes out;
  out.reserve(kLabelRenew.size() + kProofNonceSize + kIDSize);
  append(out, kLabelRenew);
  append(out, nonce);
  append(out, id);
  return out;
}

base::Result<crypto::Bytes> HTTPSignedBytes(crypto::ByteView nonce, std::string_view method,
                                            std::string_view path, crypto::ByteView body) {
  if (base::Error err = checkNonce(nonce)) {
    return base::Fail(base::Errorf("HTTP signed bytes: %w", err));
  }
  if (!validMethod(method)) {
    return base::Fail(base::Errorf("HTTP signed bytes: method %q: %w", method, ErrBadMessage));
  }
  if (!validPath(path)) {
    return base::Fail(base::Errorf("HTTP signed bytes: path %q: %w", path, ErrBadMessage));
  }
  crypto::Bytes out;
  out.reserve(kLabelHTTP.size() + kProofNonceSize + method.size() + 1 + path.size() + kDigestSize);
  append(out, kLabelHTTP);
  append(out, nonce);
  append(out, method);
  out.push_back(' ');
  append(out, path);
  append(out, crypto::Sha256(body));
  return out;
}

base::Result<crypto::Bytes> SignProof(crypto::ByteView privateKey, crypto::ByteView message) {
  if (privateKey.size() != kEd25519PrivateKeySize) {
    return base::Fail(base::Errorf("sign proof: private key is %d bytes, want %d: %w",
                                   privateKey.size(), kEd25519PrivateKeySize, ErrInvalidKey));
  }
  // The signer works from the seed alone; a public half of another key would make the proof
  // fail at the service under the key the device presents.
  auto key = crypto::Ed25519Key::FromSeed(privateKey.first(crypto::kEd25519SeedSize));
  if (!key ||
      !crypto::ConstantTimeEqual(key->Public(), privateKey.last(crypto::kEd25519PublicKeySize))) {
    return base::Fail(
        base::Errorf("sign proof: public half does not match the private key: %w", ErrInvalidKey));
  }
  const auto sig = key->Sign(message);
  return crypto::Bytes(sig.begin(), sig.end());
}

base::Error VerifyProof(crypto::ByteView publicKey, crypto::ByteView message,
                        crypto::ByteView sig) {
  if (publicKey.size() != crypto::kEd25519PublicKeySize) {
    return base::Errorf("verify proof: public key is %d bytes, want %d: %w", publicKey.size(),
                        crypto::kEd25519PublicKeySize, ErrInvalidKey);
  }
  if (sig.size() != crypto::kEd25519SignatureSize ||
      !crypto::Ed25519Verify(publicKey, message, sig)) {
    return base::Errorf("verify proof: %w", ErrBadSignature);
  }
  return {};
}

}  // namespace kestrova::kep
