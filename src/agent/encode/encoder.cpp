#include <array>
#include <cmath>
#include <exception>

#include "agent/encode/encode.h"
#include "base/format.h"

namespace kestrova::encode {
namespace {

struct PresetRow {
  std::string_view name;
  PresetParams params;
};
constexpr std::array<PresetRow, 3> kPresets = {{
    {"speed", {24, 42, 2'000'000}},
    {"balanced", {20, 38, 8'000'000}},
    {"quality", {16, 32, 20'000'000}},
}};
constexpr std::string_view kDefaultPreset = "balanced";

// A subset of H.264 Table A-1: levels below 3.1, 3.2 and 4.1 are never chosen.
constexpr std::array<LevelLimits, 6> kLevels = {{
    {31, 3'600, 108'000},
    {40, 8'192, 245'760},
    {42, 8'704, 522'240},
    {50, 22'080, 589'824},
    {51, 36'864, 983'040},
    {52, 36'864, 2'073'600},
}};

static_assert(kLevels.front().Level == 31 && kLevels.back().Level == 52);

}  // namespace

std::string String(Content c) {
  switch (c) {
    case ContentScreen:
      return "screen";
    case ContentVideo:
      return "video";
  }
  return base::Sprintf("content(%d)", static_cast<int>(c));
}

std::optional<PresetParams> ParamsFor(std::string_view preset) {
  for (const auto& row : kPresets) {
    if (row.name == preset) return row.params;
  }
  return std::nullopt;
}

base::Result<EncoderConfig> EncoderConfig::Normalize() const {
  EncoderConfig c = *this;
  auto badSide = [](int64_t v) { return v <= 0 || v > kMaxSide || v % 2 != 0; };
  if (badSide(c.Width) || badSide(c.Height)) {
    return base::Fail(base::Errorf("%w: size %dx%d must be positive, even and at most %d",
                                   ErrInvalidConfig, c.Width, c.Height, kMaxSide));
  }
  if (c.MaxFPS == 0) c.MaxFPS = 30;
  if (!(c.MaxFPS >= 1 && c.MaxFPS <= kMaxFPS)) {
    return base::Fail(
        base::Errorf("%w: fps %v out of range 1..%d", ErrInvalidConfig, c.MaxFPS, kMaxFPS));
  }
  if (c.Preset.empty()) c.Preset = std::string(kDefaultPreset);
  const auto preset = ParamsFor(c.Preset);
  if (!preset) {
    return base::Fail(base::Errorf("%w: unknown preset %q", ErrInvalidConfig, c.Preset));
  }
  if (c.BitrateBps <= 0) {
    return base::Fail(
        base::Errorf("%w: bitrate %d must be positive", ErrInvalidConfig, c.BitrateBps));
  }
  if (c.MinQP < 0 || c.MinQP > preset->MaxQP) {
    return base::Fail(base::Errorf("%w: min QP %d out of range 0..%d of preset %s",
                                   ErrInvalidConfig, c.MinQP, preset->MaxQP, c.Preset));
  }
  c.BitrateBps = ClampBitrate(c.BitrateBps, preset->CeilingBps);
  if (c.Content != ContentScreen && c.Content != ContentVideo) {
    return base::Fail(
        base::Errorf("%w: content %d", ErrInvalidConfig, static_cast<int>(c.Content)));
  }
  if (c.Level != 0) {
    bool known = false;
    for (const auto& row : kLevels) known = known || row.Level == c.Level;
    if (!known) {
      return base::Fail(base::Errorf("%w: unknown H.264 level %d", ErrInvalidConfig, c.Level));
    }
  }
  return c;
}

std::pair<int64_t, int64_t> EncoderConfig::QPBounds() const {
  const auto preset = ParamsFor(Preset);
  if (!preset) return {0, 0};
  const int64_t lo = MinQP > 0 ? std::min(MinQP, preset->MaxQP) : preset->MinQP;
  return {lo, preset->MaxQP};
}

int64_t ClampBitrate(int64_t bps, int64_t ceiling) {
  return std::min(std::max(bps, kMinBitrateBps), ceiling);
}

double ClampFPS(double fps) {
  if (std::isnan(fps)) return 30;
  return std::clamp(fps, 1.0, static_cast<double>(kMaxFPS));
}

bool SoftwareFits(int64_t width, int64_t height) {
  if (width < 1 || height < 1 || width > kSoftwareMaxSide || height > kSoftwareMaxSide) {
    return false;
  }
  return width * height <= kSoftwareMaxW * kSoftwareMaxH;
}

base::Result<LevelLimits> LevelFor(int64_t width, int64_t height, double fps) {
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide || !(fps > 0) ||
      fps > kMaxFPS) {
    return base::Fail(base::Errorf("%w: picture %dx%d@%v", ErrInvalidConfig, width, height, fps));
  }
  const int64_t fs = ((width + 15) / 16) * ((height + 15) / 16);
  const double mbps = static_cast<double>(fs) * fps;
  for (const auto& row : kLevels) {
    if (row.MaxFS >= fs && static_cast<double>(row.MaxMBPS) >= mbps) return row;
  }
  return base::Fail(
      base::Errorf("%w: %dx%d@%v exceeds H.264 level 5.2", ErrUnsupported, width, height, fps));
}

base::Error CheckFrame(const yuv::I420* pic, int64_t width, int64_t height) {
  if (base::Error err = yuv::Validate(pic)) {
    return base::Errorf("%w: %w", ErrInvalidFrame, err);
  }
  if (pic->W != width || pic->H != height) {
    return base::Errorf("%w: frame %dx%d does not match encoder %dx%d (call Reconfigure)",
                        ErrInvalidFrame, pic->W, pic->H, width, height);
  }
  return {};
}

Class Classify(const base::Error& err) {
  if (base::Is(err, ErrInvalidConfig) || base::Is(err, ErrInvalidFrame) ||
      base::Is(err, ErrClosed)) {
    return ClassCaller;
  }
  if (base::Is(err, ErrUnsupported)) return ClassUnsupported;
  return ClassFallback;
}

}  // namespace kestrova::encode
