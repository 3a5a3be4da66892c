// The process entry's modes other than the desktop program: the system service and the secure
// helper, the elevated installer steps, the rollback, and the "--wait-pid" prefix.
//
// Exit codes: 0 success; 1 a step failed; 2 a wrong command line or a mode the edition refuses.
// A failure is one line "kestrova: <message>" on the error stream.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/task.h"
#include "base/time.h"
#include "cmd/kestrova/options.h"
#include "platform/daemon/daemon.h"

namespace kestrova::cmd {

// How long a new copy waits for the old one named by "--wait-pid".
inline constexpr base::Duration kWaitPIDLimit = base::seconds(60);

// What the modes take from the system; tests replace parts.
struct modeEnv {
  // The running executable's path.
  std::function<base::Result<std::string>()> executable;
  // Waits for a process to end, within a limit.
  std::function<base::Error(int64_t pid, base::Duration limit)> waitPID;
  // The system service ("--service"), returning its exit code.
  std::function<base::Result<int>()> runService;
  // The secure-desktop helper ("--secure-helper") until it ends or a termination signal.
  std::function<base::Error()> runHelper;

  // This system's.
  static modeEnv System();
};

// Calls onSignal once when the process is asked to terminate (SIGTERM or SIGINT), for as long as
// the watch lives; the destructor ends the watch and waits for it.
class terminationWatch {
 public:
  // Failure: the handlers could not be installed ("termination signals: %w").
  static base::Result<std::unique_ptr<terminationWatch>> Start(std::function<void()> onSignal);
  ~terminationWatch();
  terminationWatch(const terminationWatch&) = delete;
  terminationWatch& operator=(const terminationWatch&) = delete;

 private:
  terminationWatch() = default;
  std::unique_ptr<daemon::TerminationSignals> signals_;
  base::TaskGroup tasks_;
};

// Serves exactly one argument "--service" or "--secure-helper": nullopt when args are anything
// else. The support edition refuses both: "kestrova: Kestrova Support has no system service", 2.
std::optional<int> runSystemMode(const std::vector<std::string>& args, std::ostream& err,
                                 const Build& build, const modeEnv& env);

// The modes chosen by the first argument ("--install" or "--uninstall" alone opens the setup
// window; with more arguments it is refused with 2). Returns the exit code when a mode was
// served, otherwise nullopt with *rest the arguments for the desktop program: a leading
// "--wait-pid <pid>" is removed after waiting up to 60 s for that process (a failed or
// timed-out wait is a "kestrova:" line and not fatal; a missing or bad id is, with 2).
std::optional<int> preRun(const std::vector<std::string>& args, std::ostream& err,
                          const Build& build, const modeEnv& env, std::vector<std::string>* rest);

// "--install-elevated [--desktop-shortcut]", "--uninstall-elevated", "--apply-update <folder>".
// JSON records on err; never opens a data directory or a log file.
int runElevatedHelper(const std::vector<std::string>& args, std::ostream& err, const Build& build,
                      const modeEnv& env);

// Installs the staged update in stageDir over self with the built-in update keys. Failures:
// the keys' error unchanged, "this build has no release version: %w", ApplyUpdate's error.
base::Error applyUpdateHere(const std::string& stageDir, const std::string& self,
                            const Build& build);

// "--update-rollback" alone (full edition): puts the previous executable back.
int runRollback(const std::vector<std::string>& args, std::ostream& err, const Build& build,
                const modeEnv& env);

}  // namespace kestrova::cmd
