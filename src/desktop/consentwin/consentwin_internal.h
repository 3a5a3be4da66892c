#pragma once

#include "desktop/consentwin/consentwin.h"

namespace kestrova::consentwin::internal {

// A w × h rectangle centred in area, never larger than a non-empty area and pinned to its
// top-left corner when the area is empty or inverted.
Rect centerIn(const Rect& area, int w, int h);

// The view of a prompt as the page gets it.
PromptView BuildView(const consent::Prompt& p, bool secure_input, bool can_block);

}  // namespace kestrova::consentwin::internal
