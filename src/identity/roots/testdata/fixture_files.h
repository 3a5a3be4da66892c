// A small folder compiled in by the same build step as the trust folder, for its tests.
#pragma once

#include <span>

#include "identity/roots/embedded.h"

namespace kestrova::roots::testdata {

// testdata/tree under the name "fixture".
std::span<const EmbeddedFile> fixtureFiles();

}  // namespace kestrova::roots::testdata
