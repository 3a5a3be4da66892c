#include "update/signature.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "kep/labels.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/ed25519ctx.h"
#include "testing/error_matchers.h"
#include "testing/update_signer.h"
#include "update/errors.h"
#include "update/update_test_util.h"

namespace kestrova::update {
namespace {

using testing::IsError;
using testing::UpdateSigner;
using testutil::Bytes;

const std::string kManifest = testutil::ManifestText("1.2.0", "program bytes");

std::string Sig64(const std::array<uint8_t, 64>& sig) { return crypto::EncodeStdBase64(sig); }

TEST(SignatureTest, ContextIsTheFrozenLabel) {
  EXPECT_EQ(kep::kLabelUpdateManifest, "KEP-UPDATE-MANIFEST-ED25519");
  EXPECT_EQ(kep::kLabelUpdateManifest.size(), 27u);
}

TEST(SignatureTest, ParsePublicKey) {
  const UpdateSigner signer(1);
  auto key = ParsePublicKey(signer.PublicText());
  ASSERT_OK(key);
  EXPECT_EQ(*key, signer.Public());
  const std::string text = signer.PublicText();
  for (const std::string& bad :
       {std::string(""), text + "\n", text.substr(0, 43),
        text.substr(0, 42) + "==", crypto::EncodeStdBase64(std::vector<uint8_t>(31, 1)),
        crypto::EncodeStdBase64(std::vector<uint8_t>(33, 1)), std::string("AAAA AAAA")}) {
    auto k = ParsePublicKey(bad);
    ASSERT_FALSE(k) << bad;
    EXPECT_EQ(k.error().Text(), base::Sprintf("update: malformed public key %q", bad));
  }
  // Non-zero unused bits in the last character: decodes, but is not the canonical text.
  std::string noncanonical = text;
  ASSERT_EQ(noncanonical[43], '=');
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  noncanonical[42] = kAlphabet[kAlphabet.find(noncanonical[42]) | 1];
  EXPECT_FALSE(ParsePublicKey(noncanonical));
}

TEST(SignatureTest, TrustedKeysFromStoredTexts) {
  const UpdateSigner a(1);
  const UpdateSigner b(2);
  auto keys = TrustedKeysFrom(std::vector<std::string>{a.PublicText(), b.PublicText()});
  ASSERT_OK(keys);
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0], a.Public());
  EXPECT_EQ((*keys)[1], b.Public());
  auto bad = TrustedKeysFrom(std::vector<std::string>{a.PublicText(), "short"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "update key 1: update: malformed public key \"short\"");
  EXPECT_EQ(internal::splitStoredKeys("k1\nk2\n\n"), (std::vector<std::string>{"k1", "k2"}));
}

// The built-in list: what the trust folder of this build holds, and always well formed. In a
// development build, a manifest signed with either minted private key verifies under it.
TEST(SignatureTest, BuiltInKeysLoad) {
  auto keys = TrustedKeys();
  ASSERT_OK(keys);
#ifdef KESTROVA_DEV_TRUST
  ASSERT_EQ(keys->size(), 2u);
  for (const char* name : {"update-1.key", "update-2.key"}) {
    std::ifstream in(std::filesystem::path(KESTROVA_DEV_TRUST_DIR) / "private" / name);
    const std::string pem{std::istreambuf_iterator<char>(in), {}};
    auto blocks = crypto::DecodePEMBlocks(pem);
    ASSERT_OK(blocks) << name;
    ASSERT_EQ(blocks->size(), 1u);
    // PKCS#8 of an Ed25519 key ends in its 32-byte seed.
    const crypto::Bytes& der = (*blocks)[0].bytes;
    ASSERT_GE(der.size(), 32u);
    const crypto::Bytes seed(der.end() - 32, der.end());
    auto sig = crypto::Ed25519ctxSign(seed, Bytes(kManifest), kep::kLabelUpdateManifest);
    ASSERT_OK(sig);
    EXPECT_OK(VerifyManifest(Bytes(kManifest), Bytes(Sig64(*sig)), *keys)) << name;
  }
#else
  EXPECT_TRUE(keys->empty());
#endif
}

TEST(SignatureTest, SignatureFileForms) {
  const UpdateSigner signer(1);
  const std::string b64 = Sig64(signer.Sign(kManifest));
  ASSERT_EQ(b64.size(), 88u);
  const std::vector<PublicKey> keys = {signer.Public()};
  EXPECT_OK(Verify(Bytes(kManifest), Bytes(b64), keys));
  EXPECT_OK(Verify(Bytes(kManifest), Bytes(b64 + "\n"), keys));
  const std::vector<std::string> malformed = {
      b64 + "\r\n",
      b64 + "\n\n",
      b64.substr(0, 40) + "\n" + b64.substr(40),
      b64.substr(0, 86),
      b64 + " ",
      " " + b64,
      "",
      crypto::EncodeStdBase64(std::vector<uint8_t>(63, 7)),
      crypto::EncodeStdBase64(std::vector<uint8_t>(65, 7)),
  };
  for (const std::string& file : malformed) {
    base::Error err = Verify(Bytes(kManifest), Bytes(file), keys);
    EXPECT_THAT(err, IsError(ErrBadSignature)) << file;
    EXPECT_EQ(err.Text(), "update: bad manifest signature: malformed") << file;
  }
  const std::string big(1025, 'A');
  EXPECT_EQ(Verify(Bytes(kManifest), Bytes(big), keys).Text(),
            "update: bad manifest signature: 1025 bytes");
  // 1024 bytes pass the size rule and are then malformed.
  EXPECT_EQ(Verify(Bytes(kManifest), Bytes(big.substr(0, 1024)), keys).Text(),
            "update: bad manifest signature: malformed");
}

TEST(SignatureTest, KeysAndTampering) {
  const UpdateSigner first(1);
  const UpdateSigner second(2);
  const UpdateSigner other(3);
  const std::vector<PublicKey> keys = {first.Public(), second.Public()};
  EXPECT_OK(Verify(Bytes(kManifest), Bytes(second.SignatureFile(kManifest)), keys));

  base::Error err = Verify(Bytes(kManifest), Bytes(other.SignatureFile(kManifest)), keys);
  EXPECT_EQ(err, ErrBadSignature);  // unwrapped
  EXPECT_EQ(err.Text(), "update: bad manifest signature");

  // Plain Ed25519 with the same key, and Ed25519ctx with another context, do not verify.
  auto plainKey = crypto::Ed25519Key::FromSeed(std::vector<uint8_t>(32, 1));
  ASSERT_OK(plainKey);
  ASSERT_EQ(plainKey->Public(), first.Public());
  EXPECT_EQ(Verify(Bytes(kManifest), Bytes(Sig64(plainKey->Sign(Bytes(kManifest)))), keys),
            ErrBadSignature);
  EXPECT_EQ(
      Verify(Bytes(kManifest),
             Bytes(Sig64(first.SignWithContext(kManifest, "KEP-UPDATE-MANIFEST-ED25518"))), keys),
      ErrBadSignature);

  // One changed byte, even white space that parses the same, fails.
  std::string changed = kManifest;
  changed.back() = ' ';
  EXPECT_OK(Parse(changed));
  EXPECT_EQ(Verify(Bytes(changed), Bytes(first.SignatureFile(kManifest)), keys), ErrBadSignature);
}

TEST(SignatureTest, EmptyKeyListComesFirst) {
  const std::string big(65537, ' ');
  for (const std::string& manifest : {kManifest, big}) {
    EXPECT_EQ(Verify(Bytes(manifest), Bytes("not a signature"), {}), ErrNoKeys);
  }
  EXPECT_EQ(ErrNoKeys.Text(), "update: no update key is built in");
  auto m = VerifyManifest(Bytes(kManifest), Bytes("x"), {});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), ErrNoKeys);
}

TEST(SignatureTest, OversizedManifest) {
  const UpdateSigner signer(1);
  const std::string big(65537, ' ');
  EXPECT_EQ(Verify(Bytes(big), Bytes(signer.SignatureFile(big)), {{signer.Public()}}).Text(),
            "update: bad manifest signature: manifest of 65537 bytes");
}

TEST(SignatureTest, VerifyManifestParsesOnlyAfterTheSignature) {
  const UpdateSigner signer(1);
  const std::vector<PublicKey> keys = {signer.Public()};
  auto m = VerifyManifest(Bytes(kManifest), Bytes(signer.SignatureFile(kManifest)), keys);
  ASSERT_OK(m);
  EXPECT_EQ(m->Version, "1.2.0");

  // Signed but invalid: the manifest error, not a signature error.
  const std::string invalid = "{\"schema\":2}";
  auto bad = VerifyManifest(Bytes(invalid), Bytes(signer.SignatureFile(invalid)), keys);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error(), IsError(ErrInvalidManifest));
  EXPECT_FALSE(base::Is(bad.error(), ErrBadSignature));

  // Invalid and unsigned: the signature error.
  auto unsigned_ = VerifyManifest(Bytes(invalid), Bytes(signer.SignatureFile(kManifest)), keys);
  ASSERT_FALSE(unsigned_);
  EXPECT_EQ(unsigned_.error(), ErrBadSignature);
}

}  // namespace
}  // namespace kestrova::update
