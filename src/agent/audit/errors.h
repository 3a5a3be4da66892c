// The sentinel errors of the audit package. Callers tell failures apart with base::Is through
// the wrap chain, never by text.
#pragma once

#include "base/error.h"

namespace kestrova::audit {

// A value (or a record holding it) that the canonical JSON encoder cannot write.
inline const base::Error ErrNoCanonicalForm =
    base::Error::New("audit: value has no canonical JSON form");
// Every refused event wraps this.
inline const base::Error ErrInvalidEvent = base::Error::New("audit: invalid event");
inline const base::Error ErrClosed = base::Error::New("audit: log is closed");
inline const base::Error ErrLocked =
    base::Error::New("audit: log directory is already in use by another Log");
inline const base::Error ErrKeyInvalid = base::Error::New("audit: stored HMAC key is invalid");
inline const base::Error ErrKeyMissing =
    base::Error::New("audit: HMAC key is missing but the log already exists");
inline const base::Error ErrExportPath =
    base::Error::New("audit: export path is inside the log directory");

}  // namespace kestrova::audit
