// The model of what viewers are drawing on this computer's screens: freehand strokes and a
// pointer trail per viewer session and monitor, in monitor units 0..65535. One model serves the
// whole process; sessions Apply the overlay messages their control handler let through, the
// overlay window reads Strokes about 30 times a second and blocks the model whenever it may not
// draw, and the host switches it on and off and supplies the monitor geometry.
//
// What a viewer can cover is bounded: every point fades 3 s after it was drawn, each of the 64
// cells (8 × 8) of a monitor accepts at most 400 units of live ink (a stroke's first point costs
// 8, a continuing point its length in pixels rounded up), at most 256 marks and 4000 points
// exist in all (the oldest marks go first), and a pointer trail keeps its newest 16 points.
//
// One lock guards the whole model. Every operation holds it for its whole run, including the
// calls to the clock and to the geometry function, which therefore must not call into the model.
// Refused messages (switched off, blocked, unusable geometry, ink budget) are dropped silently.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "agent/consent/records.h"
#include "base/clock.h"
#include "base/time.h"
#include "kep/control.h"

namespace kestrova::overlay {

inline constexpr base::Duration kFade = base::seconds(3);
inline constexpr int64_t kGrid = 8;  // cells per side of a monitor
inline constexpr int64_t kInkBudget = 400;
inline constexpr int64_t kStartInk = 8;
inline constexpr size_t kMaxMarks = 256;
inline constexpr size_t kMaxPoints = 4000;
inline constexpr size_t kMaxTrail = 16;

struct Point {
  int64_t X = 0;
  int64_t Y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Stroke {
  int64_t Monitor = 0;
  int64_t Color = 0;  // the viewer's colour index; 0 for pointer trails
  bool Pointer = false;
  std::vector<Point> Points;  // oldest first
  friend bool operator==(const Stroke&, const Stroke&) = default;
};

// A monitor's size in pixels.
struct MonitorSize {
  int64_t Width = 0;
  int64_t Height = 0;
};
// Looks a monitor up by index; nullopt for an unknown monitor. Called under the model's lock;
// an exception from it drops the message.
using Geometry = std::function<std::optional<MonitorSize>(int64_t monitor)>;

struct SnapshotInfo {
  base::Time At{};     // wall time of the last "overlay.snapshot"; zero before the first
  uint64_t Count = 0;  // how many there were
};

class Model {
 public:
  // Starts switched off, not blocked, without geometry (so draws are dropped until the host
  // gives one).
  explicit Model(base::Clock& clock = base::SystemClock());
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // Switching off removes every mark.
  void SetEnabled(bool on);
  bool Enabled() const;
  // Blocking removes every mark and refuses new ones; unblocking brings none back.
  void SetBlocked(bool blocked);
  bool Blocked() const;
  void SetGeometry(Geometry geom);

  // Applies one overlay message of session sid: "overlay.draw" and "overlay.pointer" (dropped
  // while switched off or blocked), "overlay.snapshot" (counted always), "overlay.clear"
  // (removes the session's marks always). Other messages are ignored.
  void Apply(const consent::SessionID& sid, const kep::ControlMessage& msg);
  // Removes every mark of session sid; the others keep their order.
  void Clear(const consent::SessionID& sid);
  // Removes faded points, then returns a copy of every live mark, oldest first.
  std::vector<Stroke> Strokes();
  // Switched on, and a draw or pointer message got past the switch and the block less than
  // 3 s ago.
  bool Active() const;
  SnapshotInfo LastSnapshot() const;

 private:
  struct TimedPoint {
    overlay::Point p;
    base::Duration at;  // monotonic reading
    int64_t cell;
    int64_t ink;
  };
  struct Mark {
    consent::SessionID session;
    int64_t monitor;
    int64_t color;
    bool pointer;
    std::vector<TimedPoint> points;  // oldest first; at most kMaxTrail for a trail
  };
  using MarkIt = std::list<Mark>::iterator;

  void prune(base::Duration now);
  void removeAll();
  void removeSession(const consent::SessionID& sid);
  // Removes the points [0, n) of m, returning their ink and taking them out of the count.
  void dropPoints(Mark& m, size_t n);
  MarkIt eraseMark(MarkIt it);
  MarkIt addMark(Mark m);
  void appendPoint(MarkIt m, TimedPoint tp);
  std::optional<MonitorSize> lookup(int64_t monitor) const;
  void draw(const consent::SessionID& sid, int64_t monitor, int64_t x, int64_t y, int64_t color,
            bool cont, base::Duration now);
  void pointer(const consent::SessionID& sid, int64_t monitor, int64_t x, int64_t y,
               base::Duration now);

  mutable std::mutex mu_;
  base::Clock* clock_;
  bool enabled_ = false;
  std::list<Mark> marks_;  // oldest first
  size_t points_ = 0;
  Geometry geom_;
  std::map<std::pair<int64_t, int64_t>, int64_t> ink_;  // {monitor, cell} → live ink
  bool blocked_ = false;
  bool marked_ = false;
  base::Duration lastMark_{0};
  SnapshotInfo snapshot_;
};

}  // namespace kestrova::overlay
