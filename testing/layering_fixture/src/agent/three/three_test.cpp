// Planted for the layering checker's test; never built.
#include "agent/one/one.h"               // allowed: only a test reaches back, no cycle
#include "agent/three/three_internal.h"  // allowed: the package's own test
