#include "agent/audio/opuscodec/opuscodec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "agent/audio/opuscodec/opuscodec_internal.h"
#include "testing/error_matchers.h"

namespace kestrova::opuscodec {
namespace {

std::vector<int16_t> Tone(size_t values) {
  std::vector<int16_t> pcm(values);
  for (size_t i = 0; i < values / 2; ++i) {
    auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * double(i) / 48000.0));
    pcm[2 * i] = pcm[2 * i + 1] = v;
  }
  return pcm;
}

TEST(OpusEncoder, TakesExactlyOneTwentyMillisecondFrame) {
  auto enc = NewEncoder();
  ASSERT_OK(enc);
  std::vector<uint8_t> out(1500);
  for (size_t n : {1919u, 1921u, 960u}) {
    auto r = (*enc)->Encode(std::vector<int16_t>(n), out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "opuscodec: frame of " + std::to_string(n) + " values, want 1920");
  }
  auto silent = (*enc)->Encode(std::vector<int16_t>(1920), out);
  ASSERT_OK(silent);
  EXPECT_GT(*silent, 0u);
  EXPECT_LT(*silent, 20u);
  // An output buffer too small for the packet is a library error, wrapped.
  std::vector<uint8_t> tiny(0);
  auto bad = (*enc)->Encode(Tone(1920), tiny);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text().rfind("opuscodec: encode: ", 0), 0u) << bad.error().Text();
  EXPECT_FALSE((*enc)->Close());
}

TEST(OpusDecoder, RoundTripsAndChecksBounds) {
  auto enc = NewEncoder();
  auto dec = NewDecoder();
  ASSERT_TRUE(enc.has_value() && dec.has_value());
  std::vector<uint8_t> out(1500);
  auto n = (*enc)->Encode(Tone(1920), out);
  ASSERT_OK(n);
  std::span<const uint8_t> packet(out.data(), *n);

  std::vector<int16_t> small(11519), pcm(11520);
  auto r = (*dec)->Decode(packet, small);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "opuscodec: output buffer too small");
  r = (*dec)->Decode(packet, pcm);
  ASSERT_OK(r);
  EXPECT_EQ(*r, 960);

  for (size_t size : {0u, 1501u}) {
    std::vector<uint8_t> p(size, 0);
    auto e = (*dec)->Decode(p, pcm);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().Text(), "opuscodec: packet size out of range");
  }
  // 1500 bytes reach the library (which may or may not accept these bytes; the size
  // check must not refuse them).
  std::vector<uint8_t> big(1500, 0);
  auto b = (*dec)->Decode(big, pcm);
  if (!b.has_value()) {
    EXPECT_NE(b.error().Text(), "opuscodec: packet size out of range");
  }
  EXPECT_FALSE((*dec)->Close());
  auto after = (*dec)->Decode(packet, pcm);
  EXPECT_FALSE(after.has_value());
}

TEST(OpusDecoder, FaultReplacesTheState) {
  auto enc = NewEncoder();
  auto dec = NewDecoder();
  ASSERT_TRUE(enc.has_value() && dec.has_value());
  std::vector<uint8_t> out(1500);
  auto n = (*enc)->Encode(Tone(1920), out);
  ASSERT_OK(n);
  std::span<const uint8_t> packet(out.data(), *n);
  std::vector<int16_t> pcm(11520);

  bool fault = true;
  internal::SetDecodeHook(**dec, [&](const std::function<int()>& real) {
    if (fault) {
      fault = false;
      throw std::runtime_error("boom");
    }
    return real();
  });
  auto r = (*dec)->Decode(packet, pcm);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "opuscodec: decode: codec panic: boom");
  r = (*dec)->Decode(packet, pcm);
  ASSERT_OK(r);
  EXPECT_EQ(*r, 960);
}

}  // namespace
}  // namespace kestrova::opuscodec
