// Planted for the discard checker's test; never built. Test support may discard what it likes.
#pragma once

#include "base/error.h"

namespace kestrova::pkg {

base::Error Close();

inline void Reset() { (void)Close(); }

}  // namespace kestrova::pkg
