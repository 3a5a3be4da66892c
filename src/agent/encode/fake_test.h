// Scriptable encoders and factories for the registry and chain tests.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/encode/encode.h"

namespace kestrova::encode::testing {

using Bytes = std::vector<uint8_t>;

// SPS, PPS and an IDR slice.
inline Bytes KeyUnit() {
  return {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88, 0x84};
}
// A plain slice.
inline Bytes DeltaUnit() { return {0, 0, 1, 0x41, 0x9A, 0x02}; }

// What the test sees of one fake encoder's life, shared with the test after the chain owns it.
struct Probe {
  std::mutex mu;
  std::vector<bool> idrFlags;  // key-frame flag of every Encode call
  int closes = 0;
  int64_t bitrate = 0;
  double fps = 0;
  EncoderConfig reconfigured;
};

// Encodes key units when asked for key frames and delta units otherwise, unless told to do
// something else.
class FakeEncoder : public Encoder {
 public:
  explicit FakeEncoder(std::shared_ptr<Probe> probe, EncoderConfig cfg)
      : probe_(std::move(probe)), cfg_(cfg) {}

  std::function<base::Result<Bytes>(bool idr)> onEncode;
  std::function<base::Error(const EncoderConfig&)> onReconfigure;
  std::function<base::Error()> onClose;
  std::string mime = kMIMEH264;

  base::Error Close() override {
    std::lock_guard lock(probe_->mu);
    ++probe_->closes;
    closed_ = true;
    return onClose ? onClose() : base::Error();
  }
  std::string Codec() const override { return mime; }
  base::Result<Bytes> Encode(const yuv::I420* pic, bool idr) override {
    if (closed_) return base::Fail(ErrClosed);
    if (base::Error err = CheckFrame(pic, cfg_.Width, cfg_.Height)) return base::Fail(err);
    {
      std::lock_guard lock(probe_->mu);
      probe_->idrFlags.push_back(idr);
    }
    if (onEncode) return onEncode(idr);
    return idr ? KeyUnit() : DeltaUnit();
  }
  base::Error Reconfigure(const EncoderConfig& cfg) override {
    auto norm = cfg.Normalize();
    if (!norm) return norm.error();
    if (onReconfigure) {
      if (base::Error err = onReconfigure(*norm)) return err;
    }
    cfg_ = *norm;
    std::lock_guard lock(probe_->mu);
    probe_->reconfigured = *norm;
    return {};
  }
  void SetBitrate(int64_t bps) override {
    std::lock_guard lock(probe_->mu);
    probe_->bitrate = bps;
  }
  void SetFramerate(double fps) override {
    std::lock_guard lock(probe_->mu);
    probe_->fps = fps;
  }

 private:
  std::shared_ptr<Probe> probe_;
  EncoderConfig cfg_;
  bool closed_ = false;
};

class HintingEncoder : public FakeEncoder, public QPHinter, public Describer {
 public:
  using FakeEncoder::FakeEncoder;
  std::function<base::Error(int64_t, int64_t)> onQP;
  std::string description;
  base::Error SetQPRange(int64_t lo, int64_t hi) override { return onQP(lo, hi); }
  std::string String() const override {
    if (description == "throw") throw std::runtime_error("no text");
    return description;
  }
};

// A factory whose opens the test scripts; every encoder it makes shares one probe.
struct FakeFactory {
  std::string name;
  int64_t priority = 0;
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
  int opens = 0;                       // Open calls
  std::vector<EncoderConfig> configs;  // configuration of every Open call
  std::vector<base::Context> contexts;
  // Fails the open with this error when set; the encoder is made otherwise.
  std::function<base::Error()> failOpen;
  // Adjusts each new encoder.
  std::function<void(FakeEncoder&)> setup;

  Factory Make() {
    return Factory{
        name, kMIMEH264, priority,
        [this](const base::Context& ctx, const EncoderConfig& cfg) -> base::Result<EncoderPtr> {
          ++opens;
          configs.push_back(cfg);
          contexts.push_back(ctx);
          if (failOpen) {
            if (base::Error err = failOpen()) return base::Fail(err);
          }
          auto enc = std::make_unique<FakeEncoder>(probe, cfg);
          if (setup) setup(*enc);
          return EncoderPtr(std::move(enc));
        }};
  }
};

inline EncoderConfig Config(int64_t w = 64, int64_t h = 48) {
  EncoderConfig c;
  c.Width = w;
  c.Height = h;
  c.BitrateBps = 1'000'000;
  return c;
}

}  // namespace kestrova::encode::testing
