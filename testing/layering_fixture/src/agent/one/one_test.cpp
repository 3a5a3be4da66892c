// Planted for the layering checker's test; never built.
#include "agent/one/one.h"
#include "agent/three/three.h"  // allowed: a test may use its TEST_DEPS
