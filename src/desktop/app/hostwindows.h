// The desktop host's own windows (consent prompts, the in-session control panel) as web-view
// windows of the program's application.
//
// Every window is made hidden, always on top, of a fixed size, without minimise and maximise
// buttons and without the page's context menu; nothing appears until the host shows it, and
// bounds set before that are where it appears. The window system cannot keep one window out of
// other programs' screen captures: the host protects each window it makes through its shield,
// which paints the window's rectangle out of the program's own captured video.
//
// The window's callbacks come from the application's UI thread:
//  - Shown once per Show, after the window was asked to appear;
//  - Focused when the window obtains the focus (by Focus or by the user), once per time it
//    obtains it;
//  - FocusLost when it loses the focus, is hidden or is minimised, whether it had the focus
//    or not;
//  - Closing before every close (Close or the user's close button): true keeps the window.
// A callback that throws is taken as absent (a throwing Closing lets the window close).
#pragma once

#include <memory>

#include "base/error.h"
#include "desktop/consentwin/consentwin.h"
#include "platform/webview/webview.h"

namespace kestrova::app {

inline const base::Error ErrNoApplication = base::Error::New("app: no application");

// The host's window factory over app, which must outlive it and every window it makes; with a
// null app every New fails with ErrNoApplication. WorkArea is consentwin::ActiveWorkArea.
std::unique_ptr<consentwin::WindowFactory> NewWebviewWindows(webview::App* app);

}  // namespace kestrova::app
