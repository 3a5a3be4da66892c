#include <algorithm>

#include "agent/media/pipeline/pipeline_internal.h"

namespace kestrova::pipeline::internal {

void metrics::onCaptured(base::Time t) {
  std::lock_guard lock(mu_);
  ++m_.FramesCaptured;
  captureTimes_.push(t);
}

void metrics::onCSC(base::Duration d) {
  std::lock_guard lock(mu_);
  cscTimes_.push(d);
}

void metrics::onEncoded(base::Time t, base::Duration d, FrameKind kind, bool idr, bool delivered) {
  std::lock_guard lock(mu_);
  encodeTimes_.push(d);
  if (idr) ++m_.IDRCount;
  if (kind == FrameKind::Heartbeat) ++m_.Heartbeats;
  if (kind == FrameKind::Refine) ++m_.Refines;
  if (delivered) {
    ++m_.FramesEncoded;
    deliveryTimes_.push(t);
  } else {
    ++m_.FramesSkipped;
  }
}

void metrics::onDelivered(base::Time t, int64_t bytes) {
  std::lock_guard lock(mu_);
  deliveries_.push(sized{t, bytes});
}

std::pair<base::Duration, base::Duration> metrics::percentiles(const ring<base::Duration>& r) {
  const size_t k = r.held();
  if (k == 0) return {base::Duration{0}, base::Duration{0}};
  std::array<base::Duration, kRing> sorted;
  std::copy_n(r.v.begin(), k, sorted.begin());
  std::sort(sorted.begin(), sorted.begin() + static_cast<ptrdiff_t>(k));
  auto rank = [k](size_t p) { return std::min((k * p + 99) / 100 - 1, k - 1); };
  return {sorted[rank(50)], sorted[rank(95)]};
}

namespace {
bool inLastSecond(base::Time t, base::Time now) { return t > now - base::seconds(1) && t <= now; }
}  // namespace

double metrics::rate(const ring<base::Time>& r, base::Time now) {
  double n = 0;
  for (size_t i = 0; i < r.held(); ++i) n += inLastSecond(r.v[i], now) ? 1 : 0;
  return n;
}

double metrics::bitsPerSecond(const ring<sized>& r, base::Time now) {
  double bits = 0;
  for (size_t i = 0; i < r.held(); ++i) {
    if (inLastSecond(r.v[i].t, now)) bits += 8.0 * static_cast<double>(r.v[i].bytes);
  }
  return bits;
}

Metrics metrics::snapshot(base::Time now) const {
  std::lock_guard lock(mu_);
  Metrics out = m_;
  std::tie(out.EncodeP50, out.EncodeP95) = percentiles(encodeTimes_);
  std::tie(out.CSCP50, out.CSCP95) = percentiles(cscTimes_);
  out.CaptureFPS = rate(captureTimes_, now);
  out.EncodeFPS = rate(deliveryTimes_, now);
  out.ActualBitrate = bitsPerSecond(deliveries_, now);
  return out;
}

}  // namespace kestrova::pipeline::internal
