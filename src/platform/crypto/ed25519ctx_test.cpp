#include "platform/crypto/ed25519ctx.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/error_matchers.h"

namespace kestrova::crypto {
namespace {

using testing::IsError;

Bytes FromHex(std::string_view hex) {
  Bytes out;
  auto nibble = [](char c) -> uint8_t {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    ADD_FAILURE() << "bad hex digit " << c;
    return 0;
  };
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

struct Vector {
  const char* seed;
  const char* pub;
  const char* msg;
  const char* context;
  const char* sig;
};

// RFC 8032 section 7.2: the four Ed25519ctx test vectors.
constexpr Vector kVectors[] = {
    {"0305334e381af78f141cb666f6199f57bc3495335a256a95bd2a55bf546663f6",
     "dfc9425e4f968f7f0c29f0259cf5f9aed6851c2bb4ad8bfb860cfee0ab248292",
     "f726936d19c800494e3fdaff20b276a8", "foo",
     "55a4cc2f70a54e04288c5f4cd1e45a7bb520b36292911876cada7323198dd87a"
     "8b36950b95130022907a7fb7c4e9b2d5f6cca685a587b4b21f4b888e4e7edb0d"},
    {"0305334e381af78f141cb666f6199f57bc3495335a256a95bd2a55bf546663f6",
     "dfc9425e4f968f7f0c29f0259cf5f9aed6851c2bb4ad8bfb860cfee0ab248292",
     "f726936d19c800494e3fdaff20b276a8", "bar",
     "fc60d5872fc46b3aa69f8b5b4351d5808f92bcc044606db097abab6dbcb1aee3"
     "216c48e8b3b66431b5b186d1d28f8ee15a5ca2df6668346291c2043d4eb3e90d"},
    {"0305334e381af78f141cb666f6199f57bc3495335a256a95bd2a55bf546663f6",
     "dfc9425e4f968f7f0c29f0259cf5f9aed6851c2bb4ad8bfb860cfee0ab248292",
     "508e9e6882b979fea900f62adceaca35", "foo",
     "8b70c1cc8310e1de20ac53ce28ae6e7207f33c3295e03bb5c0732a1d20dc6490"
     "8922a8b052cf99b7c4fe107a5abb5b2c4085ae75890d02df26269d8945f84b0b"},
    {"ab9c2853ce297ddab85c993b3ae14bcad39b2c682beabc27d6d4eb20711d6560",
     "0f1d1274943b91415889152e893d80e93275a1fc0b65fd71b4b0dda10ad7d772",
     "f726936d19c800494e3fdaff20b276a8", "foo",
     "21655b5f1aa965996b3f97b3c849eafba922a0a62992f73b3d1b73106a84ad85"
     "e9b86a7b6005ea868337ff2d20a7f5fbd4cd10b0be49a68da2b2e0dc0ad8960f"},
};

TEST(Ed25519ctxTest, RFC8032Vectors) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.sig);
    const Bytes seed = FromHex(v.seed);
    const Bytes pub = FromHex(v.pub);
    const Bytes msg = FromHex(v.msg);
    const Bytes sig = FromHex(v.sig);
    auto derived = Ed25519ctxPublicKey(seed);
    ASSERT_OK(derived);
    EXPECT_EQ(Bytes(derived->begin(), derived->end()), pub);
    auto made = Ed25519ctxSign(seed, msg, v.context);
    ASSERT_OK(made);
    EXPECT_EQ(Bytes(made->begin(), made->end()), sig);
    EXPECT_TRUE(Ed25519ctxVerify(pub, msg, v.context, sig));
  }
}

TEST(Ed25519ctxTest, RefusesOtherContextsKeysMessagesAndForms) {
  const Vector& v = kVectors[0];
  const Bytes pub = FromHex(v.pub);
  const Bytes msg = FromHex(v.msg);
  const Bytes sig = FromHex(v.sig);
  EXPECT_FALSE(Ed25519ctxVerify(pub, msg, "bar", sig));
  EXPECT_FALSE(Ed25519ctxVerify(pub, msg, "fo", sig));
  EXPECT_FALSE(Ed25519ctxVerify(FromHex(kVectors[3].pub), msg, v.context, sig));
  Bytes changed = msg;
  changed[0] ^= 1;
  EXPECT_FALSE(Ed25519ctxVerify(pub, changed, v.context, sig));
  for (size_t at : {size_t{0}, size_t{31}, size_t{32}, size_t{63}}) {
    Bytes bad = sig;
    bad[at] ^= 0x01;
    EXPECT_FALSE(Ed25519ctxVerify(pub, msg, v.context, bad)) << at;
  }
  // Wrong sizes and contexts outside 1..255 bytes never verify.
  EXPECT_FALSE(Ed25519ctxVerify(ByteView(pub).first(31), msg, v.context, sig));
  EXPECT_FALSE(Ed25519ctxVerify(pub, msg, v.context, ByteView(sig).first(63)));
  EXPECT_FALSE(Ed25519ctxVerify(pub, msg, "", sig));
  EXPECT_FALSE(Ed25519ctxVerify(pub, msg, std::string(256, 'x'), sig));
}

TEST(Ed25519ctxTest, PlainEd25519SignatureDoesNotVerify) {
  const Vector& v = kVectors[0];
  auto key = Ed25519Key::FromSeed(FromHex(v.seed));
  ASSERT_OK(key);
  const Bytes msg = FromHex(v.msg);
  const auto plain = key->Sign(msg);
  ASSERT_TRUE(Ed25519Verify(FromHex(v.pub), msg, plain));
  EXPECT_FALSE(Ed25519ctxVerify(FromHex(v.pub), msg, v.context, plain));
}

// S + L verifies the same group equation, so only the canonical-S rule refuses it.
TEST(Ed25519ctxTest, RefusesNonCanonicalScalar) {
  const Vector& v = kVectors[0];
  Bytes sig = FromHex(v.sig);
  const Bytes order = FromHex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    const unsigned sum = sig[32 + i] + order[i] + carry;
    sig[32 + i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(Ed25519ctxVerify(FromHex(v.pub), FromHex(v.msg), v.context, sig));
}

TEST(Ed25519ctxTest, RefusesSmallOrderKeyAndBadArguments) {
  const Vector& v = kVectors[0];
  // The identity point (a small-order key under which forged signatures would be easy).
  Bytes identity(32, 0);
  identity[0] = 1;
  EXPECT_FALSE(Ed25519ctxVerify(identity, FromHex(v.msg), v.context, FromHex(v.sig)));
  EXPECT_THAT(Ed25519ctxSign(Bytes(31, 0), FromHex(v.msg), "foo"), IsError(ErrInvalidKey));
  EXPECT_THAT(Ed25519ctxSign(FromHex(v.seed), FromHex(v.msg), ""), IsError(ErrInvalidLength));
  EXPECT_THAT(Ed25519ctxPublicKey(Bytes(33, 0)), IsError(ErrInvalidKey));
}

TEST(Ed25519ctxTest, SignsAndVerifiesLongContextsAndEmptyMessages) {
  const Bytes seed(32, 7);
  auto pub = Ed25519ctxPublicKey(seed);
  ASSERT_OK(pub);
  const std::string context(255, 'c');
  for (const std::string& msg : {std::string(), std::string(1000, 'm')}) {
    auto sig = Ed25519ctxSign(seed, AsBytes(msg), context);
    ASSERT_OK(sig);
    EXPECT_TRUE(Ed25519ctxVerify(*pub, AsBytes(msg), context, *sig));
  }
}

}  // namespace
}  // namespace kestrova::crypto
