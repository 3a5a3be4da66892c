#include "base/format.h"
#include "desktop/consentwin/consentwin.h"
#include "platform/x11/workarea.h"

namespace kestrova::consentwin {

base::Result<Rect> ActiveWorkArea() {
  auto area = x11::ActiveWorkArea();
  if (!area) return base::Fail(base::Errorf("consentwin: work area: %w", area.error()));
  if (!*area) return base::Fail(ErrNoMonitor);
  const auto& a = **area;
  return Rect{a.x0, a.y0, a.x1, a.y1}.Canon();
}

base::Error FlashWindow(Handle hwnd) {
  if (hwnd == 0) return ErrNoHandle;
  return x11::SetUrgency(hwnd, true);
}

}  // namespace kestrova::consentwin
