// The software H.264 encoder: the registry factory "openh264" and the Encoder it opens over one
// codec instance, with the automatic switch from screen-content to camera mode when the codec
// keeps cutting scenes by itself.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/encode/annexb/renumber.h"
#include "agent/encode/encode.h"
#include "agent/encode/openh264/loader.h"
#include "base/clock.h"

namespace kestrova::openh264 {

namespace internal {
class native;
}

// The constants of content switching.
struct switchConfig {
  int Window = 8;     // observations kept
  int Threshold = 6;  // scene cuts within the window that switch to camera mode
  base::Duration BaseHold = std::chrono::seconds(30);
  base::Duration MaxHold = std::chrono::seconds(480);
  base::Duration ResetAfter = std::chrono::seconds(600);
};

struct EncoderOptions {
  int64_t Threads = 0;  // 0: min(max(usable CPUs / 2, 1), 4)
  bool DisableContentSwitch = false;
  base::Clock* Clock = &base::SystemClock();  // never null
  std::optional<switchConfig> switchCfg;
};

struct Options {
  std::optional<openh264::Loader> Loader;
  std::string LibraryPath;  // set: this file is opened and no loader runs
  // The distribution's library, tried before the loader; nullopt leaves it out.
  std::optional<SystemSource> System = SystemSource{};
  EncoderOptions Encoder;
};

// Registers the factory {"openh264", "video/H264", 1000}.
base::Error Register(encode::Registry& reg, Options opt);

namespace internal {

// The switching state of one encoder. Times come from the caller.
class contentSwitch {
 public:
  contentSwitch(switchConfig cfg, bool autoSwitch, encode::Content hint);
  // The mode wanted after an encoded frame; sceneCut: an IDR nobody asked for.
  encode::Content Observe(base::Time now, bool sceneCut);
  void Applied(base::Time now, encode::Content mode);
  void Failed(base::Time now);
  void Hint(encode::Content c);
  encode::Content mode() const { return mode_; }
  encode::Content hint() const { return hint_; }
  base::Duration hold() const { return hold_; }

 private:
  switchConfig cfg_;
  bool auto_;
  encode::Content hint_;
  encode::Content mode_;
  std::deque<bool> recent_;
  base::Duration hold_;
  std::optional<base::Time> holdUntil_, blockUntil_, lastBack_;
};

// min(max(cpus / 2, 1), 4).
int64_t defaultThreads(int64_t cpus);
// The number of CPUs this process may run on.
int64_t usableCPUs();
// Normalises and checks what the software path takes; fills in the level.
base::Result<encode::EncoderConfig> prepare(const encode::EncoderConfig& cfg);

}  // namespace internal

class Encoder final : public encode::Encoder, public encode::Repeater {
 public:
  ~Encoder() override;
  std::string Codec() const override { return encode::kMIMEH264; }
  base::Result<std::vector<uint8_t>> Encode(const yuv::I420* pic, bool keyFrame) override;
  void SetBitrate(int64_t bps) override;
  void SetFramerate(double fps) override;
  base::Error Reconfigure(const encode::EncoderConfig& cfg) override;
  base::Error Close() override;
  // The last unit again, renumbered, when the codec skipped every macroblock in it; empty when
  // it did not, when the rate rose since, or when a key frame or a mode switch is due.
  base::Result<std::vector<uint8_t>> Repeat() override;
  // The content mode the codec runs in now.
  encode::Content Mode() const;

 private:
  friend base::Result<std::unique_ptr<Encoder>> NewEncoder(LibraryPtr lib,
                                                           const encode::EncoderConfig& cfg,
                                                           const EncoderOptions& opt);
  Encoder(LibraryPtr lib, encode::EncoderConfig cfg, int64_t threads, base::Clock& clock,
          internal::contentSwitch sw);
  void applyPendingMode();
  void noteOption(base::Error err);

  const LibraryPtr lib_;
  const int64_t threads_;
  base::Clock& clock_;
  mutable std::mutex mu_;
  encode::EncoderConfig cfg_;
  std::unique_ptr<internal::native> nat_;
  internal::contentSwitch sw_;
  encode::Content wantMode_;
  bool needIDR_ = true;
  bool closed_ = false;
  // Follows the codec's numbering, so that units it did not make can be sent between its own.
  annexb::Renumberer renum_;
  base::Duration t0_{};
  int64_t lastTS_ = -1;
  int optFails_ = 0;
  base::Error optErr_;
};

base::Result<std::unique_ptr<Encoder>> NewEncoder(LibraryPtr lib, const encode::EncoderConfig& cfg,
                                                  const EncoderOptions& opt = {});

}  // namespace kestrova::openh264
