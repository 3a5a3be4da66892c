// Planted for the discard checker's test; never built.
#pragma once

#include "base/error.h"

namespace kestrova::pkg {

base::Error Close();

// A comment that mentions (void)Close() is no discard.
struct Closer {
  ~Closer() { (void)Close(); }  // refused: headers are library code too
};

}  // namespace kestrova::pkg
