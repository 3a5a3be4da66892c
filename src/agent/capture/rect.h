// Half-open pixel rectangles shared by capture, conversion and redaction.
#pragma once

#include <algorithm>

namespace kestrova::capture {

// Rect is the half-open rectangle [min_x, max_x) × [min_y, max_y) in pixels. A rectangle with
// min ≥ max on either axis is empty; all empty rectangles cover no pixel, whatever their
// coordinates. operator== compares all four coordinates as they stand (two different empty
// rectangles are not equal), which is what the callers that track "did the box move" want.
struct Rect {
  int min_x = 0;
  int min_y = 0;
  int max_x = 0;
  int max_y = 0;

  constexpr int Width() const { return max_x - min_x; }
  constexpr int Height() const { return max_y - min_y; }
  constexpr bool Empty() const { return min_x >= max_x || min_y >= max_y; }

  // Canon returns the rectangle with minimum and maximum swapped on each axis where reversed.
  constexpr Rect Canon() const {
    return Rect{std::min(min_x, max_x), std::min(min_y, max_y), std::max(min_x, max_x),
                std::max(min_y, max_y)};
  }

  // Intersect returns the common part, or the zero rectangle when there is none.
  constexpr Rect Intersect(const Rect& s) const {
    Rect r{std::max(min_x, s.min_x), std::max(min_y, s.min_y), std::min(max_x, s.max_x),
           std::min(max_y, s.max_y)};
    return r.Empty() ? Rect{} : r;
  }

  // Union returns the smallest rectangle holding both; an empty operand is ignored.
  constexpr Rect Union(const Rect& s) const {
    if (Empty()) return s;
    if (s.Empty()) return *this;
    return Rect{std::min(min_x, s.min_x), std::min(min_y, s.min_y), std::max(max_x, s.max_x),
                std::max(max_y, s.max_y)};
  }

  // In reports whether every pixel of this rectangle lies inside s; an empty rectangle lies
  // inside every rectangle.
  constexpr bool In(const Rect& s) const {
    if (Empty()) return true;
    return s.min_x <= min_x && max_x <= s.max_x && s.min_y <= min_y && max_y <= s.max_y;
  }

  // Overlaps reports whether the two rectangles share at least one pixel.
  constexpr bool Overlaps(const Rect& s) const {
    return !Empty() && !s.Empty() && min_x < s.max_x && s.min_x < max_x && min_y < s.max_y &&
           s.min_y < max_y;
  }

  // Offset returns the rectangle moved by (dx, dy).
  constexpr Rect Offset(int dx, int dy) const {
    return Rect{min_x + dx, min_y + dy, max_x + dx, max_y + dy};
  }

  constexpr bool operator==(const Rect&) const = default;
};

}  // namespace kestrova::capture
