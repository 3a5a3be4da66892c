// Conversion of a device's capture format to 48 kHz stereo 16-bit samples, and the locked ring
// of samples between a device thread and the loop on the other side.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "base/error.h"

namespace kestrova::wasapi::internal {

struct SrcFormat {
  int channels = 0;
  int rate = 0;
  int bits = 0;           // per sample as stored
  bool is_float = false;  // IEEE 32-bit float, else signed little-endian integers

  size_t FrameBytes() const { return size_t(channels) * size_t(bits) / 8; }
  // 1..8 channels, 8000..384000 Hz, float 32 or integer 16/24/32; else ErrUnsupportedFormat.
  base::Error Valid() const;
};

// v >= 1 gives 32767, v <= -1 gives -32768, otherwise v * 32767 truncated toward zero. So a
// 16-bit input of 32767 leaves as 32766 and -1 leaves as 0; peers and recordings made so far
// carry that, so it stays.
int16_t Clip(double v);

// Channel c of the frame at frame, as a real in [-1, 1) (float samples are not clamped).
double Sample(const SrcFormat& f, const uint8_t* frame, int c);

// Linear interpolation to 48 kHz whose position and last frame carry across packets, so a
// stream converts seamlessly however the device cuts it. Belongs to one device thread.
class Resampler {
 public:
  explicit Resampler(SrcFormat f) : f_(f) {}
  // Appends the converted pairs of data's whole frames to out.
  void Convert(std::vector<int16_t>& out, std::span<const uint8_t> data);
  double pos() const { return pos_; }

 private:
  SrcFormat f_;
  double pos_ = 0;
  double prev_l_ = 0, prev_r_ = 0;
  bool primed_ = false;
};

// Interleaved left/right values, oldest first, at most max of them; values move in pairs.
class PcmRing {
 public:
  explicit PcmRing(size_t max) : max_(max) { buf_.reserve(max + max / 2); }
  // Appends values; beyond max the oldest are dropped, in an even count.
  void Push(std::span<const int16_t> values);
  size_t Frames() const;
  // Moves the oldest values (an even count, at most out's size) to the start of out.
  size_t Pop(std::span<int16_t> out);
  // Drops the oldest values so that at most keep remain (an even count is dropped).
  void Trim(size_t keep);

 private:
  void DropLocked(size_t n);
  mutable std::mutex mu_;
  std::vector<int16_t> buf_;
  size_t max_;
};

}  // namespace kestrova::wasapi::internal
