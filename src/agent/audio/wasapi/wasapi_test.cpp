#include "agent/audio/wasapi/wasapi.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "agent/audio/wasapi/pcm_internal.h"
#include "agent/audio/wasapi/wasapi_internal.h"
#include "base/task.h"
#include "platform/audiodev/fake.h"
#include "platform/pulse/pulse.h"
#include "testing/error_matchers.h"

namespace kestrova::wasapi {
namespace {

using base::milliseconds;
using base::seconds;
using internal::Peek;

// Real-time polling for what another thread does (never for a timer).
template <class F>
bool Eventually(F f) {
  for (int i = 0; i < 5000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Stereo 16-bit bytes whose frame k holds (k % 30000, -(k % 30000)).
std::vector<uint8_t> Ramp(size_t frames, size_t first = 0) {
  std::vector<int16_t> v;
  for (size_t k = first; k < first + frames; ++k) {
    v.push_back(int16_t(k % 30000));
    v.push_back(int16_t(-int(k % 30000)));
  }
  std::vector<uint8_t> b(v.size() * 2);
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// What a 16-bit device value leaves the converter as.
int16_t Out(int v) { return internal::Clip(v / 32768.0); }

// Runs ReadFrame on a task so the test can drive the fake clock meanwhile.
struct Reader {
  Loopback& l;
  std::vector<int16_t> pcm = std::vector<int16_t>(1920, -1);
  base::Error err;
  std::thread t;
  explicit Reader(Loopback& lb, const base::Context& ctx = base::Context::Background())
      : l(lb), t([this, ctx] { err = l.ReadFrame(ctx, pcm); }) {}
  ~Reader() {
    if (t.joinable()) t.join();
  }
  void Join() { t.join(); }
};

TEST(Loopback, RefusesReadsWhenClosedOrWrongSize) {
  audiodev::FakeBackend dev;
  base::FakeClock clock;
  Loopback l(dev, clock);
  std::vector<int16_t> pcm(1920);
  EXPECT_EQ(l.ReadFrame(base::Context(), pcm).Text(), "wasapi: capture is not open");
  ASSERT_FALSE(l.Open());
  ASSERT_FALSE(l.Open());  // twice is harmless
  dev.Feed(Ramp(960));
  ASSERT_TRUE(Eventually([&] { return Peek::CaptureFrames(l) == 960; }));
  std::vector<int16_t> half(960);
  EXPECT_EQ(l.ReadFrame(base::Context(), half).Text(), "wasapi: frame of 960 values, want 1920");
  EXPECT_EQ(Peek::CaptureFrames(l), 960u);
  EXPECT_FALSE(l.Close());
  EXPECT_EQ(dev.OpenStreams(), 0);  // Close returns after the device is released
  EXPECT_EQ(l.ReadFrame(base::Context(), pcm).Text(), "wasapi: capture is not open");
}

TEST(Loopback, PacesFramesAndSendsSilenceWhenNothingPlays) {
  audiodev::FakeBackend dev;
  base::FakeClock clock;
  Loopback l(dev, clock);
  ASSERT_FALSE(l.Open());
  for (int i = 0; i < 3; ++i) {
    // Frames are due every 20 ms: the first 20 ms after opening, the later ones 20 ms after
    // the previous was due (the 15 ms spent waiting for the late device count).
    base::Duration due = i == 0 ? milliseconds(20) : milliseconds(5);
    Reader r(l);
    ASSERT_TRUE(clock.WaitForPending(1));
    clock.Advance(due - milliseconds(1));
    EXPECT_EQ(clock.Pending(), 1u);
    clock.Advance(milliseconds(1));
    ASSERT_TRUE(clock.WaitForPending(1));  // at most 15 ms for a late device
    clock.Advance(milliseconds(15));
    r.Join();
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.pcm, std::vector<int16_t>(1920, 0));
  }
  // Sound that is there comes out without the late wait.
  dev.Feed(Ramp(960));
  ASSERT_TRUE(Eventually([&] { return Peek::CaptureFrames(l) == 960; }));
  Reader r(l);
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(milliseconds(20));
  r.Join();
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.pcm[2 * 500], Out(500));
  EXPECT_EQ(r.pcm[2 * 959 + 1], Out(-959));
}

TEST(Loopback, StalledReaderResetsPacingAndCutsTheBacklog) {
  audiodev::FakeBackend dev;
  base::FakeClock clock;
  Loopback l(dev, clock);
  ASSERT_FALSE(l.Open());
  dev.Feed(Ramp(960));
  ASSERT_TRUE(Eventually([&] { return Peek::CaptureFrames(l) == 960; }));
  {
    Reader r(l);
    ASSERT_TRUE(clock.WaitForPending(1));
    clock.Advance(milliseconds(20));
  }
  clock.Advance(seconds(1));  // the reader stalls; a second of sound arrives
  dev.Feed(Ramp(48000, 1000));
  ASSERT_TRUE(Eventually([&] { return Peek::CaptureFrames(l) == 9600; }));  // 200 ms kept
  Reader r(l);
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(milliseconds(20));  // one frame time after the reset, not a burst
  r.Join();
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.pcm[0], Out((1000 + 48000 - 9600) % 30000));
  EXPECT_EQ(Peek::CaptureFrames(l), 1920u);  // the backlog is cut to 40 ms
}

TEST(Loopback, ConvertsTheDeviceFormat) {
  audiodev::FakeBackend dev;
  dev.SetCaptureFormat({6, 44100, 32, true});
  base::FakeClock clock;
  Loopback l(dev, clock);
  ASSERT_FALSE(l.Open());
  std::vector<float> samples(441 * 6, 0.5f);
  std::vector<uint8_t> bytes(samples.size() * 4);
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  dev.Feed(bytes);
  dev.Feed(bytes);
  ASSERT_TRUE(Eventually([&] { return Peek::CaptureFrames(l) >= 960; }));
  Reader r(l);
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(milliseconds(20));
  r.Join();
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.pcm[0], 16383);
  EXPECT_EQ(r.pcm[1919], 16383);

  for (audiodev::Format bad :
       {audiodev::Format{9, 48000, 32, true}, audiodev::Format{2, 48000, 8, false}}) {
    Loopback other(dev, clock);
    dev.SetCaptureFormat(bad);
    base::Error err = other.Open();
    EXPECT_THAT(err, testing::IsError(ErrUnsupportedFormat));
  }
}

TEST(Loopback, DeviceFailureSurfacesOnTheNextRead) {
  audiodev::FakeBackend dev;
  base::FakeClock clock;
  Loopback l(dev, clock);
  ASSERT_FALSE(l.Open());
  dev.FailRead(base::Error::New("device unplugged"));
  ASSERT_TRUE(Eventually([&] { return dev.OpenStreams() == 0; }));
  std::vector<int16_t> pcm(1920);
  EXPECT_EQ(l.ReadFrame(base::Context(), pcm).Text(), "wasapi: get buffer: device unplugged");
  EXPECT_FALSE(l.Close());
  ASSERT_FALSE(l.Open());  // a fresh thread
  EXPECT_EQ(dev.OpenStreams(), 1);
}

TEST(Loopback, CanceledReadReturnsTheContextError) {
  audiodev::FakeBackend dev;
  base::FakeClock clock;
  Loopback l(dev, clock);
  ASSERT_FALSE(l.Open());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Reader r(l, ctx);
  ASSERT_TRUE(clock.WaitForPending(1));
  cancel();
  r.Join();
  EXPECT_THAT(r.err, testing::IsError(base::Canceled));
}

TEST(Devices, OpenTimesOutAndALaterOpenSucceeds) {
  audiodev::FakeBackend dev;
  base::FakeClock clock;
  Loopback l(dev, clock);
  Speakers s(dev, clock);
  dev.HoldOpen();
  base::Error lerr, serr;
  std::thread tl([&] { lerr = l.Open(); });
  ASSERT_TRUE(clock.WaitForPending(1));
  std::thread ts([&] { serr = s.Open(); });
  ASSERT_TRUE(clock.WaitForPending(2));
  clock.Advance(seconds(10) - milliseconds(1));
  EXPECT_EQ(clock.Pending(), 2u);
  clock.Advance(milliseconds(1));
  tl.join();
  ts.join();
  EXPECT_EQ(lerr.Text(), "wasapi: opening the capture timed out");
  EXPECT_EQ(serr.Text(), "wasapi: opening the playback timed out");
  std::vector<int16_t> pcm(1920);
  EXPECT_EQ(l.ReadFrame(base::Context(), pcm).Text(), "wasapi: capture is not open");
  EXPECT_EQ(s.Write(pcm).Text(), "wasapi: playback is not open");
  dev.ReleaseOpen();  // the late threads see they were given up and release their streams
  ASSERT_TRUE(Eventually([&] { return dev.OpenStreams() == 0; }));
  EXPECT_FALSE(l.Open());
  EXPECT_FALSE(s.Open());
  EXPECT_EQ(dev.OpenStreams(), 2);
}

TEST(Devices, NoDeviceTestsAsErrNoDevice) {
  audiodev::FakeBackend dev;
  dev.SetNoDevice(true);
  EXPECT_FALSE(Available(dev));
  Loopback l(dev);
  Speakers s(dev);
  for (base::Error err : {l.Open(), s.Open()}) {
    EXPECT_THAT(err, testing::IsError(audio::ErrNoDevice));
    EXPECT_EQ(err.Text().rfind("wasapi: default endpoint: ", 0), 0u) << err.Text();
  }
  dev.SetNoDevice(false);
  EXPECT_TRUE(Available(dev));
  dev.FailNextOpen(base::Error::New("busy"));
  EXPECT_EQ(s.Open().Text(), "wasapi: initialize render: busy");
}

TEST(Speakers, PrebuffersSixtyMillisecondsAgainAfterRunningDry) {
  audiodev::FakeBackend dev;
  Speakers s(dev);
  std::vector<int16_t> pcm(1920, 7);
  EXPECT_EQ(s.Write(pcm).Text(), "wasapi: playback is not open");
  ASSERT_FALSE(s.Open());
  for (int round = 1; round <= 2; ++round) {
    ASSERT_FALSE(s.Write(pcm));
    ASSERT_FALSE(s.Write(pcm));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // many device periods
    EXPECT_EQ(dev.Played().size(), size_t(round - 1) * 5760) << "played before 60 ms queued";
    ASSERT_FALSE(s.Write(pcm));
    ASSERT_TRUE(Eventually([&] { return dev.Played().size() == size_t(round) * 5760; }));
    ASSERT_TRUE(Eventually([&] { return Peek::PlaybackFrames(s) == 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the device notices it ran dry
  }
}

TEST(Speakers, WriteNeverBlocksAndDropsTheOldest) {
  audiodev::FakeBackend dev;
  dev.SetPadding(9600);  // the device buffer is full: nothing drains the ring
  Speakers s(dev);
  ASSERT_FALSE(s.Open());
  std::vector<int16_t> pcm(1920);
  for (int i = 0; i < 25; ++i) ASSERT_FALSE(s.Write(pcm));  // 500 ms
  EXPECT_EQ(Peek::PlaybackFrames(s), 19200u);
  dev.FailWrite(base::Error::New("stream died"));
  dev.SetPadding(0);
  ASSERT_TRUE(Eventually([&] { return dev.OpenStreams() == 0; }));
  EXPECT_EQ(s.Write(pcm).Text(), "wasapi: release render buffer: stream died");
  EXPECT_FALSE(s.Close());
}

// --- the real sound server (the "pulse" CTest fixture) ---

TEST(Pulse, ToneThroughSpeakersComesBackFromLoopback) {
  if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "no sound server fixture";
  pulse::Backend backend;
  ASSERT_TRUE(Available(backend));
  Loopback l(backend);
  Speakers s(backend);
  ASSERT_FALSE(l.Open());
  ASSERT_FALSE(s.Open());
  base::TaskGroup tasks;
  tasks.Go([&](const base::Context& ctx) {
    std::vector<int16_t> tone(1920);
    size_t t = 0;
    while (!ctx.Done()) {
      for (size_t i = 0; i < 960; ++i, ++t) {
        auto v = int16_t(10000 * std::sin(2 * M_PI * 1000.0 * double(t) / 48000.0));
        tone[2 * i] = tone[2 * i + 1] = v;
      }
      if (base::Error e = s.Write(tone)) return e;
      if (base::SystemClock().Sleep(ctx, milliseconds(20))) break;
    }
    return base::Error();
  });
  std::vector<int16_t> pcm(1920);
  int loud = 0, first_loud = -1;
  auto start = std::chrono::steady_clock::now();
  const int kFrames = 300;
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_FALSE(l.ReadFrame(base::Context(), pcm));
    int peak = 0;
    for (int16_t v : pcm) peak = std::max(peak, std::abs(int(v)));
    if (peak > 5000 && first_loud < 0) first_loud = i;
    if (first_loud >= 0 && peak > 5000) ++loud;
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  tasks.Cancel();
  EXPECT_FALSE(tasks.Wait());
  // The server takes a moment to route the first sound; from then on it keeps coming.
  ASSERT_GE(first_loud, 0);
  EXPECT_LT(first_loud, 200);
  EXPECT_GE(loud, (kFrames - first_loud) * 9 / 10);
  // One frame per 20 ms.
  EXPECT_GE(elapsed, std::chrono::milliseconds(kFrames * 20 - 20));
  EXPECT_LE(elapsed, std::chrono::milliseconds(kFrames * 20 + 400));
  EXPECT_FALSE(s.Close());
  EXPECT_FALSE(l.Close());
}

TEST(Pulse, UnavailableWithoutAServer) {
  const char* old = std::getenv("PULSE_SERVER");
  std::string saved = old ? old : "";
  setenv("PULSE_SERVER", "unix:/nonexistent/kestrova/pulse/native", 1);
  pulse::Backend backend;
  EXPECT_FALSE(Available(backend));
  Loopback l(backend);
  base::Error err = l.Open();
  EXPECT_THAT(err, testing::IsError(audio::ErrNoDevice));
  if (old) {
    setenv("PULSE_SERVER", saved.c_str(), 1);
  } else {
    unsetenv("PULSE_SERVER");
  }
}

}  // namespace
}  // namespace kestrova::wasapi
