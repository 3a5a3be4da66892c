#include "testing/update_signer.h"

#include <cstdlib>

#include "kep/labels.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/ed25519ctx.h"

namespace kestrova::testing {

UpdateSigner::UpdateSigner(uint8_t seed_byte) {
  seed_.fill(seed_byte);
  auto pub = crypto::Ed25519ctxPublicKey(seed_);
  if (!pub) std::abort();
  public_ = *pub;
}

std::string UpdateSigner::PublicText() const { return crypto::EncodeStdBase64(public_); }

std::array<uint8_t, 64> UpdateSigner::Sign(std::string_view manifest) const {
  return SignWithContext(manifest, kep::kLabelUpdateManifest);
}

std::array<uint8_t, 64> UpdateSigner::SignWithContext(std::string_view manifest,
                                                      std::string_view context) const {
  auto sig = crypto::Ed25519ctxSign(seed_, crypto::AsBytes(manifest), context);
  if (!sig) std::abort();
  return *sig;
}

std::string UpdateSigner::SignatureFile(std::string_view manifest) const {
  return crypto::EncodeStdBase64(Sign(manifest)) + "\n";
}

}  // namespace kestrova::testing
