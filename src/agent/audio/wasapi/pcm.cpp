#include <algorithm>
#include <cmath>
#include <cstring>

#include "agent/audio/wasapi/pcm_internal.h"
#include "agent/audio/wasapi/wasapi.h"

namespace kestrova::wasapi::internal {

base::Error SrcFormat::Valid() const {
  bool bits_ok = is_float ? bits == 32 : (bits == 16 || bits == 24 || bits == 32);
  if (channels < 1 || channels > 8 || rate < 8000 || rate > 384000 || !bits_ok) {
    return ErrUnsupportedFormat;
  }
  return {};
}

int16_t Clip(double v) {
  if (v >= 1) return 32767;
  if (v <= -1) return -32768;
  return static_cast<int16_t>(std::trunc(v * 32767));
}

double Sample(const SrcFormat& f, const uint8_t* frame, int c) {
  const uint8_t* p = frame + size_t(f.bits) * size_t(c) / 8;
  if (f.is_float) {
    float v;
    std::memcpy(&v, p, 4);
    return v;
  }
  switch (f.bits) {
    case 16: {
      auto v = static_cast<int16_t>(uint16_t(p[0]) | uint16_t(p[1]) << 8);
      return v / 32768.0;
    }
    case 24: {
      int32_t v = int32_t(p[0]) | int32_t(p[1]) << 8 | int32_t(int8_t(p[2])) * 65536;
      return v / 8388608.0;
    }
    default: {
      auto v = static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                                    uint32_t(p[3]) << 24);
      return v / 2147483648.0;
    }
  }
}

namespace {
struct Pair {
  double l, r;
};
Pair Frame(const SrcFormat& f, const uint8_t* frame) {
  double l = Sample(f, frame, 0);
  return {l, f.channels > 1 ? Sample(f, frame, 1) : l};
}
}  // namespace

void Resampler::Convert(std::vector<int16_t>& out, std::span<const uint8_t> data) {
  size_t fb = f_.FrameBytes();
  if (fb == 0) return;
  size_t count = data.size() / fb;
  if (count == 0) return;
  auto at = [&](size_t i) { return Frame(f_, data.data() + i * fb); };
  if (f_.rate == 48000) {
    for (size_t i = 0; i < count; ++i) {
      Pair p = at(i);
      out.push_back(Clip(p.l));
      out.push_back(Clip(p.r));
    }
    return;
  }
  if (!primed_) {
    Pair p = at(0);
    prev_l_ = p.l;
    prev_r_ = p.r;
    pos_ = 0;
    primed_ = true;
  }
  double step = double(f_.rate) / 48000.0;
  for (;;) {
    double fl = std::floor(pos_);
    if (fl >= double(count)) break;
    auto i = static_cast<size_t>(fl);
    Pair a = i == 0 ? Pair{prev_l_, prev_r_} : at(i - 1);
    Pair b = at(i);
    double t = pos_ - fl;
    out.push_back(Clip(a.l + (b.l - a.l) * t));
    out.push_back(Clip(a.r + (b.r - a.r) * t));
    pos_ += step;
  }
  Pair last = at(count - 1);
  prev_l_ = last.l;
  prev_r_ = last.r;
  pos_ -= double(count);
}

void PcmRing::DropLocked(size_t n) {
  n &= ~size_t{1};
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
}

void PcmRing::Push(std::span<const int16_t> values) {
  std::lock_guard lock(mu_);
  buf_.insert(buf_.end(), values.begin(), values.end());
  if (buf_.size() > max_) DropLocked(buf_.size() - max_);
}

size_t PcmRing::Frames() const {
  std::lock_guard lock(mu_);
  return buf_.size() / 2;
}

size_t PcmRing::Pop(std::span<int16_t> out) {
  std::lock_guard lock(mu_);
  size_t n = std::min(buf_.size(), out.size()) & ~size_t{1};
  std::copy_n(buf_.begin(), n, out.begin());
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

void PcmRing::Trim(size_t keep) {
  std::lock_guard lock(mu_);
  if (buf_.size() > keep) DropLocked(buf_.size() - keep);
}

}  // namespace kestrova::wasapi::internal
