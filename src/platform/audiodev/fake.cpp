#include "platform/audiodev/fake.h"

#include <thread>

namespace kestrova::audiodev {
namespace {

constexpr auto kPeriod = std::chrono::milliseconds(5);
constexpr size_t kBufferFrames = 9600;

class FakeCapture final : public Capture {
 public:
  explicit FakeCapture(FakeBackend::State& s) : s_(s) {}
  ~FakeCapture() override {
    std::lock_guard lock(s_.mu);
    --s_.streams;
    s_.cv.notify_all();
  }
  Format format() const override {
    std::lock_guard lock(s_.mu);
    return s_.format;
  }
  base::Error Read(std::vector<uint8_t>& out) override {
    std::unique_lock lock(s_.mu);
    s_.cv.wait_for(lock, kPeriod, [&] { return !s_.feed.empty() || s_.fail_read; });
    if (s_.fail_read) return std::exchange(s_.fail_read, base::Error());
    size_t frame = size_t(s_.format.channels) * size_t(s_.format.bits) / 8;
    size_t n = s_.feed.size() / frame * frame;
    out.insert(out.end(), s_.feed.begin(), s_.feed.begin() + static_cast<std::ptrdiff_t>(n));
    s_.feed.erase(s_.feed.begin(), s_.feed.begin() + static_cast<std::ptrdiff_t>(n));
    return {};
  }

 private:
  FakeBackend::State& s_;
};

class FakePlayback final : public Playback {
 public:
  explicit FakePlayback(FakeBackend::State& s) : s_(s) {}
  ~FakePlayback() override {
    std::lock_guard lock(s_.mu);
    --s_.streams;
    s_.cv.notify_all();
  }
  size_t BufferFrames() const override { return kBufferFrames; }
  base::Result<size_t> Padding() override {
    std::lock_guard lock(s_.mu);
    return s_.padding;
  }
  base::Error Write(std::span<const int16_t> pcm) override {
    std::lock_guard lock(s_.mu);
    if (s_.fail_write) return std::exchange(s_.fail_write, base::Error());
    if (pcm.size() / 2 + s_.padding > kBufferFrames)
      return base::Error::New("fake: buffer overrun");
    s_.played.insert(s_.played.end(), pcm.begin(), pcm.end());
    s_.cv.notify_all();
    return {};
  }
  void Wait() override { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

 private:
  FakeBackend::State& s_;
};

}  // namespace

bool FakeBackend::Available() {
  std::lock_guard lock(s_.mu);
  return !s_.none;
}

base::Error FakeBackend::Opening() {
  std::unique_lock lock(s_.mu);
  s_.cv.wait(lock, [&] { return !s_.hold; });
  if (s_.none) return base::Error::Wrap("fake: no default device", {ErrNoEndpoint});
  if (s_.fail_open) return std::exchange(s_.fail_open, base::Error());
  ++s_.streams;
  return {};
}

base::Result<std::unique_ptr<Capture>> FakeBackend::OpenCapture() {
  if (base::Error e = Opening()) return base::Fail(e);
  return std::unique_ptr<Capture>(std::make_unique<FakeCapture>(s_));
}

base::Result<std::unique_ptr<Playback>> FakeBackend::OpenPlayback() {
  if (base::Error e = Opening()) return base::Fail(e);
  return std::unique_ptr<Playback>(std::make_unique<FakePlayback>(s_));
}

void FakeBackend::SetNoDevice(bool none) {
  std::lock_guard lock(s_.mu);
  s_.none = none;
}
void FakeBackend::SetCaptureFormat(Format f) {
  std::lock_guard lock(s_.mu);
  s_.format = f;
}
void FakeBackend::HoldOpen() {
  std::lock_guard lock(s_.mu);
  s_.hold = true;
}
void FakeBackend::ReleaseOpen() {
  std::lock_guard lock(s_.mu);
  s_.hold = false;
  s_.cv.notify_all();
}
void FakeBackend::FailNextOpen(base::Error err) {
  std::lock_guard lock(s_.mu);
  s_.fail_open = std::move(err);
}
void FakeBackend::Feed(std::span<const uint8_t> bytes) {
  std::lock_guard lock(s_.mu);
  s_.feed.insert(s_.feed.end(), bytes.begin(), bytes.end());
  s_.cv.notify_all();
}
void FakeBackend::FailRead(base::Error err) {
  std::lock_guard lock(s_.mu);
  s_.fail_read = std::move(err);
  s_.cv.notify_all();
}
void FakeBackend::FailWrite(base::Error err) {
  std::lock_guard lock(s_.mu);
  s_.fail_write = std::move(err);
}
void FakeBackend::SetPadding(size_t frames) {
  std::lock_guard lock(s_.mu);
  s_.padding = frames;
}
std::vector<int16_t> FakeBackend::Played() {
  std::lock_guard lock(s_.mu);
  return s_.played;
}
int FakeBackend::OpenStreams() {
  std::lock_guard lock(s_.mu);
  return s_.streams;
}

}  // namespace kestrova::audiodev
