// The panel's parts that tests reach.
#pragma once

#include <functional>

#include "desktop/host/panel.h"

namespace kestrova::host::internal {

struct panelAccess {
  // Queues a job that calls mark when the job task reaches it; false when the queue is full
  // or closed.
  static bool Mark(Panel& p, std::function<void()> mark) {
    return p.jobs_.TrySend(Panel::Job{Panel::JobKind::kMark, std::move(mark)});
  }
  static size_t Queued(Panel& p) { return p.jobs_.Len(); }
};

}  // namespace kestrova::host::internal
