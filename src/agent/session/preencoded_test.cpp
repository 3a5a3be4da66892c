#include "agent/session/preencoded.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

#include "agent/capture/capture.h"
#include "agent/consent/engine_test_util.h"
#include "agent/encode/annexb/annexb.h"
#include "agent/session/video.h"
#include "base/clock.h"
#include "testing/error_matchers.h"
#include "testing/test_clock.h"
#include "testing/video_stream.h"

namespace kestrova::session {
namespace {

using consent::internal::EngineTest;
using kestrova::testing::IsError;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A stream whose Run plays a script the test hands it.
class ScriptStream final : public VideoStream {
 public:
  std::mutex mu;
  int64_t w = 1920, h = 1080;
  int closes = 0, keyframes = 0;
  std::vector<int64_t> bitrates;
  base::Error closeErr;
  // Called by Run with the two functions; its result is Run's.
  std::function<base::Error(SampleFunc&, ResizeFunc&)> script;

  base::Error Close() override {
    std::lock_guard l(mu);
    ++closes;
    return closeErr;
  }
  void RequestKeyframe() override {
    std::lock_guard l(mu);
    ++keyframes;
  }
  base::Error Run(const base::Context&, SampleFunc onSample, ResizeFunc onResize) override {
    return script ? script(onSample, onResize) : base::Error();
  }
  void SetBitrate(int64_t bps) override {
    std::lock_guard l(mu);
    bitrates.push_back(bps);
  }
  std::pair<int64_t, int64_t> Size() override {
    std::lock_guard l(mu);
    return {w, h};
  }
  int Closes() {
    std::lock_guard l(mu);
    return closes;
  }
  std::vector<int64_t> Bitrates() {
    std::lock_guard l(mu);
    return bitrates;
  }
};

class FakePolicy final : public pipeline::Policy {
 public:
  std::mutex mu;
  int64_t bitrate = 1'500'000;
  std::vector<pipeline::EncodeStats> encoded;
  std::vector<std::pair<int64_t, int64_t>> sizes;

  void OnEncoded(const pipeline::EncodeStats& s) override {
    std::lock_guard l(mu);
    encoded.push_back(s);
  }
  void OnSourceSize(int64_t w, int64_t h) override {
    std::lock_guard l(mu);
    sizes.emplace_back(w, h);
  }
  pipeline::Target Target() override {
    std::lock_guard l(mu);
    return {.BitrateBps = bitrate};
  }
  void Set(int64_t bps) {
    std::lock_guard l(mu);
    bitrate = bps;
  }
};

class RecSink final : public pipeline::SampleSink {
 public:
  std::mutex mu;
  std::vector<std::vector<uint8_t>> samples;
  std::vector<base::Duration> durations;
  base::Error err;
  std::function<void(size_t n)> after;  // after each accepted sample, with the count so far

  base::Error WriteSample(std::span<const uint8_t> b, base::Duration d) override {
    size_t n;
    {
      std::lock_guard l(mu);
      if (err) return err;
      samples.emplace_back(b.begin(), b.end());
      durations.push_back(d);
      n = samples.size();
    }
    if (after) after(n);
    return {};
  }
};

std::shared_ptr<encodedMedia> open(std::shared_ptr<ScriptStream> s) {
  auto m = openEncoded([s]() -> base::Result<std::shared_ptr<VideoStream>> { return s; });
  EXPECT_OK(m);
  return m.value_or(nullptr);
}

TEST(OpenEncodedTest, RefusesWhatCannotBeShown) {
  auto err = [](VideoFactory f) {
    auto m = openEncoded(f);
    EXPECT_FALSE(m.has_value());
    return m.has_value() ? std::string() : m.error().Text();
  };
  EXPECT_EQ(err([]() -> base::Result<std::shared_ptr<VideoStream>> {
              return base::Fail(base::Error::New("no camera"));
            }),
            "open video stream: no camera");
  EXPECT_EQ(err([]() -> base::Result<std::shared_ptr<VideoStream>> {
              throw std::runtime_error("bad driver");
            }),
            "open video stream: video stream factory failed: bad driver");
  EXPECT_EQ(err([]() -> base::Result<std::shared_ptr<VideoStream>> { return nullptr; }),
            "open video stream: no stream");
  EXPECT_EQ(err(nullptr), "open video stream: no stream");

  for (auto [w, h] : {std::pair<int64_t, int64_t>{0, 720}, {1280, -1}}) {
    auto s = std::make_shared<ScriptStream>();
    s->w = w;
    s->h = h;
    auto m = openEncoded([s]() -> base::Result<std::shared_ptr<VideoStream>> { return s; });
    ASSERT_THAT(m, IsError(capture::ErrUnavailable));
    EXPECT_EQ(m.error().Text(),
              base::Sprintf("video stream size %dx%d: capture: unavailable", w, h));
    EXPECT_EQ(s->Closes(), 1);
  }
}

TEST(EncodedMediaTest, SamplesCarryThePolicysBitrateOnlyWhenItChanges) {
  auto s = std::make_shared<ScriptStream>();
  auto m = open(s);
  ASSERT_TRUE(m);
  auto policy = std::make_shared<FakePolicy>();
  auto sink = std::make_shared<RecSink>();
  m->policy = policy;
  m->sink = sink;
  std::vector<pipeline::ScreenInfo> published;
  m->onScreen = [&](const pipeline::ScreenInfo& si) { published.push_back(si); };

  std::vector<int64_t> seenAtSample;
  s->script = [&](VideoStream::SampleFunc& sample, VideoStream::ResizeFunc&) -> base::Error {
    const uint8_t au[] = {0, 0, 1, 0x41, 7};
    for (int i = 0; i < 4; ++i) {
      if (i == 2) policy->Set(800'000);
      if (base::Error err = sample(au, std::chrono::milliseconds(33))) return err;
      seenAtSample.push_back(static_cast<int64_t>(s->Bitrates().size()));
    }
    return base::Error::New("end of file");
  };
  EXPECT_EQ(m->Run(base::Context::Background()).Text(), "end of file");
  EXPECT_THAT(s->Bitrates(), ElementsAre(1'500'000, 800'000));
  EXPECT_THAT(seenAtSample, ElementsAre(1, 1, 2, 2)) << "the change goes out at the next sample";
  EXPECT_EQ(sink->samples.size(), 4u);
  EXPECT_EQ(sink->durations.front(), std::chrono::milliseconds(33));
  ASSERT_EQ(policy->encoded.size(), 4u);
  EXPECT_EQ(policy->encoded[0].Kind, pipeline::FrameKind::Captured);
  EXPECT_EQ(policy->encoded[0].Bytes, 5);
  EXPECT_EQ(policy->encoded[0].EncodeTime, base::Duration(0));

  ASSERT_EQ(published.size(), 1u);
  EXPECT_TRUE(published[0].Available);
  EXPECT_EQ(published[0].Active, 0);
  ASSERT_EQ(published[0].Monitors.size(), 1u);
  EXPECT_EQ(published[0].Monitors[0].Name, "screen");
  EXPECT_EQ(published[0].Monitors[0].ID, "screen");
  EXPECT_EQ(published[0].Monitors[0].W, 1920);
  EXPECT_TRUE(published[0].Monitors[0].Primary);

  // Closed once, at the end of Run; teardown's close does nothing more.
  EXPECT_EQ(s->Closes(), 1);
  EXPECT_OK(m->Close());
  EXPECT_EQ(s->Closes(), 1);
}

TEST(EncodedMediaTest, RefusedSampleGoesBackToTheStreamAndIsNotCounted) {
  auto s = std::make_shared<ScriptStream>();
  auto m = open(s);
  auto policy = std::make_shared<FakePolicy>();
  auto sink = std::make_shared<RecSink>();
  sink->err = base::Error::New("track closed");
  m->policy = policy;
  m->sink = sink;
  base::Error seen;
  s->script = [&](VideoStream::SampleFunc& sample, VideoStream::ResizeFunc&) {
    const uint8_t au[] = {0, 0, 1, 0x41};
    seen = sample(au, std::chrono::milliseconds(20));
    return base::Error();
  };
  EXPECT_OK(m->Run(base::Context::Background()));
  EXPECT_EQ(seen.Text(), "write sample: track closed");
  EXPECT_THAT(policy->encoded, IsEmpty());
}

struct ControlledFixture : ::testing::Test {
  base::FakeClock clock;
  std::shared_ptr<quality::Controller> ctl;
  std::shared_ptr<qualityPolicy> policy;

  void SetUp() override {
    auto c = quality::Controller::New(quality::Config{.Clock = &clock});
    ASSERT_OK(c);
    ctl = std::move(*c);
    policy = std::make_shared<qualityPolicy>(ctl);
  }
};

TEST_F(ControlledFixture, ResizePublishesOneMonitorAndReachesTheController) {
  auto s = std::make_shared<ScriptStream>();
  auto m = open(s);
  m->policy = policy;
  m->sink = std::make_shared<RecSink>();
  policy->setVideo(m);
  std::vector<pipeline::ScreenInfo> published;
  m->onScreen = [&](const pipeline::ScreenInfo& si) { published.push_back(si); };
  screens scr(policy, {}, m);

  s->script = [&](VideoStream::SampleFunc&, VideoStream::ResizeFunc& resize) {
    resize(0, 720);  // ignored
    resize(1280, -4);
    resize(1280, 720);
    return base::Error();
  };
  EXPECT_OK(m->Run(base::Context::Background()));
  ASSERT_EQ(published.size(), 2u);
  ASSERT_EQ(published[1].Monitors.size(), 1u);
  EXPECT_EQ(published[1].Monitors[0].W, 1280);
  EXPECT_EQ(published[1].Monitors[0].H, 720);
  EXPECT_EQ(m->size(), (std::pair<int64_t, int64_t>{1280, 720}));
  {
    std::lock_guard l(s->mu);
    EXPECT_EQ(s->keyframes, 1) << "the controller's new output size asks the source for one";
  }
  const quality::Output o = ctl->Output();
  EXPECT_GT(o.Width, 0) << "the controller knows the source size";
  EXPECT_EQ(o.Width * 720, o.Height * 1280);

  // Screen information and selection come from the source.
  auto info = scr.Info(base::Context::Background());
  ASSERT_OK(info);
  ASSERT_EQ(info->monitors.size(), 1u);
  EXPECT_EQ(info->monitors[0].name, "screen");
  EXPECT_EQ(info->monitors[0].scale, 1.0);
  EXPECT_EQ(info->active, 0);
  EXPECT_EQ(info->video, (kep::VideoSize{1280, 720}));

  class NopPrompter final : public consent::Prompter {
   public:
    base::Error Open(const consent::Prompt&) override { return base::Error::New("no window"); }
    void Close(const consent::PromptID&) override {}
  } prompter;
  auto engine = consent::Engine::New(consent::Config{.prompter = &prompter, .clock = &clock});
  ASSERT_OK(engine);
  consent::SessionID sid;
  sid.bytes[0] = 9;
  EngineTest::Admit(**engine, sid, consent::PeerInfo{.PeerID = "1"}, {kep::CapScreenView});
  auto g = (*engine)->Check(sid, consent::Action{.cap = kep::CapScreenView});
  ASSERT_OK(g);
  EXPECT_OK(scr.Select(base::Context::Background(), *g, 0));
  EXPECT_THAT(scr.Select(base::Context::Background(), *g, 1), IsError(control::ErrNoSuchMonitor));

  // A key frame asked of the policy reaches the source.
  policy->requestKeyframe();
  std::lock_guard l(s->mu);
  EXPECT_EQ(s->keyframes, 2);
}

// The test source with the real software encoder, through the bridge.
TEST_F(ControlledFixture, SyntheticStreamHonoursBitrateKeyFramesAndResize) {
  auto fake = std::make_shared<FakePolicy>();
  auto st = kestrova::testing::VideoStream::New(
      {.Width = 320, .Height = 192, .FPS = 30, .Frames = 8, .Clock = &clock});
  ASSERT_OK(st);
  auto stream = *st;
  auto m = openEncoded([stream]() -> base::Result<std::shared_ptr<VideoStream>> { return stream; });
  ASSERT_OK(m);
  auto sink = std::make_shared<RecSink>();
  (*m)->sink = sink;
  (*m)->policy = fake;
  std::vector<pipeline::ScreenInfo> published;
  (*m)->onScreen = [&](const pipeline::ScreenInfo& si) { published.push_back(si); };
  sink->after = [&](size_t n) {
    if (n == 2) fake->Set(600'000);
    if (n == 3) (*m)->RequestKeyframe();
    if (n == 5) stream->Resize(160, 96);
  };

  base::Error err = kestrova::testing::RunDriven(
      clock, std::chrono::milliseconds(34), [&] { return (*m)->Run(base::Context::Background()); });
  EXPECT_OK(err);
  auto rec = stream->Stats();
  EXPECT_EQ(rec.Samples, 8);
  EXPECT_THAT(rec.Bitrates, ElementsAre(1'500'000, 600'000));
  EXPECT_EQ(rec.KeyframeRequests, 1);
  EXPECT_EQ(rec.Closes, 1);
  ASSERT_EQ(sink->samples.size(), 8u);
  std::vector<bool> idr;
  for (const auto& s : sink->samples) idr.push_back(annexb::HasIDR(std::span<const uint8_t>(s)));
  // The first picture, the requested one and the first after the resize are key frames.
  EXPECT_THAT(idr, ElementsAre(true, false, false, true, false, true, false, false));
  EXPECT_EQ(rec.KeyFrames, 3);
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[1].Monitors[0].W, 160);
  EXPECT_EQ(published[1].Monitors[0].H, 96);
  EXPECT_EQ(fake->sizes.size(), 1u);
}

}  // namespace
}  // namespace kestrova::session
