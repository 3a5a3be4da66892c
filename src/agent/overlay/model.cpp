#include <algorithm>
#include <cmath>

#include "agent/overlay/overlay.h"
#include "agent/overlay/overlay_internal.h"
#include "base/task.h"
#include "kep/control_overlay.h"

namespace kestrova::overlay {

namespace internal {

double Distance(Point p, Point q, MonitorSize m) {
  const double dx = static_cast<double>(m.Width - 1) * static_cast<double>(q.X - p.X) / 65535.0;
  const double dy = static_cast<double>(m.Height - 1) * static_cast<double>(q.Y - p.Y) / 65535.0;
  return std::hypot(dx, dy);
}

int64_t CellOf(Point p) {
  auto axis = [](int64_t v) {
    return std::min<int64_t>(std::max<int64_t>(v, 0) * kGrid / 65536, kGrid - 1);
  };
  return axis(p.X) + kGrid * axis(p.Y);
}

}  // namespace internal

namespace {

double jumpThreshold(MonitorSize m) {
  return 0.125 * static_cast<double>(std::min(m.Width, m.Height));
}

}  // namespace

Model::Model(base::Clock& clock) : clock_(&clock) {}

void Model::SetEnabled(bool on) {
  std::lock_guard lock(mu_);
  enabled_ = on;
  if (!on) removeAll();
}

bool Model::Enabled() const {
  std::lock_guard lock(mu_);
  return enabled_;
}

void Model::SetBlocked(bool blocked) {
  std::lock_guard lock(mu_);
  if (blocked == blocked_) return;
  blocked_ = blocked;
  if (blocked) removeAll();
}

bool Model::Blocked() const {
  std::lock_guard lock(mu_);
  return blocked_;
}

void Model::SetGeometry(Geometry geom) {
  std::lock_guard lock(mu_);
  geom_ = std::move(geom);
}

void Model::Apply(const consent::SessionID& sid, const kep::ControlMessage& msg) {
  std::lock_guard lock(mu_);
  const base::Duration now = clock_->Monotonic();
  prune(now);
  if (const auto* d = dynamic_cast<const kep::CtlOverlayDraw*>(&msg)) {
    draw(sid, d->monitor, d->x, d->y, d->color, d->cont, now);
  } else if (const auto* p = dynamic_cast<const kep::CtlOverlayPointer*>(&msg)) {
    pointer(sid, p->monitor, p->x, p->y, now);
  } else if (dynamic_cast<const kep::CtlOverlaySnapshot*>(&msg) != nullptr) {
    snapshot_.At = clock_->Now();
    ++snapshot_.Count;
  } else if (dynamic_cast<const kep::CtlOverlayClear*>(&msg) != nullptr) {
    removeSession(sid);
  }
}

void Model::Clear(const consent::SessionID& sid) {
  std::lock_guard lock(mu_);
  removeSession(sid);
}

std::vector<Stroke> Model::Strokes() {
  std::lock_guard lock(mu_);
  prune(clock_->Monotonic());
  std::vector<Stroke> out;
  out.reserve(marks_.size());
  for (const Mark& m : marks_) {
    Stroke s{m.monitor, m.color, m.pointer, {}};
    s.Points.reserve(m.points.size());
    for (const TimedPoint& tp : m.points) s.Points.push_back(tp.p);
    out.push_back(std::move(s));
  }
  return out;
}

bool Model::Active() const {
  std::lock_guard lock(mu_);
  return enabled_ && marked_ && clock_->Monotonic() - lastMark_ < kFade;
}

SnapshotInfo Model::LastSnapshot() const {
  std::lock_guard lock(mu_);
  return snapshot_;
}

std::optional<MonitorSize> Model::lookup(int64_t monitor) const {
  if (!geom_) return std::nullopt;
  std::optional<MonitorSize> size;
  // A failing lookup drops the message like an unknown monitor.
  base::IgnoreError(base::CatchPanicVoid([&] { size = geom_(monitor); }),
                    "a faulting lookup reads as an unknown monitor");
  if (!size || size->Width <= 1 || size->Height <= 1) return std::nullopt;
  return size;
}

void Model::draw(const consent::SessionID& sid, int64_t monitor, int64_t x, int64_t y,
                 int64_t color, bool cont, base::Duration now) {
  if (!enabled_ || blocked_) return;
  marked_ = true;
  lastMark_ = now;
  const auto size = lookup(monitor);
  if (!size) return;

  const Point pt{x, y};
  MarkIt found = marks_.end();
  if (cont) {
    for (auto it = marks_.end(); it != marks_.begin();) {
      --it;
      if (it->session == sid && it->monitor == monitor && !it->pointer) {
        found = it;
        break;
      }
    }
  }
  int64_t ink = kStartInk;
  bool start = true;
  if (found != marks_.end() && found->color == color && !found->points.empty()) {
    const double dist = internal::Distance(found->points.back().p, pt, *size);
    if (dist <= jumpThreshold(*size)) {
      start = false;
      ink = static_cast<int64_t>(std::ceil(dist));
    }
  }
  const int64_t cell = internal::CellOf(pt);
  const auto entry = ink_.find({monitor, cell});
  const int64_t held = entry == ink_.end() ? 0 : entry->second;
  if (held + ink > kInkBudget) return;
  if (start) found = addMark(Mark{sid, monitor, color, false, {}});
  appendPoint(found, TimedPoint{pt, now, cell, ink});
}

void Model::pointer(const consent::SessionID& sid, int64_t monitor, int64_t x, int64_t y,
                    base::Duration now) {
  if (!enabled_ || blocked_) return;
  marked_ = true;
  lastMark_ = now;
  const auto size = lookup(monitor);
  if (!size) return;

  const Point pt{x, y};
  MarkIt trail = marks_.end();
  for (auto it = marks_.end(); it != marks_.begin();) {
    --it;
    if (it->session == sid && it->monitor == monitor && it->pointer) {
      trail = it;
      break;
    }
  }
  if (trail == marks_.end()) trail = addMark(Mark{sid, monitor, 0, true, {}});
  if (!trail->points.empty() &&
      internal::Distance(trail->points.back().p, pt, *size) > jumpThreshold(*size)) {
    dropPoints(*trail, trail->points.size());
  }
  appendPoint(trail, TimedPoint{pt, now, 0, 0});
  // Appending may have removed older marks, never the trail itself.
  if (trail->points.size() > kMaxTrail) dropPoints(*trail, trail->points.size() - kMaxTrail);
}

Model::MarkIt Model::addMark(Mark m) {
  marks_.push_back(std::move(m));
  const MarkIt added = std::prev(marks_.end());
  while (marks_.size() > kMaxMarks) eraseMark(marks_.begin());
  return added;
}

void Model::appendPoint(MarkIt m, TimedPoint tp) {
  if (tp.ink > 0) ink_[{m->monitor, tp.cell}] += tp.ink;
  m->points.push_back(tp);
  ++points_;
  while (points_ > kMaxPoints && !marks_.empty()) {
    if (marks_.begin() == m) break;
    eraseMark(marks_.begin());
  }
}

void Model::dropPoints(Mark& m, size_t n) {
  n = std::min(n, m.points.size());
  for (size_t i = 0; i < n; ++i) {
    const TimedPoint& tp = m.points[i];
    if (tp.ink == 0) continue;
    auto it = ink_.find({m.monitor, tp.cell});
    if (it == ink_.end()) continue;
    it->second -= tp.ink;
    if (it->second <= 0) ink_.erase(it);
  }
  m.points.erase(m.points.begin(), m.points.begin() + static_cast<std::ptrdiff_t>(n));
  points_ -= n;
}

Model::MarkIt Model::eraseMark(MarkIt it) {
  dropPoints(*it, it->points.size());
  return marks_.erase(it);
}

void Model::removeAll() {
  marks_.clear();
  points_ = 0;
  ink_.clear();
}

void Model::removeSession(const consent::SessionID& sid) {
  for (auto it = marks_.begin(); it != marks_.end();) {
    it = it->session == sid ? eraseMark(it) : std::next(it);
  }
}

void Model::prune(base::Duration now) {
  for (auto it = marks_.begin(); it != marks_.end();) {
    size_t n = 0;
    while (n < it->points.size() && now - it->points[n].at >= kFade) ++n;
    if (n > 0) dropPoints(*it, n);
    it = it->points.empty() ? marks_.erase(it) : std::next(it);
  }
}

}  // namespace kestrova::overlay
