// Internals of the session's video glue that its tests reach.
#pragma once

#include <cstdint>
#include <string>

#include "agent/media/pipeline/pipeline.h"
#include "agent/session/video.h"
#include "base/context.h"
#include "base/error.h"

namespace kestrova::session::internal {

// What the session asks of its capture pipeline.
class pipelineView {
 public:
  virtual ~pipelineView() = default;
  virtual void RequestKeyframe() = 0;
  virtual base::Error SelectMonitor(const base::Context& ctx, int64_t index) = 0;
  virtual pipeline::ScreenInfo ScreenInfo() = 0;
  virtual pipeline::Metrics Metrics() = 0;
};

// The adapter's state as the tests read it.
struct adapterState {
  std::string preset, applied;
  int64_t appliedMinQP = 0;
  int64_t bitrate = 0;
  double fps = 0;
  int8_t hints = 0;
  bool clearText = false;
  int64_t clearMinQP = 0;
  uint32_t hint = 0;
  bool open = false;
};

class adapterProbe {
 public:
  static adapterState State(const encoderAdapter& a) {
    std::lock_guard lock(a.mu_);
    return {a.preset_, a.applied_,   a.appliedMinQP_, a.bitrate_,     a.fps_,
            a.hints_,  a.clearText_, a.clearMinQP_,   a.hint_.load(), a.chain_ != nullptr};
  }
};

}  // namespace kestrova::session::internal
