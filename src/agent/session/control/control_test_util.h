// What other packages' tests may use of the control handler's insides: internal::HandlerTest,
// to wait until a handler's loop is idle. The rest of control_internal.h stays the handler's
// own.
#pragma once

#include "agent/session/control/control_internal.h"
