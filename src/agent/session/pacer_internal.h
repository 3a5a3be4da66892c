// The send pacer of the file service: a rate for download data derived from the WebRTC
// bandwidth estimate, so file data leaves room for the video and audio on the same connection.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/time.h"

namespace kestrova::session::internal {

// The rate starts at one eighth of the estimate (bits to bytes), halves whenever the estimate
// falls below 85 % of its slowly decaying peak, and otherwise grows by a quarter every 250 ms,
// always between 128 KiB/s and 128 MiB/s. Calls closer than 250 ms apart change nothing; after
// more than 5 s without an update it starts afresh. Safe for concurrent use.
class filePacer {
 public:
  static constexpr int64_t kMinRate = 131072;     // bytes per second
  static constexpr int64_t kMaxRate = 134217728;  // bytes per second
  static constexpr base::Duration kStep = base::milliseconds(250);
  static constexpr base::Duration kStale = base::seconds(5);

  // estimate: the peer's current send-side estimate in bit/s (0 or less: none yet).
  explicit filePacer(std::function<int64_t()> estimate, base::Clock& clock = base::SystemClock())
      : estimate_(std::move(estimate)), clock_(&clock) {}

  // Bytes per second for the file service; 0 (no pacing) while there is no estimate, which
  // leaves the state untouched.
  int64_t Rate();

 private:
  std::function<int64_t()> estimate_;
  base::Clock* clock_;
  std::mutex mu_;
  double rate_ = 0;  // bytes per second
  double peak_ = 0;  // bit/s
  // Monotonic time of the last update; none before the first.
  std::optional<base::Duration> last_;
};

}  // namespace kestrova::session::internal
