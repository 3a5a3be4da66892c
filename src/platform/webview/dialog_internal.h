// The start-up failure window's parts that tests reach.
#pragma once

#include <gtk/gtk.h>

#include "platform/webview/dialog.h"

namespace kestrova::webview::internal {

// The window ShowFailure runs, made but not shown; GTK must be initialised. The caller
// destroys it.
GtkWidget* NewFailureDialog(const FailureMessage& m);

}  // namespace kestrova::webview::internal
