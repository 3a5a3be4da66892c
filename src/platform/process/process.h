// Starting programs and waiting for processes, for the setup and update flows: running this
// executable with administrator rights, starting a program that runs on its own, waiting for
// another process to end, and whether this process has administrator rights.
//
// Every child is started with posix_spawn (no shell): arguments reach the program exactly as
// given, whatever characters they hold.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "base/time.h"

namespace kestrova::process {

// Runs this program with administrator rights and waits for it.
class Elevator {
 public:
  virtual ~Elevator() = default;
  // Runs the program with args elevated and waits until it ends or ctx ends. Success only
  // for exit code 0. When ctx ends first the error wraps ctx.Err(); a process already running
  // as administrator is left to finish (it may be in the middle of replacing files).
  virtual base::Error RunElevated(const base::Context& ctx,
                                  const std::vector<std::string>& args) = 0;
};

// Starts a program that runs on its own.
class Launcher {
 public:
  virtual ~Launcher() = default;
  // Starts path with args and returns without waiting. Failure: "install: start %s: %w".
  virtual base::Error Start(const std::string& path, const std::vector<std::string>& args) = 0;
};

// The elevator of this system: "<pkexec> <self> args..." with pkexec's exit codes mapped:
//   0      success
//   126    the user dismissed the authentication dialog: exactly `refused`
//   127    not authorised, or no authentication agent: "install: not authorised to run as
//          administrator (pkexec exit code 127): %w" over `refused`, so that callers offer
//          the per-user install just as for a dismissed prompt
//   other  "install: the elevated process failed with exit code %d"
// `refused` is the caller's sentinel for a refused prompt (the update package's), so that
// callers of either package test for one value. The working directory is self's folder.
//
// When ctx ends first, pkexec is asked to end (SIGTERM): that closes an authentication prompt
// nobody answered, so it cannot start the run later; once pkexec has become the administrator
// the system refuses the signal and the run finishes. Either way the child is reaped when it
// ends, by a task of the elevator, whose destruction waits for it.
class PkexecElevator final : public Elevator {
 public:
  PkexecElevator(std::string self, base::Error refused, std::string pkexec = "/usr/bin/pkexec",
                 base::Clock& clock = base::SystemClock());
  base::Error RunElevated(const base::Context& ctx, const std::vector<std::string>& args) override;

 private:
  std::string self_;
  base::Error refused_;
  std::string pkexec_;
  base::Clock* clock_;
  // Reapers of children given up on.
  base::TaskGroup reapers_;
};

// The launcher of this system. The program starts in a session of its own (setsid), so it
// outlives this process and its terminal; its working directory is the program's own folder;
// its standard streams are /dev/null; and it inherits no descriptor above 2, whatever their
// close-on-exec flags (an inherited descriptor would keep, for example, a lock of ours held
// after we exit). It gets this process's environment.
//
// The child is not waited for: it stays this process's child and is reaped by the system
// once this process exits (the callers quit right after starting it).
class ExecLauncher final : public Launcher {
 public:
  base::Error Start(const std::string& path, const std::vector<std::string>& args) override;
};

// Waits up to timeout (measured by clock) for process pid to end. pid must be from 1 to
// 2147483647, else "install: pid %d". A process that does not exist, or has ended and waits
// to be reaped (a zombie), counts as ended: success. A wait that fails: "install: wait for %d:
// %w"; out of time: "install: process %d did not exit in %v" (one minute reads 1m0s).
base::Error WaitPID(int64_t pid, base::Duration timeout, base::Clock& clock = base::SystemClock());

// Whether this process runs with administrator rights (effective user root).
bool IsElevated();

// Whether process pid has not ended. An id outside 1 to 2147483647 is not alive; a process
// that has ended and waits to be reaped (a zombie) has ended. Asked of a process descriptor,
// which needs no right over the process; where the system has none, a signal-0 probe decides,
// and a process this user may not signal (another user's) counts as alive.
bool Alive(int64_t pid);

// Starts path as ExecLauncher does (own session, own folder, /dev/null streams, no descriptor
// above 2), but with exactly the environment env ("NAME=value" entries; where several name one
// variable the last counts), and lets go of it. Returns the system's error of the start,
// unwrapped (base::IsNotExist for a missing program).
base::Error StartDetached(const std::string& path, const std::vector<std::string>& args,
                          const std::vector<std::string>& env);

// This process's id.
int64_t CurrentID();
// A copy of this process's environment, "NAME=value" entries in the system's order.
std::vector<std::string> Environment();
// Reads the variable name and removes it from this process's environment; nullopt when it was
// not set. The environment is process-wide and unguarded: call this before any thread starts.
std::optional<std::string> TakeEnv(const std::string& name);
// The path of the running executable as the system names it now (after the file has been
// renamed, the new name).
base::Result<std::string> Executable();

}  // namespace kestrova::process
