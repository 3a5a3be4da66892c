// Planted for the discard checker's test; never built. Tests may discard what they like.
#include "base/error.h"

namespace kestrova::pkg {

base::Error Close();

void PlantedTest() { (void)Close(); }

}  // namespace kestrova::pkg
