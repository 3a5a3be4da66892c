// The main page's two remedies: reconnecting at once, and restarting the program.
//
// A restart is a hand-over between two processes. The old process starts a new copy of itself
// with the same arguments and the environment variable "KESTROVA_RESTART_OF" set to its own
// process id, then quits through the ordinary stop. The new process, as the first statement of
// main, takes the variable out of its environment and waits (at most 30 s, polling every
// 100 ms) until the old one has ended, then starts like any other launch; a new process that
// still finds the old one holding the single-instance lock hands its command line over and
// exits.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace kestrova::app {

inline const base::Error ErrRestartUnavailable =
    base::Error::New("app: restart is not available in this edition");
inline const base::Error ErrRetryUnavailable = base::Error::New("app: retrying is not available");

// The variable handed to the new process, holding the old one's decimal process id.
inline constexpr std::string_view kRestartOfEnv = "KESTROVA_RESTART_OF";
// How long a new process waits for its predecessor, and how often it looks.
inline constexpr base::Duration kRestartWait = base::seconds(30);
inline constexpr base::Duration kRestartPoll = base::milliseconds(100);

// The restart hooks of the App service; each may be replaced (tests).
struct Relauncher {
  // The path of the running executable.
  std::function<base::Result<std::string>()> executable;
  // A copy of this process's arguments after the program name, unchanged.
  std::function<std::vector<std::string>()> args;
  // Starts the program detached (startDetached).
  std::function<base::Error(const std::string& path, const std::vector<std::string>& args,
                            const std::vector<std::string>& env)>
      start;
  // Asks the web-view application to quit and returns once the main thread has taken the
  // request; empty when there is no application (nothing happens).
  std::function<void()> quit;
};

// Records what a later restart needs of this process: its arguments after the program name and
// the executable's path as it is now (once an update has replaced the file, the system names
// the running image ".old"). Call it at the start of main, before any thread exists.
void RecordProcessStart(std::vector<std::string> args);

// The relauncher of the real process: the executable and arguments recorded at start (an
// executable never recorded gives "app: the program's path was not recorded at start"),
// startDetached, and quit.
Relauncher osRelauncher(std::function<void()> quit);

// Refuses in any edition but "full" (ErrRestartUnavailable). Otherwise starts the executable
// ("app: restart: find the program: %w") with the same arguments and this process's
// environment followed by "KESTROVA_RESTART_OF=<this process's id>" ("app: restart: start %s:
// %w"; this process then goes on unchanged), then quits and returns success. Its own
// environment is left alone.
base::Error Restart(std::string_view edition, const Relauncher& relaunch);

// The identity source's optional ability to cut the runtime's back-off waits short.
class Retrier {
 public:
  virtual ~Retrier() = default;
  virtual void RetryNow() = 0;
};

// Calls retrier's RetryNow and succeeds; without one, ErrRetryUnavailable. Both editions.
base::Error RetryConnection(Retrier* retrier);

// Takes "KESTROVA_RESTART_OF" out of this process's environment, whatever its value, and
// returns the predecessor's id and true when the value is a decimal integer above 0; otherwise
// false (no wait). Call before any thread exists.
std::pair<int64_t, bool> restartPredecessor();

// Polls alive(pid) every interval: success once it answers false (asked once at the start, so a
// process already gone costs no delay); when ctx ends first, "app: process %d still running:
// %w" with ctx's error.
base::Error awaitProcessExit(const base::Context& ctx, int64_t pid,
                             const std::function<bool(int64_t)>& alive, base::Duration interval,
                             base::Clock& clock = base::SystemClock());

// Whether process pid has not ended: ids outside 1 to 2147483647 are not, a process that ended
// and awaits reaping has ended, and another user's process (which this one may not signal) is.
bool processAlive(int64_t pid);

// Starts path with args and exactly the environment env ("NAME=value"; of entries naming one
// variable the last counts), in its own folder and session, with nothing of this process's
// open files (the single-instance lock stays ours), and lets go of it. The error of the start.
base::Error startDetached(const std::string& path, const std::vector<std::string>& args,
                          const std::vector<std::string>& env);

// The start-up wait, the first statement of main: restartPredecessor, then awaitProcessExit
// with 30 s, processAlive and 100 ms. The outcome of the wait is not reported: start-up goes on
// either way. Returns the predecessor's id and whether one was handed over.
std::pair<int64_t, bool> AwaitRestartPredecessor(base::Clock& clock = base::SystemClock());

}  // namespace kestrova::app
