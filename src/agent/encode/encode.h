// What a video encoder is for the rest of the agent: the Encoder contract, its configuration
// and quality presets, the H.264 level choice, the check of an incoming picture, the failure
// classes that drive fallback, the registry of encoder factories and the fallback Chain that
// the registry hands out instead of a bare encoder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/media/yuv/yuv.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace kestrova::encode {

inline const base::Error ErrUnsupported = base::Error::New("encode: unsupported by this encoder");
inline const base::Error ErrInvalidConfig = base::Error::New("encode: invalid configuration");
inline const base::Error ErrInvalidFrame = base::Error::New("encode: invalid frame");
inline const base::Error ErrClosed = base::Error::New("encode: encoder closed");
inline const base::Error ErrNoEncoder = base::Error::New("encode: no working encoder");

inline constexpr char kMIMEH264[] = "video/H264";

inline constexpr int64_t kMaxSide = 16384;
inline constexpr int64_t kMaxFPS = 120;
inline constexpr int64_t kMinBitrateBps = 10'000;
// The largest picture the software encoder takes.
inline constexpr int64_t kSoftwareMaxSide = 4096;
inline constexpr int64_t kSoftwareMaxW = 2560;
inline constexpr int64_t kSoftwareMaxH = 1440;

// What the pictures show. Values other than the two constants print as "content(N)" and are
// refused by Normalize.
enum Content : int { ContentScreen = 0, ContentVideo = 1 };
std::string String(Content c);

// One row of the preset table.
struct PresetParams {
  int64_t MinQP = 0;
  int64_t MaxQP = 0;
  int64_t CeilingBps = 0;
};

// The row of the named preset ("speed", "balanced" or "quality"), if it exists.
std::optional<PresetParams> ParamsFor(std::string_view preset);

// An encoder's configuration, a plain value. Zero fields take defaults in Normalize.
struct EncoderConfig {
  int64_t Width = 0;       // pixels, even, 1..16384
  int64_t Height = 0;      // pixels, even, 1..16384
  double MaxFPS = 0;       // 0 means 30; then 1..120
  int64_t BitrateBps = 0;  // > 0; clamped to 10,000 .. the preset's ceiling
  std::string Preset;      // empty means "balanced"
  encode::Content Content = ContentScreen;
  int64_t Level = 0;  // ten times the H.264 level; 0 lets the encoder choose
  int64_t MinQP = 0;  // 0 means the preset's; at most the preset's MaxQP

  // The completed configuration, or the first failed check (wrapping ErrInvalidConfig) in this
  // order: size, frame rate, preset, bit rate sign, min QP, (bit rate clamp), content, level.
  // The receiver is not changed.
  base::Result<EncoderConfig> Normalize() const;
  // (lowest, highest) quantiser: MinQP when above 0 (capped at the preset's MaxQP), else the
  // preset's MinQP; and the preset's MaxQP. (0, 0) for a preset outside the table.
  std::pair<int64_t, int64_t> QPBounds() const;

  friend bool operator==(const EncoderConfig&, const EncoderConfig&) = default;
};

// max(bps, 10,000), then capped at ceiling.
int64_t ClampBitrate(int64_t bps, int64_t ceiling);
// fps clamped to 1..120; 30 for NaN (0 gives 1: only Normalize turns 0 into 30).
double ClampFPS(double fps);
// Whether the software encoder takes a picture of this size: sides 1..4096 and at most
// 2560 × 1440 pixels in all.
bool SoftwareFits(int64_t width, int64_t height);

struct LevelLimits {
  int64_t Level = 0;    // ten times the level (31 is 3.1)
  int64_t MaxFS = 0;    // macroblocks per frame
  int64_t MaxMBPS = 0;  // macroblocks per second
};
// The lowest level of the table (3.1, 4, 4.2, 5, 5.1, 5.2) whose limits both hold, equality
// included. A picture the table cannot hold wraps ErrUnsupported; bad arguments wrap
// ErrInvalidConfig.
base::Result<LevelLimits> LevelFor(int64_t width, int64_t height, double fps);

// Validates the picture and checks it against the encoder's size; failures wrap
// ErrInvalidFrame (and the picture's own validation error).
base::Error CheckFrame(const yuv::I420* pic, int64_t width, int64_t height);

enum Class : int {
  ClassFallback = 0,     // the encoder failed: replace it and drop its factory
  ClassUnsupported = 1,  // this encoder cannot do it, another may: replace it, keep its factory
  ClassCaller = 2,       // the request or a closed object is at fault: report to the caller
};
// Sorts an error, looking through every wrap and join. The caller test comes first.
Class Classify(const base::Error& err);

// The encoder contract. Implementations accept calls from any task; the chain never makes two
// calls on one encoder at once and contains exceptions thrown from these operations.
class Encoder {
 public:
  virtual ~Encoder() = default;
  // Releases the encoder. A second Close returns null (or ErrClosed, which callers treat as
  // success). Afterwards Encode and Reconfigure fail with ErrClosed and the setters do nothing.
  virtual base::Error Close() = 0;
  // MIME type of the output; equals the MIME of the factory that made the encoder.
  virtual std::string Codec() const = 0;
  // Encodes one picture. CheckFrame's error is returned unchanged. A non-empty result is
  // exactly one Annex B access unit; an empty one means nothing was produced. With keyFrame a
  // non-empty result must hold an IDR slice, SPS and PPS. A failure another encoder could
  // handle wraps ErrUnsupported.
  virtual base::Result<std::vector<uint8_t>> Encode(const yuv::I420* pic, bool keyFrame) = 0;
  // Normalises and applies cfg. Normalize's error is returned; a valid configuration this
  // encoder cannot do wraps ErrUnsupported.
  virtual base::Error Reconfigure(const EncoderConfig& cfg) = 0;
  // Target bit rate for later pictures, clamped with ClampBitrate to the preset's ceiling.
  virtual void SetBitrate(int64_t bps) = 0;
  // Frame rate for later pictures, clamped with ClampFPS.
  virtual void SetFramerate(double fps) = 0;
};

// Optional abilities, found on a concrete encoder with dynamic_cast.
class QPHinter {
 public:
  virtual ~QPHinter() = default;
  // Narrows the quantiser range for the following pictures.
  virtual base::Error SetQPRange(int64_t minQP, int64_t maxQP) = 0;
};
class IntraRefresher {
 public:
  virtual ~IntraRefresher() = default;
  virtual base::Error RequestIntraRefresh() = 0;
};
// An encoder that can show its last picture again without coding it anew, when it knows that
// coding that picture again would add nothing: a still screen's heartbeat then costs no encode.
class Repeater {
 public:
  virtual ~Repeater() = default;
  // An access unit that shows the picture of the last Encode call again, or empty when the
  // encoder cannot vouch for one (the caller then encodes the picture). The caller promises that
  // the picture has not changed since that call.
  virtual base::Result<std::vector<uint8_t>> Repeat() = 0;
};
class Describer {
 public:
  virtual ~Describer() = default;
  // A human-readable description of the encoder (device, mode, ...).
  virtual std::string String() const = 0;
};

// ---- Registry ----

using EncoderPtr = std::unique_ptr<Encoder>;

struct Factory {
  std::string Name;      // becomes the chain's Implementation
  std::string MIME;      // compared byte for byte
  int64_t Priority = 0;  // lower first; equal priorities keep registration order
  // Makes one encoder for an already normalised configuration. May block (a download
  // question); must return promptly when ctx ends.
  std::function<base::Result<EncoderPtr>(const base::Context& ctx, const EncoderConfig& cfg)> Open;
};

// One encoder replacement made by a chain.
struct FallbackEvent {
  std::string From;
  std::string To;
  base::Error Cause;
};

using FallbackHook = std::function<void(const FallbackEvent&)>;

struct ChainOptions {
  FallbackHook hook;                          // none by default
  base::Clock* clock = &base::SystemClock();  // times encodes; never null
};
using Option = std::function<void(ChainOptions&)>;

// Sets the chain's fallback hook; an empty hook leaves the chain without one.
Option WithFallbackHook(FallbackHook hook);
// Sets the clock that times encodes.
Option WithClock(base::Clock& clock);

class Chain;

// The encoder factories of the program by MIME type. Only grows; safe to share between tasks.
class Registry {
 public:
  // Refuses a factory without name, MIME or Open, and a second factory with the same MIME and
  // name.
  base::Error Register(Factory f);
  // The factories of mime, a copy, sorted stably by ascending priority.
  std::vector<Factory> Factories(const std::string& mime) const;
  // Normalises cfg, then opens the first factory of mime that works and returns a chain around
  // it; the factories not tried, and those that failed as unsupported, stay its candidates. The
  // chain keeps ctx's values but not its cancellation: only the chain's Close ends it. The
  // chain's first picture is forced to be a key frame.
  base::Result<std::unique_ptr<Chain>> Open(const base::Context& ctx, const std::string& mime,
                                            const EncoderConfig& cfg,
                                            const std::vector<Option>& options = {}) const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<Factory> factories_;
};

std::unique_ptr<Registry> NewRegistry();

// ---- Chain ----

struct Stats {
  std::string Implementation;        // current encoder's factory name, empty with none
  uint64_t Frames = 0;               // access units produced, by encodes and by repeats
  uint64_t Skipped = 0;              // successful encodes that produced nothing
  uint64_t KeyFrames = 0;            // produced access units holding an IDR slice
  uint64_t Fallbacks = 0;            // replacements, by Encode and by Reconfigure
  uint64_t Bytes = 0;                // total bytes produced
  base::Duration AvgEncodeTime{0};   // mean of the last 8 successful encodes, repeats left out
  base::Duration LastEncodeTime{0};  // the last successful Encode call, fallbacks included
};

// One live encoder plus the factories not yet used, behind one mutex, presented as a single
// encoder that never changes. A failing encoder is closed and the next candidate encodes the
// same picture as a key frame; each replacement is reported to the hook after the mutex is
// released, in order, on the calling task (so the hook may call the chain). Exceptions from
// encoders, factories and the hook are contained.
//
// Lock: mu_ is held for the whole of every operation but Codec, including calls into the encoder
// and fallback opens. Close cancels the chain's context before taking it, so a fallback open in
// progress elsewhere ends promptly.
class Chain final : public Encoder, public QPHinter, public IntraRefresher, public Repeater {
 public:
  ~Chain() override;
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  std::string Codec() const override { return mime_; }
  // Name of the current encoder's factory, empty with none.
  std::string Implementation() const;
  // The current encoder's own description when it has one and it is not empty, else
  // Implementation().
  std::string Description() const;
  encode::Stats Stats() const;

  base::Result<std::vector<uint8_t>> Encode(const yuv::I420* pic, bool keyFrame) override;
  void SetBitrate(int64_t bps) override;
  void SetFramerate(double fps) override;
  base::Error Reconfigure(const EncoderConfig& cfg) override;
  base::Error SetQPRange(int64_t minQP, int64_t maxQP) override;
  base::Error RequestIntraRefresh() override;
  // Empty with an encoder that cannot repeat, and while a key frame is owed.
  base::Result<std::vector<uint8_t>> Repeat() override;
  base::Error Close() override;

 private:
  friend class Registry;

  Chain(base::Context ctx, base::CancelFunc cancel, std::string mime, ChainOptions opt,
        EncoderPtr cur, std::string curName, std::vector<Factory> cands, EncoderConfig cfg);

  base::Result<std::vector<uint8_t>> encodeOnce(const yuv::I420* pic, bool idr);
  base::Result<std::vector<uint8_t>> encodeLocked(const yuv::I420* pic, bool keyFrame,
                                                  std::vector<FallbackEvent>& events);
  base::Error reconfigureLocked(const EncoderConfig& cfg, std::vector<FallbackEvent>& events);
  base::Result<FallbackEvent> advance(const base::Error& cause);
  // Counts a unit sent (nullptr: an encode that produced nothing).
  void count(const std::vector<uint8_t>* result);
  // Counts an encode's result and takes its time into the encode times.
  void record(const std::vector<uint8_t>* result, base::Duration d);
  void fire(const std::vector<FallbackEvent>& events) const;

  const base::Context ctx_;
  const base::CancelFunc cancel_;
  const std::string mime_;
  const ChainOptions opt_;

  mutable std::mutex mu_;
  EncoderPtr cur_;
  std::string curName_;
  std::vector<Factory> cands_;
  EncoderConfig cfg_;
  bool pendingIDR_ = true;
  bool closed_ = false;
  encode::Stats stats_;
  base::Duration times_[8] = {};
  uint64_t nTime_ = 0;
};

namespace internal {

// The outcome of walking candidate factories: the first encoder that opened, its factory's
// name, and the candidates left for later fallbacks.
struct OpenResult {
  EncoderPtr enc;
  std::string name;
  std::vector<Factory> remaining;
  base::Error err;
};
// Tries cands in order; factories that failed as unsupported stay among the remaining ones.
OpenResult openFirst(const base::Context& ctx, const std::vector<Factory>& cands,
                     const EncoderConfig& cfg);
// Calls f.Open with exceptions contained and a null encoder refused.
base::Result<EncoderPtr> safeOpen(const base::Context& ctx, const Factory& f,
                                  const EncoderConfig& cfg);
// Closes enc with exceptions contained; ErrClosed counts as success.
base::Error safeCloseErr(Encoder& enc);
// The text of a caught exception.
std::string FaultText(std::exception_ptr p);

}  // namespace internal

}  // namespace kestrova::encode
