#pragma once
#include "base/error.h"
namespace kestrova::wasapi {
inline const base::Error ErrUnsupportedFormat = base::Error::New("wasapi: unsupported device format");
}
