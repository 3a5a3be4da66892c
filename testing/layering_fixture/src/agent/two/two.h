// Planted for the layering checker's test; never built.
#pragma once

#include "agent/three/three.h"
