#include "kep/control_overlay.h"

#include "base/format.h"

namespace kestrova::kep {

base::Error checkOverlayPoint(std::string_view context, int64_t monitor, int64_t x, int64_t y) {
  if (monitor < 0 || monitor > kMaxOverlayMonitor) {
    return base::Errorf("%s: monitor %d outside 0..%d: %w", context, monitor, kMaxOverlayMonitor,
                        ErrBadMessage);
  }
  if (x < 0 || x > kMaxOverlayCoord || y < 0 || y > kMaxOverlayCoord) {
    return base::Errorf("%s: point (%d, %d) outside 0..%d: %w", context, x, y, kMaxOverlayCoord,
                        ErrBadMessage);
  }
  return {};
}

CtlOverlayPointer CtlOverlayPointer::decode(fieldDecoder& d, const jsonValue& obj) {
  CtlOverlayPointer m;
  m.monitor = d.integer(obj, "monitor", 0, kMaxOverlayMonitor);
  m.x = d.integer(obj, "x", 0, kMaxOverlayCoord);
  m.y = d.integer(obj, "y", 0, kMaxOverlayCoord);
  return m;
}

base::Error CtlOverlayPointer::validate() const { return checkOverlayPoint(kType, monitor, x, y); }

void CtlOverlayPointer::appendFields(jsonWriter& w) const {
  w.integer("monitor", monitor);
  w.integer("x", x);
  w.integer("y", y);
}

CtlOverlayDraw CtlOverlayDraw::decode(fieldDecoder& d, const jsonValue& obj) {
  CtlOverlayDraw m;
  m.monitor = d.integer(obj, "monitor", 0, kMaxOverlayMonitor);
  m.x = d.integer(obj, "x", 0, kMaxOverlayCoord);
  m.y = d.integer(obj, "y", 0, kMaxOverlayCoord);
  m.color = d.integer(obj, "color", 0, kMaxOverlayColor);
  m.cont = d.boolean(obj, "cont", true);
  return m;
}

base::Error CtlOverlayDraw::validate() const {
  if (base::Error err = checkOverlayPoint(kType, monitor, x, y)) return err;
  if (color < 0 || color > kMaxOverlayColor) {
    return base::Errorf("%s: color %d outside 0..%d: %w", kType, color, kMaxOverlayColor,
                        ErrBadMessage);
  }
  return {};
}

void CtlOverlayDraw::appendFields(jsonWriter& w) const {
  w.integer("monitor", monitor);
  w.integer("x", x);
  w.integer("y", y);
  w.integer("color", color);
  w.boolean("cont", cont);
}

CtlOverlayState CtlOverlayState::decode(fieldDecoder& d, const jsonValue& obj) {
  CtlOverlayState m;
  m.enabled = d.boolean(obj, "enabled", true);
  return m;
}

void CtlOverlayState::appendFields(jsonWriter& w) const { w.boolean("enabled", enabled); }

std::unique_ptr<ControlMessage> decodeOverlay(fieldDecoder& d, const jsonValue& obj,
                                              std::string_view type) {
  std::unique_ptr<ControlMessage> out;
  if (type == CtlOverlayPointer::kType) {
    out = std::make_unique<CtlOverlayPointer>(CtlOverlayPointer::decode(d, obj));
  } else if (type == CtlOverlayDraw::kType) {
    out = std::make_unique<CtlOverlayDraw>(CtlOverlayDraw::decode(d, obj));
  } else if (type == CtlOverlayClear::kType) {
    // Nothing to read; any member is ignored.
    out = std::make_unique<CtlOverlayClear>();
  } else if (type == CtlOverlaySnapshot::kType) {
    out = std::make_unique<CtlOverlaySnapshot>();
  } else if (type == CtlOverlayState::kType) {
    out = std::make_unique<CtlOverlayState>(CtlOverlayState::decode(d, obj));
  }
  if (d.err()) return nullptr;
  return out;
}

}  // namespace kestrova::kep
