#include "agent/encode/openh264/openh264.h"

#include <gtest/gtest.h>

#include <cmath>

#include "agent/encode/annexb/annexb.h"
#include "agent/encode/openh264/native_internal.h"
#include "base/error.h"
#include "platform/webrtc/gst/gst.h"
#include "platform/webrtc/gst/testdecode.h"
#include "testing/error_matchers.h"

// GLib allocates once, from its library constructor, memory it never frees; the decoders that
// check the stream here run on it.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }

namespace kestrova::openh264 {
namespace {

using encode::ContentScreen;
using encode::ContentVideo;
using internal::contentSwitch;

// A gradient that moves a little each frame, so the codec has something to code.
std::unique_ptr<yuv::I420> gradient(int64_t w, int64_t h, int frame) {
  auto p = yuv::NewI420(w, h);
  EXPECT_OK(p);
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      (*p)->Y[static_cast<size_t>(y * (*p)->StrideY + x)] =
          static_cast<uint8_t>((x + y + frame * 3) & 0xff);
    }
  }
  for (size_t i = 0; i < (*p)->U.size(); ++i) {
    (*p)->U[i] = static_cast<uint8_t>(128 + (i % 32));
    (*p)->V[i] = static_cast<uint8_t>(128 - (i % 16));
  }
  return std::move(*p);
}

encode::EncoderConfig config(int64_t w, int64_t h) {
  encode::EncoderConfig c;
  c.Width = w;
  c.Height = h;
  c.MaxFPS = 30;
  c.BitrateBps = 1'500'000;
  return c;
}

Options systemOnly() {
  Options o;
  o.Loader = openh264::Loader{};
  o.Loader->Dir = "/nonexistent/kestrova-openh264";  // nothing installed: the system source
  return o;
}

// ---- The real library -------------------------------------------------------------------------

TEST(RealOpenH264Test, EncodesThroughTheRegistryChain) {
  auto reg = encode::NewRegistry();
  ASSERT_FALSE(Register(*reg, systemOnly()));
  auto chain = reg->Open(base::Context::Background(), encode::kMIMEH264, config(640, 360));
  ASSERT_OK(chain);
  EXPECT_EQ((*chain)->Implementation(), "openh264");

  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    if (i == 4) (*chain)->SetBitrate(400'000);
    if (i == 6) (*chain)->SetFramerate(15);
    auto pic = gradient(640, 360, i);
    const bool force = i == 7;
    auto out = (*chain)->Encode(pic.get(), force);
    ASSERT_OK(out);
    if (out->empty()) continue;
    auto nals = annexb::SplitNALs(std::span<const uint8_t>(*out));
    ASSERT_FALSE(nals.empty());
    if (i == 0 || force) {
      EXPECT_TRUE(annexb::HasIDR(*out));
      EXPECT_TRUE(annexb::HasParameterSets(*out));
      EXPECT_EQ(annexb::NALType(nals[0]), annexb::kTypeSPS);
      // Baseline profile, as the viewer's format line announces.
      EXPECT_EQ(nals[0][1], 66);
    } else if (i < 7) {
      EXPECT_FALSE(annexb::HasIDR(*out)) << "an unrequested key frame";
    }
  }
  auto st = (*chain)->Stats();
  EXPECT_GE(st.KeyFrames, 2u);
  EXPECT_EQ(st.Fallbacks, 0u);
  EXPECT_FALSE((*chain)->Close());
}

// Text-like marks on a light page; each step moves the marks of one corner.
std::unique_ptr<yuv::I420> page(int64_t w, int64_t h, int step) {
  auto p = yuv::NewI420(w, h);
  EXPECT_OK(p);
  yuv::I420& pic = **p;
  std::fill(pic.Y.begin(), pic.Y.end(), uint8_t{220});
  std::fill(pic.U.begin(), pic.U.end(), uint8_t{128});
  std::fill(pic.V.begin(), pic.V.end(), uint8_t{128});
  for (int64_t y = 8; y + 10 < h; y += 14) {
    for (int64_t x = 8; x + 6 < w; x += 8) {
      const bool moved = x < w / 3 && y < h / 3;
      if (((x * 7 + y * 3 + (moved ? step * 5 : 0)) % 11) < 3) continue;
      for (int64_t dy = 0; dy < 10; ++dy) {
        for (int64_t dx = 0; dx < 5; ++dx) {
          if ((dx + dy + x) % 3 != 0)
            pic.Y[static_cast<size_t>((y + dy) * pic.StrideY + x + dx)] = 30;
        }
      }
    }
  }
  return std::move(*p);
}

double psnrY(const webrtc::DecodedPicture& d, const yuv::I420& p) {
  double se = 0;
  for (int y = 0; y < d.H; ++y) {
    for (int x = 0; x < d.W; ++x) {
      const double e =
          d.Y[static_cast<size_t>(y * d.W + x)] - p.Y[static_cast<size_t>(y * p.StrideY + x)];
      se += e * e;
    }
  }
  const double mse = se / (d.W * d.H);
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// A still picture is sent again without the codec once it skipped the whole picture, and the
// stream goes on after such repeats: decoders show each repeat as the picture before it, and
// the codec's later units, renumbered, as their own pictures. Two decoders, with one slice and
// with two.
TEST(RealOpenH264Test, RepeatsOfAStillPictureDecodeAsItAndTheStreamGoesOn) {
  ASSERT_OK(webrtc::NewGstStack());
  auto lib = OpenSystemLibrary();
  ASSERT_OK(lib);
  for (int64_t threads : {1, 2}) {
    SCOPED_TRACE(threads);
    auto enc = NewEncoder(*lib, config(320, 240), EncoderOptions{.Threads = threads});
    ASSERT_OK(enc);
    struct unit {
      std::vector<uint8_t> bytes;
      size_t picture;
      bool repeat;
    };
    std::vector<unit> stream;
    std::vector<std::unique_ptr<yuv::I420>> pics;
    for (size_t step = 0; step < 3; ++step) {
      pics.push_back(page(320, 240, static_cast<int>(step)));
      // The codec refines a new picture for a few units, then skips it whole.
      bool still = false;
      for (int i = 0; i < 8 && !still; ++i) {
        auto out = (*enc)->Encode(pics.back().get(), false);
        ASSERT_OK(out);
        if (out->empty()) continue;
        if (i == 0) {
          EXPECT_EQ(annexb::HasIDR(*out), step == 0);
        }
        stream.push_back({std::move(*out), step, false});
        auto again = (*enc)->Repeat();
        ASSERT_OK(again);
        still = !again->empty();
        if (still) stream.push_back({std::move(*again), step, true});
      }
      ASSERT_TRUE(still) << "the codec never skipped the still picture";
      for (int i = 0; i < 3; ++i) {
        auto again = (*enc)->Repeat();
        ASSERT_OK(again);
        ASSERT_FALSE(again->empty());
        EXPECT_FALSE(annexb::HasIDR(*again));
        EXPECT_LT(again->size(), 64u);
        stream.push_back({std::move(*again), step, true});
      }
    }
    // At a lower rate the codec skips the picture all the more; at a higher one it may code it
    // better, so there is no repeat until it skips it again.
    (*enc)->SetBitrate(1'000'000);
    auto again = (*enc)->Repeat();
    ASSERT_OK(again);
    EXPECT_FALSE(again->empty());
    stream.push_back({std::move(*again), pics.size() - 1, true});
    (*enc)->SetBitrate(3'000'000);
    again = (*enc)->Repeat();
    ASSERT_OK(again);
    EXPECT_TRUE(again->empty());

    for (const char* element : {"openh264dec", "avdec_h264"}) {
      SCOPED_TRACE(element);
      auto dec = webrtc::TestDecoder::New(element);
      if (!dec && std::string(element) != "openh264dec") {
        std::printf("not decoded with %s, which this machine lacks\n", element);
        continue;
      }
      ASSERT_OK(dec);
      std::optional<webrtc::DecodedPicture> prev;
      for (size_t i = 0; i < stream.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_FALSE((*dec)->Push(stream[i].bytes));
        auto got = (*dec)->Pull(base::seconds(5));
        ASSERT_OK(got);
        ASSERT_TRUE(got->has_value()) << "the decoder held the unit back";
        const webrtc::DecodedPicture& d = **got;
        ASSERT_EQ(d.W, 320);
        ASSERT_EQ(d.H, 240);
        EXPECT_GT(psnrY(d, *pics[stream[i].picture]), 30);
        if (stream[i].repeat) {
          ASSERT_TRUE(prev.has_value());
          EXPECT_TRUE(d.Y == prev->Y && d.U == prev->U && d.V == prev->V)
              << "a repeat changed the picture";
        }
        prev = d;
      }
    }
    EXPECT_FALSE((*enc)->Close());
  }
}

// The units of a small still picture, from its key frame to the one that skips it whole.
void stillPictureUnits(std::vector<std::vector<uint8_t>>& units) {
  auto lib = OpenSystemLibrary();
  ASSERT_OK(lib);
  auto enc = NewEncoder(*lib, config(160, 96), EncoderOptions{.Threads = 1});
  ASSERT_OK(enc);
  auto pic = page(160, 96, 0);
  for (int i = 0; i < 8; ++i) {
    auto out = (*enc)->Encode(pic.get(), false);
    ASSERT_OK(out);
    if (!out->empty()) units.push_back(std::move(*out));
  }
  ASSERT_GE(units.size(), 3u);
}

// What the renumbering makes of damaged units: nothing unsafe, nothing repeatable, and once
// repeats were sent, a slice it cannot read stops the stream until a key frame.
TEST(RealOpenH264Test, RenumberingRefusesUnitsItCannotRead) {
  std::vector<std::vector<uint8_t>> units;
  ASSERT_NO_FATAL_FAILURE(stillPictureUnits(units));
  const std::vector<uint8_t>& key = units.front();
  const std::vector<uint8_t>& still = units.back();
  {
    annexb::Renumberer r;
    auto k = key, s = still;
    ASSERT_FALSE(r.Observe(k));
    ASSERT_FALSE(r.Observe(s));
    ASSERT_TRUE(r.Repeat().has_value()) << "the last unit is not one of skips";
  }
  // Every cut of the still unit, and its payload bytes flipped one at a time.
  std::vector<std::vector<uint8_t>> damaged;
  for (size_t n = 0; n < still.size(); ++n) damaged.emplace_back(still.begin(), still.begin() + n);
  for (size_t i = 5; i < still.size(); ++i) {
    damaged.push_back(still);
    damaged.back()[i] ^= 0xFF;
  }
  for (const auto& d : damaged) {
    SCOPED_TRACE(::testing::PrintToString(d));
    annexb::Renumberer r;
    auto k = key, u = d;
    ASSERT_FALSE(r.Observe(k));
    EXPECT_FALSE(r.Observe(u));
    if (auto again = r.Repeat()) {
      EXPECT_LT(again->size(), 64u);
    }
  }
  // After a repeat, a unit without readable numbers cannot follow; a key frame can.
  annexb::Renumberer r;
  auto k = key, s = still;
  ASSERT_FALSE(r.Observe(k));
  ASSERT_FALSE(r.Observe(s));
  ASSERT_TRUE(r.Repeat().has_value());
  std::vector<uint8_t> unreadable = {0, 0, 0, 1, 0x61, 0x00};
  const auto before = unreadable;
  EXPECT_THAT(r.Observe(unreadable), testing::IsError(annexb::ErrCannotRenumber));
  EXPECT_EQ(unreadable, before);
  s = still;
  EXPECT_THAT(r.Observe(s), testing::IsError(annexb::ErrCannotRenumber));
  EXPECT_FALSE(r.Repeat().has_value());
  k = key;
  EXPECT_FALSE(r.Observe(k));
  EXPECT_EQ(k, key) << "a key frame is never renumbered";
  s = still;
  EXPECT_FALSE(r.Observe(s));
  EXPECT_EQ(s, still);
  EXPECT_TRUE(r.Repeat().has_value());
}

// Only the start of a slice is read unless it must be renumbered, and a slice that skips a
// whole picture is a few bytes long: a longer one is coded data, however it starts.
TEST(RealOpenH264Test, OnlyAShortSliceIsTakenForSkips) {
  std::vector<std::vector<uint8_t>> units;
  ASSERT_NO_FATAL_FAILURE(stillPictureUnits(units));
  const std::vector<uint8_t>& key = units.front();
  const std::vector<uint8_t>& still = units.back();
  auto nals = annexb::SplitNALs(std::span<const uint8_t>(still));
  ASSERT_EQ(annexb::NALType(nals.back()), 1);
  const size_t sliceLen = nals.back().size();
  ASSERT_LT(sliceLen, 40u);
  struct Case {
    std::string name;
    size_t zeros;  // after the slice's stop bit, making it that much longer
    bool more;     // and a set bit after them
    bool repeatable;
  };
  const std::vector<Case> cases = {
      {"as coded", 0, false, true},
      {"padded to 64 bytes", 64 - sliceLen, false, true},
      {"padded to 65 bytes", 65 - sliceLen, false, false},
      {"more data past 64 bytes", 70 - sliceLen, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The still unit ends with the slice, so what is appended belongs to it.
    std::vector<uint8_t> s = still;
    s.insert(s.end(), c.zeros, 0);
    if (c.more) s.push_back(0x80);
    const auto before = s;
    annexb::Renumberer r;
    auto k = key;
    ASSERT_FALSE(r.Observe(k));
    EXPECT_FALSE(r.Observe(s));
    EXPECT_EQ(s, before);
    EXPECT_EQ(r.Repeat().has_value(), c.repeatable);
  }

  // Parameter sets sent again beside a skipped picture are no part of its repeat.
  std::vector<uint8_t> withSets;
  for (auto nal : annexb::SplitNALs(std::span<const uint8_t>(key))) {
    const int type = annexb::NALType(nal);
    if (type != 7 && type != 8) continue;
    withSets.insert(withSets.end(), {0, 0, 0, 1});
    withSets.insert(withSets.end(), nal.begin(), nal.end());
  }
  ASSERT_FALSE(withSets.empty());
  withSets.insert(withSets.end(), still.begin(), still.end());
  annexb::Renumberer r;
  auto k = key;
  ASSERT_FALSE(r.Observe(k));
  ASSERT_FALSE(r.Observe(withSets));
  auto repeat = r.Repeat();
  ASSERT_TRUE(repeat.has_value());
  for (auto nal : annexb::SplitNALs(std::span<const uint8_t>(*repeat))) {
    EXPECT_EQ(annexb::NALType(nal), 1);
  }
}

TEST(RealOpenH264Test, ThreadsAndReconfigure) {
  auto lib = OpenSystemLibrary();
  ASSERT_OK(lib);
  EncoderOptions o;
  o.Threads = 4;
  auto enc = NewEncoder(*lib, config(1280, 720), o);
  ASSERT_OK(enc);
  auto pic = gradient(1280, 720, 0);
  auto out = (*enc)->Encode(pic.get(), false);
  ASSERT_OK(out);
  EXPECT_TRUE(annexb::HasIDR(*out));

  ASSERT_FALSE((*enc)->Reconfigure(config(640, 360)));
  auto small = gradient(640, 360, 1);
  out = (*enc)->Encode(small.get(), false);
  ASSERT_OK(out);
  EXPECT_TRUE(annexb::HasIDR(*out)) << "a new instance starts with a key frame";
  EXPECT_THAT((*enc)->Encode(pic.get(), false), testing::IsError(encode::ErrInvalidFrame));
  EXPECT_FALSE((*enc)->Close());
  EXPECT_FALSE((*enc)->Close());
  EXPECT_THAT((*enc)->Encode(small.get(), false), testing::IsError(encode::ErrClosed));
}

TEST(OpenH264FactoryTest, OversizedConfigFailsBeforeAnyLoad) {
  auto reg = encode::NewRegistry();
  Options o;
  o.LibraryPath = "/nonexistent/library.so";  // any load attempt would fail differently
  ASSERT_FALSE(Register(*reg, o));
  auto f = reg->Factories(encode::kMIMEH264);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].Priority, 1000);
  auto cfg = config(3840, 2160).Normalize();
  ASSERT_OK(cfg);
  auto e = f[0].Open(base::Context::Background(), *cfg);
  ASSERT_FALSE(e.has_value());
  EXPECT_THAT(e, testing::IsError(encode::ErrUnsupported));
  EXPECT_EQ(e.error().Text(),
            "encode: unsupported by this encoder: software H.264 does not encode 3840x2160, scale "
            "down to at most 2560x1440 (encode.FitSize)");

  // A failed load is reported and retried at the next open.
  e = f[0].Open(base::Context::Background(), *config(640, 360).Normalize());
  ASSERT_FALSE(e.has_value());
  EXPECT_NE(e.error().Text().find("/nonexistent/library.so"), std::string::npos);
}

TEST(OpenH264FactoryTest, PrepareSizes) {
  struct Case {
    int64_t w, h;
    const char* err;  // null: accepted
  };
  const Case cases[] = {
      {2560, 1440, nullptr},
      {4096, 900, nullptr},
      {3840, 2160, "software H.264 does not encode 3840x2160"},
      {8, 8, "OpenH264 does not encode 8x8, the side must be at least 16"},
  };
  for (const Case& c : cases) {
    auto p = internal::prepare(config(c.w, c.h));
    if (!c.err) {
      ASSERT_OK(p);
      EXPECT_GT(p->Level, 0);
    } else {
      ASSERT_FALSE(p.has_value());
      EXPECT_THAT(p, testing::IsError(encode::ErrUnsupported));
      EXPECT_NE(p.error().Text().find(c.err), std::string::npos) << p.error().Text();
    }
  }
  for (auto [cpus, want] : {std::pair{1, 1}, {2, 1}, {6, 3}, {16, 4}}) {
    EXPECT_EQ(internal::defaultThreads(cpus), want);
  }
  EXPECT_GE(internal::usableCPUs(), 1);
}

// ---- A scriptable codec ------------------------------------------------------------------------

struct Script {
  int refuseThreadsAbove = 99;  // InitializeExt refuses with 1 above this
  int initRc = 0;
  int optionRc = 0;                     // result of the bit-rate and frame-rate options
  std::vector<EVideoFrameType> frames;  // output types, in order; then P frames
  int created = 0;
  int destroyed = 0;
  int forced = 0;
  std::vector<SEncParamExt> inits;
  std::vector<int64_t> stamps;
};
Script* script = nullptr;

class FakeSVC final : public ISVCEncoder {
 public:
  int Initialize(const SEncParamBase*) override { return 0; }
  int InitializeExt(const SEncParamExt* p) override {
    script->inits.push_back(*p);
    if (p->iMultipleThreadIdc > script->refuseThreadsAbove) return 1;
    return script->initRc;
  }
  int GetDefaultParams(SEncParamExt* p) override {
    *p = SEncParamExt{};
    return 0;
  }
  int Uninitialize() override { return 0; }
  int EncodeFrame(const SSourcePicture* pic, SFrameBSInfo* out) override {
    script->stamps.push_back(pic->uiTimeStamp);
    EVideoFrameType t = forcedNext_ ? videoFrameTypeIDR : videoFrameTypeP;
    if (!script->frames.empty()) {  // the script wins, as a codec may skip a forced frame
      t = script->frames.front();
      script->frames.erase(script->frames.begin());
    }
    out->eFrameType = t;
    if (t == videoFrameTypeSkip) return 0;
    forcedNext_ = false;
    static const uint8_t idr[] = {0, 0, 0,    1, 0x67, 66, 0, 31,   0, 0,
                                  0, 1, 0x68, 1, 0,    0,  1, 0x65, 9};
    static const uint8_t p[] = {0, 0, 0, 1, 0x41, 9};
    nal_ = t == videoFrameTypeIDR ? static_cast<int>(sizeof(idr)) : static_cast<int>(sizeof(p));
    out->iLayerNum = 1;
    out->iFrameSizeInBytes = nal_;
    out->sLayerInfo[0].iNalCount = 1;
    out->sLayerInfo[0].pNalLengthInByte = &nal_;
    out->sLayerInfo[0].pBsBuf = const_cast<uint8_t*>(t == videoFrameTypeIDR ? idr : p);
    return 0;
  }
  int EncodeParameterSets(SFrameBSInfo*) override { return 0; }
  int ForceIntraFrame(bool, int) override {
    ++script->forced;
    forcedNext_ = true;
    return 0;
  }
  int SetOption(ENCODER_OPTION id, void*) override {
    if (id == ENCODER_OPTION_BITRATE || id == ENCODER_OPTION_FRAME_RATE) return script->optionRc;
    return 0;
  }
  int GetOption(ENCODER_OPTION, void*) override { return 0; }

 private:
  bool forcedNext_ = false;
  int nal_ = 0;
};

int fakeCreate(ISVCEncoder** out) {
  ++script->created;
  *out = new FakeSVC();
  return 0;
}
void fakeDestroy(ISVCEncoder* e) {
  ++script->destroyed;
  delete static_cast<FakeSVC*>(e);
}

class FakeCodecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script = &s_;
    auto l = std::make_shared<Library>();
    l->Create = fakeCreate;
    l->Destroy = fakeDestroy;
    lib_ = l;
  }
  void TearDown() override { script = nullptr; }

  std::unique_ptr<Encoder> open(EncoderOptions o = {}) {
    o.Clock = &clock_;
    if (o.Threads == 0) o.Threads = 1;
    auto e = NewEncoder(lib_, config(64, 64), o);
    EXPECT_OK(e);
    return e ? std::move(*e) : nullptr;
  }

  Script s_;
  LibraryPtr lib_;
  base::FakeClock clock_;
  std::unique_ptr<yuv::I420> pic_ = gradient(64, 64, 0);
};

TEST_F(FakeCodecTest, RefusalRetriedWithOneThread) {
  s_.refuseThreadsAbove = 1;
  EncoderOptions o;
  o.Threads = 2;
  auto e = open(o);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(s_.inits.size(), 2u);
  EXPECT_EQ(s_.inits[0].iMultipleThreadIdc, 2);
  EXPECT_EQ(s_.inits[0].sSpatialLayers[0].sSliceArgument.uiSliceMode, SM_FIXEDSLCNUM_SLICE);
  EXPECT_EQ(s_.inits[0].sSpatialLayers[0].sSliceArgument.uiSliceNum, 2u);
  EXPECT_EQ(s_.inits[1].iMultipleThreadIdc, 1);
  EXPECT_EQ(s_.inits[1].sSpatialLayers[0].sSliceArgument.uiSliceMode, SM_SINGLE_SLICE);
  EXPECT_EQ(s_.created, 2);
  EXPECT_EQ(s_.destroyed, 1) << "the refused instance is destroyed";
  const SEncParamExt& p = s_.inits[1];
  EXPECT_EQ(p.iUsageType, SCREEN_CONTENT_REAL_TIME);
  EXPECT_EQ(p.uiIntraPeriod, 0u);
  EXPECT_EQ(p.sSpatialLayers[0].uiProfileIdc, PRO_BASELINE);
  EXPECT_TRUE(p.sSpatialLayers[0].bVideoSignalTypePresent);
  EXPECT_FALSE(p.sSpatialLayers[0].bFullRange);
  EXPECT_EQ(p.sSpatialLayers[0].uiColorMatrix, 1);

  s_.refuseThreadsAbove = 0;
  auto refused = NewEncoder(lib_, config(64, 64), EncoderOptions{.Threads = 1, .Clock = &clock_});
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused, testing::IsError(encode::ErrUnsupported));
  EXPECT_THAT(refused, testing::IsError(ErrRefused));
  EXPECT_EQ(encode::Classify(refused.error()), encode::ClassUnsupported);

  s_.refuseThreadsAbove = 99;
  s_.initRc = 3;
  auto other = NewEncoder(lib_, config(64, 64), EncoderOptions{.Threads = 1, .Clock = &clock_});
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Text(), "openh264: InitializeExt failed: 3 (cmMallocMemeError)");
}

TEST_F(FakeCodecTest, KeyFramesTimestampsAndSkips) {
  auto e = open();
  s_.frames = {videoFrameTypeSkip};
  auto out = e->Encode(pic_.get(), false);  // the first frame is skipped: the IDR stays pending
  ASSERT_OK(out);
  EXPECT_TRUE(out->empty());
  out = e->Encode(pic_.get(), false);
  ASSERT_OK(out);
  EXPECT_TRUE(annexb::HasIDR(*out));
  out = e->Encode(pic_.get(), false);
  ASSERT_OK(out);
  EXPECT_FALSE(annexb::HasIDR(*out));
  EXPECT_EQ(s_.forced, 2);
  // Same millisecond each time: the stamps still rise.
  EXPECT_EQ(s_.stamps, (std::vector<int64_t>{0, 1, 2}));
  clock_.Advance(std::chrono::milliseconds(40));
  ASSERT_TRUE(e->Encode(pic_.get(), true).has_value());
  EXPECT_EQ(s_.stamps.back(), 40);
  EXPECT_EQ(s_.forced, 3);
}

TEST_F(FakeCodecTest, ThreeFailedOptionCallsBreakTheInstance) {
  auto e = open();
  s_.optionRc = 2;
  e->SetBitrate(500'000);
  e->SetFramerate(20);
  ASSERT_TRUE(e->Encode(pic_.get(), false).has_value());
  s_.optionRc = 0;
  e->SetBitrate(500'000);  // a success resets the count
  s_.optionRc = 2;
  e->SetBitrate(1);
  e->SetBitrate(2);
  e->SetFramerate(0);
  auto out = e->Encode(pic_.get(), false);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Text(),
            "openh264: instance is broken after 3 failed option calls: openh264: SetOption(4) "
            "failed: 2 (cmUnknownReason)");
  ASSERT_FALSE(e->Reconfigure(config(64, 64)));
  EXPECT_TRUE(e->Encode(pic_.get(), false).has_value()) << "a reconfiguration mends it";
}

TEST_F(FakeCodecTest, UnrequestedKeyFramesSwitchToCameraMode) {
  auto e = open();
  ASSERT_TRUE(e->Encode(pic_.get(), false).has_value());  // the requested first IDR
  // Five scene cuts among eight frames: no switch.
  s_.frames = {videoFrameTypeIDR, videoFrameTypeIDR, videoFrameTypeP,   videoFrameTypeIDR,
               videoFrameTypeIDR, videoFrameTypeP,   videoFrameTypeIDR, videoFrameTypeP};
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(e->Encode(pic_.get(), false).has_value());
  ASSERT_TRUE(e->Encode(pic_.get(), false).has_value());
  EXPECT_EQ(e->Mode(), ContentScreen);
  EXPECT_EQ(s_.created, 1);
  // Six within the last eight switch at the next encode, with a key frame.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(e->Encode(pic_.get(), false).has_value());
  EXPECT_EQ(s_.created, 1);
  s_.frames = std::vector<EVideoFrameType>(6, videoFrameTypeIDR);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(e->Encode(pic_.get(), false).has_value());
  int forced = s_.forced;
  ASSERT_TRUE(e->Encode(pic_.get(), false).has_value());
  EXPECT_EQ(e->Mode(), ContentVideo);
  EXPECT_EQ(s_.created, 2);
  EXPECT_EQ(s_.inits.back().iUsageType, CAMERA_VIDEO_REAL_TIME);
  EXPECT_EQ(s_.forced, forced + 1);
  // Back to screen once the 30 s hold has passed.
  clock_.Advance(std::chrono::seconds(30));
  ASSERT_TRUE(e->Encode(pic_.get(), false).has_value());
  ASSERT_TRUE(e->Encode(pic_.get(), false).has_value());
  EXPECT_EQ(e->Mode(), ContentScreen);
}

TEST_F(FakeCodecTest, FailedSwitchIsSilentAndBlocks) {
  auto e = open();
  ASSERT_TRUE(e->Encode(pic_.get(), false).has_value());
  s_.frames = std::vector<EVideoFrameType>(6, videoFrameTypeIDR);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(e->Encode(pic_.get(), false).has_value());
  s_.initRc = 3;
  auto out = e->Encode(pic_.get(), false);
  ASSERT_OK(out) << "a failed switch is not reported";
  EXPECT_EQ(e->Mode(), ContentScreen);
  const int attempts = s_.created;
  s_.initRc = 0;
  s_.frames = std::vector<EVideoFrameType>(8, videoFrameTypeIDR);
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(e->Encode(pic_.get(), false).has_value());
  EXPECT_EQ(s_.created, attempts) << "switching is blocked for 30 s";
  clock_.Advance(std::chrono::seconds(30));
  s_.frames = std::vector<EVideoFrameType>(6, videoFrameTypeIDR);
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(e->Encode(pic_.get(), false).has_value());
  EXPECT_EQ(e->Mode(), ContentVideo);
}

TEST(ContentSwitchTest, Timeline) {
  base::Time t = base::FromUnixSeconds(1'000'000);
  contentSwitch sw(switchConfig{}, true, ContentScreen);
  auto cut = [&](int n) {
    encode::Content m = ContentScreen;
    for (int i = 0; i < n; ++i) m = sw.Observe(t, true);
    return m;
  };
  EXPECT_EQ(cut(5), ContentScreen);
  EXPECT_EQ(cut(1), ContentVideo);
  sw.Applied(t, ContentVideo);
  EXPECT_EQ(sw.hold(), std::chrono::seconds(30));
  EXPECT_EQ(sw.Observe(t + std::chrono::seconds(29), false), ContentVideo);
  t += std::chrono::seconds(30);
  EXPECT_EQ(sw.Observe(t, false), ContentScreen);
  sw.Applied(t, ContentScreen);
  // Re-entry within 600 s doubles the hold, up to 480 s.
  for (int64_t want : {60, 120, 240, 480, 480}) {
    t += std::chrono::seconds(100);
    ASSERT_EQ(cut(6), ContentVideo);
    sw.Applied(t, ContentVideo);
    EXPECT_EQ(sw.hold(), std::chrono::seconds(want));
    t += sw.hold();
    sw.Applied(t, ContentScreen);
  }
  t += std::chrono::seconds(700);
  ASSERT_EQ(cut(6), ContentVideo);
  sw.Applied(t, ContentVideo);
  EXPECT_EQ(sw.hold(), std::chrono::seconds(30));
  t += sw.hold();
  sw.Applied(t, ContentScreen);

  // A failed switch blocks for 30 s.
  sw.Failed(t);
  EXPECT_EQ(cut(8), ContentScreen);
  t += std::chrono::seconds(30);
  EXPECT_EQ(cut(6), ContentVideo);

  contentSwitch video(switchConfig{}, true, ContentVideo);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(video.Observe(t, false), ContentVideo);
  contentSwitch off(switchConfig{}, false, ContentScreen);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(off.Observe(t, true), ContentScreen);
}

TEST(NativeTest, Validate) {
  const internal::nativeConfig good{640, 360, 30, 1'000'000, 20, 40, 2, 31, ContentScreen};
  EXPECT_FALSE(internal::validate(good));
  struct Case {
    void (*mutate)(internal::nativeConfig&);
    const char* text;
  };
  const Case cases[] = {
      {[](auto& c) { c.Width = 641; }, "size 641x360"},
      {[](auto& c) { c.Height = 0; }, "size 640x0"},
      {[](auto& c) { c.Width = 16386; }, "size 16386x360"},
      {[](auto& c) { c.FPS = 0.5; }, "fps 0.5"},
      {[](auto& c) { c.FPS = 121; }, "fps 121"},
      {[](auto& c) { c.FPS = std::nan(""); }, "fps NaN"},
      {[](auto& c) { c.BitrateBps = 0; }, "bitrate 0"},
      {[](auto& c) { c.MinQP = 30, c.MaxQP = 20; }, "QP range 30..20"},
      {[](auto& c) { c.MaxQP = 52; }, "QP range 20..52"},
      {[](auto& c) { c.Threads = 17; }, "thread count 17"},
      {[](auto& c) { c.Level = 100; }, "level 100"},
  };
  for (const Case& c : cases) {
    internal::nativeConfig n = good;
    c.mutate(n);
    base::Error e = internal::validate(n);
    EXPECT_THAT(e, testing::IsError(encode::ErrInvalidConfig));
    EXPECT_EQ(e.Text(), std::string("encode: invalid configuration: ") + c.text);
  }
  EXPECT_EQ(internal::resultName(5), "cmUnsupportedData");
  EXPECT_EQ(internal::resultName(6), "unknown");
}

TEST(NativeTest, CollectRefusesOutputThatDoesNotAddUp) {
  uint8_t a[] = {0, 0, 1, 0x67, 1, 0, 0, 1, 0x68};
  uint8_t b[] = {0, 0, 1, 0x65, 7, 7};
  int lenA[] = {5, 4};
  int lenB[] = {6};
  auto base = [&] {
    SFrameBSInfo info{};
    info.eFrameType = videoFrameTypeIDR;
    info.iLayerNum = 2;
    info.iFrameSizeInBytes = 15;
    info.sLayerInfo[0] = SLayerBSInfo{};
    info.sLayerInfo[0].iNalCount = 2;
    info.sLayerInfo[0].pNalLengthInByte = lenA;
    info.sLayerInfo[0].pBsBuf = a;
    info.sLayerInfo[1].iNalCount = 1;
    info.sLayerInfo[1].pNalLengthInByte = lenB;
    info.sLayerInfo[1].pBsBuf = b;
    return info;
  };
  auto ok = internal::collect(base());
  ASSERT_OK(ok);
  std::vector<uint8_t> want(a, a + 9);
  want.insert(want.end(), b, b + 6);
  EXPECT_EQ(ok->Bytes, want);

  struct Case {
    void (*mutate)(SFrameBSInfo&);
    const char* text;
  };
  const Case cases[] = {
      {[](SFrameBSInfo& i) { i.iLayerNum = 129; }, "openh264: implausible layer count 129"},
      {[](SFrameBSInfo& i) { i.iFrameSizeInBytes = -1; }, "openh264: implausible frame size -1"},
      {[](SFrameBSInfo& i) { i.sLayerInfo[1].iNalCount = 129; },
       "openh264: implausible layer 1: 129 NAL units"},
      {[](SFrameBSInfo& i) { i.sLayerInfo[0].pBsBuf = nullptr; },
       "openh264: implausible layer 0: 2 NAL units"},
      {[](SFrameBSInfo& i) { i.iFrameSizeInBytes = 12; },
       "openh264: NAL length 6 of layer 1 exceeds the frame size 12"},
      {[](SFrameBSInfo& i) { i.iFrameSizeInBytes = 16; },
       "openh264: layer sizes sum to 15, frame size is 16"},
  };
  for (const Case& c : cases) {
    SFrameBSInfo info = base();
    c.mutate(info);
    auto r = internal::collect(info);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Text(), c.text);
  }
  SFrameBSInfo skip{};
  skip.eFrameType = videoFrameTypeSkip;
  skip.iLayerNum = 500;  // ignored for a skipped frame
  auto s = internal::collect(skip);
  ASSERT_OK(s);
  EXPECT_TRUE(s->Skipped);
  EXPECT_TRUE(s->Bytes.empty());
}

}  // namespace
}  // namespace kestrova::openh264
