// Viewers drawing on this computer's screens: "ke.control" messages from up to three sessions
// reach the annotation model, read as the control handler reads them, while the host switches
// the model, blocks it and changes the monitors. The input is a script of steps cut at kSep;
// the first byte of a step picks what happens:
//   0 mod 8  the rest is one channel message, read by ParseControl (session: byte / 8 mod 3)
//   1        a draw:    session, monitor, x (2 bytes), y (2 bytes), colour, continue
//   2        a pointer: session, monitor, x (2 bytes), y (2 bytes)
//   3        a scribble: session, monitor, colour, count, x, y (2 bytes each), dx, dy, pointer,
//            milliseconds between points: up to 256 draws or pointers along a bouncing line,
//            so that a few steps reach the limits on marks, points and ink
//   4        "overlay.clear" (bit 0) or "overlay.snapshot" from a session, or (bit 1) the
//            host's removal of the session's marks
//   5        the clock moves on by two bytes of milliseconds
//   6        the host switches the model on or off, or blocks or unblocks it
//   7        a monitor (0..3) changes size (two bytes each side, 0 and 1 unusable)
// Every x a session sends is moved to one of the values that are its index mod 3, so that each
// mark the overlay window would draw tells whose it is. After every step the marks obey the
// model's bounds and belong to sessions that may still show them; a step that neither draws
// nor lets time pass changes nothing but the marks it removes, and one that lets time pass only
// removes marks or their oldest points.
//
// An input runs at most kMaxSteps steps and kMaxMessages messages: enough to pass the
// 4000-point limit, few enough that the slowest input stays well inside the time-out of an
// unoptimised build.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/overlay/overlay.h"
#include "agent/overlay/overlay_internal.h"
#include "base/clock.h"
#include "fuzz/fuzz_util.h"
#include "kep/control.h"
#include "kep/control_overlay.h"

using namespace kestrova;

namespace {

constexpr size_t kSessions = 3;
constexpr size_t kMonitors = 4;  // the monitors the host knows; any other index is unknown
constexpr size_t kMaxSteps = 256;
constexpr size_t kMaxMessages = 4200;

using Strokes = std::vector<overlay::Stroke>;

uint8_t At(std::string_view s, size_t i) { return i < s.size() ? static_cast<uint8_t>(s[i]) : 0; }
int64_t U16(std::string_view s, size_t i) { return At(s, i) | (At(s, i + 1) << 8); }

consent::SessionID Sid(size_t i) {
  consent::SessionID sid;
  sid.bytes[0] = static_cast<uint8_t>(i + 1);
  return sid;
}

// x moved to the nearest value below it whose remainder mod 3 is session s.
int64_t Tag(int64_t x, size_t s) {
  x = x - x % int64_t(kSessions) + int64_t(s);
  return x > kep::kMaxOverlayCoord ? x - int64_t(kSessions) : x;
}
size_t Owner(const overlay::Stroke& st) { return size_t(st.Points.front().X) % kSessions; }

// Whether after is before with some marks removed and some marks' oldest points dropped, the
// rest in the same order.
bool OnlyRemoved(const Strokes& before, const Strokes& after) {
  size_t j = 0;
  for (size_t i = 0; i < before.size() && j < after.size(); ++i) {
    const overlay::Stroke& a = before[i];
    const overlay::Stroke& b = after[j];
    if (a.Monitor == b.Monitor && a.Color == b.Color && a.Pointer == b.Pointer &&
        !b.Points.empty() && b.Points.size() <= a.Points.size() &&
        std::equal(b.Points.begin(), b.Points.end(), a.Points.end() - b.Points.size())) {
      ++j;
    }
  }
  return j == after.size();
}

struct Harness {
  base::FakeClock clock;
  overlay::Model model{clock};
  std::array<overlay::MonitorSize, kMonitors> sizes{
      {{1920, 1080}, {3840, 2160}, {800, 600}, {1, 1}}};
  bool enabled = true;
  bool blocked = false;
  // A session "drew" when a draw or pointer of it reached the model since its marks were last
  // removed; only such a session can have marks.
  std::array<bool, kSessions> drew{};
  base::Duration lastDraw{0};
  base::Duration started{0};
  bool resized = false;
  uint64_t snapshots = 0;
  base::Time snapshotAt{};
  size_t messages = 0;
  // The marks as the last check found them, which the step under way follows at once.
  Strokes last;
  // What the step under way did.
  bool drawn = false;
  bool waited = false;
  std::array<bool, kSessions> cleared{};

  Harness() {
    model.SetGeometry([this](int64_t m) -> std::optional<overlay::MonitorSize> {
      if (m < 0 || m >= static_cast<int64_t>(kMonitors)) return std::nullopt;
      return sizes[static_cast<size_t>(m)];
    });
    model.SetEnabled(true);
    started = clock.Monotonic();
  }

  bool usable(int64_t m) const {
    return m >= 0 && m < static_cast<int64_t>(kMonitors) && sizes[size_t(m)].Width > 1 &&
           sizes[size_t(m)].Height > 1;
  }

  void wait(base::Duration d) {
    clock.Advance(d);
    waited = true;
  }

  void removed(size_t s) {
    drew[s] = false;
    cleared[s] = true;
  }
  void removedAll() {
    for (size_t s = 0; s < kSessions; ++s) removed(s);
  }

  void apply(size_t s, kep::ControlMessage& msg) {
    ++messages;
    auto* d = dynamic_cast<kep::CtlOverlayDraw*>(&msg);
    auto* p = dynamic_cast<kep::CtlOverlayPointer*>(&msg);
    if (d != nullptr) d->x = Tag(d->x, s);
    if (p != nullptr) p->x = Tag(p->x, s);
    FUZZ_CHECK(!msg.validate(), msg.validate().Text());
    if (d != nullptr || p != nullptr) {
      drawn = true;
      drew[s] = true;
      lastDraw = clock.Monotonic();
    } else if (dynamic_cast<const kep::CtlOverlayClear*>(&msg) != nullptr) {
      removed(s);
    } else if (dynamic_cast<const kep::CtlOverlaySnapshot*>(&msg) != nullptr) {
      ++snapshots;
      snapshotAt = clock.Now();
    }
    model.Apply(Sid(s), msg);
  }

  // Applies a draw or pointer and checks that an allowed one shows where it was put.
  void mark(size_t s, int64_t monitor, int64_t x, int64_t y, int64_t color, bool cont,
            bool pointer) {
    const bool allowed = enabled && !blocked && usable(monitor);
    // A draw is never refused on an empty model: no cell holds ink yet.
    const bool wasEmpty = allowed && !pointer && last.empty();
    x = Tag(x, s);
    if (pointer) {
      kep::CtlOverlayPointer m;
      m.monitor = monitor;
      m.x = x;
      m.y = y;
      apply(s, m);
    } else {
      kep::CtlOverlayDraw m;
      m.monitor = monitor;
      m.x = x;
      m.y = y;
      m.color = color;
      m.cont = cont;
      apply(s, m);
    }
    if (!allowed || (!pointer && !wasEmpty)) return;
    const overlay::Point pt{x, y};
    bool shown = false;
    for (const overlay::Stroke& st : model.Strokes()) {
      if (st.Monitor == monitor && st.Pointer == pointer && st.Points.back() == pt &&
          (pointer || st.Color == color)) {
        shown = true;
      }
    }
    FUZZ_CHECK(shown, pointer ? "a pointer on a usable monitor is not shown"
                              : "a draw on an empty model is not shown");
  }

  void check() {
    const base::Duration now = clock.Monotonic();
    Strokes strokes = model.Strokes();
    FUZZ_CHECK(strokes.size() <= overlay::kMaxMarks, std::to_string(strokes.size()));
    if (!enabled || blocked || now - lastDraw >= overlay::kFade) {
      FUZZ_CHECK(strokes.empty(), std::to_string(strokes.size()) + " marks left");
    }
    if (!enabled) FUZZ_CHECK(!model.Active(), "active while switched off");
    const overlay::SnapshotInfo snap = model.LastSnapshot();
    FUZZ_CHECK(snap.Count == snapshots, std::to_string(snap.Count));
    FUZZ_CHECK(snap.At == snapshotAt, "snapshot time");

    // Ink each cell holds at least: every move within a stroke costs its length in pixels
    // rounded up, and while nothing can have faded every stroke still has its first point,
    // which cost the start price. Only meaningful while monitor sizes stayed as drawn.
    const bool whole = now - started < overlay::kFade;
    std::array<std::array<int64_t, overlay::kGrid * overlay::kGrid>, kMonitors> ink{};
    // One pointer trail per session and monitor.
    std::array<std::array<bool, kMonitors>, kSessions> trail{};
    size_t points = 0;
    for (const overlay::Stroke& st : strokes) {
      FUZZ_CHECK(!st.Points.empty(), "an empty mark");
      FUZZ_CHECK(st.Monitor >= 0 && st.Monitor < static_cast<int64_t>(kMonitors),
                 std::to_string(st.Monitor));
      const size_t owner = Owner(st);
      FUZZ_CHECK(drew[owner], "session " + std::to_string(owner) + " still has marks");
      points += st.Points.size();
      for (const overlay::Point& p : st.Points) {
        FUZZ_CHECK(
            p.X >= 0 && p.X <= kep::kMaxOverlayCoord && p.Y >= 0 && p.Y <= kep::kMaxOverlayCoord,
            std::to_string(p.X) + "," + std::to_string(p.Y));
        FUZZ_CHECK(size_t(p.X) % kSessions == owner, "a mark joins two sessions' points");
      }
      if (st.Pointer) {
        FUZZ_CHECK(st.Color == 0, std::to_string(st.Color));
        FUZZ_CHECK(st.Points.size() <= overlay::kMaxTrail, std::to_string(st.Points.size()));
        FUZZ_CHECK(!trail[owner][size_t(st.Monitor)], "two trails of one session on a monitor");
        trail[owner][size_t(st.Monitor)] = true;
        continue;
      }
      FUZZ_CHECK(st.Color >= 0 && st.Color <= kep::kMaxOverlayColor, std::to_string(st.Color));
      if (resized) continue;
      const overlay::MonitorSize size = sizes[size_t(st.Monitor)];
      auto& cells = ink[size_t(st.Monitor)];
      if (whole) cells[size_t(overlay::internal::CellOf(st.Points[0]))] += overlay::kStartInk;
      for (size_t i = 1; i < st.Points.size(); ++i) {
        const double dist = overlay::internal::Distance(st.Points[i - 1], st.Points[i], size);
        cells[size_t(overlay::internal::CellOf(st.Points[i]))] +=
            static_cast<int64_t>(std::ceil(dist));
      }
    }
    FUZZ_CHECK(points <= overlay::kMaxPoints, std::to_string(points));
    for (size_t m = 0; m < kMonitors; ++m) {
      for (size_t c = 0; c < ink[m].size(); ++c) {
        FUZZ_CHECK(ink[m][c] <= overlay::kInkBudget, "monitor " + std::to_string(m) + " cell " +
                                                         std::to_string(c) + " holds " +
                                                         std::to_string(ink[m][c]));
      }
    }

    if (!drawn && !waited) {
      // Exactly the marks of the sessions whose marks were removed are gone.
      Strokes kept;
      for (const overlay::Stroke& st : last) {
        if (!cleared[Owner(st)]) kept.push_back(st);
      }
      FUZZ_CHECK(strokes == kept, "a step without a draw changed other marks");
    } else if (!drawn) {
      FUZZ_CHECK(OnlyRemoved(last, strokes), "time passing added to the marks");
    }
    drawn = waited = false;
    cleared = {};
    last = std::move(strokes);
  }
};

// Moves v by d within 0..65535, turning back at the edges.
int64_t Bounce(int64_t v, int64_t& d) {
  v += d;
  if (v < 0) {
    v = -v;
    d = -d;
  }
  if (v > kep::kMaxOverlayCoord) {
    v = 2 * kep::kMaxOverlayCoord - v;
    d = -d;
  }
  return std::clamp<int64_t>(v, 0, kep::kMaxOverlayCoord);
}

void Scribble(Harness& h, size_t s, std::string_view step) {
  const int64_t monitor = At(step, 2) % (kMonitors + 1);
  const int64_t color = At(step, 3) % 4;
  const size_t count = std::min<size_t>(1 + At(step, 4), kMaxMessages - h.messages);
  int64_t x = U16(step, 5), y = U16(step, 7);
  int64_t dx = static_cast<int8_t>(At(step, 9)) * 16;
  int64_t dy = static_cast<int8_t>(At(step, 10)) * 16;
  const bool pointer = At(step, 11) & 1;
  const base::Duration gap = base::milliseconds(At(step, 12) % 32);
  for (size_t i = 0; i < count; ++i) {
    if (pointer) {
      kep::CtlOverlayPointer m;
      m.monitor = monitor;
      m.x = x;
      m.y = y;
      h.apply(s, m);
    } else {
      kep::CtlOverlayDraw m;
      m.monitor = monitor;
      m.x = x;
      m.y = y;
      m.color = color;
      m.cont = i > 0;
      h.apply(s, m);
    }
    x = Bounce(x, dx);
    y = Bounce(y, dy);
    if (gap > base::Duration(0)) h.wait(gap);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Harness h;
  size_t steps = 0;
  for (std::string_view step : fuzz::Split(fuzz::AsText(data, size), fuzz::kSep)) {
    if (++steps > kMaxSteps || h.messages >= kMaxMessages) break;
    const uint8_t op = At(step, 0);
    const size_t s = At(step, 1) % kSessions;
    switch (op % 8) {
      case 0: {
        auto msg = kep::ParseControl(step.empty() ? step : step.substr(1));
        if (msg) h.apply((op / 8) % kSessions, **msg);
        break;
      }
      case 1:
        h.mark(s, At(step, 2), U16(step, 3), U16(step, 5), At(step, 7) % 4, At(step, 8) & 1, false);
        break;
      case 2:
        h.mark(s, At(step, 2), U16(step, 3), U16(step, 5), 0, false, true);
        break;
      case 3:
        Scribble(h, s, step);
        break;
      case 4:
        if (At(step, 2) & 2) {
          h.model.Clear(Sid(s));
          h.removed(s);
        } else if (At(step, 2) & 1) {
          kep::CtlOverlayClear m;
          h.apply(s, m);
        } else {
          kep::CtlOverlaySnapshot m;
          h.apply(s, m);
        }
        break;
      case 5:
        h.wait(base::milliseconds(U16(step, 1)));
        break;
      case 6:
        switch (At(step, 1) % 4) {
          case 0:
          case 1:
            h.enabled = At(step, 1) % 4 == 1;
            h.model.SetEnabled(h.enabled);
            if (!h.enabled) h.removedAll();
            break;
          default:
            h.blocked = At(step, 1) % 4 == 3;
            h.model.SetBlocked(h.blocked);
            if (h.blocked) h.removedAll();
            break;
        }
        FUZZ_CHECK(h.model.Enabled() == h.enabled && h.model.Blocked() == h.blocked, "switches");
        break;
      default:
        h.sizes[At(step, 1) % kMonitors] = {U16(step, 2), U16(step, 4)};
        h.resized = true;
        break;
    }
    h.check();
  }
  return 0;
}
