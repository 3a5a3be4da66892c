// Planted for the layering checker's test; never built.
#include "agent/two/two.h"

#include "agent/one/one.h"               // forbidden: closes the cycle one -> two -> one
#include "agent/three/three_internal.h"  // forbidden: another package's internal header
