// Planted for the layering checker's test; never built.
#pragma once
