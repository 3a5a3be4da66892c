// What other packages' tests may use of the session host's insides: internal::newHost with
// internal::hooks, and internal::holdSession, to run a real host whose sessions carry no media.
// The rest of host_internal.h stays the host's own.
#pragma once

#include "agent/session/host_internal.h"
