// The development switch for page tests and demos: every window, whichever engine it would
// normally get, opens as a Chromium app window whose browser listens for a debugger on a port
// of 127.0.0.1, so that a test driver (playwright-core) can drive the program's pages.
//
// A debugger on that port controls the page completely, and with it every service the page may
// call, and any local user can connect to a loopback port. So the switch exists only in
// development builds (a build embedding a trust folder of its own, the production build, has
// none: DevSwitchesBuilt is false and the environment is never read), and is off unless
// KESTROVA_DEV_CHROMIUM is exactly "1".
//
// Each browser picks a free port itself and writes it to the file "DevToolsActivePort" in its
// profile folder (under the web-view data folder's "chromium" folder, 0700).
#pragma once

#include <string_view>

namespace kestrova::webview {

inline constexpr std::string_view kDevChromiumVariable = "KESTROVA_DEV_CHROMIUM";
// The file in a browser's profile folder that names its debugging port (first line).
inline constexpr std::string_view kDevToolsPortFile = "DevToolsActivePort";

// Whether this build carries the development switches.
bool DevSwitchesBuilt();
// Whether the switch is on: a development build and KESTROVA_DEV_CHROMIUM=1.
bool DevChromiumRequested();
// Whether a configuration asking for the switch gets it: always false in a production build.
bool DevChromiumAllowed(bool asked);

}  // namespace kestrova::webview
