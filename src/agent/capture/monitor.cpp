#include "agent/capture/monitor.h"

#include <algorithm>

namespace kestrova::capture {

void SortMonitors(std::vector<Monitor>& list) {
  std::stable_sort(list.begin(), list.end(), [](const Monitor& a, const Monitor& b) {
    if (a.Primary != b.Primary) return a.Primary;
    if (a.Y != b.Y) return a.Y < b.Y;
    if (a.X != b.X) return a.X < b.X;
    return a.Name < b.Name;
  });
  for (size_t i = 0; i < list.size(); ++i) list[i].Index = static_cast<int>(i);
}

bool SameLayout(const std::vector<Monitor>& a, const std::vector<Monitor>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const Monitor& x = a[i];
    const Monitor& y = b[i];
    if (x.X != y.X || x.Y != y.Y || x.W != y.W || x.H != y.H || x.Scale != y.Scale ||
        x.Primary != y.Primary || x.Name != y.Name) {
      return false;
    }
  }
  return true;
}

}  // namespace kestrova::capture
