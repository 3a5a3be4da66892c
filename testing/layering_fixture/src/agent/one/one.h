// Planted for the layering checker's test; never built.
#pragma once

#include "agent/three/three.h"  // forbidden: three comes only through two, undeclared here
#include "agent/two/two.h"      // declared, but two includes one: a cycle
#include "base/error.h"
