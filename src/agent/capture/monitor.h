// Displays in virtual-desktop pixels and their stable order.
#pragma once

#include <string>
#include <vector>

#include "agent/capture/rect.h"

namespace kestrova::capture {

// Monitor is one display in virtual-desktop pixels.
struct Monitor {
  // Position in the sorted list, from 0; set by SortMonitors.
  int Index = 0;
  // Identity used to find the same display again after a change.
  std::string ID;
  // The display device name.
  std::string Name;
  // Top-left corner; negative for displays left of or above the primary.
  int X = 0;
  int Y = 0;
  int W = 0;
  int H = 0;
  // Effective DPI divided by 96; 1 when unknown.
  double Scale = 1;
  bool Primary = false;

  // (X, Y)–(X+W, Y+H), made canonical.
  capture::Rect Rect() const { return capture::Rect{X, Y, X + W, Y + H}.Canon(); }
};

// Sorts in place, stably: the primary display first, then by Y, X and Name (byte order); then
// numbers the list from 0.
void SortMonitors(std::vector<Monitor>& list);

// Whether two lists describe the same layout: same length and, position by position, equal
// position, size, scale, primary flag and name (Index and ID are not compared).
bool SameLayout(const std::vector<Monitor>& a, const std::vector<Monitor>& b);

}  // namespace kestrova::capture
