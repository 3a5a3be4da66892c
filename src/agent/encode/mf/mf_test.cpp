#include "agent/encode/mf/mf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/encode/encode.h"
#include "agent/encode/mf/mf_internal.h"
#include "agent/encode/openh264/openh264.h"
#include "base/clock.h"
#include "base/format.h"
#include "platform/mft/fake.h"
#include "testing/error_matchers.h"

namespace kestrova::mf {
namespace {

using base::seconds;
using mft::FakeCandidate;
using mft::FakeOutput;
using mft::FakePlatform;
using mft::Prop;
using ::testing::HasSubstr;
using testing::IsError;
using Bytes = std::vector<uint8_t>;

const Bytes kSPS = {0x67, 0x42, 0x00, 0x1f, 0xda, 0x01};  // Baseline, constraint byte 0x00
const Bytes kPPS = {0x68, 0xce, 0x3c, 0x80};
const Bytes kIDR = {0x65, 0x88, 0x84, 0x00, 0x21};
const Bytes kSlice = {0x41, 0x9a, 0x02, 0x10};

Bytes Unit(std::initializer_list<Bytes> nals) {
  Bytes out;
  for (const Bytes& n : nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

FakeCandidate Named(std::string name) {
  FakeCandidate s;
  s.name = std::move(name);
  return s;
}

encode::EncoderConfig Config(int64_t w = 640, int64_t h = 480, int64_t bps = 1'000'000) {
  encode::EncoderConfig c;
  c.Width = w;
  c.Height = h;
  c.BitrateBps = bps;
  return c;
}

std::unique_ptr<yuv::I420> Picture(int64_t w, int64_t h) {
  auto p = yuv::NewI420(w, h);
  EXPECT_OK(p);
  return std::move(*p);
}

// The settings of one kind a transform received, in order.
std::vector<uint64_t> Sent(const mft::FakeRecord& r, Prop p) {
  std::vector<uint64_t> out;
  for (const auto& [prop, v] : r.settings) {
    if (prop == p) out.push_back(v.value);
  }
  return out;
}

class MFTest : public ::testing::Test {
 protected:
  Options Opts() {
    Options o;
    o.Platform = &fake_;
    o.Clock = &clock_;
    o.Logf = [this](const std::string& line) {
      std::lock_guard lock(logMu_);
      log_.push_back(line);
    };
    return o;
  }
  base::Result<encode::EncoderPtr> Open(const encode::EncoderConfig& cfg = Config()) {
    return NewFactory(Opts())(base::Context::Background(), cfg);
  }
  std::unique_ptr<Encoder> MustOpen(const encode::EncoderConfig& cfg = Config()) {
    auto e = Open(cfg);
    EXPECT_OK(e);
    if (!e) return nullptr;
    return std::unique_ptr<Encoder>(dynamic_cast<Encoder*>(e->release()));
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(logMu_);
    return log_;
  }
  void TearDown() override {
    fake_.Unhang();
    internal::ReapAbandoned();
  }

  base::FakeClock clock_;
  FakePlatform fake_;
  std::mutex logMu_;
  std::vector<std::string> log_;
};

TEST(MFLinux, NoHardwareEncoderAndTheRegistryMovesOn) {
  auto open = NewFactory({})(base::Context::Background(), Config());
  ASSERT_FALSE(open);
  EXPECT_THAT(open.error(), IsError(encode::ErrUnsupported));
  EXPECT_EQ(open.error().Text(), "encode: unsupported by this encoder: no hardware H.264 encoder");

  // The program's registry on this machine: the hardware encoder first, the distribution's
  // software encoder second. Opening lands on the software encoder.
  auto reg = encode::NewRegistry();
  ASSERT_OK(Register(*reg, {}));
  openh264::Options sw;
  sw.Loader = openh264::Loader{};
  sw.Loader->Dir = "/nonexistent/kestrova-openh264";  // nothing downloaded: the system library
  ASSERT_OK(openh264::Register(*reg, sw));
  const auto factories = reg->Factories(encode::kMIMEH264);
  ASSERT_EQ(factories.size(), 2u);
  EXPECT_EQ(factories[0].Name, "mf-h264");
  EXPECT_EQ(factories[0].Priority, 100);
  auto chain = reg->Open(base::Context::Background(), encode::kMIMEH264, Config());
  ASSERT_OK(chain);
  EXPECT_EQ((*chain)->Implementation(), "openh264");
  auto pic = Picture(640, 480);
  auto out = (*chain)->Encode(pic.get(), false);
  ASSERT_OK(out);
  EXPECT_FALSE(out->empty());
  EXPECT_OK((*chain)->Close());
}

TEST_F(MFTest, SwitchedOffBeforeAnythingStarts) {
  int asked = 0;
  Options o = Opts();
  o.Off = [&] { return ++asked > 1; };
  fake_.AddCandidate(Named("A"));
  auto factory = NewFactory(o);
  auto first = factory(base::Context::Background(), Config());
  ASSERT_OK(first);
  auto second = factory(base::Context::Background(), Config());
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error(), IsError(ErrHardwareOff));
  EXPECT_THAT(second.error(), IsError(encode::ErrUnsupported));
  EXPECT_EQ(fake_.Startups(), 1);

  // A switch that cannot be read counts as off.
  o.Off = []() -> bool { throw std::runtime_error("settings unreadable"); };
  EXPECT_THAT(NewFactory(o)(base::Context::Background(), Config()), IsError(ErrHardwareOff));

  o.Off = nullptr;
  o.Disabled = true;
  EXPECT_THAT(NewFactory(o)(base::Context::Background(), Config()), IsError(ErrHardwareOff));
  o.Disabled = false;
  auto bad = NewFactory(o)(base::Context::Background(), Config(641, 480));
  EXPECT_THAT(bad, IsError(encode::ErrInvalidConfig));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto done = NewFactory(o)(ctx, Config());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Text(), "mf: open: context canceled");
}

TEST_F(MFTest, ThreadStartFailuresAreUnsupported) {
  struct Case {
    std::function<void(FakePlatform&)> setup;
    std::string text;
  } cases[] = {
      {[](FakePlatform& f) { f.FailBind("MFShutdown"); },
       "encode: unsupported by this encoder: mf: MFShutdown: the procedure could not be found"},
      {[](FakePlatform& f) { f.SetThreadInit(mft::kChangedMode); },
       "encode: unsupported by this encoder: mf: thread is already a single-threaded apartment: "
       "HRESULT 0x80010106"},
      {[](FakePlatform& f) { f.SetThreadInit(mft::kFail); },
       "encode: unsupported by this encoder: mf: CoInitializeEx: HRESULT 0x80004005"},
      {[](FakePlatform& f) { f.SetStartup(mft::kFail); },
       "encode: unsupported by this encoder: mf: MFStartup: HRESULT 0x80004005"},
  };
  for (const auto& c : cases) {
    FakePlatform f;
    f.AddCandidate(Named("A"));
    c.setup(f);
    Options o;
    o.Platform = &f;
    auto e = NewFactory(o)(base::Context::Background(), Config());
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Text(), c.text);
    EXPECT_THAT(e.error(), IsError(encode::ErrUnsupported));
    EXPECT_EQ(f.Activations(), 0);
  }
}

TEST_F(MFTest, SeventyCandidatesOnlySixtyFourTried) {
  for (int i = 0; i < 70; ++i) {
    FakeCandidate s = Named(base::Sprintf("HW %d", i));
    s.activate = mft::kFail;
    fake_.AddCandidate(s);
  }
  auto e = Open();
  ASSERT_FALSE(e);
  EXPECT_THAT(e.error(), IsError(encode::ErrUnsupported));
  const std::string text = e.error().Text();
  EXPECT_THAT(text, HasSubstr("HW 63: mf: IMFActivate::ActivateObject: HRESULT 0x80004005"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("HW 64")));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 63);
  ASSERT_EQ(Log().size(), 64u);
  EXPECT_EQ(Log()[0],
            "mf: HW 0 refused 640x480: mf: IMFActivate::ActivateObject: HRESULT 0x80004005");
  EXPECT_EQ(fake_.LiveActivates(), 0);
}

TEST_F(MFTest, SynchronousTransformRefusedAndNextTried) {
  FakeCandidate sync = Named("Sync");
  sync.async = 0;
  FakeCandidate missing = Named("NoAttr");
  missing.async = std::nullopt;
  fake_.AddCandidate(sync);
  fake_.AddCandidate(missing);
  fake_.AddCandidate(Named("Good"));
  auto e = MustOpen();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Device(), "Good");
  EXPECT_EQ(e->String(), "mf-h264 (Good)");
  const auto log = Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0],
            "mf: Sync refused 640x480: encode: unsupported by this encoder: the MFT is not "
            "asynchronous");
  EXPECT_EQ(log[2], "mf: using Good for 640x480@30");
  // The refused transforms were shut down and released.
  const auto recs = fake_.Records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].shutdownObjects, 1);
  EXPECT_EQ(fake_.LiveTransforms(), 1);
}

TEST_F(MFTest, ConstrainedBaselineRefusedThenBaseline) {
  FakeCandidate s = Named("A");
  s.refuseProfiles = {mft::kProfileConstrainedBaseline};
  fake_.AddCandidate(s);
  auto e = MustOpen(Config(1280, 720, 2'000'000));
  ASSERT_NE(e, nullptr);
  const auto r = fake_.Records().at(0);
  EXPECT_EQ(r.outputProfiles, (std::vector<uint32_t>{256, 66}));
  const auto& t = r.outputTypes.back();
  EXPECT_EQ(t.at(mft::Key::FrameSize), (uint64_t{1280} << 32) | 720);
  EXPECT_EQ(t.at(mft::Key::FrameRate), (uint64_t{30} << 32) | 1);
  EXPECT_EQ(t.at(mft::Key::AvgBitrate), 2'000'000u);
  EXPECT_EQ(t.at(mft::Key::Mpeg2Level), 31u);
  EXPECT_EQ(t.at(mft::Key::PixelAspectRatio), 0x0000000100000001u);
  EXPECT_EQ(t.at(mft::Key::InterlaceMode), 2u);
  EXPECT_EQ(r.inputType.at(mft::Key::DefaultStride), 1280u);
  EXPECT_EQ(r.inputType.at(mft::Key::Subtype), static_cast<uint64_t>(mft::Guid::FormatNV12));
  EXPECT_EQ(r.messages,
            (std::vector<uint32_t>{mft::kMessageBeginStreaming, mft::kMessageStartOfStream}));

  // Both refused: the candidate fails with the output-type error.
  FakePlatform f;
  FakeCandidate both = Named("B");
  both.refuseProfiles = {256, 66};
  f.AddCandidate(both);
  Options o;
  o.Platform = &f;
  auto bad = NewFactory(o)(base::Context::Background(), Config());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "encode: unsupported by this encoder: B: encode: unsupported by this encoder: output "
            "type: mf: IMFTransform::SetOutputType: HRESULT 0xC00D36B4");
}

TEST_F(MFTest, CodecSettingsInOrderAndRefusalsLogged) {
  FakeCandidate s = Named("A");
  s.refuse = {{Prop::BufferSize, mft::kFail}, {Prop::QualityVsSpeed, mft::kNotImpl}};
  fake_.AddCandidate(s);
  auto e = MustOpen(Config(640, 480, 3'000'000));
  ASSERT_NE(e, nullptr);
  const auto r = fake_.Records().at(0);
  std::vector<std::pair<Prop, mft::Variant>> want = {
      {Prop::LowLatencyMode, {11, 0xFFFF}},
      {Prop::RateControlMode, {19, 0}},
      {Prop::MeanBitRate, {19, 3'000'000}},
      {Prop::BufferSize, {19, 750'000}},
      {Prop::BPictureCount, {19, 0}},
      {Prop::GOPSize, {19, 0x40000000}},
      {Prop::QualityVsSpeed, {19, 0}},
      {Prop::MinQP, {19, 20}},
      {Prop::MaxQP, {19, 38}},
      {Prop::MeanBitRate, {19, 3'000'000}},
  };
  EXPECT_EQ(r.settings, want);
  const auto log = Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], "mf: A: mf: ICodecAPI::SetValue(BufferSize): HRESULT 0x80004005");
  EXPECT_EQ(log[1], "mf: A: mf: ICodecAPI::SetValue(QualityVsSpeed): HRESULT 0x80004001");
}

TEST_F(MFTest, WithoutQPSupportNothingAboutQPIsSentButBurstsStillHappen) {
  FakeCandidate s = Named("A");
  s.maxQP = false;
  fake_.AddCandidate(s);
  auto e = MustOpen(Config(640, 480, 1'000'000));
  ASSERT_NE(e, nullptr);
  auto pic = Picture(640, 480);
  ASSERT_OK(e->SetQPRange(10, 30));
  ASSERT_OK(e->Encode(pic.get(), false));
  ASSERT_OK(e->Encode(pic.get(), false));
  const auto r = fake_.Records().at(0);
  EXPECT_TRUE(Sent(r, Prop::MinQP).empty());
  EXPECT_TRUE(Sent(r, Prop::MaxQP).empty());
  // Open sends 1,000,000 twice; then the burst (4,000,000) and the restore.
  EXPECT_EQ(Sent(r, Prop::MeanBitRate),
            (std::vector<uint64_t>{1'000'000, 1'000'000, 4'000'000, 1'000'000}));
}

TEST_F(MFTest, QPRequestsAreClampedAndBurstArmedBelowTheFloor) {
  fake_.AddCandidate(Named("A"));
  auto e = MustOpen(Config(640, 480, 3'000'000));
  ASSERT_NE(e, nullptr);
  auto pic = Picture(640, 480);
  struct Step {
    int64_t min, max;
    std::vector<uint64_t> sent;  // MinQP, MaxQP sent at the next frame
    bool burst;
  } steps[] = {
      {0, 60, {1, 51}, true},
      {30, 20, {20, 20}, false},
      {22, 38, {22, 38}, false},
      {18, 38, {18, 38}, true},
  };
  size_t seen = 0;
  for (const auto& st : steps) {
    const size_t before = fake_.Records()[0].settings.size();
    ASSERT_OK(e->SetQPRange(st.min, st.max));
    ASSERT_OK(e->Encode(pic.get(), false));
    const auto r = fake_.Records()[0];
    std::vector<uint64_t> got;
    bool burst = false;
    for (size_t i = before; i < r.settings.size(); ++i) {
      const auto& [p, v] = r.settings[i];
      if (p == Prop::MinQP || p == Prop::MaxQP) got.push_back(v.value);
      if (p == Prop::MeanBitRate && v.value == 8'000'000) burst = true;
    }
    EXPECT_EQ(got, st.sent) << st.min << ".." << st.max;
    EXPECT_EQ(burst, st.burst) << st.min << ".." << st.max;
    ++seen;
  }
  EXPECT_EQ(seen, 4u);

  // setQP itself clamps to 0..51 and lowers the minimum to the maximum.
  internal::Session s;
  struct Rec : mft::CodecAPI {
    std::vector<uint64_t> got;
    mft::HRESULT IsSupported(Prop) override { return mft::kOK; }
    mft::HRESULT SetValue(Prop, const mft::Variant& v) override {
      got.push_back(v.value);
      return mft::kOK;
    }
  };
  auto rec = std::make_shared<Rec>();
  s.codec = rec;
  EXPECT_THAT(s.setQP(20, 30), IsError(encode::ErrUnsupported));
  s.qpSupported = true;
  ASSERT_OK(s.setQP(60, 40));
  ASSERT_OK(s.setQP(-3, 70));
  EXPECT_EQ(rec->got, (std::vector<uint64_t>{40, 40, 0, 51}));
}

TEST_F(MFTest, BurstLastsOneFrameAtFourTimesTheRateWithinTheCeiling) {
  struct Case {
    int64_t bps;
    uint64_t burst;
  } cases[] = {{3'000'000, 8'000'000}, {1'000'000, 4'000'000}};
  for (const auto& c : cases) {
    FakePlatform f;
    f.AddCandidate(Named("A"));
    Options o;
    o.Platform = &f;
    auto opened = NewFactory(o)(base::Context::Background(), Config(640, 480, c.bps));
    ASSERT_OK(opened);
    auto* e = dynamic_cast<Encoder*>(opened->get());
    auto pic = Picture(640, 480);
    ASSERT_OK(e->SetQPRange(10, 38));
    ASSERT_OK(e->Encode(pic.get(), false));
    ASSERT_OK(e->Encode(pic.get(), false));
    ASSERT_OK(e->Encode(pic.get(), false));
    const auto r = f.Records()[0];
    const auto bps = static_cast<uint64_t>(c.bps);
    EXPECT_EQ(Sent(r, Prop::MeanBitRate), (std::vector<uint64_t>{bps, bps, c.burst, bps}));
    EXPECT_EQ(Sent(r, Prop::BufferSize), (std::vector<uint64_t>{bps / 4, c.burst / 4, bps / 4}));
  }
}

TEST_F(MFTest, BitrateRequestsAreClampedAndAppliedAtTheNextFrame) {
  fake_.AddCandidate(Named("A"));
  auto e = MustOpen();
  ASSERT_NE(e, nullptr);
  auto pic = Picture(640, 480);
  e->SetBitrate(5'000);
  ASSERT_OK(e->Encode(pic.get(), false));
  e->SetBitrate(50'000'000);
  e->SetFramerate(500);  // recorded only
  ASSERT_OK(e->Encode(pic.get(), false));
  const auto sent = Sent(fake_.Records()[0], Prop::MeanBitRate);
  EXPECT_EQ(std::vector<uint64_t>(sent.begin() + 2, sent.end()),
            (std::vector<uint64_t>{10'000, 8'000'000}));
}

TEST_F(MFTest, FramesKeyFramesAndTheParameterSetCache) {
  fake_.AddCandidate(Named("A"));
  auto e = MustOpen(Config(320, 240));
  ASSERT_NE(e, nullptr);
  auto pic = Picture(320, 240);
  pic->Y[0] = 77;
  pic->U[0] = 1;
  pic->V[0] = 2;
  // The first frame is forced, and its Baseline SPS is announced as Constrained Baseline.
  auto first = e->Encode(pic.get(), false);
  ASSERT_OK(first);
  Bytes sps = kSPS;
  sps[2] = 0xC0;
  EXPECT_EQ(*first, Unit({sps, kPPS, kIDR}));
  auto second = e->Encode(pic.get(), false);
  ASSERT_OK(second);
  EXPECT_EQ(*second, Unit({kSlice}));
  // A bare IDR gets the cached parameter sets in front.
  fake_.QueueOutput(0, FakeOutput{mft::kOK, Unit({kIDR}), false});
  auto third = e->Encode(pic.get(), true);
  ASSERT_OK(third);
  EXPECT_EQ(*third, Unit({sps, kPPS, kIDR}));

  const auto r = fake_.Records()[0];
  EXPECT_EQ(Sent(r, Prop::ForceKeyFrame), (std::vector<uint64_t>{1, 1}));
  ASSERT_EQ(r.inputs.size(), 3u);
  ASSERT_EQ(r.inputs[0].size(), static_cast<size_t>(NV12Size(320, 240)));
  EXPECT_EQ(r.inputs[0][0], 77);
  EXPECT_EQ(r.inputs[0][320 * 240], 1);
  EXPECT_EQ(r.inputs[0][320 * 240 + 1], 2);
  EXPECT_EQ(r.inputDurations[0], 333'333);

  // A picture of another size fails unwrapped and touches nothing.
  auto wrong = Picture(640, 480);
  auto bad = e->Encode(wrong.get(), false);
  EXPECT_THAT(bad, IsError(encode::ErrInvalidFrame));
  EXPECT_THAT(bad.error().Text(), ::testing::Not(HasSubstr("mf: encode")));
  EXPECT_EQ(fake_.Records()[0].inputs.size(), 3u);
}

TEST_F(MFTest, StreamChangeAndEmptyOutputsKeepTheFrameWaiting) {
  FakeCandidate s = Named("A");
  s.info = {0, 0};  // the encoder supplies the output samples
  fake_.AddCandidate(s);
  auto e = MustOpen();
  ASSERT_NE(e, nullptr);
  fake_.QueueOutput(0, FakeOutput{mft::kStreamChange, {}, false});
  fake_.QueueOutput(0, FakeOutput{mft::kNeedMoreInput, {}, false});
  fake_.QueueOutput(0, FakeOutput{mft::kOK, {}, false});
  auto pic = Picture(640, 480);
  auto out = e->Encode(pic.get(), false);
  ASSERT_OK(out);
  EXPECT_EQ(*out, Unit({[] {
                          Bytes s = kSPS;
                          s[2] = 0xC0;
                          return s;
                        }(),
                        kPPS, kIDR}));
  EXPECT_EQ(fake_.Records()[0].renegotiations, 1);
}

TEST_F(MFTest, NoOutputBeforeTheDeadlineNamesTheDevice) {
  fake_.AddCandidate(Named("GPU Encoder"));
  auto e = MustOpen();
  ASSERT_NE(e, nullptr);
  fake_.HoldOutput(0, true);
  auto pic = Picture(640, 480);
  const size_t pending = clock_.Pending();
  auto fut = std::async(std::launch::async, [&] { return e->Encode(pic.get(), false); });
  ASSERT_TRUE(clock_.WaitForPending(pending + 1));
  clock_.Advance(seconds(2) - base::Duration(1));
  EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock_.Advance(base::Duration(1));
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "mf: encode: mf: GPU Encoder: no event before the deadline");

  // The failed frame leaves the key frame pending: the next one is forced again.
  fake_.HoldOutput(0, false);
  fake_.PushEvent(0, mft::kEventHaveOutput, mft::kOK);  // the held frame's output, dropped
  ASSERT_OK(e->Encode(pic.get(), false));
  EXPECT_EQ(Sent(fake_.Records()[0], Prop::ForceKeyFrame), (std::vector<uint64_t>{1, 1}));
}

TEST_F(MFTest, FailedEventsAndAStoppedPump) {
  fake_.AddCandidate(Named("A"));
  auto e = MustOpen();
  ASSERT_NE(e, nullptr);
  auto pic = Picture(640, 480);
  ASSERT_OK(e->Encode(pic.get(), false));
  fake_.QueueOutput(0, FakeOutput{mft::kOK, {}, true});
  auto none = e->Encode(pic.get(), false);
  EXPECT_EQ(none.error().Text(), "mf: encode: mf: ProcessOutput returned no sample");
  fake_.QueueOutput(0, FakeOutput{mft::kOK, {0x09, 0x10}, false});
  EXPECT_THAT(e->Encode(pic.get(), false), IsError(ErrNotAnnexB));
  fake_.QueueOutput(0, FakeOutput{mft::kFail, {}, false});
  EXPECT_EQ(e->Encode(pic.get(), false).error().Text(),
            "mf: encode: mf: IMFTransform::ProcessOutput: HRESULT 0x80004005");
  ASSERT_OK(e->Encode(pic.get(), false));

  fake_.PushEvent(0, 777, 0xC00D4A44);
  EXPECT_EQ(e->Encode(pic.get(), false).error().Text(),
            "mf: encode: mf: MFT event 777: HRESULT 0xC00D4A44");

  fake_.FailEvents(0, 0x8000FFFF);
  // The pump may have fetched the next request for input before the failure: that one is
  // still delivered, and the failure comes with the frame after it.
  auto stop = e->Encode(pic.get(), false);
  if (stop) stop = e->Encode(pic.get(), false);
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().Text(),
            "mf: encode: mf: IMFMediaEventGenerator::GetEvent: HRESULT 0x8000FFFF");
  auto after = e->Encode(pic.get(), false);
  EXPECT_EQ(after.error().Text(),
            "mf: encode: mf: event pump stopped: mf: IMFMediaEventGenerator::GetEvent: HRESULT "
            "0x8000FFFF");
}

TEST_F(MFTest, ReconfigureKeepsOrReplacesTheTransform) {
  fake_.AddCandidate(Named("First"));
  fake_.AddCandidate(Named("Second"));
  auto e = MustOpen(Config(640, 480));
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->Device(), "First");
  auto pic = Picture(640, 480);
  ASSERT_OK(e->Encode(pic.get(), false));

  // A new bit rate only: same transform, the next frame is a key frame.
  ASSERT_OK(e->Reconfigure(Config(640, 480, 2'000'000)));
  ASSERT_OK(e->Encode(pic.get(), false));
  EXPECT_EQ(fake_.Activations(), 1);
  EXPECT_EQ(Sent(fake_.Records()[0], Prop::ForceKeyFrame), (std::vector<uint64_t>{1, 1}));

  // A new size: a new transform on the same device, tried first; the cache is forgotten.
  ASSERT_OK(e->Reconfigure(Config(1280, 720)));
  EXPECT_EQ(fake_.Activations(), 2);
  EXPECT_EQ(fake_.Records()[1].name, "First");
  EXPECT_EQ(fake_.Records()[0].shutdowns, 1);
  fake_.QueueOutput(1, FakeOutput{mft::kOK, Unit({kIDR}), false});
  auto big = Picture(1280, 720);
  EXPECT_THAT(e->Encode(big.get(), false), IsError(ErrNoParameterSets));
  EXPECT_THAT(e->Encode(pic.get(), false), IsError(encode::ErrInvalidFrame));
  ASSERT_OK(e->Encode(big.get(), false));

  EXPECT_THAT(e->Reconfigure(Config(641, 480)), IsError(encode::ErrInvalidConfig));
}

TEST_F(MFTest, PreferredNameGoesFirst) {
  // At the first open the preferred name is empty: only a nameless transform moves ahead.
  fake_.AddCandidate(Named("X"));
  fake_.AddCandidate(Named(""));
  FakeCandidate nameless;
  nameless.name = std::nullopt;  // reads as "unnamed MFT"
  fake_.AddCandidate(nameless);
  auto e = MustOpen();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Device(), "");
  EXPECT_EQ(e->String(), "mf-h264 ()");

  FakePlatform f;
  FakeCandidate a = Named("A");
  f.AddCandidate(a);
  f.AddCandidate(Named("B"));
  f.AddCandidate(Named("C"));
  Options o;
  o.Platform = &f;
  std::vector<std::string> log;
  o.Logf = [&](const std::string& l) { log.push_back(l); };
  auto s = internal::openSession(internal::NewEnv(o), *Config().Normalize(), "B");
  ASSERT_OK(s);
  EXPECT_EQ((*s)->name, "B");
  EXPECT_EQ(f.Activations(), 1);
  internal::close(std::move(*s));
  EXPECT_EQ(f.LiveActivates(), 0);
  EXPECT_EQ(f.LiveTransforms(), 0);
}

TEST_F(MFTest, AFailureAfterThePumpStartedClosesTheHalfBuiltSession) {
  FakeCandidate s = Named("A");
  s.messages = {{mft::kMessageStartOfStream, mft::kFail}};
  fake_.AddCandidate(s);
  auto e = Open();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(),
            "encode: unsupported by this encoder: A: mf: IMFTransform::ProcessMessage(0x10000003): "
            "HRESULT 0x80004005");
  const auto r = fake_.Records().at(0);
  EXPECT_EQ(r.shutdowns, 1);
  EXPECT_EQ(r.shutdownObjects, 1);
  EXPECT_EQ(fake_.LiveTransforms(), 0);
  EXPECT_EQ(fake_.LiveActivates(), 0);
  EXPECT_EQ(fake_.Shutdowns(), 1);  // the worker thread shut the runtime down
}

TEST_F(MFTest, APumpThatNeverEndsIsLeftAfterThreeSeconds) {
  fake_.AddCandidate(Named("A"));
  auto e = MustOpen();
  ASSERT_NE(e, nullptr);
  fake_.HangPump(0);
  const size_t abandoned = internal::Abandoned();
  const size_t pending = clock_.Pending();
  auto fut = std::async(std::launch::async, [&] { return e->Close(); });
  ASSERT_TRUE(clock_.WaitForPending(pending + 1));
  clock_.Advance(seconds(3) - base::Duration(1));
  EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock_.Advance(base::Duration(1));
  EXPECT_OK(fut.get());
  EXPECT_EQ(internal::Abandoned(), abandoned + 1);
  // Shut down, but nothing released: the pump may still use the event generator.
  const auto r = fake_.Records().at(0);
  EXPECT_EQ(r.shutdowns, 1);
  EXPECT_EQ(r.shutdownObjects, 0);
  EXPECT_EQ(fake_.LiveTransforms(), 1);
  EXPECT_EQ(e->Device(), "");

  fake_.Unhang();
  // The pump thread now ends on its own; wait (in real time) for it to be reaped.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (internal::Abandoned() > abandoned && std::chrono::steady_clock::now() < giveUp) {
    internal::ReapAbandoned();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(fake_.LiveTransforms(), 0);
}

TEST_F(MFTest, CloseIsFinal) {
  fake_.AddCandidate(Named("A"));
  auto e = MustOpen();
  ASSERT_NE(e, nullptr);
  EXPECT_OK(e->Close());
  EXPECT_OK(e->Close());
  auto pic = Picture(640, 480);
  EXPECT_THAT(e->Encode(pic.get(), false), IsError(encode::ErrClosed));
  EXPECT_THAT(e->SetQPRange(20, 30), IsError(encode::ErrClosed));
  EXPECT_THAT(e->Reconfigure(Config()), IsError(encode::ErrClosed));
  e->SetBitrate(1);
  e->SetFramerate(1);
  EXPECT_EQ(e->Device(), "");
  EXPECT_EQ(fake_.LiveTransforms(), 0);
  EXPECT_EQ(fake_.Records()[0].shutdownObjects, 1);
}

TEST(MFThread, JobsRunInOrderAndAPanicIsContained) {
  FakePlatform f;
  auto th = internal::Thread::Start(f);
  ASSERT_OK(th);
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) {
    EXPECT_OK((*th)->Run([&, i] {
      order.push_back(i);
      return base::Error();
    }));
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  auto err = (*th)->Run([]() -> base::Error { throw std::runtime_error("boom"); });
  EXPECT_THAT(err.Text(), ::testing::StartsWith("mf: panic on the COM thread: "));
  EXPECT_THAT(err.Text(), HasSubstr("boom"));
  EXPECT_OK((*th)->Run([] { return base::Error(); }));
  (*th)->Stop();
  EXPECT_THAT((*th)->Run([] { return base::Error(); }), IsError(base::ErrQueueClosed));
  EXPECT_EQ(f.Shutdowns(), 1);
}

TEST(MFPure, FrameRateRatios) {
  struct Case {
    double fps;
    uint32_t num, den;
    int64_t duration;
  } cases[] = {
      {30, 30, 1, 333'333},         {29.97, 29970, 1000, 333'667}, {23.976, 23976, 1000, 417'083},
      {7.5, 7500, 1000, 1'333'333}, {500, 120, 1, 83'333},         {0.2, 1, 1, 10'000'000},
  };
  for (const auto& c : cases) {
    const auto [num, den] = internal::fpsRatio(c.fps);
    EXPECT_EQ(num, c.num) << c.fps;
    EXPECT_EQ(den, c.den) << c.fps;
    EXPECT_EQ(int64_t{den} * 10'000'000 / int64_t{num}, c.duration) << c.fps;
  }
}

TEST(MFPure, PackNV12) {
  EXPECT_EQ(NV12Size(1920, 1080), 3'110'400);
  // A picture whose rows are wider than its width.
  yuv::I420 pic;
  pic.W = 1920;
  pic.H = 1080;
  pic.StrideY = 2048;
  pic.StrideC = 1024;
  std::vector<uint8_t> y(2048 * 1080, 0xEE), u(1024 * 540, 0xEE), v(1024 * 540, 0xEE);
  for (int64_t row = 0; row < 1080; ++row) std::fill_n(y.begin() + row * 2048, 1920, row % 200);
  for (int64_t row = 0; row < 540; ++row) {
    std::fill_n(u.begin() + row * 1024, 960, 1);
    std::fill_n(v.begin() + row * 1024, 960, 2);
  }
  pic.Y = y;
  pic.U = u;
  pic.V = v;
  std::vector<uint8_t> dst(NV12Size(1920, 1080), 0);
  ASSERT_OK(PackNV12(dst, &pic));
  EXPECT_EQ(std::count(dst.begin(), dst.end(), 0xEE), 0);  // no padding byte copied
  EXPECT_EQ(dst[1919], 0);
  EXPECT_EQ(dst[1920], 1);  // row 1 starts right after 1920 bytes
  EXPECT_EQ(dst[1920 * 1080 - 1], 1079 % 200);
  EXPECT_EQ(dst[1920 * 1080], 1);
  EXPECT_EQ(dst[1920 * 1080 + 1], 2);
  EXPECT_EQ(dst.back(), 2);

  std::vector<uint8_t> small(100);
  auto err = PackNV12(small, &pic);
  EXPECT_THAT(err, IsError(encode::ErrInvalidFrame));
  EXPECT_EQ(err.Text(), "encode: invalid frame: NV12 buffer of 100 bytes for 1920x1080");
  EXPECT_THAT(PackNV12(dst, nullptr), IsError(encode::ErrInvalidFrame));
}

TEST(MFPure, FixParameterSets) {
  Bytes marked = kSPS;
  marked[2] = 0xC0;
  Bytes main77 = {0x67, 0x4d, 0x00, 0x28, 0x01};

  internal::ParamCache c;
  // A bare IDR first: nothing to repair it with.
  EXPECT_THAT(internal::Fix(c, Unit({kIDR})), IsError(ErrNoParameterSets));
  // A P slice needs nothing.
  EXPECT_THAT(internal::Fix(c, Unit({kSlice})), testing::HoldsValue(Unit({kSlice})));
  EXPECT_THAT(internal::Fix(c, {0x01, 0x00, 0x00, 0x01}), IsError(ErrNotAnnexB));
  EXPECT_THAT(internal::Fix(c, {}), IsError(ErrNotAnnexB));

  EXPECT_THAT(internal::Fix(c, Unit({kSPS, kPPS, kIDR})),
              testing::HoldsValue(Unit({marked, kPPS, kIDR})));
  EXPECT_THAT(internal::Fix(c, Unit({kIDR})), testing::HoldsValue(Unit({marked, kPPS, kIDR})));
  // Profile 77 is left alone; a unit with its own SPS but no PPS gets the cached PPS before it.
  EXPECT_THAT(internal::Fix(c, Unit({main77, kIDR})),
              testing::HoldsValue(Unit({kPPS, main77, kIDR})));
  EXPECT_EQ(c.sps, main77);
  // Three-byte start codes are Annex B too.
  Bytes three = {0, 0, 1, 0x41, 0x9a};
  EXPECT_THAT(internal::Fix(c, three), testing::HoldsValue(three));
}

}  // namespace
}  // namespace kestrova::mf
