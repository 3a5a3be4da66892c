#include <gtest/gtest.h>

#include <stdexcept>

#include "agent/encode/encode.h"
#include "agent/encode/fake_test.h"
#include "base/format.h"

namespace kestrova::encode {
namespace {

using testing::Config;
using testing::FakeFactory;

std::vector<std::string> Names(const std::vector<Factory>& fs) {
  std::vector<std::string> out;
  for (const auto& f : fs) out.push_back(f.Name);
  return out;
}

TEST(Registry, RegisterRefusalsAndOrder) {
  auto reg = NewRegistry();
  FakeFactory sw{"openh264", 1000}, hw{"mf-h264", 100}, a{"a", 500}, b{"b", 500};
  ASSERT_FALSE(reg->Register(sw.Make()));
  ASSERT_FALSE(reg->Register(a.Make()));
  ASSERT_FALSE(reg->Register(hw.Make()));
  ASSERT_FALSE(reg->Register(b.Make()));
  EXPECT_EQ(Names(reg->Factories(kMIMEH264)),
            (std::vector<std::string>{"mf-h264", "a", "b", "openh264"}));
  EXPECT_TRUE(reg->Factories("video/VP8").empty());

  base::Error dup = reg->Register(hw.Make());
  EXPECT_EQ(dup.Text(), "encode: video/H264 encoder \"mf-h264\" is already registered");
  Factory other = hw.Make();
  other.MIME = "video/VP8";
  EXPECT_FALSE(reg->Register(other));

  const std::string needs = "encode: factory needs a name, a MIME type and an Open function";
  for (int i = 0; i < 3; ++i) {
    Factory f = FakeFactory{"x"}.Make();
    if (i == 0) f.Name.clear();
    if (i == 1) f.MIME.clear();
    if (i == 2) f.Open = nullptr;
    EXPECT_EQ(reg->Register(f).Text(), needs) << i;
  }
}

TEST(Registry, OpenRefusesBeforeAnyFactoryRuns) {
  auto reg = NewRegistry();
  FakeFactory f{"f"};
  ASSERT_FALSE(reg->Register(f.Make()));

  auto none = reg->Open(base::Context(), "video/AV1", Config());
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNoEncoder));
  EXPECT_EQ(none.error().Text(),
            "encode: no working encoder: no video/AV1 implementation registered");

  auto odd = reg->Open(base::Context(), kMIMEH264, Config(63, 48));
  ASSERT_FALSE(odd);
  EXPECT_TRUE(base::Is(odd.error(), ErrInvalidConfig));
  EXPECT_EQ(f.opens, 0);

  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  auto cancelled = reg->Open(ctx, kMIMEH264, Config());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().Text(), "encode: open: context canceled");
  EXPECT_TRUE(base::Is(cancelled.error(), base::Canceled));
  EXPECT_EQ(f.opens, 0);
}

TEST(Registry, OpenGivesNormalisedConfigAndFirstWorkingFactory) {
  auto reg = NewRegistry();
  FakeFactory a{"a", 1}, b{"b", 2};
  a.failOpen = [] { return base::Errorf("%w: too big", ErrUnsupported); };
  ASSERT_FALSE(reg->Register(a.Make()));
  ASSERT_FALSE(reg->Register(b.Make()));
  auto chain = reg->Open(base::Context(), kMIMEH264, Config());
  ASSERT_TRUE(chain) << chain.error().Text();
  EXPECT_EQ((*chain)->Implementation(), "b");
  ASSERT_EQ(b.configs.size(), 1u);
  EXPECT_EQ(b.configs[0].Preset, "balanced");
  EXPECT_EQ(b.configs[0].MaxFPS, 30);
}

// The remaining candidates after an open are observed through a later fallback: the chain's
// encoder fails, and whatever is still a candidate is opened again.
TEST(Registry, UnsupportedFactoriesStayCandidates) {
  for (bool unsupported : {true, false}) {
    SCOPED_TRACE(unsupported ? "unsupported" : "broken");
    auto reg = NewRegistry();
    FakeFactory a{"a", 1}, b{"b", 2};
    int aOpens = 0;
    a.failOpen = [&]() -> base::Error {
      if (aOpens++ > 0) return {};  // the second try works
      return unsupported ? base::Errorf("%w: not now", ErrUnsupported)
                         : base::Error::New("device lost");
    };
    b.setup = [](testing::FakeEncoder& e) {
      e.onEncode = [](bool) -> base::Result<testing::Bytes> {
        return base::Fail(base::Error::New("b broke"));
      };
    };
    ASSERT_FALSE(reg->Register(a.Make()));
    ASSERT_FALSE(reg->Register(b.Make()));
    auto chain = reg->Open(base::Context(), kMIMEH264, Config());
    ASSERT_TRUE(chain);
    auto pic = yuv::NewI420(64, 48);
    auto out = (*chain)->Encode(pic->get(), false);
    if (unsupported) {
      ASSERT_TRUE(out) << out.error().Text();
      EXPECT_EQ((*chain)->Implementation(), "a");
      EXPECT_EQ(a.opens, 2);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().Text(),
                "encode: no working encoder: b failed (b broke), no fallback: encode: no working "
                "encoder: no candidate left");
      EXPECT_EQ(a.opens, 1);
    }
  }
}

TEST(Registry, EveryFactoryFailing) {
  auto reg = NewRegistry();
  FakeFactory a{"a", 1}, b{"b", 2}, c{"c", 3}, d{"d", 4};
  a.failOpen = [] { return base::Errorf("%w: no device", ErrUnsupported); };
  b.failOpen = []() -> base::Error { throw std::runtime_error("boom"); };
  Factory nil{"nil", kMIMEH264, 3,
              [](const base::Context&, const EncoderConfig&) -> base::Result<EncoderPtr> {
                return EncoderPtr();
              }};
  Factory thrower{
      "int", kMIMEH264, 4,
      [](const base::Context&, const EncoderConfig&) -> base::Result<EncoderPtr> { throw 42; }};
  ASSERT_FALSE(reg->Register(a.Make()));
  ASSERT_FALSE(reg->Register(b.Make()));
  ASSERT_FALSE(reg->Register(nil));
  ASSERT_FALSE(reg->Register(thrower));
  auto chain = reg->Open(base::Context(), kMIMEH264, Config());
  ASSERT_FALSE(chain);
  EXPECT_TRUE(base::Is(chain.error(), ErrNoEncoder));
  EXPECT_TRUE(base::Is(chain.error(), ErrUnsupported));
  EXPECT_EQ(chain.error().Text(),
            "encode: no working encoder: a: encode: unsupported by this encoder: no device\n"
            "b: encode: b panicked while opening: boom\n"
            "nil: encode: factory returned a nil encoder\n"
            "int: encode: int panicked while opening: unknown exception");

  // A factory that throws is skipped and the next one opens.
  ASSERT_FALSE(reg->Register(c.Make()));
  auto ok = reg->Open(base::Context(), kMIMEH264, Config());
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->Implementation(), "c");
}

}  // namespace
}  // namespace kestrova::encode
