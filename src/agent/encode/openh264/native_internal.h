// One codec encoder object, configured once for a fixed size, rate, QP range, thread count,
// level and content mode. Only the owning Encoder uses it, under its lock; not thread-safe.
#pragma once

#include <wels/codec_api.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/encode/encode.h"
#include "agent/encode/openh264/loader.h"

namespace kestrova::openh264 {

// Every failure of a codec call with result 1 (cmInitParaError) carries this.
inline const base::Error ErrRefused = base::Error::New("openh264: parameters refused");

namespace internal {

struct nativeConfig {
  int64_t Width = 0;
  int64_t Height = 0;
  double FPS = 0;
  int64_t BitrateBps = 0;
  int64_t MinQP = 0;
  int64_t MaxQP = 0;
  int64_t Threads = 0;
  int64_t Level = 0;
  encode::Content Content = encode::ContentScreen;
  friend bool operator==(const nativeConfig&, const nativeConfig&) = default;
};

base::Result<nativeConfig> nativeConfigFor(const encode::EncoderConfig& cfg, encode::Content mode,
                                           int64_t threads);
base::Error validate(const nativeConfig& c);
// The codec's name for a call result ("unknown" outside the table).
std::string resultName(int rc);
// null for 0; the failure of op otherwise (result 1 wraps ErrRefused).
base::Error resultErr(const std::string& op, int rc);
// Sets every field the program controls over the codec's defaults.
void applyConfig(SEncParamExt& p, const nativeConfig& c);

struct Encoded {
  int FrameType = 0;
  bool Skipped = false;
  std::vector<uint8_t> Bytes;
};

// Turns the codec's per-layer output into one Annex B access unit, refusing output that does
// not add up.
base::Result<Encoded> collect(const SFrameBSInfo& info);

class native {
 public:
  // Creates and initialises; a refusal with several threads is retried once with one thread.
  static base::Result<std::unique_ptr<native>> New(LibraryPtr lib, const nativeConfig& cfg);
  ~native();  // destroys without uninitialising when close was not called
  native(const native&) = delete;
  native& operator=(const native&) = delete;

  base::Result<Encoded> encode(const yuv::I420& pic, int64_t timestampMs, bool forceIDR);
  base::Error setBitrate(int64_t bps);
  base::Error setFramerate(double fps);
  base::Error close();
  const nativeConfig& config() const { return cfg_; }

 private:
  native(LibraryPtr lib, const nativeConfig& cfg) : lib_(std::move(lib)), cfg_(cfg) {}
  static base::Result<std::unique_ptr<native>> newOnce(LibraryPtr lib, const nativeConfig& cfg);
  void destroy();

  LibraryPtr lib_;
  nativeConfig cfg_;
  ISVCEncoder* enc_ = nullptr;
  SEncParamExt params_{};
  SSourcePicture pic_{};
  SFrameBSInfo out_{};
  int optInt_ = 0;
  float optFloat_ = 0;
  SBitrateInfo optBitrate_{};
};

}  // namespace internal
}  // namespace kestrova::openh264
