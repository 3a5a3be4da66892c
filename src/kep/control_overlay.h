// Annotations on "ke.control": the viewer's pointer and freehand strokes on one of the host's
// monitors, clearing and snapshot reports, and the host's notice whether annotations are on.
// Ranges are enforced while reading, before validate runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "kep/control.h"

namespace kestrova::kep {

inline constexpr int64_t kMaxOverlayMonitor = 255;
inline constexpr int64_t kMaxOverlayCoord = 65535;  // left (top) edge 0 .. right (bottom) edge
inline constexpr int64_t kMaxOverlayColor = 3;      // an index into a palette of four

struct CtlOverlayPointer final : ControlMessage {
  static constexpr std::string_view kType = "overlay.pointer";
  int64_t monitor = 0;
  int64_t x = 0;
  int64_t y = 0;

  std::string_view ControlType() const override { return kType; }
  void appendFields(jsonWriter& w) const override;
  base::Error validate() const override;
  static CtlOverlayPointer decode(fieldDecoder& d, const jsonValue& obj);
};

struct CtlOverlayDraw final : ControlMessage {
  static constexpr std::string_view kType = "overlay.draw";
  int64_t monitor = 0;
  int64_t x = 0;
  int64_t y = 0;
  int64_t color = 0;
  bool cont = false;  // continue the previous stroke on this monitor; false starts a new one

  std::string_view ControlType() const override { return kType; }
  void appendFields(jsonWriter& w) const override;
  base::Error validate() const override;
  static CtlOverlayDraw decode(fieldDecoder& d, const jsonValue& obj);
};

struct CtlOverlayClear final : ControlMessage {
  static constexpr std::string_view kType = "overlay.clear";

  std::string_view ControlType() const override { return kType; }
  void appendFields(jsonWriter&) const override {}
  base::Error validate() const override { return {}; }
};

struct CtlOverlaySnapshot final : ControlMessage {
  static constexpr std::string_view kType = "overlay.snapshot";

  std::string_view ControlType() const override { return kType; }
  void appendFields(jsonWriter&) const override {}
  base::Error validate() const override { return {}; }
};

struct CtlOverlayState final : ControlMessage {
  static constexpr std::string_view kType = "overlay.state";
  bool enabled = false;

  std::string_view ControlType() const override { return kType; }
  void appendFields(jsonWriter& w) const override;
  base::Error validate() const override { return {}; }
  static CtlOverlayState decode(fieldDecoder& d, const jsonValue& obj);
};

// monitor in 0..255, then x and y in 0..65535.
base::Error checkOverlayPoint(std::string_view context, int64_t monitor, int64_t x, int64_t y);

// The decoder of the five overlay types; null for another type.
std::unique_ptr<ControlMessage> decodeOverlay(fieldDecoder& d, const jsonValue& obj,
                                              std::string_view type);

}  // namespace kestrova::kep
