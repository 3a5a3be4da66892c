// The desktop program: the tray, the main window and the device runtime, brought up in a fixed
// order and taken down in the reverse one.
#pragma once

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "cmd/kestrova/modes.h"
#include "cmd/kestrova/options.h"
#include "identity/keystore/keystore.h"

namespace kestrova::cmd {

// The whole process after the system modes: the setup and update modes of preRun, "--help"
// (the usage on out, 0), "--version" ("kestrova <version> (<edition> edition, linux)" on out,
// 0), a wrong command line (2), or the desktop program until the user quits (0) or a step
// fails (1). Every failure is one "kestrova: ..." line on err; a failure of the desktop
// program's start is also shown in a window when there is a display (started from a menu,
// nobody reads err).
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        const Build& build, const modeEnv& env);

// What a person can do about a start-up failure e of the program whose data folder is dataDir,
// told by the system condition under it (a full disk, a folder it may not write), else general.
std::string startFailureAdvice(const base::Error& e, const std::filesystem::path& dataDir);

// The log of a desktop process: "<dataDir>/logs" (0700) and "kestrova.log" in it, appended
// (0600). Failures: "create log directory: %w", "open log file: %w".
base::Result<base::Logger> openLog(const std::filesystem::path& dataDir);

// Support: a sealed store in "<data>/keys"; full: the per-user store named after the data
// directory (KeystoreName).
base::Result<std::shared_ptr<keystore::Store>> openKeystore(const options& o);

// The folder openKeystore's store keeps its entries in; empty when it cannot be told.
std::string keystoreDir(const options& o);

// The executable to start at logon: the running executable with links resolved (unresolved
// when resolving fails, empty when unknown); always empty in the support edition.
std::string autostartExe(const options& o, const modeEnv& env);

}  // namespace kestrova::cmd
