// The Linux platform: a media runtime without hardware encoder transforms. Nothing here talks to
// a device; enumeration answers with an empty list, so the hardware encoder reports itself
// unsupported and the encoder chain moves on to the software encoder.
#include <string_view>

#include "platform/mft/memory.h"
#include "platform/mft/mft.h"

namespace kestrova::mft {

std::string_view KeyName(Key k) {
  switch (k) {
    case Key::FriendlyName:
      return "FriendlyName";
    case Key::TransformAsync:
      return "TransformAsync";
    case Key::TransformAsyncUnlock:
      return "TransformAsyncUnlock";
    case Key::LowLatency:
      return "LowLatency";
    case Key::MajorType:
      return "MajorType";
    case Key::Subtype:
      return "Subtype";
    case Key::FrameSize:
      return "FrameSize";
    case Key::FrameRate:
      return "FrameRate";
    case Key::PixelAspectRatio:
      return "PixelAspectRatio";
    case Key::InterlaceMode:
      return "InterlaceMode";
    case Key::AvgBitrate:
      return "AvgBitrate";
    case Key::Mpeg2Profile:
      return "Mpeg2Profile";
    case Key::Mpeg2Level:
      return "Mpeg2Level";
    case Key::DefaultStride:
      return "DefaultStride";
  }
  return "unknown";
}

std::string_view PropName(Prop p) {
  switch (p) {
    case Prop::LowLatencyMode:
      return "LowLatencyMode";
    case Prop::RateControlMode:
      return "RateControlMode";
    case Prop::MeanBitRate:
      return "MeanBitRate";
    case Prop::BufferSize:
      return "BufferSize";
    case Prop::BPictureCount:
      return "BPictureCount";
    case Prop::GOPSize:
      return "GOPSize";
    case Prop::QualityVsSpeed:
      return "QualityVsSpeed";
    case Prop::MinQP:
      return "MinQP";
    case Prop::MaxQP:
      return "MaxQP";
    case Prop::ForceKeyFrame:
      return "ForceKeyFrame";
  }
  return "unknown";
}

namespace {

class LinuxPlatform final : public Platform {
 public:
  bool Bind(std::string_view, std::string*) override { return true; }
  HRESULT ThreadInit() override { return kOK; }
  void ThreadUninit() override {}
  HRESULT Startup(uint32_t, uint32_t) override { return kOK; }
  HRESULT Shutdown() override { return kOK; }
  HRESULT EnumHardwareH264Encoders(std::vector<ActivatePtr>* out) override {
    out->clear();
    return kOK;
  }
  HRESULT CreateMediaType(MediaTypePtr* out) override {
    *out = std::make_shared<MemoryMediaType>();
    return kOK;
  }
  HRESULT CreateMemoryBuffer(uint32_t size, MediaBufferPtr* out) override {
    *out = std::make_shared<MemoryBuffer>(size);
    return kOK;
  }
  HRESULT CreateSample(SamplePtr* out) override {
    *out = std::make_shared<MemorySample>();
    return kOK;
  }
};

}  // namespace

Platform& Default() {
  static LinuxPlatform p;
  return p;
}

}  // namespace kestrova::mft
