#include "platform/crypto/crypto.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "platform/crypto/native.h"
#include "testing/error_matchers.h"

namespace kestrova::crypto {
namespace {

Bytes Hex(std::string_view hex) {
  Bytes out;
  auto nibble = [](char c) -> uint8_t {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    ADD_FAILURE() << "bad hex digit " << c;
    return 0;
  };
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

template <class Range>
std::string ToHex(const Range& r) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : r) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

Bytes Repeat(uint8_t b, size_t n) { return Bytes(n, b); }

Bytes Counting(uint8_t from, uint8_t to) {
  Bytes out;
  for (int b = from; b <= to; ++b) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// ---- SHA-256

TEST(Sha256Test, KnownDigests) {
  EXPECT_EQ(ToHex(Sha256(AsBytes(""))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(ToHex(Sha256(AsBytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ToHex(Sha256(AsBytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256Test, StreamingMatchesOneShotForEverySplit) {
  const std::string msg = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const auto want = Sha256(AsBytes(msg));
  Sha256Hasher h;
  for (size_t split = 0; split <= msg.size(); ++split) {
    h.Update(AsBytes(std::string_view(msg).substr(0, split)));
    h.Update(AsBytes(""));
    h.Update(AsBytes(std::string_view(msg).substr(split)));
    // Finish leaves the hasher empty, so the same hasher serves every split.
    EXPECT_EQ(h.Finish(), want) << "split at " << split;
  }
  EXPECT_EQ(ToHex(h.Finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // A million 'a's fed in uneven pieces (FIPS 180-2 long-message vector).
  const std::string chunk(997, 'a');
  size_t left = 1000000;
  while (left > 0) {
    const size_t n = std::min(left, chunk.size());
    h.Update(AsBytes(std::string_view(chunk).substr(0, n)));
    left -= n;
  }
  EXPECT_EQ(ToHex(h.Finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256Test, MovedHasherKeepsState) {
  Sha256Hasher a;
  a.Update(AsBytes("ab"));
  Sha256Hasher b = std::move(a);
  b.Update(AsBytes("c"));
  EXPECT_EQ(b.Finish(), Sha256(AsBytes("abc")));
}

// ---- HMAC-SHA256 (RFC 4231)

TEST(HmacSha256Test, Rfc4231) {
  struct Case {
    const char* name;
    Bytes key;
    Bytes data;
    const char* mac;
  };
  const auto bytes = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
  const Case cases[] = {
      {"1", Repeat(0x0b, 20), bytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", bytes("Jefe"), bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", Repeat(0xaa, 20), Repeat(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", Counting(0x01, 0x19), Repeat(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"6", Repeat(0xaa, 131), bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7", Repeat(0xaa, 131),
       bytes("This is a test using a larger than block-size key and a larger than block-size "
             "data. The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      // Empty key and message: OpenSSL needs a non-null key pointer even for length 0.
      {"empty", {}, {}, "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToHex(HmacSha256(c.key, c.data)), c.mac) << "case " << c.name;
  }
}

// ---- HKDF-SHA256 (RFC 5869)

TEST(HkdfSha256Test, Rfc5869) {
  struct Case {
    const char* name;
    Bytes ikm, salt, info;
    size_t len;
    const char* okm;
  };
  const Case cases[] = {
      {"1", Repeat(0x0b, 22), Counting(0x00, 0x0c), Counting(0xf0, 0xf9), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"2", Counting(0x00, 0x4f), Counting(0x60, 0xaf), Counting(0xb0, 0xff), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c6"
       "5e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"3",
       Repeat(0x0b, 22),
       {},
       {},
       42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
      // Not from the RFC (computed independently): an empty secret, and an info string longer
      // than some OpenSSL builds' internal HKDF buffer.
      {"empty ikm",
       {},
       Bytes{'s', 'a', 'l', 't'},
       Bytes{'i', 'n', 'f', 'o'},
       32,
       "7aac7b8120501c2c8e1ee50e6cde135361e99ceb9d8d406ac528b9e9175614c0"},
  };
  for (const Case& c : cases) {
    auto okm = HkdfSha256(c.ikm, c.salt, c.info, c.len);
    ASSERT_TRUE(okm.has_value()) << "case " << c.name << ": " << okm.error().Text();
    EXPECT_EQ(ToHex(okm->span()), c.okm) << "case " << c.name;
  }

  Bytes long_info;
  for (int i = 0; i < 8; ++i) {
    for (int b = 0; b < 256; ++b) long_info.push_back(static_cast<uint8_t>(b));
  }
  auto okm = HkdfSha256(AsBytes("ikm"), {}, long_info, 64);
  ASSERT_TRUE(okm.has_value()) << okm.error().Text();
  EXPECT_EQ(ToHex(okm->span()),
            "7952c22145a20054a77bd83a53ef3f15371dc31d4b4feec58069fb0cc47592130a319226e7a7ba0a21aff7"
            "84b75b04b90c59757dc56716c6868a7c8903ea4f09");
}

TEST(HkdfSha256Test, OutputLengthBounds) {
  for (size_t bad : {size_t{0}, size_t{255 * 32 + 1}}) {
    auto okm = HkdfSha256(AsBytes("k"), {}, {}, bad);
    ASSERT_FALSE(okm.has_value()) << bad;
    EXPECT_THAT(okm.error(), testing::IsError(ErrInvalidLength)) << okm.error().Text();
  }
  auto max = HkdfSha256(AsBytes("k"), {}, {}, 255 * 32);
  ASSERT_TRUE(max.has_value()) << max.error().Text();
  EXPECT_EQ(max->size(), 255u * 32);
  // A shorter output is a prefix of a longer one with the same inputs.
  auto short_okm = HkdfSha256(AsBytes("k"), {}, {}, 33);
  ASSERT_TRUE(short_okm.has_value());
  EXPECT_TRUE(std::equal(short_okm->span().begin(), short_okm->span().end(), max->span().begin()));
}

// ---- Constant-time compare

TEST(ConstantTimeEqualTest, Cases) {
  EXPECT_TRUE(ConstantTimeEqual(AsBytes(""), AsBytes("")));
  EXPECT_TRUE(ConstantTimeEqual(AsBytes("abc"), AsBytes("abc")));
  EXPECT_FALSE(ConstantTimeEqual(AsBytes("abc"), AsBytes("abd")));
  EXPECT_FALSE(ConstantTimeEqual(AsBytes("abc"), AsBytes("ab")));
  EXPECT_FALSE(ConstantTimeEqual(AsBytes(""), AsBytes("a")));
  EXPECT_FALSE(ConstantTimeEqual(AsBytes("xbc"), AsBytes("abc")));
}

// ---- AES-256-GCM

TEST(AesGcmTest, McGrewViegaVectors) {
  struct Case {
    const char* name;
    const char *key, *iv, *pt, *aad, *ct, *tag;
  };
  const char* zero_key = "0000000000000000000000000000000000000000000000000000000000000000";
  const char* key2 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
  const Case cases[] = {
      {"13", zero_key, "000000000000000000000000", "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {"14", zero_key, "000000000000000000000000", "00000000000000000000000000000000", "",
       "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {"15", key2, "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
       "49a6b525b16aedf5aa0de657ba637b391aafd255",
       "",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
       "56828838c5f61e6393ba7a0abcc9f662898015ad",
       "b094dac5d93471bdec1a502270e3cc6c"},
      {"16", key2, "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
       "49a6b525b16aedf5aa0de657ba637b39",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
       "56828838c5f61e6393ba7a0abcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const Case& c : cases) {
    const Bytes key = Hex(c.key), iv = Hex(c.iv), pt = Hex(c.pt), aad = Hex(c.aad);
    auto sealed = AesGcmSeal(key, iv, pt, aad);
    ASSERT_TRUE(sealed.has_value()) << "case " << c.name << ": " << sealed.error().Text();
    EXPECT_EQ(ToHex(*sealed), std::string(c.ct) + c.tag) << "case " << c.name;
    auto opened = AesGcmOpen(key, iv, *sealed, aad);
    ASSERT_TRUE(opened.has_value()) << "case " << c.name << ": " << opened.error().Text();
    EXPECT_EQ(*opened, pt) << "case " << c.name;
  }
}

TEST(AesGcmTest, AnyChangeFailsAuthentication) {
  const Bytes key = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const Bytes nonce = Hex("0a0b0c0d0e0f101112131415");
  const Bytes pt(100, 0x42);
  const Bytes aad = {'h', 'd', 'r'};
  auto sealed = AesGcmSeal(key, nonce, pt, aad);
  ASSERT_TRUE(sealed.has_value());
  ASSERT_EQ(sealed->size(), pt.size() + kAesGcmTagSize);

  struct Case {
    const char* name;
    Bytes key, nonce, sealed, aad;
  };
  std::vector<Case> cases;
  auto flipped = [](Bytes b, size_t i) {
    b[i] ^= 0x01;
    return b;
  };
  cases.push_back({"ciphertext bit", key, nonce, flipped(*sealed, 7), aad});
  cases.push_back({"tag bit", key, nonce, flipped(*sealed, sealed->size() - 1), aad});
  cases.push_back({"aad bit", key, nonce, *sealed, flipped(aad, 0)});
  cases.push_back({"aad missing", key, nonce, *sealed, {}});
  cases.push_back({"aad extended", key, nonce, *sealed, Bytes{'h', 'd', 'r', 0}});
  cases.push_back({"nonce", key, flipped(nonce, 11), *sealed, aad});
  cases.push_back({"key", flipped(key, 0), nonce, *sealed, aad});
  cases.push_back({"truncated", key, nonce, Bytes(sealed->begin(), sealed->end() - 1), aad});
  cases.push_back(
      {"shorter than a tag", key, nonce, Bytes(sealed->begin(), sealed->begin() + 15), aad});
  cases.push_back({"empty", key, nonce, {}, aad});
  for (const Case& c : cases) {
    auto opened = AesGcmOpen(c.key, c.nonce, c.sealed, c.aad);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_THAT(opened.error(), testing::IsError(ErrDecrypt))
        << c.name << ": " << opened.error().Text();
  }
  EXPECT_EQ(ErrDecrypt.Text(), "crypto: aes-gcm: authentication failed");
}

TEST(AesGcmTest, EmptyPlaintextAndAad) {
  const Bytes key(32, 7), nonce(12, 9);
  auto sealed = AesGcmSeal(key, nonce, {}, {});
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->size(), kAesGcmTagSize);
  auto opened = AesGcmOpen(key, nonce, *sealed, {});
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  EXPECT_TRUE(opened->empty());
}

TEST(AesGcmTest, WrongSizesAreRefused) {
  const Bytes good_key(32, 1), good_nonce(12, 2), sealed(32, 3);
  for (size_t n : {0, 16, 24, 31, 33}) {
    const Bytes key(n, 1);
    auto s = AesGcmSeal(key, good_nonce, sealed, {});
    ASSERT_FALSE(s.has_value());
    EXPECT_THAT(s.error(), testing::IsError(ErrInvalidKey)) << s.error().Text();
    auto o = AesGcmOpen(key, good_nonce, sealed, {});
    ASSERT_FALSE(o.has_value());
    EXPECT_THAT(o.error(), testing::IsError(ErrInvalidKey)) << o.error().Text();
  }
  for (size_t n : {0, 8, 11, 13, 16}) {
    const Bytes nonce(n, 2);
    auto s = AesGcmSeal(good_key, nonce, sealed, {});
    ASSERT_FALSE(s.has_value());
    EXPECT_THAT(s.error(), testing::IsError(ErrInvalidNonce)) << s.error().Text();
    auto o = AesGcmOpen(good_key, nonce, sealed, {});
    ASSERT_FALSE(o.has_value());
    EXPECT_THAT(o.error(), testing::IsError(ErrInvalidNonce)) << o.error().Text();
  }
}

// ---- Ed25519 (RFC 8032)

TEST(Ed25519Test, Rfc8032) {
  struct Case {
    const char *name, *seed, *pub, *msg, *sig;
  };
  const Case cases[] = {
      {"1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
       "1cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613"
       "d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760"
       "984dc6594a7c15e9716ed28dc027beceea1ec40a"},
      {"SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
       "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23"
       "a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
       "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c6"
       "6431e0303dca179c138ac17ad9bef1177331a704"},
  };
  for (const Case& c : cases) {
    auto key = Ed25519Key::FromSeed(Hex(c.seed));
    ASSERT_TRUE(key.has_value()) << "case " << c.name << ": " << key.error().Text();
    EXPECT_EQ(ToHex(key->Public()), c.pub) << "case " << c.name;
    EXPECT_EQ(ToHex(key->Seed().span()), c.seed) << "case " << c.name;
    const Bytes msg = Hex(c.msg);
    EXPECT_EQ(ToHex(key->Sign(msg)), c.sig) << "case " << c.name;
    EXPECT_TRUE(Ed25519Verify(Hex(c.pub), msg, Hex(c.sig))) << "case " << c.name;
  }
}

TEST(Ed25519Test, VerifyRejectsWithoutCrashing) {
  const Ed25519Key key = Ed25519Key::Generate();
  const auto pub = key.Public();
  const Bytes msg = {'h', 'e', 'l', 'l', 'o'};
  const auto sig = key.Sign(msg);
  ASSERT_TRUE(Ed25519Verify(pub, msg, sig));

  const Bytes pub_b(pub.begin(), pub.end()), sig_b(sig.begin(), sig.end());
  const auto other = Ed25519Key::Generate().Public();
  const Bytes other_pub(other.begin(), other.end());
  auto flipped = [](Bytes b, size_t i) {
    b[i] ^= 0x80;
    return b;
  };
  auto resized = [](Bytes b, size_t n) {
    b.resize(n, 0);
    return b;
  };
  struct Case {
    const char* name;
    Bytes pub, msg, sig;
  };
  const Case cases[] = {
      {"other message", pub_b, Bytes{'h', 'e', 'l', 'l', 'O'}, sig_b},
      {"empty message", pub_b, {}, sig_b},
      {"sig R bit", pub_b, msg, flipped(sig_b, 3)},
      {"sig S bit", pub_b, msg, flipped(sig_b, 40)},
      {"other key", other_pub, msg, sig_b},
      {"short pub", resized(pub_b, 31), msg, sig_b},
      {"long pub", resized(pub_b, 33), msg, sig_b},
      {"empty pub", {}, msg, sig_b},
      {"short sig", pub_b, msg, resized(sig_b, 63)},
      {"long sig", pub_b, msg, resized(sig_b, 65)},
      {"empty sig", pub_b, msg, {}},
      // S >= the group order must be refused (malleability).
      {"non-canonical S", pub_b, msg,
       [&] {
         Bytes b = sig_b;
         std::fill(b.begin() + 32, b.end(), 0xff);
         return b;
       }()},
      {"all-ones pub", Bytes(32, 0xff), msg, sig_b},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(Ed25519Verify(c.pub, c.msg, c.sig)) << c.name;
  }
}

TEST(Ed25519Test, SeedRoundTripAndCopies) {
  const Ed25519Key a = Ed25519Key::Generate();
  const Ed25519Key b = Ed25519Key::Generate();
  EXPECT_NE(a.Public(), b.Public());
  auto again = Ed25519Key::FromSeed(a.Seed().span());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Public(), a.Public());

  Ed25519Key copy = a;
  copy = b;
  copy = a;
  EXPECT_EQ(copy.Public(), a.Public());
  EXPECT_TRUE(Ed25519Verify(a.Public(), AsBytes("m"), copy.Sign(AsBytes("m"))));

  for (size_t n : {0, 31, 33, 64}) {
    auto bad = Ed25519Key::FromSeed(Bytes(n, 1));
    ASSERT_FALSE(bad.has_value()) << n;
    EXPECT_THAT(bad.error(), testing::IsError(ErrInvalidKey)) << bad.error().Text();
  }
}

// ---- ECDSA P-256

std::string Pkcs8Pem(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  EXPECT_NE(info, nullptr);
  unsigned char* der = nullptr;
  const int n = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  PKCS8_PRIV_KEY_INFO_free(info);
  std::string pem = EncodePEM("PRIVATE KEY", ByteView(der, static_cast<size_t>(n)));
  OPENSSL_free(der);
  return pem;
}

TEST(EcdsaP256Test, SignVerify) {
  const EcdsaP256Key key = EcdsaP256Key::Generate();
  const Bytes msg = {'s', 'i', 'g', 'n', ' ', 'm', 'e'};
  const Bytes sig = key.Sign(msg);
  ASSERT_GE(sig.size(), 8u);
  EXPECT_EQ(sig[0], 0x30);  // DER SEQUENCE
  EXPECT_TRUE(EcdsaP256Verify(key.pkey(), msg, sig));

  // The published form verifies the same way.
  auto pub = ParsePublicKeyDER(key.PublicDER());
  ASSERT_TRUE(pub.has_value()) << pub.error().Text();
  EXPECT_TRUE(EcdsaP256Verify(pub->get(), msg, sig));

  Bytes bad_sig = sig;
  bad_sig.back() ^= 1;
  Bytes trailing = sig;
  trailing.push_back(0);
  const EcdsaP256Key other = EcdsaP256Key::Generate();
  const Ed25519Key ed = Ed25519Key::Generate();
  EXPECT_FALSE(EcdsaP256Verify(key.pkey(), AsBytes("sign mE"), sig));
  EXPECT_FALSE(EcdsaP256Verify(key.pkey(), msg, bad_sig));
  EXPECT_FALSE(EcdsaP256Verify(key.pkey(), msg, trailing));
  EXPECT_FALSE(EcdsaP256Verify(key.pkey(), msg, {}));
  EXPECT_FALSE(EcdsaP256Verify(key.pkey(), msg, Bytes(64, 0x30)));
  EXPECT_FALSE(EcdsaP256Verify(other.pkey(), msg, sig));
  EXPECT_FALSE(EcdsaP256Verify(nullptr, msg, sig));
  EXPECT_FALSE(EcdsaP256Verify(ed.pkey(), msg, sig));

  // Signatures are randomised but all verify; the empty message works too.
  EXPECT_NE(key.Sign(msg), key.Sign(msg));
  EXPECT_TRUE(EcdsaP256Verify(key.pkey(), {}, key.Sign({})));
}

TEST(EcdsaP256Test, PrivatePemRoundTrip) {
  const EcdsaP256Key key = EcdsaP256Key::Generate();
  auto pem = key.PrivatePEM();
  ASSERT_TRUE(pem.has_value()) << pem.error().Text();
  EXPECT_TRUE(pem->starts_with("-----BEGIN PRIVATE KEY-----\n")) << *pem;
  EXPECT_TRUE(pem->ends_with("-----END PRIVATE KEY-----\n")) << *pem;

  auto back = EcdsaP256Key::FromPEM(*pem);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->PublicDER(), key.PublicDER());
  EXPECT_TRUE(EcdsaP256Verify(key.pkey(), AsBytes("x"), back->Sign(AsBytes("x"))));
  auto pem2 = back->PrivatePEM();
  ASSERT_TRUE(pem2.has_value());
  EXPECT_EQ(*pem2, *pem);

  // OpenSSL's own PKCS#8 writer produces what we read.
  BIO* bio = BIO_new(BIO_s_mem());
  ASSERT_EQ(PEM_write_bio_PrivateKey(bio, key.pkey(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  const std::string openssl_pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  EXPECT_EQ(openssl_pem, *pem);
}

TEST(EcdsaP256Test, FromPemRefusesOtherInput) {
  const EcdsaP256Key key = EcdsaP256Key::Generate();
  const std::string pem = *key.PrivatePEM();

  EVP_PKEY* p384 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  ASSERT_NE(p384, nullptr);
  const std::string p384_pem = Pkcs8Pem(p384);
  EVP_PKEY_free(p384);
  const std::string ed_pem = Pkcs8Pem(Ed25519Key::Generate().pkey());

  std::string relabelled = pem;
  for (std::string_view from : {"BEGIN PRIVATE KEY", "END PRIVATE KEY"}) {
    const size_t at = relabelled.find(from);
    relabelled.replace(at, from.size(), std::string(from).insert(from.find(' ') + 1, "EC "));
  }
  const std::string der_in_pem =
      EncodePEM("PRIVATE KEY", AsBytes("not a key at all, just some bytes"));

  struct Case {
    const char* name;
    std::string text;
    const base::Error& want;
  };
  const Case cases[] = {
      {"P-384 key", p384_pem, ErrInvalidKey},
      {"Ed25519 key", ed_pem, ErrInvalidKey},
      {"not PKCS#8", der_in_pem, ErrInvalidKey},
      {"SEC1 label", relabelled, ErrInvalidPEM},
      {"two blocks", pem + pem, ErrInvalidPEM},
      {"public key", EncodePEM("PUBLIC KEY", key.PublicDER()), ErrInvalidPEM},
      {"garbage", "hello", ErrInvalidPEM},
      {"empty", "", ErrInvalidPEM},
  };
  for (const Case& c : cases) {
    auto got = EcdsaP256Key::FromPEM(c.text);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_THAT(got.error(), testing::IsError(c.want)) << c.name << ": " << got.error().Text();
  }
}

TEST(EcdsaP256Test, ParsePublicKeyDerRefusesJunk) {
  const Bytes der = EcdsaP256Key::Generate().PublicDER();
  Bytes trailing = der;
  trailing.push_back(0);
  for (const Bytes& bad :
       {Bytes{}, Bytes{0x30, 0x00}, Bytes(der.begin(), der.end() - 1), trailing}) {
    auto got = ParsePublicKeyDER(bad);
    ASSERT_FALSE(got.has_value()) << bad.size();
    EXPECT_THAT(got.error(), testing::IsError(ErrInvalidKey)) << got.error().Text();
  }
}

// ---- X.509

// A minimal self-signed certificate made with OpenSSL directly.
X509Ptr SelfSigned(const EcdsaP256Key& key) {
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.pkey());
  EXPECT_GT(X509_sign(cert.get(), key.pkey(), EVP_sha256()), 0);
  return cert;
}

TEST(X509Test, DerRoundTripAndTrailingBytes) {
  const EcdsaP256Key key = EcdsaP256Key::Generate();
  X509Ptr cert = SelfSigned(key);
  const Bytes der = CertificateDER(cert.get());
  ASSERT_FALSE(der.empty());

  auto parsed = ParseCertificateDER(der);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  EXPECT_EQ(CertificateDER(parsed->get()), der);
  X509Ptr shared = UpRef(parsed->get());
  parsed->reset();
  EXPECT_EQ(CertificateDER(shared.get()), der);
  EXPECT_TRUE(CertificateDER(nullptr).empty());

  Bytes trailing = der;
  trailing.push_back(0);
  Bytes two = der;
  two.insert(two.end(), der.begin(), der.end());
  Bytes flipped_tag = der;
  flipped_tag[0] = 0x31;
  // The signature is the last field: a BIT STRING of a short length. Claiming one unused bit
  // while that bit is set is BER the decoder would accept and then write back differently.
  Bytes loose_bits = der;
  size_t sig = 0;
  for (size_t i = der.size() - 3; i > 0 && sig == 0; --i) {
    if (der[i] == 0x03 && der[i + 1] == der.size() - i - 2 && der[i + 2] == 0) sig = i;
  }
  ASSERT_NE(sig, 0u);
  loose_bits[sig + 2] = 1;
  loose_bits.back() |= 1;
  for (const Bytes& bad : {Bytes{}, trailing, two, Bytes(der.begin(), der.end() - 1), flipped_tag,
                           Bytes{0x30, 0x00}, loose_bits}) {
    auto got = ParseCertificateDER(bad);
    ASSERT_FALSE(got.has_value()) << bad.size();
    EXPECT_THAT(got.error(), testing::IsError(ErrInvalidCertificate)) << got.error().Text();
  }
}

// ---- PEM

TEST(PemTest, EncodeLayout) {
  EXPECT_EQ(EncodePEM("TEST", AsBytes("hello")),
            "-----BEGIN TEST-----\naGVsbG8=\n-----END TEST-----\n");
  EXPECT_EQ(EncodePEM("X", {}), "-----BEGIN X-----\n-----END X-----\n");
  // 48 bytes fill exactly one 64-column line.
  EXPECT_EQ(EncodePEM("X", Bytes(48, 0)),
            "-----BEGIN X-----\n" + std::string(64, 'A') + "\n-----END X-----\n");

  // Byte for byte what OpenSSL writes for a certificate.
  const EcdsaP256Key key = EcdsaP256Key::Generate();
  X509Ptr cert = SelfSigned(key);
  BIO* bio = BIO_new(BIO_s_mem());
  ASSERT_EQ(PEM_write_bio_X509(bio, cert.get()), 1);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  const std::string openssl_pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  EXPECT_EQ(EncodePEM("CERTIFICATE", CertificateDER(cert.get())), openssl_pem);
}

TEST(PemTest, RoundTripEverySize) {
  Bytes data;
  for (size_t n = 0; n <= 200; ++n) {
    const std::string pem = EncodePEM("DATA", data);
    auto blocks = DecodePEMBlocks(pem);
    ASSERT_TRUE(blocks.has_value()) << n << ": " << blocks.error().Text();
    ASSERT_EQ(blocks->size(), 1u);
    EXPECT_EQ((*blocks)[0].type, "DATA");
    EXPECT_EQ((*blocks)[0].bytes, data) << n;
    data.push_back(static_cast<uint8_t>(n * 37 + 11));
  }
}

TEST(PemTest, DecodeAccepts) {
  const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  const Bytes hi = {'h', 'i'};
  struct Case {
    const char* name;
    std::string text;
    std::vector<PemBlock> want;
  };
  const Case cases[] = {
      {"one", "-----BEGIN A-----\naGVsbG8=\n-----END A-----\n", {{"A", hello}}},
      {"no final newline", "-----BEGIN A-----\naGVsbG8=\n-----END A-----", {{"A", hello}}},
      {"two with blank lines around",
       "\n\n-----BEGIN CERTIFICATE-----\naGk=\n-----END CERTIFICATE-----\n\n"
       "-----BEGIN PRIVATE KEY-----\naGVsbG8=\n-----END PRIVATE KEY-----\n  \n",
       {{"CERTIFICATE", hi}, {"PRIVATE KEY", hello}}},
      {"crlf", "-----BEGIN A-----\r\naGVs\r\nbG8=\r\n-----END A-----\r\n", {{"A", hello}}},
      {"body split unevenly with spaces at line ends",
       "-----BEGIN A-----\n  aGV\t\nsbG8=  \n-----END A-----\n",
       {{"A", hello}}},
      {"empty body", "-----BEGIN A-----\n-----END A-----\n", {{"A", {}}}},
      {"label with separators",
       "-----BEGIN X509 CRL-ONE-----\naGk=\n-----END X509 CRL-ONE-----\n",
       {{"X509 CRL-ONE", hi}}},
  };
  for (const Case& c : cases) {
    auto got = DecodePEMBlocks(c.text);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(PemTest, DecodeRefuses) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"empty", ""},
      {"only whitespace", "\n \r\n\t\n"},
      {"no PEM", "hello world\n"},
      {"text before", "subject=CN test\n-----BEGIN A-----\naGk=\n-----END A-----\n"},
      {"text after", "-----BEGIN A-----\naGk=\n-----END A-----\ntrailer\n"},
      {"text between",
       "-----BEGIN A-----\naGk=\n-----END A-----\nx\n-----BEGIN A-----\naGk=\n-----END A-----\n"},
      {"missing END", "-----BEGIN A-----\naGk=\n"},
      {"mismatched END", "-----BEGIN A-----\naGk=\n-----END B-----\n"},
      {"nested BEGIN", "-----BEGIN A-----\n-----BEGIN A-----\naGk=\n-----END A-----\n"},
      {"END without BEGIN", "-----END A-----\n"},
      {"short dashes", "----BEGIN A-----\naGk=\n-----END A-----\n"},
      {"empty label", "-----BEGIN -----\naGk=\n-----END -----\n"},
      {"label with double space", "-----BEGIN A  B-----\naGk=\n-----END A  B-----\n"},
      {"label with trailing dash", "-----BEGIN A------\naGk=\n-----END A------\n"},
      {"legacy headers", "-----BEGIN A-----\nProc-Type: 4,ENCRYPTED\n\naGk=\n-----END A-----\n"},
      {"blank line in body", "-----BEGIN A-----\naGVs\n\nbG8=\n-----END A-----\n"},
      {"bad character", "-----BEGIN A-----\naG*k\n-----END A-----\n"},
      {"space inside line", "-----BEGIN A-----\naG Vs bG8=\n-----END A-----\n"},
      {"url-safe alphabet", "-----BEGIN A-----\n-_8=\n-----END A-----\n"},
      {"length not a multiple of 4", "-----BEGIN A-----\naGk\n-----END A-----\n"},
      {"padding in the middle", "-----BEGIN A-----\naGk=aGk=\n-----END A-----\n"},
      {"line after padding", "-----BEGIN A-----\naGk=\naGk=\n-----END A-----\n"},
      {"too much padding", "-----BEGIN A-----\naG===\n-----END A-----\n"},
      {"non-canonical padding bits", "-----BEGIN A-----\naGl=\n-----END A-----\n"},
      {"NUL outside",
       std::string("-----BEGIN A-----\naGk=\n-----END A-----\n") + std::string(1, '\0')},
      {"bad second block",
       "-----BEGIN A-----\naGk=\n-----END A-----\n-----BEGIN B-----\n!\n"
       "-----END B-----\n"},
  };
  for (const Case& c : cases) {
    auto got = DecodePEMBlocks(c.text);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_THAT(got.error(), testing::IsError(ErrInvalidPEM))
        << c.name << ": " << got.error().Text();
  }
  auto got = DecodePEMBlocks("\n-----BEGIN A-----\naGk=\n-----END B-----\n");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "crypto: invalid PEM: line 4: want \"-----END A-----\"");
}

// Failures must not leave entries in OpenSSL's thread-local error queue, where TLS code on the
// same thread would later mistake them for its own.
TEST(ErrorQueueTest, FailuresLeaveTheQueueEmpty) {
  ERR_clear_error();
  const EcdsaP256Key key = EcdsaP256Key::Generate();
  const Bytes key32(32, 1), nonce(12, 2);
  EXPECT_FALSE(AesGcmOpen(key32, nonce, Bytes(40, 0), {}).has_value());
  EXPECT_EQ(ERR_peek_error(), 0u) << "aes-gcm open";
  EXPECT_FALSE(Ed25519Verify(Bytes(32, 0xff), AsBytes("m"), Bytes(64, 0)));
  EXPECT_EQ(ERR_peek_error(), 0u) << "ed25519 verify";
  EXPECT_FALSE(EcdsaP256Verify(key.pkey(), AsBytes("m"), Bytes{0x30, 0x03, 0x02, 0x01, 0x01}));
  EXPECT_EQ(ERR_peek_error(), 0u) << "ecdsa verify";
  EXPECT_FALSE(ParsePublicKeyDER(Bytes{0x30, 0x01, 0x00}).has_value());
  EXPECT_EQ(ERR_peek_error(), 0u) << "public key";
  EXPECT_FALSE(ParseCertificateDER(Bytes{0x30, 0x01, 0x00}).has_value());
  EXPECT_EQ(ERR_peek_error(), 0u) << "certificate";
  EXPECT_FALSE(EcdsaP256Key::FromPEM(EncodePEM("PRIVATE KEY", AsBytes("junk"))).has_value());
  EXPECT_EQ(ERR_peek_error(), 0u) << "private key";
}

}  // namespace
}  // namespace kestrova::crypto
