// What other packages' tests may use of the consent window's insides: internal::centerIn, to
// know where the window must appear. The rest of consentwin_internal.h stays the window's own.
#pragma once

#include "desktop/consentwin/consentwin_internal.h"
