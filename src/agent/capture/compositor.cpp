#include "agent/capture/compositor.h"

#include <cstddef>
#include <utility>

namespace kestrova::capture {

namespace {

struct LocalBox {
  Rect box;
  bool seen = false;
};

// The cursor's box in frame coordinates (unclipped) and whether any of it falls on the frame.
LocalBox Local(const CursorState& state, const Rect& mon) {
  const Rect r = state.Rect();
  if (r.Empty()) return {};
  LocalBox out;
  out.box = r.Offset(-mon.min_x, -mon.min_y);
  out.seen = out.box.Overlaps(Rect{0, 0, mon.Width(), mon.Height()});
  return out;
}

// A shape whose buffers do not match its size is never read: drawing it would run past them.
bool Drawable(const CursorShape& s) {
  if (s.W < 1 || s.W > kMaxCursorSide || s.H < 1 || s.H > kMaxCursorSide) return false;
  const size_t pixels = static_cast<size_t>(s.W) * static_cast<size_t>(s.H);
  return s.Pix.size() == pixels * 4 && (s.Invert.empty() || s.Invert.size() == pixels);
}

void DrawShape(Frame& frame, const CursorShape& shape, const Rect& box) {
  if (!Drawable(shape) || frame.Stride < 4 * frame.W ||
      frame.Pix.size() < static_cast<size_t>(frame.Stride) * static_cast<size_t>(frame.H)) {
    return;
  }
  const Rect clip = box.Intersect(frame.Bounds());
  const bool has_mask = !shape.Invert.empty();
  for (int y = clip.min_y; y < clip.max_y; ++y) {
    uint8_t* row = frame.Pix.data() + static_cast<size_t>(y) * static_cast<size_t>(frame.Stride);
    const size_t shape_row = static_cast<size_t>(shape.W) * static_cast<size_t>(y - box.min_y);
    for (int x = clip.min_x; x < clip.max_x; ++x) {
      uint8_t* px = row + 4 * static_cast<size_t>(x);
      const size_t p = shape_row + static_cast<size_t>(x - box.min_x);
      if (has_mask && shape.Invert[p] != 0) {
        const int luma = (px[2] * 299 + px[1] * 587 + px[0] * 114) / 1000;
        const uint8_t v = luma <= 127 ? 255 : 0;
        px[0] = px[1] = px[2] = v;
        px[3] = 255;
        continue;
      }
      const uint8_t* src = &shape.Pix[4 * p];
      const int a = src[3];
      if (a == 0) continue;
      if (a == 255) {
        px[0] = src[0];
        px[1] = src[1];
        px[2] = src[2];
      } else {
        for (int c = 0; c < 3; ++c) {
          px[c] = static_cast<uint8_t>((a * src[c] + (255 - a) * px[c] + 127) / 255);
        }
      }
      px[3] = 255;
    }
  }
}

}  // namespace

void CursorCompositor::Reset() {
  valid_ = false;
  visible_ = false;
  rect_ = Rect{};
  shape_id_ = 0;
  reported_ = CursorReport{};
}

void CursorCompositor::SetSink(CursorSink sink) {
  sink_ = std::move(sink);
  reported_ = CursorReport{};
  if (!sink_) valid_ = false;
}

void CursorCompositor::Report(const CursorState& state, const Rect& mon) {
  CursorReport r;
  r.valid = true;
  r.visible = state.Visible && state.Shape != nullptr;
  if (r.visible) {
    r.x = state.X;
    r.y = state.Y;
    r.shape_id = state.Shape->ID;
  }
  r.mon = mon;
  if (r == reported_) return;
  reported_ = r;
  // The sink is outside code: a throw must not unwind through the capturer's frame handling.
  try {
    sink_(state, mon);
  } catch (...) {
  }
}

bool CursorCompositor::Changed(const CursorState& state, const Rect& mon) {
  if (sink_) {
    Report(state, mon);
    return visible_;
  }
  const LocalBox l = Local(state, mon);
  if (!valid_ || l.seen != visible_) return true;
  if (!l.seen) return false;
  if (l.box != rect_) return true;
  return state.Shape->ID != shape_id_;
}

void CursorCompositor::Apply(Frame& frame, const Rect& mon, const CursorState& state,
                             bool incremental) {
  if (sink_) {
    Report(state, mon);
    if (incremental && visible_) frame.AddDirty(rect_);
    valid_ = true;
    visible_ = false;
    rect_ = Rect{};
    shape_id_ = 0;
    return;
  }
  const LocalBox l = Local(state, mon);
  if (incremental && Changed(state, mon)) {
    if (visible_) frame.AddDirty(rect_);
    if (l.seen) frame.AddDirty(l.box);
  }
  if (l.seen) DrawShape(frame, *state.Shape, l.box);
  frame.SetCursor(state);
  valid_ = true;
  visible_ = l.seen;
  rect_ = l.box;
  shape_id_ = l.seen ? state.Shape->ID : 0;
}

}  // namespace kestrova::capture
