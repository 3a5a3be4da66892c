// Connections that keep their own Xlib state: this folder's newer services and the overlay
// windows (platform/overlaywin) open them.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "platform/x11/display_impl.h"

namespace kestrova::x11::internal {

// Opens a connection of its own (DISPLAY when name is empty) that marks itself lost instead
// of ending the process when the server goes away. Fails with "x11: cannot open display %q".
base::Result<std::unique_ptr<Display::Impl>> OpenConn(const std::string& name);
// Closes it (nothing for null).
void CloseConn(std::unique_ptr<Display::Impl>& c);

}  // namespace kestrova::x11::internal
