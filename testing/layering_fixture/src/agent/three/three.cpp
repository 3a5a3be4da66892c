// Planted for the layering checker's test; never built.
#include "agent/three/three_internal.h"  // allowed: the package's own internal header
