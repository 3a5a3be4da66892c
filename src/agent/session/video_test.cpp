#include "agent/session/video.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

#include "agent/consent/engine_test_util.h"
#include "agent/encode/openh264/openh264.h"
#include "agent/media/pipeline/pipeline_test_util.h"
#include "agent/session/preencoded.h"
#include "agent/session/video_internal.h"
#include "base/clock.h"
#include "testing/error_matchers.h"

namespace kestrova::session {
namespace {

using consent::internal::EngineTest;
using internal::adapterProbe;
using kestrova::testing::IsError;
using ::testing::ElementsAre;
using ::testing::Not;
using QP = std::pair<int64_t, int64_t>;

// ---- A recording encoder chain ----

// What the fake encoders of one factory did, shared with the test.
struct Rec {
  std::mutex mu;
  int opens = 0;
  std::vector<encode::EncoderConfig> configs;  // the open's, then every accepted Reconfigure
  std::vector<QP> ranges;                      // every accepted SetQPRange
  std::vector<QP> encodedAt;                   // the range in force at every Encode
  QP range{0, 0};
  int64_t bitrate = 0;
  base::Error failEncode, failReconfigure, failQP;
  std::string description;
  bool canRepeat = true;
  base::Error failRepeat;
  int repeats = 0;

  size_t nConfigs() {
    std::lock_guard l(mu);
    return configs.size();
  }
  encode::EncoderConfig lastConfig() {
    std::lock_guard l(mu);
    return configs.back();
  }
};

class RecEncoder : public encode::Encoder, public encode::Describer {
 public:
  RecEncoder(std::shared_ptr<Rec> r, const encode::EncoderConfig& cfg) : r_(std::move(r)) {
    std::lock_guard l(r_->mu);
    r_->configs.push_back(cfg);
    r_->range = cfg.QPBounds();
  }
  base::Error Close() override { return {}; }
  std::string Codec() const override { return encode::kMIMEH264; }
  base::Result<std::vector<uint8_t>> Encode(const yuv::I420*, bool idr) override {
    std::lock_guard l(r_->mu);
    r_->encodedAt.push_back(r_->range);
    if (r_->failEncode) return base::Fail(r_->failEncode);
    if (!idr) return std::vector<uint8_t>{0, 0, 1, 0x41, 0x9A, 0x02};
    // SPS, PPS and an IDR slice.
    return std::vector<uint8_t>{0, 0,    0,    1, 0x67, 0x42, 0,    0,    0,
                                1, 0x68, 0xCE, 0, 0,    1,    0x65, 0x88, 0x84};
  }
  base::Error Reconfigure(const encode::EncoderConfig& cfg) override {
    auto n = cfg.Normalize();
    if (!n) return n.error();
    std::lock_guard l(r_->mu);
    if (r_->failReconfigure) return r_->failReconfigure;
    r_->configs.push_back(*n);
    r_->range = n->QPBounds();
    return {};
  }
  void SetBitrate(int64_t bps) override {
    std::lock_guard l(r_->mu);
    r_->bitrate = bps;
  }
  void SetFramerate(double) override {}
  std::string String() const override {
    std::lock_guard l(r_->mu);
    if (r_->description == "throw") throw std::runtime_error("no text");
    return r_->description;
  }

 protected:
  std::shared_ptr<Rec> r_;
};

class RecHinter final : public RecEncoder, public encode::QPHinter {
 public:
  using RecEncoder::RecEncoder;
  base::Error SetQPRange(int64_t lo, int64_t hi) override {
    std::lock_guard l(r_->mu);
    if (r_->failQP) return r_->failQP;
    r_->ranges.push_back({lo, hi});
    r_->range = {lo, hi};
    return {};
  }
};

// An encoder that can show its last picture again, when rec->canRepeat and rec->failRepeat say so.
class RecRepeater final : public RecEncoder, public encode::Repeater {
 public:
  using RecEncoder::RecEncoder;
  base::Result<std::vector<uint8_t>> Repeat() override {
    std::lock_guard l(r_->mu);
    if (r_->failRepeat) return base::Fail(r_->failRepeat);
    if (!r_->canRepeat) return std::vector<uint8_t>{};
    ++r_->repeats;
    return std::vector<uint8_t>{0, 0, 1, 0x01, 0xEE};
  }
};

// Registers a recording factory; hints: its encoders take QP ranges.
std::shared_ptr<Rec> addFactory(encode::Registry& reg, const std::string& name, int64_t prio,
                                bool hints) {
  auto r = std::make_shared<Rec>();
  r->description = name;
  EXPECT_OK(reg.Register(encode::Factory{
      name, encode::kMIMEH264, prio,
      [r, hints](const base::Context&,
                 const encode::EncoderConfig& cfg) -> base::Result<encode::EncoderPtr> {
        {
          std::lock_guard l(r->mu);
          ++r->opens;
        }
        if (hints) return encode::EncoderPtr(std::make_unique<RecHinter>(r, cfg));
        return encode::EncoderPtr(std::make_unique<RecEncoder>(r, cfg));
      }}));
  return r;
}

std::unique_ptr<yuv::I420> picture(int64_t w = 64, int64_t h = 48) {
  auto p = yuv::NewI420(w, h);
  EXPECT_OK(p);
  return std::move(*p);
}

struct AdapterFixture : ::testing::Test {
  std::unique_ptr<encode::Registry> reg = encode::NewRegistry();
  std::vector<std::string> changes;
  std::mutex changesMu;

  std::unique_ptr<encoderAdapter> make(const std::string& preset = "balanced") {
    return std::make_unique<encoderAdapter>(base::Context::Background(), *reg, preset,
                                            [this](const std::string& d) {
                                              std::lock_guard l(changesMu);
                                              changes.push_back(d);
                                            });
  }
  static internal::adapterState state(const encoderAdapter& a) { return adapterProbe::State(a); }
};

TEST_F(AdapterFixture, HintsAreClampedAndOnlyTheLastAppliesToOneFrame) {
  auto rec = addFactory(*reg, "rec", 1, true);
  auto a = make();
  ASSERT_OK(a->Reconfigure(64, 48));
  auto pic = picture();

  struct Case {
    int64_t lo, hi;
    QP want;
  };
  for (const Case& c : {Case{0, 60, {1, 51}}, Case{40, 30, {30, 30}}, Case{-5, 0, {1, 1}},
                        Case{52, 52, {51, 51}}, Case{18, 26, {18, 26}}}) {
    SCOPED_TRACE(::testing::Message() << c.lo << ".." << c.hi);
    a->HintQP(c.lo, c.hi);
    EXPECT_EQ(state(*a).hint, static_cast<uint32_t>(c.want.first * 256 + c.want.second));
    ASSERT_OK(a->encodeImage(pic.get(), false));
    std::lock_guard l(rec->mu);
    EXPECT_EQ(rec->encodedAt.back(), c.want);
    EXPECT_EQ(rec->range, QP(20, 38)) << "the balanced range is back after the frame";
  }

  // Two hints before one frame: only the second is used, and only for that frame.
  {
    std::lock_guard l(rec->mu);
    rec->ranges.clear();
    rec->encodedAt.clear();
  }
  a->HintQP(10, 20);
  a->HintQP(25, 30);
  ASSERT_OK(a->encodeImage(pic.get(), false));
  ASSERT_OK(a->encodeImage(pic.get(), false));
  EXPECT_EQ(state(*a).hint, 0u);
  std::lock_guard l(rec->mu);
  EXPECT_THAT(rec->ranges, ElementsAre(QP(25, 30), QP(20, 38)));
  EXPECT_THAT(rec->encodedAt, ElementsAre(QP(25, 30), QP(20, 38)));
}

TEST_F(AdapterFixture, RangeIsRestoredAfterAFailedHintedFrameAndARefusedHintIsDropped) {
  auto rec = addFactory(*reg, "rec", 1, true);
  auto a = make("quality");
  ASSERT_OK(a->Reconfigure(64, 48));
  auto pic = picture();
  {
    std::lock_guard l(rec->mu);
    // A caller-class failure, so the chain keeps this encoder.
    rec->failEncode = base::Errorf("%w: picture rejected", encode::ErrInvalidFrame);
  }
  a->HintQP(8, 20);
  EXPECT_THAT(a->encodeImage(pic.get(), false), IsError(encode::ErrInvalidFrame));
  {
    std::lock_guard l(rec->mu);
    EXPECT_THAT(rec->ranges, ElementsAre(QP(8, 20), QP(16, 32)));
    rec->failEncode = {};
    rec->failQP = base::Error::New("no range now");
    rec->ranges.clear();
  }
  // The refused hint changed nothing, so nothing is restored either.
  a->HintQP(8, 20);
  ASSERT_OK(a->encodeImage(pic.get(), false));
  std::lock_guard l(rec->mu);
  EXPECT_TRUE(rec->ranges.empty());
  EXPECT_EQ(rec->encodedAt.back(), QP(16, 32));
}

// The pipeline says when a frame is unchanged; the adapter repeats such a frame unless a key
// frame or a quantiser hint asks for the picture to be coded again, and codes it when the
// encoder cannot vouch for a repeat.
TEST_F(AdapterFixture, OnlyAnUnchangedHeartbeatIsRepeated) {
  auto rec = std::make_shared<Rec>();
  ASSERT_OK(reg->Register(
      encode::Factory{"rep", encode::kMIMEH264, 1,
                      [rec](const base::Context&,
                            const encode::EncoderConfig& cfg) -> base::Result<encode::EncoderPtr> {
                        return encode::EncoderPtr(std::make_unique<RecRepeater>(rec, cfg));
                      }}));
  auto a = make();
  ASSERT_OK(a->Reconfigure(64, 48));
  auto pic = picture();
  using pipeline::FrameKind;
  struct Step {
    const char* what;
    FrameKind kind;
    bool unchanged;
    bool idr = false;
    bool hint = false;      // a QP hint is pending
    bool canRepeat = true;  // what the encoder answers
    bool failRepeat = false;
    bool repeated = false;  // expected
  };
  const Step steps[] = {
      {"a captured picture", FrameKind::Captured, false},
      {"an unchanged heartbeat", FrameKind::Heartbeat, true, false, false, true, false, true},
      {"a heartbeat the pipeline doubts", FrameKind::Heartbeat, false},
      {"an unchanged heartbeat that is a key frame", FrameKind::Heartbeat, true, true},
      {"an unchanged heartbeat with a hint pending", FrameKind::Heartbeat, true, false, true},
      {"the next one, the hint spent", FrameKind::Heartbeat, true, false, false, true, false, true},
      {"an encoder that cannot vouch", FrameKind::Heartbeat, true, false, false, false},
      {"a repeat that fails", FrameKind::Heartbeat, true, false, false, true, true},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    size_t encodes = 0;
    int repeats = 0;
    {
      std::lock_guard l(rec->mu);
      rec->canRepeat = st.canRepeat;
      rec->failRepeat = st.failRepeat
                            ? base::Errorf("%w: no picture to repeat", encode::ErrInvalidFrame)
                            : base::Error();
      encodes = rec->encodedAt.size();
      repeats = rec->repeats;
    }
    if (st.hint) a->HintQP(18, 26);
    auto out = a->Encode(pipeline::FrameForTest::Make(pic.get(), st.kind, 1, st.unchanged), st.idr);
    ASSERT_OK(out);
    std::lock_guard l(rec->mu);
    EXPECT_EQ(rec->repeats - repeats, st.repeated ? 1 : 0);
    EXPECT_EQ(rec->encodedAt.size() - encodes, st.repeated ? 0u : 1u);
    EXPECT_EQ(*out == std::vector<uint8_t>({0, 0, 1, 0x01, 0xEE}), st.repeated)
        << "the answer is the repeat exactly when one was made";
  }
}

TEST_F(AdapterFixture, EncodeFailuresAndTheEmptyFrame) {
  addFactory(*reg, "rec", 1, true);
  auto a = make();
  auto pic = picture();
  EXPECT_THAT(a->encodeImage(pic.get(), false), IsError(ErrEncoderNotConfigured));

  auto empty = a->Encode(pipeline::Frame{}, false);
  EXPECT_THAT(empty, IsError(encode::ErrInvalidFrame));
  EXPECT_EQ(empty.error().Text(), "session: empty picture: encode: invalid frame");

  ASSERT_OK(a->Reconfigure(64, 48));
  auto wrong = picture(32, 32);
  auto bad = a->encodeImage(wrong.get(), false);
  ASSERT_THAT(bad, IsError(encode::ErrInvalidFrame));
  EXPECT_THAT(bad.error().Text(), ::testing::StartsWith("session: encode: "));
}

TEST_F(AdapterFixture, PresetSwitchCapsTheBitrateAtTheCeilingAndNeverBelowTheFloor) {
  auto rec = addFactory(*reg, "rec", 1, true);
  struct Case {
    int64_t bitrate, want;
  };
  for (const Case& c : {Case{5'000'000, 2'000'000}, Case{5'000, 10'000}}) {
    SCOPED_TRACE(c.bitrate);
    auto a = make("quality");
    ASSERT_OK(a->Reconfigure(64, 48));
    EXPECT_EQ(rec->lastConfig().Preset, "quality");
    a->SetBitrate(c.bitrate);
    a->SetBitrate(0);  // ignored
    ASSERT_OK(a->SetPreset("speed"));
    auto cfg = rec->lastConfig();
    EXPECT_EQ(cfg.Preset, "speed");
    EXPECT_EQ(cfg.BitrateBps, c.want);
    EXPECT_EQ(cfg.Width, 64);
    EXPECT_EQ(state(*a).bitrate, c.want);
    EXPECT_EQ(state(*a).applied, "speed");

    // The preset already wanted changes nothing.
    const size_t n = rec->nConfigs();
    ASSERT_OK(a->SetPreset("speed"));
    EXPECT_EQ(rec->nConfigs(), n);
  }
}

TEST_F(AdapterFixture, UnknownPresetIsRefusedQuotedAndAFailedPresetStepKeepsTheOld) {
  auto rec = addFactory(*reg, "rec", 1, true);
  auto a = make("quality");
  ASSERT_OK(a->Reconfigure(64, 48));
  const size_t n = rec->nConfigs();

  base::Error err = a->SetPreset("fast");
  EXPECT_EQ(err.Text(), R"(session: unknown encoder preset "fast")");
  EXPECT_EQ(state(*a).preset, "quality");
  EXPECT_EQ(rec->nConfigs(), n);

  {
    std::lock_guard l(rec->mu);
    rec->failReconfigure = base::Errorf("%w: device busy", encode::ErrInvalidConfig);
  }
  err = a->SetPreset("speed");
  EXPECT_EQ(err.Text(),
            "session: encoder preset speed: encode: invalid configuration: device busy");
  EXPECT_EQ(state(*a).preset, "quality");
  EXPECT_EQ(state(*a).applied, "quality");

  // Before the chain opens a preset is only remembered, and the open uses it.
  auto b = make("nonsense");
  EXPECT_EQ(state(*b).preset, "balanced");
  ASSERT_OK(b->SetPreset("speed"));
  {
    std::lock_guard l(rec->mu);
    rec->failReconfigure = {};
  }
  ASSERT_OK(b->Reconfigure(64, 48));
  EXPECT_EQ(rec->lastConfig().Preset, "speed");
  EXPECT_EQ(state(*b).applied, "speed");
}

TEST_F(AdapterFixture, ClearTextOnAnEncoderThatTakesRangesKeepsTheStreamMinimum) {
  auto rec = addFactory(*reg, "rec", 1, true);
  auto a = make();
  ASSERT_OK(a->Reconfigure(64, 48));
  const size_t n = rec->nConfigs();
  ASSERT_OK(a->SetClearText(true, 10));
  auto s = state(*a);
  EXPECT_EQ(s.hints, 1);
  EXPECT_EQ(s.appliedMinQP, 0);
  EXPECT_TRUE(s.clearText);
  EXPECT_EQ(rec->nConfigs(), n) << "no reconfiguration";
  std::lock_guard l(rec->mu);
  EXPECT_THAT(rec->ranges, ElementsAre(QP(20, 38))) << "the probe asks for the preset's range";
}

TEST_F(AdapterFixture, ClearTextOnAnEncoderThatRefusesRangesLowersTheStreamMinimum) {
  auto rec = addFactory(*reg, "rec", 1, false);
  auto a = make();  // balanced: MinQP 20
  ASSERT_OK(a->Reconfigure(64, 48));
  struct Case {
    int64_t clearMin, want;
  };
  for (const Case& c : {Case{10, 10}, Case{19, 19}, Case{20, 0}, Case{25, 0}, Case{0, 0},
                        Case{-3, 0}, Case{1, 1}}) {
    SCOPED_TRACE(c.clearMin);
    ASSERT_OK(a->SetClearText(true, c.clearMin));
    EXPECT_EQ(state(*a).hints, -1);
    EXPECT_EQ(state(*a).appliedMinQP, c.want);
    EXPECT_EQ(state(*a).clearMinQP, std::max<int64_t>(c.clearMin, 0));
    EXPECT_EQ(rec->lastConfig().MinQP, c.want);
  }
  ASSERT_OK(a->SetClearText(false, 10));
  EXPECT_EQ(state(*a).appliedMinQP, 0);
  EXPECT_EQ(rec->lastConfig().MinQP, 0);

  // A refused clear-text change leaves the mode as it was.
  {
    std::lock_guard l(rec->mu);
    rec->failReconfigure = base::Errorf("%w: device busy", encode::ErrInvalidConfig);
  }
  EXPECT_EQ(a->SetClearText(true, 12).Text(),
            "session: encoder preset balanced: encode: invalid configuration: device busy");
  auto s = state(*a);
  EXPECT_FALSE(s.clearText);
  EXPECT_EQ(s.clearMinQP, 10);
  EXPECT_EQ(s.appliedMinQP, 0);
}

TEST_F(AdapterFixture, FallbackKeepsTheLearntHintsAndTheRestoreHonoursTheAppliedMinimum) {
  auto first = addFactory(*reg, "first", 1, false);
  auto second = addFactory(*reg, "second", 2, true);
  auto a = make();
  ASSERT_OK(a->Reconfigure(64, 48));
  ASSERT_OK(a->SetClearText(true, 12));
  EXPECT_EQ(state(*a).hints, -1);
  EXPECT_EQ(state(*a).appliedMinQP, 12);
  {
    std::lock_guard l(changesMu);
    EXPECT_THAT(changes, ElementsAre("first"));
  }

  {
    std::lock_guard l(first->mu);
    first->failEncode = base::Error::New("hardware lost");
  }
  auto pic = picture();
  ASSERT_OK(a->encodeImage(pic.get(), false));  // the second encoder takes over
  EXPECT_EQ(a->Description(), "second");
  EXPECT_EQ(state(*a).hints, -1);
  a->HintQP(5, 30);
  ASSERT_OK(a->encodeImage(pic.get(), false));
  {
    std::lock_guard l(second->mu);
    EXPECT_THAT(second->ranges, ElementsAre(QP(5, 30), QP(12, 38)));
  }
  // Reported once per open or fallback, not again while it stays the same.
  ASSERT_OK(a->encodeImage(pic.get(), false));
  ASSERT_OK(a->Reconfigure(64, 48));
  std::lock_guard l(changesMu);
  EXPECT_THAT(changes, ElementsAre("first", "second"));
}

TEST_F(AdapterFixture, ReportSurvivesAThrowingCallbackAndCloseIsFinal) {
  auto rec = addFactory(*reg, "rec", 1, true);
  int calls = 0;
  encoderAdapter a(base::Context::Background(), *reg, "balanced", [&](const std::string&) {
    ++calls;
    throw std::runtime_error("listener broke");
  });
  EXPECT_EQ(a.Description(), "");
  ASSERT_OK(a.Reconfigure(64, 48));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(a.Description(), "rec");
  ASSERT_OK(a.Reconfigure(128, 96));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(rec->lastConfig().Width, 128);

  a.SetFramerate(500);
  EXPECT_EQ(state(a).fps, 120);
  a.SetFramerate(std::nan(""));
  EXPECT_EQ(state(a).fps, 30);

  a.Close();
  auto pic = picture(128, 96);
  EXPECT_THAT(a.Reconfigure(64, 48), IsError(encode::ErrClosed));
  EXPECT_THAT(a.SetPreset("speed"), IsError(encode::ErrClosed));
  EXPECT_THAT(a.SetClearText(true, 10), IsError(encode::ErrClosed));
  EXPECT_THAT(a.encodeImage(pic.get(), false), IsError(ErrEncoderNotConfigured));
  a.SetBitrate(700'000);
  EXPECT_EQ(state(a).bitrate, 700'000);
  EXPECT_EQ(a.Description(), "");
  a.Close();
}

TEST_F(AdapterFixture, OpenFailureIsWrapped) {
  auto a = make();
  base::Error err = a->Reconfigure(64, 48);
  EXPECT_THAT(err.Text(), ::testing::StartsWith("session: open encoder: "));
  EXPECT_FALSE(state(*a).open);
}

TEST(WarmEncoderTest, OpensAtTheProbeSizeAndCloses) {
  auto reg = encode::NewRegistry();
  EXPECT_THAT(warmEncoder(base::Context::Background(), *reg).Text(),
              ::testing::StartsWith("no H.264 encoder available: "));
  auto rec = addFactory(*reg, "rec", 1, false);
  ASSERT_OK(warmEncoder(base::Context::Background(), *reg));
  ASSERT_EQ(rec->opens, 1);
  auto cfg = rec->lastConfig();
  EXPECT_EQ(cfg.Width, 640);
  EXPECT_EQ(cfg.Height, 360);
  EXPECT_EQ(cfg.BitrateBps, 1'500'000);
  EXPECT_EQ(cfg.Preset, "balanced");  // as normalised: no preset asked for
}

// ---- Policy, screens and video ----

struct FakePipe final : internal::pipelineView {
  std::mutex mu;
  int keyframes = 0;
  pipeline::ScreenInfo info;
  pipeline::Metrics metrics;
  base::Error selectErr;
  std::vector<int64_t> selected;

  void RequestKeyframe() override {
    std::lock_guard l(mu);
    ++keyframes;
  }
  base::Error SelectMonitor(const base::Context&, int64_t index) override {
    std::lock_guard l(mu);
    selected.push_back(index);
    return selectErr;
  }
  pipeline::ScreenInfo ScreenInfo() override {
    std::lock_guard l(mu);
    return info;
  }
  pipeline::Metrics Metrics() override {
    std::lock_guard l(mu);
    return metrics;
  }
  int Keyframes() {
    std::lock_guard l(mu);
    return keyframes;
  }
};

class NopPrompter final : public consent::Prompter {
 public:
  base::Error Open(const consent::Prompt&) override { return base::Error::New("no window"); }
  void Close(const consent::PromptID&) override {}
};

capture::Monitor mon(int index, std::string name, int w, int h, double scale = 1,
                     bool primary = false, int x = 0) {
  capture::Monitor m;
  m.Index = index;
  m.ID = name;
  m.Name = std::move(name);
  m.X = x;
  m.W = w;
  m.H = h;
  m.Scale = scale;
  m.Primary = primary;
  return m;
}

struct PolicyFixture : ::testing::Test {
  base::FakeClock clock;
  NopPrompter prompter;
  std::unique_ptr<consent::Engine> engine;
  consent::SessionID sid;
  std::shared_ptr<quality::Controller> ctl;
  std::shared_ptr<qualityPolicy> policy;
  std::shared_ptr<FakePipe> pipe = std::make_shared<FakePipe>();

  void SetUp() override {
    auto e = consent::Engine::New(consent::Config{.prompter = &prompter, .clock = &clock});
    ASSERT_OK(e);
    engine = std::move(*e);
    sid.bytes[0] = 3;
    EngineTest::Admit(*engine, sid, consent::PeerInfo{.PeerID = "1"}, {kep::CapScreenView});
    auto c = quality::Controller::New(quality::Config{.Clock = &clock});
    ASSERT_OK(c);
    ctl = std::move(*c);
    policy = std::make_shared<qualityPolicy>(ctl);
  }
  consent::Grant grant() {
    auto g = engine->Check(sid, consent::Action{.cap = kep::CapScreenView});
    EXPECT_OK(g);
    return g.value_or(consent::Grant{});
  }
};

TEST_F(PolicyFixture, TargetFollowsTheControllerAndKeyFramesFollowItsUpdates) {
  const quality::Output o = ctl->Output();
  const pipeline::Target t = policy->Target();
  EXPECT_EQ(t, (pipeline::Target{o.BitrateBps, o.FPS, o.Scale, o.MinQP, o.MaxQP, o.ClearText}));

  // Without a pipeline a key-frame request goes nowhere and does not fail.
  policy->requestKeyframe();
  policy->setPipelineView(pipe);
  policy->OnSourceSize(1920, 1080);  // the output size changes: a key frame
  EXPECT_EQ(pipe->Keyframes(), 1);
  EXPECT_EQ(ctl->Output().Width > 0, true);
  policy->OnSourceSize(1920, 1080);  // nothing changes
  policy->tick();
  EXPECT_EQ(pipe->Keyframes(), 1);
  policy->onBitrate(100'000);  // a lower tier later scales down
  clock.Advance(std::chrono::seconds(30));
  policy->tick();
  policy->onBitrate(100'000);
  EXPECT_EQ(pipe->Keyframes() >= 1, true);
}

TEST_F(PolicyFixture, OnlyCapturedFramesReachTheController) {
  for (auto kind : {pipeline::FrameKind::Heartbeat, pipeline::FrameKind::Refine,
                    pipeline::FrameKind::Keyframe}) {
    policy->OnEncoded({.Kind = kind, .Bytes = 50'000, .EncodeTime = std::chrono::milliseconds(90)});
  }
  EXPECT_EQ(ctl->Snapshot().EncodedBitrateBps, 0);
  EXPECT_EQ(ctl->Snapshot().AvgEncodeTime, base::Duration(0));
  policy->OnEncoded({.Kind = pipeline::FrameKind::Captured,
                     .Bytes = 50'000,
                     .EncodeTime = std::chrono::milliseconds(9)});
  EXPECT_GT(ctl->Snapshot().EncodedBitrateBps, 0);
  EXPECT_EQ(ctl->Snapshot().AvgEncodeTime, std::chrono::milliseconds(9));
}

TEST_F(PolicyFixture, InfoFallsBackToTheStartupListAndTheActiveMonitor) {
  screens s(policy, {mon(0, "A", 1920, 1080, 0, true), mon(1, "B", 1280, 1024, 1.25, false, 1920)});
  auto ctx = base::Context::Background();

  // No pipeline yet: the start-up list, the first monitor's size, scale 0 shown as 1.
  auto info = s.Info(ctx);
  ASSERT_OK(info);
  EXPECT_EQ(info->active, 0);
  EXPECT_EQ(info->video, (kep::VideoSize{1920, 1080}));
  ASSERT_EQ(info->monitors.size(), 2u);
  EXPECT_EQ(info->monitors[0].scale, 1.0);
  EXPECT_TRUE(info->monitors[0].primary);
  EXPECT_EQ(info->monitors[1].scale, 1.25);
  EXPECT_EQ(info->monitors[1].x, 1920);

  // A pipeline that lists no monitors and has encoded nothing.
  policy->setPipelineView(pipe);
  info = s.Info(ctx);
  ASSERT_OK(info);
  EXPECT_EQ(info->monitors.size(), 2u);
  EXPECT_EQ(info->video, (kep::VideoSize{1920, 1080}));

  // Its own list: the active field is the active monitor's index, not its position.
  {
    std::lock_guard l(pipe->mu);
    pipe->info.Monitors = {mon(4, "C", 800, 600), mon(7, "D", 1024, 768)};
    pipe->info.Active = 1;
    pipe->metrics.Width = 512;
    pipe->metrics.Height = 0;
  }
  info = s.Info(ctx);
  ASSERT_OK(info);
  EXPECT_EQ(info->active, 7);
  EXPECT_EQ(info->video, (kep::VideoSize{1024, 768}));
  EXPECT_EQ(info->monitors[0].index, 4);
  EXPECT_EQ(info->monitors[1].name, "D");

  {
    std::lock_guard l(pipe->mu);
    pipe->info.Active = 9;  // outside the list
    pipe->metrics.Height = 384;
  }
  info = s.Info(ctx);
  ASSERT_OK(info);
  EXPECT_EQ(info->active, 4);
  EXPECT_EQ(info->video, (kep::VideoSize{512, 384}));

  screens none(policy, {});
  {
    std::lock_guard l(pipe->mu);
    pipe->info.Monitors.clear();
  }
  EXPECT_THAT(none.Info(ctx), IsError(ErrNoMonitors));
}

TEST_F(PolicyFixture, SelectMapsThePipelinesAnswers) {
  screens s(policy, {mon(0, "A", 1920, 1080)});
  auto ctx = base::Context::Background();
  auto g = grant();

  EXPECT_THAT(s.Select(ctx, g, 0), IsError(control::ErrNoSuchMonitor)) << "no pipeline";
  policy->setPipelineView(pipe);
  EXPECT_OK(s.Select(ctx, g, 1));

  {
    std::lock_guard l(pipe->mu);
    pipe->selectErr = base::Errorf("loop: %w", pipeline::ErrNoSuchMonitor);
  }
  base::Error err = s.Select(ctx, g, 5);
  EXPECT_THAT(err, IsError(control::ErrNoSuchMonitor));
  EXPECT_THAT(err, Not(IsError(pipeline::ErrNoSuchMonitor)));

  {
    std::lock_guard l(pipe->mu);
    pipe->selectErr = pipeline::ErrSwitchRefused;
  }
  err = s.Select(ctx, g, 2);
  EXPECT_THAT(err, IsError(pipeline::ErrSwitchRefused));
  EXPECT_EQ(err.Text(),
            "session: select monitor 2: pipeline: monitor switch refused recently, retry later");

  ASSERT_OK(engine->Revoke(sid, kep::CapScreenView));
  EXPECT_THAT(s.Select(ctx, g, 0), IsError(ErrScreenViewNotGranted));
  EXPECT_THAT(s.Select(ctx, consent::Grant{}, 0), IsError(ErrScreenViewNotGranted));
  std::lock_guard l(pipe->mu);
  EXPECT_THAT(pipe->selected, ElementsAre(1, 5, 2));
}

TEST_F(PolicyFixture, VideoSettingsReachTheControllerEvenWhenTheEncoderRefuses) {
  auto reg = encode::NewRegistry();
  auto rec = addFactory(*reg, "rec", 1, false);
  auto enc = std::make_shared<encoderAdapter>(base::Context::Background(), *reg, "balanced");
  ASSERT_OK(enc->Reconfigure(64, 48));
  policy->setPipelineView(pipe);
  policy->OnSourceSize(1920, 1080);
  const int before = pipe->Keyframes();
  video v(policy, enc);
  auto ctx = base::Context::Background();

  {
    std::lock_guard l(rec->mu);
    rec->failReconfigure = base::Errorf("%w: device busy", encode::ErrInvalidConfig);
  }
  base::Error err = v.SetSettings(ctx, grant(), {.Preset = "speed", .MaxFPS = 20, .MaxWidth = 960});
  EXPECT_EQ(err.Text(),
            "session: video preset: session: encoder preset speed: encode: invalid configuration: "
            "device busy");
  EXPECT_EQ(ctl->Output().FPS <= 20, true);
  EXPECT_EQ(ctl->Output().Width, 960) << "the controller took the settings";
  EXPECT_EQ(pipe->Keyframes(), before + 1) << "the new size still asks for a key frame";
  EXPECT_EQ(adapterProbe::State(*enc).preset, "balanced");

  // Settings the controller refuses change nothing.
  err = v.SetSettings(ctx, grant(), {.Preset = "fast", .MaxFPS = 20});
  EXPECT_THAT(err.Text(), ::testing::StartsWith("session: video settings: quality: "));
  EXPECT_EQ(ctl->Output().Width, 960);

  {
    std::lock_guard l(rec->mu);
    rec->failReconfigure = {};
  }
  ASSERT_OK(v.SetSettings(ctx, grant(), {.Preset = "speed", .MaxFPS = 20, .ClearText = true}));
  EXPECT_EQ(adapterProbe::State(*enc).applied, "speed");
  EXPECT_TRUE(adapterProbe::State(*enc).clearText);
  EXPECT_EQ(adapterProbe::State(*enc).clearMinQP, ctl->Output().ClearTextMinQP);

  // Key frames on request, only under the grant.
  const int k = pipe->Keyframes();
  v.RequestKeyframe(ctx, grant());
  EXPECT_EQ(pipe->Keyframes(), k + 1);
  auto g = grant();
  ASSERT_OK(engine->Revoke(sid, kep::CapScreenView));
  v.RequestKeyframe(ctx, g);
  EXPECT_EQ(pipe->Keyframes(), k + 1);
  EXPECT_THAT(v.SetSettings(ctx, g, {.Preset = "quality"}), IsError(ErrScreenViewNotGranted));
}

// ---- The real software encoder ----

openh264::Options systemOnly() {
  openh264::Options o;
  o.Loader = openh264::Loader{};
  o.Loader->Dir = "/nonexistent/kestrova-openh264";  // nothing installed: the system library
  return o;
}

TEST(RealEncoderTest, WarmUpOpenAtFirstSizeRefusedHintAndClearText) {
  auto reg = encode::NewRegistry();
  ASSERT_OK(openh264::Register(*reg, systemOnly()));
  ASSERT_OK(warmEncoder(base::Context::Background(), *reg));

  std::vector<std::string> changes;
  encoderAdapter a(base::Context::Background(), *reg, "balanced",
                   [&](const std::string& d) { changes.push_back(d); });
  EXPECT_FALSE(adapterProbe::State(a).open) << "nothing opens before the first size";
  ASSERT_OK(a.Reconfigure(640, 360));
  EXPECT_THAT(changes, ElementsAre(a.Description()));
  EXPECT_FALSE(changes.front().empty());

  auto pic = picture(640, 360);
  a.HintQP(10, 20);  // this encoder takes no ranges: dropped
  auto out = a.encodeImage(pic.get(), false);
  ASSERT_OK(out);
  EXPECT_FALSE(out->empty());
  EXPECT_EQ(adapterProbe::State(a).hint, 0u);

  ASSERT_OK(a.SetClearText(true, 14));
  auto s = adapterProbe::State(a);
  EXPECT_EQ(s.hints, -1);
  EXPECT_EQ(s.appliedMinQP, 14);
  out = a.encodeImage(pic.get(), true);
  ASSERT_OK(out);
  EXPECT_FALSE(out->empty());
  ASSERT_OK(a.Reconfigure(320, 180));
  auto small = picture(320, 180);
  ASSERT_OK(a.encodeImage(small.get(), false));
  EXPECT_EQ(changes.size(), 1u);
  a.Close();
}

}  // namespace
}  // namespace kestrova::session
