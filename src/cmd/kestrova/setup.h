// The full edition's install and update services inside the desktop program.
#pragma once

#include "base/context.h"
#include "base/log.h"
#include "base/task.h"
#include "cmd/kestrova/modes.h"
#include "cmd/kestrova/options.h"
#include "platform/webview/core.h"
#include "platform/webview/webview.h"

namespace kestrova::cmd {

// Whether a window other than "main" is open (a consent prompt, the control panel, a viewer
// session window): an installation or update must not end those under the user's feet.
bool sessionWindowsOpen(webview::Core& core);

// Full edition only (the support edition registers nothing): removes a staged update left in
// the data directory, registers the install service ("app" mode) and the update service with
// app, and starts the update checks on tasks, which end with the tasks' context. Nothing here
// stops the program: each failure is logged and the rest goes on without what failed.
void registerSetup(webview::App& app, webview::Core& core, const options& o, const Build& build,
                   const modeEnv& env, const base::Logger& log, base::TaskGroup& tasks);

}  // namespace kestrova::cmd
