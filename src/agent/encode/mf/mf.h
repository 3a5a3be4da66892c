// The hardware H.264 encoder "mf-h264": one asynchronous hardware encoder transform of the
// platform (platform/mft), driven from a worker thread of its own, returning every picture as
// one Annex B access unit whose IDR pictures always carry their SPS and PPS.
//
// Registered ahead of the software encoder (priority 100 against 1000). On a machine without a
// hardware transform, which is every Linux machine here, Open fails with an error wrapping
// encode::ErrUnsupported ("no hardware H.264 encoder") and the registry moves on.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "agent/encode/encode.h"
#include "agent/media/yuv/yuv.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "platform/mft/mft.h"

namespace kestrova::mf {

inline const base::Error ErrHardwareOff = base::Error::New("mf: hardware encoding is switched off");
inline const base::Error ErrNotAnnexB =
    base::Error::New("mf: output is not an Annex B byte stream");
inline const base::Error ErrNoParameterSets =
    base::Error::New("mf: IDR without parameter sets and none seen before");

inline constexpr char kName[] = "mf-h264";
inline constexpr int64_t kPriority = 100;

struct Options {
  bool Disabled = false;
  // Asked at every open; true switches hardware encoding off.
  std::function<bool()> Off;
  // How long one frame may wait for its output; 2 s when not positive.
  base::Duration OutputTimeout{0};
  // Receives each diagnostic line, already formatted. Called on the encoder's worker thread.
  std::function<void(const std::string& line)> Logf;
  // Times the output deadline, sample times and the teardown wait; the system clock when null.
  base::Clock* Clock = nullptr;
  // The media platform; this machine's when null.
  mft::Platform* Platform = nullptr;
};

// Registers {"mf-h264", "video/H264", 100} with reg.
base::Error Register(encode::Registry& reg, Options opt);
// The factory's Open operation.
std::function<base::Result<encode::EncoderPtr>(const base::Context&, const encode::EncoderConfig&)>
NewFactory(Options opt);

// W × (H + H/2) bytes.
int64_t NV12Size(int64_t w, int64_t h);
// Packs pic as NV12 with row stride W (luma rows, then interleaved U, V rows) into dst, which
// must hold NV12Size bytes. Failures wrap encode::ErrInvalidFrame.
base::Error PackNV12(std::span<uint8_t> dst, const yuv::I420* pic);

namespace internal {
class Thread;
struct Session;
struct Env;
// Private copies of the last SPS and PPS (without start code) seen in a session's output.
struct ParamCache {
  std::vector<uint8_t> sps;
  std::vector<uint8_t> pps;
};
}  // namespace internal

// Every call may come from any task. Encode, Reconfigure and Close hold the encoder's lock for
// their whole run, including their job on the worker thread (so at most the output timeout);
// SetBitrate and SetQPRange only record requests that the next frame applies.
class Encoder final : public encode::Encoder, public encode::QPHinter, public encode::Describer {
 public:
  ~Encoder() override;
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  std::string Codec() const override { return encode::kMIMEH264; }
  // The first frame after open and after every Reconfigure is a key frame. Failures are
  // "mf: encode: %w"; CheckFrame's error and encode::ErrClosed come back unwrapped.
  base::Result<std::vector<uint8_t>> Encode(const yuv::I420* pic, bool keyFrame) override;
  void SetBitrate(int64_t bps) override;
  // Recorded only: the stream's frame rate stays the one it was opened with.
  void SetFramerate(double fps) override;
  // Clamps to 1..51 (min lowered to max); a minimum below the configuration's floor also buys
  // the next frame a bit-rate burst.
  base::Error SetQPRange(int64_t minQP, int64_t maxQP) override;
  // A new size or level opens a new transform, preferring the same device; when that fails the
  // old one stays. Failures are "mf: reconfigure: %w".
  base::Error Reconfigure(const encode::EncoderConfig& cfg) override;
  base::Error Close() override;
  // The friendly name of the transform in use; empty when closed.
  std::string Device() const;
  // "mf-h264 (" + Device() + ")".
  std::string String() const override;

 private:
  friend std::function<base::Result<encode::EncoderPtr>(const base::Context&,
                                                        const encode::EncoderConfig&)>
  NewFactory(Options opt);
  Encoder(std::shared_ptr<internal::Env> env, std::unique_ptr<internal::Thread> th,
          encode::EncoderConfig cfg);

  // On the worker thread.
  void applyRequests();
  void setRate(int64_t rate);
  base::Result<std::vector<uint8_t>> frameJob(const yuv::I420* pic, bool force);

  const std::shared_ptr<internal::Env> env_;
  std::unique_ptr<internal::Thread> th_;

  mutable std::mutex mu_;
  bool closed_ = false;
  std::unique_ptr<internal::Session> s_;
  encode::EncoderConfig cfg_;

  // Touched only on the worker thread (or before the encoder is handed out).
  std::vector<uint8_t> nv12_;
  internal::ParamCache params_;
  int64_t appliedBps_ = 0;
  std::pair<int64_t, int64_t> appliedQP_{0, 0};
  bool pendingIDR_ = true;
  bool refining_ = false;

  std::atomic<int64_t> wantBps_{0};
  std::atomic<uint64_t> wantQP_{0};  // min × 256 + max; 0 = the configuration's bounds
  std::atomic<bool> refineNext_{false};
};

}  // namespace kestrova::mf
