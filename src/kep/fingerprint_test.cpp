#include "kep/fingerprint.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "kep/codes.h"
#include "testing/error_matchers.h"

namespace kestrova::kep {
namespace {

TEST(FingerprintTest, ShapeAndKnownValues) {
  EXPECT_EQ(Fingerprint(crypto::Bytes(32, 0)).value(), "MZUH-VLPY-MK6X-O3EP");
  crypto::Bytes seq(32);
  for (size_t i = 0; i < seq.size(); ++i) seq[i] = static_cast<uint8_t>(i);
  const std::string fp = Fingerprint(seq).value();
  EXPECT_EQ(fp, "MMG4-2KLG-YQZW-NEIS");
  ASSERT_EQ(fp.size(), 19u);
  for (size_t i = 0; i < fp.size(); ++i) {
    if (i % 5 == 4) {
      EXPECT_EQ(fp[i], '-');
    } else {
      EXPECT_TRUE((fp[i] >= 'A' && fp[i] <= 'Z') || (fp[i] >= '2' && fp[i] <= '7')) << fp;
    }
  }
  for (size_t n : {0, 31, 33}) {
    auto bad = Fingerprint(crypto::Bytes(n, 1));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Text(), base::Sprintf("fingerprint: public key is %d bytes, want 32: "
                                                "kep: invalid key",
                                                n));
    EXPECT_THAT(bad.error(), testing::IsError(ErrInvalidKey));
  }
}

}  // namespace
}  // namespace kestrova::kep
