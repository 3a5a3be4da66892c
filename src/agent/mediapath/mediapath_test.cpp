// The host's media path end to end on a private 1920×1080 display server: a drawing client
// stamps every frame it paints, the viewer decodes what the host sent over loopback, reads the
// stamps back and checks that a protected window's colour never reaches a decoded picture.
#include "agent/mediapath/mediapath.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/x11/barcodeclient.h"
#include "platform/x11/testwindow.h"
#include "testing/error_matchers.h"

// GLib allocates once, from its library constructor, memory it never frees; its frames cannot
// be told apart from other GLib allocations without the slow unwinder. Leaks of our own
// allocations are still reported.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }

namespace kestrova::mediapath {
namespace {

constexpr int kStampX = 96, kStampY = 80;
constexpr capture::Rect kProtected{600, 300, 900, 500};
constexpr capture::Rect kControl{1200, 700, 1264, 764};
constexpr uint32_t kMagenta = 0xFF00FF;
constexpr int kFrames = 12;

// What the viewer saw.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint32_t> frames;  // stamps in decoding order
  std::vector<base::Duration> latency;
  int64_t pictures = 0;
  int64_t leaked = 0;  // magenta pixels outside the control square
  int64_t controlLast = 0;
  int wrongSize = 0;
};

TEST(MediaPath, StampedFramesArriveDecodedInOrderAndTheProtectedWindowNever) {
  auto server = x11::PrivateXServer::Start();
  ASSERT_OK(server);
  auto client = x11::BarcodeClient::Open(0, 0, 1920, 1080, 0x707070);
  ASSERT_OK(client);
  auto secret = x11::TestWindow::Open(kProtected.min_x, kProtected.min_y, kProtected.Width(),
                                      kProtected.Height());
  ASSERT_OK(secret);
  (*secret)->Fill(0, 0, kProtected.Width(), kProtected.Height(), kMagenta);
  (*client)->Fill(kControl.min_x, kControl.min_y, kControl.Width(), kControl.Height(), kMagenta);
  ASSERT_OK((*client)->Flush());

  base::Clock& clock = base::SystemClock();
  Seen seen;
  Options opts;
  opts.Protected = {kProtected};
  opts.OnPicture = [&](const webrtc::DecodedPicture& pic, base::Duration at) {
    std::lock_guard l(seen.mu);
    ++seen.pictures;
    if (pic.W != 1920 || pic.H != 1080) {
      ++seen.wrongSize;
      return;
    }
    const int64_t control = CountMagenta(pic, kControl);
    seen.leaked += CountMagenta(pic, {0, 0, 1920, 1080}) - control;
    seen.controlLast = control;
    if (auto s = ReadStamp(pic, kStampX, kStampY)) {
      if (seen.frames.empty() || seen.frames.back() != s->frame) {
        seen.frames.push_back(s->frame);
        seen.latency.push_back(at - StampTime(*s, at));
      }
    }
    seen.cv.notify_all();
  };
  auto path = Path::Start(opts);
  ASSERT_OK(path);
  // Drawing starts once the viewer shows the screen.
  {
    std::unique_lock l(seen.mu);
    ASSERT_TRUE(seen.cv.wait_for(l, std::chrono::seconds(20), [&] { return seen.pictures > 0; }))
        << "no picture decoded";
  }

  // A typing-like update at up to 30 frames per second: the stamp and a small block beside it.
  // Each update waits for the one before it to be decoded, so a host slowed down by a sanitizer
  // or a busy machine coalesces nothing and every update must arrive.
  const auto start = std::chrono::steady_clock::now();
  for (int n = 1; n <= kFrames; ++n) {
    std::this_thread::sleep_until(start + n * std::chrono::microseconds(33'333));
    if (n > 1) {
      std::unique_lock l(seen.mu);
      ASSERT_TRUE(seen.cv.wait_for(l, std::chrono::seconds(10),
                                   [&] {
                                     return !seen.frames.empty() &&
                                            seen.frames.back() == static_cast<uint32_t>(n - 1);
                                   }))
          << "update " << n - 1 << " never decoded";
    }
    (*client)->Fill(kStampX + 160, kStampY, 120, 24, n % 2 ? 0x202020 : 0xE0E0E0);
    const x11::Stamp stamp{
        static_cast<uint32_t>(n),
        static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(clock.Monotonic()).count())};
    (*client)->DrawStamp(kStampX, kStampY, stamp);
    ASSERT_OK((*client)->Flush());
  }
  {
    std::unique_lock l(seen.mu);
    seen.cv.wait_for(l, std::chrono::seconds(10),
                     [&] { return !seen.frames.empty() && seen.frames.back() == kFrames; });
  }
  EXPECT_OK((*path)->Stop());

  std::lock_guard l(seen.mu);
  EXPECT_EQ(seen.wrongSize, 0);
  ASSERT_FALSE(seen.frames.empty()) << seen.pictures << " pictures, none with a stamp";
  EXPECT_EQ(seen.frames.back(), static_cast<uint32_t>(kFrames)) << "the last picture drawn";
  for (size_t i = 1; i < seen.frames.size(); ++i) {
    EXPECT_LT(seen.frames[i - 1], seen.frames[i]) << "stamps out of order at " << i;
  }
  EXPECT_EQ(seen.frames.size(), static_cast<size_t>(kFrames)) << "every update decoded once";
  for (auto d : seen.latency) {
    EXPECT_GT(d, base::Duration{0});
    EXPECT_LT(d, base::seconds(2));
  }
  EXPECT_EQ(seen.leaked, 0) << "the protected window's colour was seen";
  EXPECT_GT(seen.controlLast, 0) << "the colour check does not see an unprotected square";
}

TEST(MediaPath, ReadingPictures) {
  webrtc::DecodedPicture pic;
  pic.W = 64;
  pic.H = 32;
  pic.Y.assign(64 * 32, 128);
  pic.U.assign(32 * 16, 128);
  pic.V.assign(32 * 16, 128);
  EXPECT_EQ(CountMagenta(pic, {0, 0, 64, 32}), 0);
  // A 4×4 magenta block at (10, 6) is 2×2 chroma samples; a rectangle reaching past the picture
  // is clipped.
  for (int y = 3; y < 5; ++y) {
    for (int x = 5; x < 7; ++x) {
      pic.U[static_cast<size_t>(y * 32 + x)] = 202;
      pic.V[static_cast<size_t>(y * 32 + x)] = 222;
    }
  }
  EXPECT_EQ(CountMagenta(pic, {0, 0, 640, 320}), 4);
  EXPECT_EQ(CountMagenta(pic, {12, 0, 64, 32}), 2);
  EXPECT_EQ(CountMagenta(pic, {20, 0, 64, 32}), 0);
  EXPECT_FALSE(ReadStamp(pic, 0, 0)) << "no stamp on a grey picture";

  using base::milliseconds;
  std::vector<base::Duration> v;
  for (int i = 100; i >= 1; --i) v.push_back(milliseconds(i));
  EXPECT_EQ(Percentile(v, 50), milliseconds(50));
  EXPECT_EQ(Percentile(v, 99), milliseconds(99));
  EXPECT_EQ(Percentile(v, 0), milliseconds(1));
  EXPECT_EQ(Percentile({}, 50), base::Duration{0});

  // The stamp carries the low 48 bits of microseconds; the time comes back from a later one,
  // also across a wrap of those bits.
  const base::Duration t = std::chrono::microseconds((int64_t{5} << 48) + 123);
  const x11::Stamp s{1, static_cast<uint64_t>((int64_t{5} << 48) + 123)};
  EXPECT_EQ(StampTime(s, t + milliseconds(40)), t);
  const base::Duration edge = std::chrono::microseconds((int64_t{6} << 48) - 10);
  const x11::Stamp e{2, static_cast<uint64_t>(edge.count() / 1000)};
  EXPECT_EQ(StampTime(e, edge + std::chrono::microseconds(30)), edge);
}

// A screen with a stamp, scaled down by area averaging as the encoder's scaler does, must still
// give the stamp back at its screen position; a picture with no block must give none.
TEST(MediaPath, StampsAreReadFromScaledPictures) {
  constexpr int kW = 640, kH = 360, kX = 96, kY = 80;
  const x11::Stamp want{0xC0FFEE, 0x123456789ABCULL};
  std::vector<uint8_t> screen(kW * kH, 70);
  const auto bits = x11::EncodeBarcode(want);
  for (int r = 0; r < x11::kBarcodeRows; ++r) {
    for (int c = 0; c < x11::kBarcodeCols; ++c) {
      const uint8_t v = bits[static_cast<size_t>(r * x11::kBarcodeCols + c)] ? 235 : 16;
      for (int y = 0; y < x11::kBarcodeCell; ++y) {
        for (int x = 0; x < x11::kBarcodeCell; ++x) {
          screen[static_cast<size_t>((kY + r * x11::kBarcodeCell + y) * kW + kX +
                                     c * x11::kBarcodeCell + x)] = v;
        }
      }
    }
  }
  auto scaled = [&](int w, int h) {
    webrtc::DecodedPicture pic;
    pic.W = w;
    pic.H = h;
    pic.Y.resize(static_cast<size_t>(w * h));
    pic.U.assign(static_cast<size_t>(((w + 1) / 2) * ((h + 1) / 2)), 128);
    pic.V = pic.U;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // The screen pixels this one covers, averaged.
        const int x0 = x * kW / w, x1 = std::max(x0 + 1, (x + 1) * kW / w);
        const int y0 = y * kH / h, y1 = std::max(y0 + 1, (y + 1) * kH / h);
        int sum = 0;
        for (int sy = y0; sy < y1; ++sy) {
          for (int sx = x0; sx < x1; ++sx) sum += screen[static_cast<size_t>(sy * kW + sx)];
        }
        pic.Y[static_cast<size_t>(y * w + x)] = static_cast<uint8_t>(sum / ((x1 - x0) * (y1 - y0)));
      }
    }
    return pic;
  };
  for (const double scale : {1.0, 0.75, 0.5}) {
    const auto pic = scaled(static_cast<int>(kW * scale), static_cast<int>(kH * scale));
    const auto got = ReadStampOnScreen(pic, kX, kY, kW, kH);
    ASSERT_TRUE(got.has_value()) << "scale " << scale;
    EXPECT_EQ(*got, want) << "scale " << scale;
    EXPECT_FALSE(ReadStampOnScreen(pic, kX + 40, kY, kW, kH)) << "off the block, scale " << scale;
  }
  if (ReadStamp(scaled(kW / 2, kH / 2), kX, kY)) {
    ADD_FAILURE() << "a half-size picture read at screen position by the plain reader";
  }
}

}  // namespace
}  // namespace kestrova::mediapath
