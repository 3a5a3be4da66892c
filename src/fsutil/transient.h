// Retrying file operations that fail for a moment only.
#pragma once

#include <functional>

#include "base/clock.h"
#include "base/error.h"

namespace kestrova::fsutil {

// Reports whether err, or any error wrapped anywhere inside it, is a failure that may go away
// by itself when tried again a moment later. This is the one place that decides.
//
// On Linux that is EBUSY and ETXTBSY. Linux has no sharing violations: an open file never
// stops another process from opening, renaming or deleting it, so the errors that are
// transient on other systems (sharing and lock violations, access denied on a file pending
// deletion) have no counterpart. What remains is a file or mount point in use (EBUSY: a rename
// over a bind-mounted file, a busy device) and an executable being run while it is opened
// for writing (ETXTBSY, which ends when the program exits). EACCES and EPERM mean the same on
// every attempt here, so they are not transient.
bool IsTransient(const base::Error& err);

// Runs op, and runs it again while it fails with a transient error, for about one second:
// pauses of 1 ms doubling up to 50 ms between attempts. Returns the last attempt's result.
// An exception thrown by op ends the retries as an error.
base::Error RetryTransient(const std::function<base::Error()>& op,
                           base::Clock& clock = base::SystemClock());

}  // namespace kestrova::fsutil
