#include "platform/sealer/fake.h"

#include <algorithm>

#include "base/format.h"
#include "base/random.h"
#include "platform/crypto/crypto.h"

namespace kestrova::sealer {

namespace {
constexpr uint8_t kMagic[4] = {'F', 'A', 'K', 'E'};
constexpr size_t kHeader = sizeof kMagic + 32;
}  // namespace

FakeSealer::FakeSealer() : key_(32) { base::RandomFill(key_.span()); }

std::array<uint8_t, 32> FakeSealer::Tag(std::span<const uint8_t> plaintext,
                                        std::span<const uint8_t> entropy) const {
  // Length-prefixed entropy, so that no split of entropy and plaintext aliases another.
  std::vector<uint8_t> msg;
  const uint64_t n = entropy.size();
  for (int i = 7; i >= 0; --i) msg.push_back(static_cast<uint8_t>(n >> (8 * i)));
  msg.insert(msg.end(), entropy.begin(), entropy.end());
  msg.insert(msg.end(), plaintext.begin(), plaintext.end());
  return crypto::HmacSha256(key_.span(), msg);
}

base::Result<std::vector<uint8_t>> FakeSealer::Seal(std::span<const uint8_t> plaintext,
                                                    std::span<const uint8_t> entropy) {
  std::function<void(std::vector<uint8_t>&)> tamper;
  {
    std::lock_guard lock(mu_);
    ++seals_;
    last_entropy_.assign(entropy.begin(), entropy.end());
    last_plaintext_ = base::SecretBytes(plaintext);
    if (seal_err_) return base::Fail(seal_err_);
    tamper = tamper_sealed_;
  }
  if (entropy.empty()) return base::Fail(base::Errorf("sealer: seal: empty entropy"));
  std::vector<uint8_t> out(std::begin(kMagic), std::end(kMagic));
  const auto tag = Tag(plaintext, entropy);
  out.insert(out.end(), tag.begin(), tag.end());
  out.insert(out.end(), plaintext.begin(), plaintext.end());
  if (tamper) tamper(out);
  return out;
}

base::Result<base::SecretBytes> FakeSealer::Unseal(std::span<const uint8_t> sealed,
                                                   std::span<const uint8_t> entropy) {
  std::function<void(base::SecretBytes&)> tamper;
  {
    std::lock_guard lock(mu_);
    ++unseals_;
    if (unseal_err_) return base::Fail(unseal_err_);
    tamper = tamper_unsealed_;
  }
  if (entropy.empty()) return base::Fail(base::Errorf("sealer: unseal: empty entropy"));
  if (sealed.size() < kHeader || !std::equal(std::begin(kMagic), std::end(kMagic), sealed.data())) {
    return base::Fail(base::Errorf("sealer: unseal: unknown sealed format: %w", ErrNotAuthentic));
  }
  const auto plaintext = sealed.subspan(kHeader);
  const auto want = Tag(plaintext, entropy);
  if (!crypto::ConstantTimeEqual(want, sealed.subspan(sizeof kMagic, 32))) {
    return base::Fail(ErrNotAuthentic);
  }
  base::SecretBytes out(plaintext);
  if (tamper) tamper(out);
  return out;
}

bool FakeSealer::Weak() const {
  std::lock_guard lock(mu_);
  return weak_;
}

void FakeSealer::SetWeak(bool weak) {
  std::lock_guard lock(mu_);
  weak_ = weak;
}

void FakeSealer::FailSeal(base::Error err) {
  std::lock_guard lock(mu_);
  seal_err_ = std::move(err);
}

void FakeSealer::FailUnseal(base::Error err) {
  std::lock_guard lock(mu_);
  unseal_err_ = std::move(err);
}

void FakeSealer::TamperSealed(std::function<void(std::vector<uint8_t>&)> fn) {
  std::lock_guard lock(mu_);
  tamper_sealed_ = std::move(fn);
}

void FakeSealer::TamperUnsealed(std::function<void(base::SecretBytes&)> fn) {
  std::lock_guard lock(mu_);
  tamper_unsealed_ = std::move(fn);
}

int FakeSealer::seals() const {
  std::lock_guard lock(mu_);
  return seals_;
}

int FakeSealer::unseals() const {
  std::lock_guard lock(mu_);
  return unseals_;
}

std::vector<uint8_t> FakeSealer::last_entropy() const {
  std::lock_guard lock(mu_);
  return last_entropy_;
}

base::SecretBytes FakeSealer::last_plaintext() const {
  std::lock_guard lock(mu_);
  return last_plaintext_.Clone();
}

std::vector<uint8_t> FakeSealer::PeekPlaintext(std::span<const uint8_t> sealed) {
  if (sealed.size() < kHeader) return {};
  return {sealed.begin() + kHeader, sealed.end()};
}

}  // namespace kestrova::sealer
