// What other packages' tests and fakes may use of the engine's insides: internal::EngineTest,
// to admit sessions and grant capabilities without a prompt. The rest of engine_internal.h
// stays the engine's own.
#pragma once

#include "agent/consent/engine_internal.h"
