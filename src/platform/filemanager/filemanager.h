// Showing a file in the desktop's file manager: the file manager's session-bus interface is
// asked to show the file selected in its folder; where no file manager answers there, the
// desktop's opener is started on the folder instead.
//
// The opener is started with posix_spawnp and an argument vector (no shell), so a path reaches
// it exactly as given, whatever characters it holds. Paths are not checked here: callers decide
// which paths they are willing to show.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace kestrova::filemanager {

inline constexpr std::string_view kBusName = "org.freedesktop.FileManager1";
inline constexpr std::string_view kObjectPath = "/org/freedesktop/FileManager1";
inline constexpr std::string_view kOpener = "xdg-open";

// Something started to show a file that has to be waited for: the opener process. Wait reaps
// it, from any thread. An opener may stay as long as the program it opened, so the wait ends
// with ctx's error when ctx ends first; the process is then left to run, a later Wait may
// still reap it, and so does this object's end if the process has ended by then.
class Started {
 public:
  virtual ~Started() = default;
  // Null when the opener exited with 0; its failure (a non-zero exit or a signal) otherwise,
  // for the log.
  virtual base::Error Wait(const base::Context& ctx) = 0;
};

class FileManager {
 public:
  virtual ~FileManager() = default;
  // Shows path (absolute) selected in its folder. Returns null when the file manager took
  // the request over the bus, the opener to be waited for when it was started instead.
  // Fails when neither worked, with the opener's start error ("start %s: %w").
  virtual base::Result<std::unique_ptr<Started>> Show(const base::Context& ctx,
                                                      const std::string& path) = 0;
};

struct Options {
  // The bus to call; empty: the session bus named by DBUS_SESSION_BUS_ADDRESS (none set: the
  // opener alone).
  std::string Address;
  // The file manager's name on the bus (tests give a unique name); empty: kBusName.
  std::string Destination;
  // The opener program, looked up in PATH when it has no slash; empty: kOpener.
  std::string Opener;
};

std::unique_ptr<FileManager> New(Options opt = {});

// The file:// URI of an absolute path: every byte outside the unreserved characters
// (letters, digits, "-", ".", "_", "~") and "/" percent-encoded in upper-case hexadecimal.
std::string FileURI(std::string_view path);
// The folder holding path: everything before its last "/" ("/" for a file in the root).
std::string Folder(std::string_view path);

}  // namespace kestrova::filemanager
