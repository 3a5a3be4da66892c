#include "identity/sealedfile.h"

#include <gtest/gtest.h>

#include "base/random.h"
#include "testing/error_matchers.h"

namespace kestrova::identity {
namespace {

crypto::Bytes Content(std::string_view s) { return crypto::Bytes(s.begin(), s.end()); }

TEST(SealedFileTest, LayoutHeaderNonceAndSealing) {
  const auto key = base::RandomBytes(32);
  auto aead = sealedCipher::New("KETEST", key);
  ASSERT_TRUE(aead) << aead.error().Text();
  const crypto::Bytes content = Content("some content");

  auto a = aead->Seal(content);
  auto b = aead->Seal(content);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->size(), kSealedOverhead + content.size());
  const crypto::Bytes header{'K', 'E', 'T', 'E', 'S', 'T', 0x00, 0x01};
  EXPECT_EQ(crypto::Bytes(a->begin(), a->begin() + 8), header);
  // A fresh nonce per write: the same content never gives the same bytes.
  EXPECT_NE(crypto::Bytes(a->begin() + 8, a->begin() + 20),
            crypto::Bytes(b->begin() + 8, b->begin() + 20));
  EXPECT_NE(*a, *b);

  // The sealing is plain AES-256-GCM with the header as associated data.
  auto direct = crypto::AesGcmOpen(key, crypto::ByteView(*a).subspan(8, 12),
                                   crypto::ByteView(*a).subspan(20), header);
  ASSERT_TRUE(direct);
  EXPECT_EQ(*direct, content);

  auto opened = aead->Open(*a);
  ASSERT_TRUE(opened);
  EXPECT_EQ(crypto::Bytes(opened->span().begin(), opened->span().end()), content);
}

TEST(SealedFileTest, OpenRefusesWhatItDidNotSeal) {
  const auto key = base::RandomBytes(32);
  auto aead = sealedCipher::New("KETEST", key);
  auto other = sealedCipher::New("KEOTHR", key);
  auto otherKey = sealedCipher::New("KETEST", base::RandomBytes(32));
  ASSERT_TRUE(aead && other && otherKey);
  auto file = aead->Seal(Content("x"));
  ASSERT_TRUE(file);

  EXPECT_EQ(other->Open(*file).error(), sealedFault::kBadHeader);
  EXPECT_EQ(otherKey->Open(*file).error(), sealedFault::kAuthFailed);

  crypto::Bytes version = *file;
  version[7] = 0x02;
  EXPECT_EQ(aead->Open(version).error(), sealedFault::kBadHeader);

  // Shorter than header, nonce and tag: refused before any decryption.
  auto empty = aead->Seal({});
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->size(), kSealedOverhead);
  EXPECT_TRUE(aead->Open(*empty));
  EXPECT_EQ(aead->Open(crypto::ByteView(*empty).first(kSealedOverhead - 1)).error(),
            sealedFault::kBadHeader);

  for (size_t i = kSealedHeaderSize; i < file->size(); ++i) {
    crypto::Bytes flipped = *file;
    flipped[i] ^= 0x01;
    EXPECT_EQ(aead->Open(flipped).error(), sealedFault::kAuthFailed) << "byte " << i;
  }
}

TEST(SealedFileTest, NewChecksNameAndKey) {
  EXPECT_THAT(sealedCipher::New("KETEST", base::RandomBytes(31)),
              testing::IsError(crypto::ErrInvalidKey));
  EXPECT_FALSE(sealedCipher::New("KETES", base::RandomBytes(32)));
}

}  // namespace
}  // namespace kestrova::identity
