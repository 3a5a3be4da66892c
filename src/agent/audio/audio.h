// Sound in both directions of a session, independent of the platform and the codec.
//
// The Listener lets the viewer hear the host: it captures 20 ms frames from a Source, encodes
// them and hands each packet to Send while the grant gate allows it, retrying failed devices
// with back-off. The Speaker plays the viewer's microphone: it decodes every received packet
// and writes it to a Sink that is open only while packets arrive and the gate allows it.
//
// Audio format everywhere: 48 kHz, two interleaved channels, signed 16-bit samples, frames of
// 20 ms (1920 values).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace kestrova::audio {

inline constexpr int kSampleRate = 48000;
inline constexpr int kChannels = 2;
inline constexpr size_t kFrameValues = 1920;  // 20 ms of stereo at 48 kHz
inline constexpr size_t kMaxPacketBytes = 1500;
inline constexpr size_t kMaxDecodeValues = 11520;  // 120 ms of stereo
inline constexpr int kMaxDecodeSamples = 5760;     // 120 ms per channel
inline constexpr base::Duration kFrameDuration = base::milliseconds(20);

// The sound layer wraps this when no output device exists.
inline const base::Error ErrNoDevice = base::Error::New("audio: no device");

class Source {
 public:
  virtual ~Source() = default;
  virtual base::Error Close() = 0;
  virtual base::Error Open() = 0;
  // Fills pcm (1920 values) with the next 20 ms, paced by the source.
  virtual base::Error ReadFrame(const base::Context& ctx, std::span<int16_t> pcm) = 0;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual base::Error Close() = 0;
  virtual base::Error Open() = 0;
  virtual base::Error Write(std::span<const int16_t> pcm) = 0;
};

class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual base::Error Close() = 0;
  // Encodes one frame into out; the number of bytes written.
  virtual base::Result<size_t> Encode(std::span<const int16_t> pcm, std::span<uint8_t> out) = 0;
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual base::Error Close() = 0;
  // Decodes packet into pcm; the number of samples per channel written.
  virtual base::Result<int> Decode(std::span<const uint8_t> packet, std::span<int16_t> pcm) = 0;
};

// Waits for d or until ctx ends; true only when the full duration passed.
bool Sleep(const base::Context& ctx, base::Clock& clock, base::Duration d);

struct Listener {
  std::function<base::Result<std::unique_ptr<Source>>()> NewSource;
  std::function<base::Result<std::unique_ptr<Encoder>>()> NewEncoder;
  std::function<bool()> Gate;
  std::function<base::Error(std::span<const uint8_t> packet, base::Duration)> Send;
  std::function<void(bool)> OnState;         // optional: capture started / stopped
  std::function<void(base::Error)> OnError;  // optional: a failed attempt
  base::Clock* clock = &base::SystemClock();

  // Runs until ctx ends (success) or Send fails (that very error, unwrapped). The
  // configuration must not change while it runs.
  base::Error Run(const base::Context& ctx);

 private:
  base::Error Stream(const base::Context& ctx);
};

class Speaker {
 public:
  std::function<base::Result<std::unique_ptr<Sink>>()> NewSink;
  std::function<base::Result<std::unique_ptr<Decoder>>()> NewDecoder;
  std::function<bool()> Gate;
  std::function<void(bool)> OnState;         // optional: output opened / closed
  std::function<void(base::Error)> OnError;  // optional
  base::Duration IdleAfter{0};               // 0 or less: 1.5 s
  base::Clock* clock = &base::SystemClock();

  Speaker() = default;
  Speaker(const Speaker&) = delete;
  Speaker& operator=(const Speaker&) = delete;
  ~Speaker();

  // Called for every received microphone packet, on the caller's task.
  void Push(std::span<const uint8_t> packet);
  // Closes the output when idle; on return (ctx ended) the output is closed and stays closed:
  // packets pushed afterwards are dropped, since nothing would idle-close a reopened output.
  void Run(const base::Context& ctx);
  // Closes the output now; reports OnState(false) if it was open.
  void Stop();

 private:
  struct Outcome {
    base::Error err;
    int state = -1;  // -1 none, 0 closed, 1 opened
  };
  Outcome PushLocked(std::span<const uint8_t> packet);
  base::Error OpenLocked();
  void CloseLocked();
  base::Duration Idle() const;

  std::mutex mu_;
  std::unique_ptr<Sink> sink_;
  std::unique_ptr<Decoder> dec_;
  base::Time last_{};
  std::vector<int16_t> pcm_;
  base::Time failed_{};
  bool stopped_ = false;
};

}  // namespace kestrova::audio
