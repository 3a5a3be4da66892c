// Ed25519ctx over libsodium's group and scalar operations: OpenSSL 3.0 has no Ed25519ctx.
#include "platform/crypto/ed25519ctx.h"

#include <sodium.h>

#include <cstring>

#include "base/format.h"

namespace kestrova::crypto {
namespace {

// The group order L, little-endian.
constexpr std::array<uint8_t, 32> kOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

constexpr std::string_view kDom2Prefix = "SigEd25519 no Ed25519 collisions";

bool ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// s (little-endian) < L.
bool canonicalScalar(const uint8_t* s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] < kOrder[i]) return true;
    if (s[i] > kOrder[i]) return false;
  }
  return false;  // equal to L
}

// SHA-512(dom2(0, context) || a || b || c) reduced modulo L.
std::array<uint8_t, 32> hashToScalar(std::string_view context, ByteView a, ByteView b, ByteView c) {
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, reinterpret_cast<const uint8_t*>(kDom2Prefix.data()),
                            kDom2Prefix.size());
  const uint8_t flags[2] = {0, static_cast<uint8_t>(context.size())};
  crypto_hash_sha512_update(&st, flags, 2);
  crypto_hash_sha512_update(&st, reinterpret_cast<const uint8_t*>(context.data()), context.size());
  for (ByteView part : {a, b, c}) {
    if (!part.empty()) crypto_hash_sha512_update(&st, part.data(), part.size());
  }
  uint8_t digest[64];
  crypto_hash_sha512_final(&st, digest);
  std::array<uint8_t, 32> k{};
  crypto_core_ed25519_scalar_reduce(k.data(), digest);
  sodium_memzero(digest, sizeof digest);
  return k;
}

}  // namespace

bool Ed25519ctxVerify(ByteView pub32, ByteView msg, std::string_view context, ByteView sig) {
  if (!ready() || pub32.size() != 32 || sig.size() != 64 || context.empty() ||
      context.size() > kEd25519ctxMaxContext) {
    return false;
  }
  const uint8_t* r = sig.data();
  const uint8_t* s = sig.data() + 32;
  if (!canonicalScalar(s)) return false;
  if (crypto_core_ed25519_is_valid_point(pub32.data()) != 1 ||
      crypto_core_ed25519_is_valid_point(r) != 1) {
    return false;
  }
  const std::array<uint8_t, 32> k = hashToScalar(context, sig.first(32), pub32, msg);
  uint8_t sb[32];
  uint8_t ka[32];
  uint8_t sum[32];
  // The operations refuse an identity result, which no valid signature produces except with
  // negligible probability; refusing it only refuses.
  if (crypto_scalarmult_ed25519_base_noclamp(sb, s) != 0 ||
      crypto_scalarmult_ed25519_noclamp(ka, k.data(), pub32.data()) != 0 ||
      crypto_core_ed25519_add(sum, r, ka) != 0) {
    return false;
  }
  return sodium_memcmp(sb, sum, 32) == 0;
}

base::Result<std::array<uint8_t, 32>> Ed25519ctxPublicKey(ByteView seed32) {
  if (seed32.size() != 32) {
    return base::Fail(
        base::Errorf("%w: ed25519 seed is %d bytes, want 32", ErrInvalidKey, seed32.size()));
  }
  if (!ready()) return base::Fail(base::Errorf("%w: libsodium did not start", ErrInternal));
  std::array<uint8_t, 32> pub{};
  base::SecretBytes sk(64);
  crypto_sign_seed_keypair(pub.data(), sk.data(), seed32.data());
  return pub;
}

base::Result<std::array<uint8_t, 64>> Ed25519ctxSign(ByteView seed32, ByteView msg,
                                                     std::string_view context) {
  if (context.empty() || context.size() > kEd25519ctxMaxContext) {
    return base::Fail(base::Errorf("%w: context of %d bytes", ErrInvalidLength, context.size()));
  }
  auto pub = Ed25519ctxPublicKey(seed32);
  if (!pub) return base::Fail(pub.error());
  base::SecretBytes h(64);
  crypto_hash_sha512(h.data(), seed32.data(), seed32.size());
  // The secret scalar: the clamped first half of the seed's hash, reduced modulo L.
  base::SecretBytes wide(64);
  std::memcpy(wide.data(), h.data(), 32);
  wide.data()[0] &= 248;
  wide.data()[31] &= 127;
  wide.data()[31] |= 64;
  base::SecretBytes a(32);
  crypto_core_ed25519_scalar_reduce(a.data(), wide.data());

  const std::array<uint8_t, 32> r =
      hashToScalar(context, ByteView(h.data() + 32, 32), msg, ByteView());
  std::array<uint8_t, 64> sig{};
  if (crypto_scalarmult_ed25519_base_noclamp(sig.data(), r.data()) != 0) {
    return base::Fail(base::Errorf("%w: ed25519ctx nonce is zero", ErrInternal));
  }
  const std::array<uint8_t, 32> k = hashToScalar(context, ByteView(sig.data(), 32), *pub, msg);
  uint8_t ka[32];
  crypto_core_ed25519_scalar_mul(ka, k.data(), a.data());
  crypto_core_ed25519_scalar_add(sig.data() + 32, r.data(), ka);
  sodium_memzero(ka, sizeof ka);
  return sig;
}

}  // namespace kestrova::crypto
