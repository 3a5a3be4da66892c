// The error values of the update package. Operations wrap them with detail ("<text>: <detail>");
// callers test for them with base::Is through the whole wrap chain, never by text.
#pragma once

#include "base/error.h"

namespace kestrova::update {

inline const base::Error ErrInvalidManifest = base::Error::New("update: invalid manifest");
inline const base::Error ErrNotSemver = base::Error::New("update: not a semantic version");
inline const base::Error ErrBadSignature = base::Error::New("update: bad manifest signature");
inline const base::Error ErrNoKeys = base::Error::New("update: no update key is built in");
inline const base::Error ErrOtherChannel = base::Error::New("update: manifest of another channel");
inline const base::Error ErrOlderThanSeen =
    base::Error::New("update: manifest older than one already seen");
inline const base::Error ErrFromFuture =
    base::Error::New("update: manifest published in the future");
inline const base::Error ErrNoPlatformFile =
    base::Error::New("update: the release has no file for this platform");
inline const base::Error ErrBadBase =
    base::Error::New("update: the download base must be an https origin");
inline const base::Error ErrFileMismatch =
    base::Error::New("update: file does not match the signed size and hash");
inline const base::Error ErrNotNewer =
    base::Error::New("update: the staged version is not newer than the running one");
inline const base::Error ErrNoPreviousVersion =
    base::Error::New("update: no previous version to roll back to");
inline const base::Error ErrElevationRefused =
    base::Error::New("update: the administrator prompt was refused");

}  // namespace kestrova::update
