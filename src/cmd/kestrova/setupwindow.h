// The setup window: a process started with "--install" or "--uninstall" that shows only the
// install or the uninstall view and the install service behind it, then ends when its window
// closes or the service quits it (after starting the freshly installed copy, or on the page's
// close request).
#pragma once

#include <ostream>
#include <string_view>

#include "base/log.h"
#include "cmd/kestrova/modes.h"
#include "cmd/kestrova/options.h"
#include "platform/webview/webview.h"

namespace kestrova::cmd {

// The setup window's own single-instance identifier, apart from the desktop program's: a
// second setup process hands its command line over and exits 0.
inline constexpr std::string_view kSetupInstanceID = "net.kestrova.setup";
// The folder below the private temporary folder that holds the setup process's log and its
// web-view data.
inline constexpr std::string_view kSetupFolderName = "Kestrova-Setup";
inline constexpr std::string_view kSetupWindowName = "setup";
// The page with the setup face only.
inline constexpr std::string_view kSetupPage = "/main.html?window=setup";

// The window: named "setup", titled "Kestrova", 560 by 560 and not resizable, with the normal
// frame and no context menu.
webview::WindowOptions setupWindowOptions();

// "uninstall" for "--uninstall", "install" for anything else.
std::string_view setupMode(std::string_view arg);

// The setup process's log: JSON records on the error stream when it runs elevated (it then
// keeps no file); else "<private temp>/Kestrova-Setup/logs/kestrova.log"; a logger that
// discards everything when that cannot be opened. The file closes with the last copy of the
// logger.
base::Logger setupLog(std::ostream& err);

// "--install" or "--uninstall" (as arg) until the window closes: 0, or 1 when a step fails,
// with one "kestrova:" line on err; the support edition refuses with 2.
int runSetupWindow(std::string_view arg, std::ostream& err, const Build& build, const modeEnv& env);

}  // namespace kestrova::cmd
