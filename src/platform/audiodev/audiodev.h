// The sound devices of this machine as the agent's audio layer sees them: a capture of what
// the default output device plays, and playback on that device.
//
// Streams are opened and used on one device thread each. Every wait inside them is the
// device's own pacing (how long until sound arrives or the device wants more), so callers keep
// their own timing on their injected clock.
//
// Backends: PulseAudio (src/platform/pulse) for Linux, and a fake for tests (fake.h).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"

namespace kestrova::audiodev {

// No default output device (or no sound server to have one).
inline const base::Error ErrNoEndpoint = base::Error::New("audiodev: no default output device");

struct Format {
  int channels = 2;
  int rate = 48000;
  int bits = 16;          // per sample as stored
  bool is_float = false;  // IEEE 32-bit float, else signed little-endian integers
};

class Capture {
 public:
  virtual ~Capture() = default;
  // The format the bytes of Read come in: 48 kHz stereo 16-bit when the device could give it,
  // else the device's own.
  virtual Format format() const = 0;
  // Appends the next captured bytes (whole frames) to out, waiting at most about 5 ms for
  // them; appends nothing when none arrived.
  virtual base::Error Read(std::vector<uint8_t>& out) = 0;
};

class Playback {
 public:
  virtual ~Playback() = default;
  // Frames the device buffer holds (48 kHz stereo 16-bit).
  virtual size_t BufferFrames() const = 0;
  // Frames written but not yet played.
  virtual base::Result<size_t> Padding() = 0;
  // Queues interleaved values; at most BufferFrames() - Padding() frames at a time.
  virtual base::Error Write(std::span<const int16_t> pcm) = 0;
  // Waits one device period (about 5 ms).
  virtual void Wait() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Whether a default output device exists now.
  virtual bool Available() = 0;
  // Both fail with an error matching ErrNoEndpoint when there is no default output device.
  virtual base::Result<std::unique_ptr<Capture>> OpenCapture() = 0;
  virtual base::Result<std::unique_ptr<Playback>> OpenPlayback() = 0;
};

}  // namespace kestrova::audiodev
