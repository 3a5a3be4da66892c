// A sealer for tests: authenticated and bound to its entropy and to its "user" (each
// instance has a key of its own, so another instance plays another user), with failures and
// tampering injected on demand.
//
// Its output is not confidential: the plaintext is carried in the clear behind an HMAC tag,
// so that tests can see what was sealed. Never use it outside tests.
#pragma once

#include <array>
#include <functional>
#include <mutex>

#include "base/secret.h"
#include "platform/sealer/sealer.h"

namespace kestrova::sealer {

class FakeSealer final : public Sealer {
 public:
  FakeSealer();

  base::Result<std::vector<uint8_t>> Seal(std::span<const uint8_t> plaintext,
                                          std::span<const uint8_t> entropy) override;
  base::Result<base::SecretBytes> Unseal(std::span<const uint8_t> sealed,
                                         std::span<const uint8_t> entropy) override;
  std::string Kind() const override { return "fake"; }
  bool Weak() const override;

  void SetWeak(bool weak);
  // Every Seal (Unseal) fails with err until called again with a null error.
  void FailSeal(base::Error err);
  void FailUnseal(base::Error err);
  // Called with each Seal's output before it is returned (to damage or empty it).
  void TamperSealed(std::function<void(std::vector<uint8_t>&)> fn);
  // Called with each successful Unseal's plaintext before it is returned; may replace it.
  void TamperUnsealed(std::function<void(base::SecretBytes&)> fn);

  // What the fake saw: calls so far and the entropy and plaintext of the last Seal.
  int seals() const;
  int unseals() const;
  std::vector<uint8_t> last_entropy() const;
  base::SecretBytes last_plaintext() const;

  // The plaintext inside a sealed output, without checks (tests look into what was stored).
  static std::vector<uint8_t> PeekPlaintext(std::span<const uint8_t> sealed);

 private:
  std::array<uint8_t, 32> Tag(std::span<const uint8_t> plaintext,
                              std::span<const uint8_t> entropy) const;

  mutable std::mutex mu_;
  base::SecretBytes key_;
  bool weak_ = false;
  base::Error seal_err_;
  base::Error unseal_err_;
  std::function<void(std::vector<uint8_t>&)> tamper_sealed_;
  std::function<void(base::SecretBytes&)> tamper_unsealed_;
  int seals_ = 0;
  int unseals_ = 0;
  std::vector<uint8_t> last_entropy_;
  base::SecretBytes last_plaintext_;
};

}  // namespace kestrova::sealer
