// Planted for the layering checker's test; never built.
#include "kep/cert.h"  // forbidden: base depends on nothing of ours
