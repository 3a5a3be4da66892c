// The cursor compositor every desktop capturer embeds: paints the cursor into frames, or hands
// cursor changes to a sink when the cursor travels apart from the picture.
#pragma once

#include <cstdint>

#include "agent/capture/cursor.h"
#include "agent/capture/frame.h"
#include "agent/capture/rect.h"

namespace kestrova::capture {

// CursorCompositor keeps what the last handled frame holds of the cursor. It has no lock of
// its own: the owning capturer calls it from its serialised calls only.
class CursorCompositor {
 public:
  // Forgets everything except the sink (a capture starts, a mode changes, a device or desktop
  // was lost).
  void Reset();
  // Stores the sink (empty: paint again) and forgets the last report, so that the next
  // observation is always reported. Clearing the sink also makes the next frame repaint.
  void SetSink(CursorSink sink);
  // Whether a sink is set.
  bool Separate() const { return static_cast<bool>(sink_); }
  // Whether the cursor alone justifies a new frame; mon is the captured monitor's rectangle in
  // virtual-desktop pixels. With a sink, reports the observation first.
  bool Changed(const CursorState& state, const Rect& mon);
  // Brings frame's cursor up to date: paints it (without a sink) or reports it and erases a
  // previously painted one (with a sink). incremental tells that frame carries dirty
  // rectangles against the previous frame.
  void Apply(Frame& frame, const Rect& mon, const CursorState& state, bool incremental);

 private:
  struct CursorReport {
    bool valid = false;
    bool visible = false;
    int x = 0;
    int y = 0;
    uint64_t shape_id = 0;
    Rect mon;
    bool operator==(const CursorReport&) const = default;
  };

  void Report(const CursorState& state, const Rect& mon);

  bool valid_ = false;
  bool visible_ = false;
  Rect rect_;
  uint64_t shape_id_ = 0;
  CursorSink sink_;
  CursorReport reported_;
};

}  // namespace kestrova::capture
