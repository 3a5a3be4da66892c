// What the kernel tells of a running process (/proc/PID), and the boot clock its start time is
// measured on.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace kestrova::procinfo {

// The path of the executable pid runs. Failures: the system's error (base::IsNotExist for a
// process that has gone).
base::Result<std::string> Exe(pid_t pid);
// The path of this process's own executable.
base::Result<std::string> SelfExe();

// The identity of the executable pid runs, taken through /proc/PID/exe itself (the file the
// process runs even when its name has changed since): the device and inode numbers.
struct FileKey {
  uint64_t dev = 0;
  uint64_t ino = 0;
};
base::Result<FileKey> ExeKey(pid_t pid);
// The same for the file at path (a final link followed).
base::Result<FileKey> PathKey(const std::string& path);

// When pid started, on the boot clock (BootNow). Failures: the system's error, or
// "procinfo: stat of process %d: %w" around ParseStartTicks' error.
base::Result<base::Time> Started(pid_t pid);

// Now on the boot clock: the time since boot including suspend, as a point after the epoch.
base::Time BootNow();

// The start time field (the 22nd) of a /proc/PID/stat line, in clock ticks since boot. The
// process name in parentheses may hold any bytes, ")" and spaces included: the fields are
// counted after the last ")". Failure: "procinfo: malformed stat line".
base::Result<uint64_t> ParseStartTicks(std::string_view stat);

}  // namespace kestrova::procinfo
