// The agent's sound devices: Loopback records what the computer plays on its default output
// device and hands it out as 20 ms frames of 48 kHz stereo 16-bit PCM at a steady pace (the
// Listener's Source); Speakers plays such PCM on the same device (the Speaker's Sink).
//
// Each open device runs one thread of its own that owns the platform stream; callers only
// exchange samples with it through a locked ring. A device failure after opening ends that
// thread and is returned by the next ReadFrame or Write until the owner calls Close.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "agent/audio/audio.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/audiodev/audiodev.h"

namespace kestrova::wasapi {

inline const base::Error ErrUnsupportedFormat =
    base::Error::New("wasapi: unsupported device format");

// The platform's sound devices (PulseAudio on Linux).
audiodev::Backend& DefaultBackend();

// Whether a default output device exists; without one no audio is offered to sessions.
bool Available(audiodev::Backend& backend = DefaultBackend());

namespace internal {
struct Device;
struct Peek;
}  // namespace internal

class Loopback final : public audio::Source {
 public:
  explicit Loopback(audiodev::Backend& backend = DefaultBackend(),
                    base::Clock& clock = base::SystemClock());
  ~Loopback() override;
  Loopback(const Loopback&) = delete;
  Loopback& operator=(const Loopback&) = delete;

  // Starts the capture thread and waits up to 10 s for it to open the device. Opening an
  // open device does nothing.
  base::Error Open() override;
  // Fills pcm (exactly 1920 values) with the next 20 ms: one frame per 20 ms on average,
  // silence after at most 15 ms of waiting for a late device, and a backlog above 120 ms cut
  // to 40 ms. One reading task only.
  base::Error ReadFrame(const base::Context& ctx, std::span<int16_t> pcm) override;
  // Stops the thread and returns once it has released the device. Always succeeds.
  base::Error Close() override;

 private:
  friend struct internal::Peek;
  audiodev::Backend& backend_;
  base::Clock& clock_;
  std::mutex mu_;
  std::shared_ptr<internal::Device> cap_;
  std::optional<base::Duration> next_;  // monotonic time the next frame is due
  // Threads whose opening timed out: they clean up by themselves and are joined later.
  std::vector<std::shared_ptr<internal::Device>> abandoned_;
};

class Speakers final : public audio::Sink {
 public:
  explicit Speakers(audiodev::Backend& backend = DefaultBackend(),
                    base::Clock& clock = base::SystemClock());
  ~Speakers() override;
  Speakers(const Speakers&) = delete;
  Speakers& operator=(const Speakers&) = delete;

  base::Error Open() override;
  // Queues pcm for playing; never blocks: beyond 400 ms queued the oldest sound is dropped.
  // Playing starts once 60 ms are queued, and again so after the device ran dry.
  base::Error Write(std::span<const int16_t> pcm) override;
  base::Error Close() override;

 private:
  friend struct internal::Peek;
  audiodev::Backend& backend_;
  base::Clock& clock_;
  std::mutex mu_;
  std::shared_ptr<internal::Device> out_;
  std::vector<std::shared_ptr<internal::Device>> abandoned_;
};

}  // namespace kestrova::wasapi
