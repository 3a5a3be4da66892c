#include "agent/audio/opuscodec/opuscodec.h"

#include <opus.h>

#include <exception>
#include <mutex>

#include "agent/audio/opuscodec/opuscodec_internal.h"
#include "base/format.h"

namespace kestrova::opuscodec {
namespace {

constexpr int kFrameSamples = 960;
constexpr opus_int32 kBitrate = 96000;
constexpr int kComplexity = 5;

base::Error OpusError(int code) { return base::Error::New(opus_strerror(code)); }

// A fault inside the library call, turned into an error value.
base::Error Panic(const std::exception_ptr& ex) {
  std::string what = "unknown fault";
  try {
    std::rethrow_exception(ex);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  return base::Errorf("codec panic: %v", what);
}

class OpusEncoder final : public audio::Encoder {
 public:
  explicit OpusEncoder(::OpusEncoder* enc) : enc_(enc) {}
  ~OpusEncoder() override { base::IgnoreError(Close(), "Close always succeeds"); }

  base::Error Close() override {
    if (enc_ != nullptr) opus_encoder_destroy(enc_);
    enc_ = nullptr;
    return {};
  }

  base::Result<size_t> Encode(std::span<const int16_t> pcm, std::span<uint8_t> out) override {
    if (pcm.size() != audio::kFrameValues) {
      return base::Fail(
          base::Errorf("opuscodec: frame of %d values, want %d", pcm.size(), audio::kFrameValues));
    }
    if (enc_ == nullptr) {
      return base::Fail(base::Errorf("opuscodec: encode: %w", OpusError(OPUS_INVALID_STATE)));
    }
    if (out.empty()) {
      return base::Fail(base::Errorf("opuscodec: encode: %w", OpusError(OPUS_BUFFER_TOO_SMALL)));
    }
    opus_int32 max = static_cast<opus_int32>(std::min<size_t>(out.size(), INT32_MAX));
    int n = 0;
    try {
      n = opus_encode(enc_, pcm.data(), kFrameSamples, out.data(), max);
    } catch (...) {
      return base::Fail(base::Errorf("opuscodec: encode: %w", Panic(std::current_exception())));
    }
    if (n < 0) return base::Fail(base::Errorf("opuscodec: encode: %w", OpusError(n)));
    return static_cast<size_t>(n);
  }

 private:
  ::OpusEncoder* enc_;
};

class OpusDecoder final : public audio::Decoder {
 public:
  explicit OpusDecoder(::OpusDecoder* dec) : dec_(dec) {}
  ~OpusDecoder() override { base::IgnoreError(Close(), "Close always succeeds"); }

  base::Error Close() override {
    std::lock_guard lock(mu_);
    if (dec_ != nullptr) opus_decoder_destroy(dec_);
    dec_ = nullptr;
    closed_ = true;
    return {};
  }

  base::Result<int> Decode(std::span<const uint8_t> packet, std::span<int16_t> pcm) override {
    if (packet.empty() || packet.size() > audio::kMaxPacketBytes) {
      return base::Fail(base::Error::New("opuscodec: packet size out of range"));
    }
    if (pcm.size() < audio::kMaxDecodeValues) {
      return base::Fail(base::Error::New("opuscodec: output buffer too small"));
    }
    std::lock_guard lock(mu_);
    if (dec_ == nullptr) {
      return base::Fail(base::Errorf("opuscodec: decode: %w", OpusError(OPUS_INVALID_STATE)));
    }
    auto real = [&] {
      return opus_decode(dec_, packet.data(), static_cast<opus_int32>(packet.size()), pcm.data(),
                         audio::kMaxDecodeSamples, 0);
    };
    int n = 0;
    try {
      n = hook_ ? hook_(real) : real();
    } catch (...) {
      base::Error err = Panic(std::current_exception());
      // The state may be damaged: start over with a fresh one.
      opus_decoder_destroy(dec_);
      int code = OPUS_OK;
      dec_ = opus_decoder_create(audio::kSampleRate, audio::kChannels, &code);
      if (code != OPUS_OK) dec_ = nullptr;
      return base::Fail(base::Errorf("opuscodec: decode: %w", err));
    }
    if (n < 0) return base::Fail(base::Errorf("opuscodec: decode: %w", OpusError(n)));
    return n;
  }

  internal::DecodeHook hook_;

 private:
  std::mutex mu_;
  ::OpusDecoder* dec_;
  bool closed_ = false;
};

}  // namespace

base::Result<std::unique_ptr<audio::Encoder>> NewEncoder() {
  int code = OPUS_OK;
  ::OpusEncoder* enc =
      opus_encoder_create(audio::kSampleRate, audio::kChannels, OPUS_APPLICATION_AUDIO, &code);
  if (code != OPUS_OK || enc == nullptr) {
    return base::Fail(base::Errorf("opuscodec: create encoder: %w", OpusError(code)));
  }
  if (int rc = opus_encoder_ctl(enc, OPUS_SET_BITRATE(kBitrate)); rc != OPUS_OK) {
    opus_encoder_destroy(enc);
    return base::Fail(base::Errorf("opuscodec: set bitrate: %w", OpusError(rc)));
  }
  if (int rc = opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(kComplexity)); rc != OPUS_OK) {
    opus_encoder_destroy(enc);
    return base::Fail(base::Errorf("opuscodec: set complexity: %w", OpusError(rc)));
  }
  return std::unique_ptr<audio::Encoder>(std::make_unique<OpusEncoder>(enc));
}

base::Result<std::unique_ptr<audio::Decoder>> NewDecoder() {
  int code = OPUS_OK;
  ::OpusDecoder* dec = opus_decoder_create(audio::kSampleRate, audio::kChannels, &code);
  if (code != OPUS_OK || dec == nullptr) {
    return base::Fail(base::Errorf("opuscodec: create decoder: %w", OpusError(code)));
  }
  return std::unique_ptr<audio::Decoder>(std::make_unique<OpusDecoder>(dec));
}

namespace internal {
void SetDecodeHook(audio::Decoder& dec, DecodeHook hook) {
  static_cast<OpusDecoder&>(dec).hook_ = std::move(hook);
}
}  // namespace internal

}  // namespace kestrova::opuscodec
