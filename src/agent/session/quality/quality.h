// The per-session adaptive quality controller: turns the bandwidth estimate, the cost of each
// encoded picture and the viewer's video settings into the encoder's targets (bit rate, frame
// rate, scale and picture size, quantiser range, clear-text floor), and says when a still
// screen is due for refine pictures or a heartbeat.
//
// Decisions follow a per-preset ladder of tiers. Going down waits DegradeAfter and then takes
// the tier of the highest estimate of the last 500 ms; going up waits ImproveAfter with the
// estimate at least ImproveMargin above the next tier's floor, and then takes the lowest target
// seen meanwhile. Scale changes at most once per ScaleInterval after the first. A slow
// processor caps first the frame rate and then the scale, one step per pressure, and the caps
// are lifted one step per 5 s of fast encodes (scale first).
//
// Pure logic behind one mutex: no task, no resource, nothing to close. Every operation takes
// the mutex for its whole run, reads the clock under it (so the clock must not call back into
// the controller) and returns copies. All times are readings of the clock's monotonic time, so
// a change of the wall clock never moves a decision.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/encode/encode.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"

namespace kestrova::quality {

// A reading of Clock::Monotonic.
using Instant = base::Duration;

// "speed", "balanced" or "quality".
using Preset = std::string;
inline constexpr char PresetSpeed[] = "speed";
inline constexpr char PresetBalanced[] = "balanced";
inline constexpr char PresetQuality[] = "quality";

// One row of the preset table: the encoder's own.
using PresetParams = encode::PresetParams;

// The viewer's video settings.
struct Settings {
  quality::Preset Preset;  // empty means "balanced"
  int64_t MaxFPS = 0;      // 0 means 30; then 1..60
  int64_t MaxWidth = 0;    // pixels; 0 means no limit
  bool ClearText = false;  // favour sharp text
  friend bool operator==(const Settings&, const Settings&) = default;
};

// Checks and completes settings: an empty preset becomes "balanced", MaxFPS 0 becomes 30.
// Fails with "quality: unknown preset %q", "quality: max_fps %d out of range %d..%d" or
// "quality: negative max_width %d".
base::Result<Settings> Normalize(const Settings& s);

// A controller's configuration. Zero fields (integers and durations below 1) take defaults.
struct Config {
  base::Clock* Clock = nullptr;         // the system clock when null
  quality::Settings Settings;           // normalised by New
  int64_t InitialEstimateBps = 0;       // 1,500,000
  int64_t MinBitrateBps = 0;            // 150,000
  int64_t SourceWidth = 0;              // 0 = unknown; negative refused
  int64_t SourceHeight = 0;             // 0 = unknown; negative refused
  base::Duration DegradeAfter{0};       // 2 s
  base::Duration ImproveAfter{0};       // 5 s
  double ImproveMargin = 0;             // 1.2 (any value of 1 or less is replaced)
  base::Duration ScaleInterval{0};      // 10 s
  base::Duration HeartbeatInterval{0};  // 1 s
  base::Duration RefineDelay{0};        // 300 ms
  int64_t RefineFrames = 0;             // 2
  int64_t RefineQPDelta = 0;            // 4
  double RefineBudgetFactor = 0;        // 2.0 (any value below 1 is replaced; 1 is kept)
  int64_t RefineMinEstimate = 0;        // 300,000
};

struct Output {
  int64_t BitrateBps = 0;
  int64_t FPS = 0;
  double Scale = 0;
  int64_t Width = 0;   // 0 while the source size is unknown
  int64_t Height = 0;  // 0 while the source size is unknown
  int64_t MinQP = 0;
  int64_t MaxQP = 0;
  bool ClearText = false;
  int64_t ClearTextMinQP = 0;  // 0 = no floor
  friend bool operator==(const Output&, const Output&) = default;
};

struct Update {
  quality::Output Output;
  bool Changed = false;     // the output differs in any field from the one before
  bool RequestIDR = false;  // scale, width or height differ from the ones before
};

struct FrameStats {
  int64_t Bytes = 0;             // size of one encoded picture
  base::Duration EncodeTime{0};  // how long its encode took
};

enum IdleKind : int { IdleNone = 0, IdleRefine = 1, IdleHeartbeat = 2 };

struct IdleAction {
  IdleKind Kind = IdleNone;
  int64_t MinQP = 0;
  int64_t MaxQP = 0;
  int64_t BitrateBps = 0;
  friend bool operator==(const IdleAction&, const IdleAction&) = default;
};

struct Snapshot {
  int64_t EstimateBps = 0;
  int64_t Tier = 0;
  base::Duration AvgEncodeTime{0};
  int64_t EncodedBitrateBps = 0;  // from the encoded pictures of the last second
  int64_t DirtyFPS = 0;           // screen changes in the last second
  bool CPULimited = false;        // a processor cap is in force
};

// The preset's row, or nothing for a name outside the table.
std::optional<PresetParams> ParamsFor(const Preset& p);

class Controller {
 public:
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Fills the defaults, normalises the settings ("quality: invalid settings: %w") and refuses a
  // negative source size ("quality: negative source size %dx%d"). Starts at the tier of the
  // initial estimate, with that tier's scale taken directly (so the first later scale change is
  // not delayed).
  static base::Result<std::unique_ptr<Controller>> New(Config cfg);

  // A copy of the last output; nothing is re-evaluated.
  quality::Output Output() const;
  // Stores the estimate (negative becomes 0) and re-evaluates.
  Update OnTargetBitrate(int64_t bps);
  // Re-evaluates with the current time.
  Update Tick();
  // Normalises and applies new settings; a new preset takes its tier at once. A failure
  // ("quality: invalid settings: %w") changes nothing.
  base::Result<Update> SetSettings(const Settings& s);
  // Stores the capture size; a negative side fails ("quality: negative source size %dx%d")
  // and changes nothing.
  base::Result<Update> SetSourceSize(int64_t width, int64_t height);
  // Records one encoded picture, adjusts the processor caps and re-evaluates.
  Update OnEncoded(const FrameStats& stats);
  // Records a screen change: refining starts again.
  void OnScreenChange();
  // When the next idle picture is due (a monotonic reading) and which kind; never IdleNone.
  std::pair<Instant, IdleKind> NextIdle() const;
  // The idle action due now, or an empty one (IdleNone, all zero) before it is due.
  IdleAction PollIdle();
  quality::Snapshot Snapshot() const;

 private:
  struct Tier {
    int64_t minBps;
    int64_t fps;
    double scale;
  };
  explicit Controller(const Config& cfg);

  void usePreset(const Preset& p);
  int64_t tierFor(int64_t est) const;
  int64_t improveTierFor(int64_t est) const;
  Update step(Instant now);
  void evalTier(Instant now);
  void evalScale(Instant now);
  quality::Output output() const;
  void cpuPressure();
  void cpuRelief(Instant now);
  base::Duration encMean() const;
  std::pair<Instant, IdleKind> nextIdle() const;

  mutable std::mutex mu_;
  Config cfg_;
  base::Clock* clk_;
  quality::Settings settings_;
  PresetParams params_;
  std::vector<Tier> ladder_;
  int64_t est_ = 0;
  int64_t tier_ = 0;
  bool degradeArmed_ = false;
  Instant degradeSince_{0};
  std::deque<std::pair<Instant, int64_t>> degradeRecent_;
  bool improveArmed_ = false;
  Instant improveSince_{0};
  int64_t improveTarget_ = 0;
  double scale_ = 1.0;
  bool scaleSet_ = false;
  Instant lastScaleAt_{0};
  int64_t srcW_ = 0;
  int64_t srcH_ = 0;
  int64_t cpuFPSCap_ = 0;
  double cpuScaleCap_ = 1.0;
  int64_t slowRun_ = 0;
  std::deque<base::Duration> encWin_;
  bool reliefArmed_ = false;
  Instant reliefSince_{0};
  std::deque<std::pair<Instant, int64_t>> byteSamples_;
  std::deque<Instant> dirtyTimes_;
  Instant lastChange_{0};
  bool hasChange_ = false;
  int64_t refineDone_ = 0;
  Instant lastRefine_{0};
  Instant lastFrame_{0};
  quality::Output last_;
};

}  // namespace kestrova::quality
