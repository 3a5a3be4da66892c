// The security primitives of the system service: starting the secure-display helper as an
// unprivileged, capability-free process tied to the service, the names of the desktop this
// process runs on and of the one that takes input, and the secure attention sequence.
//
// The secure desktop is a separate root-owned X display that the service's configuration
// names. "Winlogon" is its desktop name everywhere in this program; the ordinary desktop is
// "Default".
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrova::confined {
class Process;
}

namespace kestrova::winsec {

inline constexpr std::string_view kSecureDesktop = "Winlogon";
inline constexpr std::string_view kDefaultDesktop = "Default";
// Written by whatever shows the secure display ("Winlogon" while it is shown). Nothing on a
// stock system writes it, so the input desktop stays "Default".
inline constexpr std::string_view kInputDesktopFile = "/run/kestrova/input-desktop";
// The unprivileged account the helpers run as.
inline constexpr std::string_view kHelperAccountName = "kestrova-helper";

// The cause SendSAS wraps: this system has nothing to ask for.
inline const base::Error ErrUnsupported = base::Error::New("winsec: not supported on this system");

// The user and group the helper runs as (the helper account's, from the service's
// configuration).
struct HelperAccount {
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// A running helper as the service sees it: the byte stream of its standard output (Read) and
// input (Write). One Read and one Write may run at the same time on different tasks; Close
// may be called from any task at any time, also while they are blocked.
class HelperProcess {
 public:
  explicit HelperProcess(std::unique_ptr<confined::Process> proc);
  // Closes the helper.
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // Up to buf.size() bytes of the helper's output, at least one unless buf is empty;
  // net::ErrEOF at its end, net::ErrClosed once Close has begun.
  base::Result<size_t> Read(std::span<uint8_t> buf);
  // All of data to the helper's input, or an error ("write helper-stdin: ...",
  // net::ErrClosed once Close has begun).
  base::Error Write(std::span<const uint8_t> data);
  // Ends the helper, once: its input is closed, which is its signal to finish; after 1 s it
  // is killed with its whole process group and waited for up to 1 s more; anything left in
  // the group is killed in any case. Always succeeds; later calls return at once.
  base::Error Close();
  // The helper's process id (its process group's too).
  int Pid() const;

 private:
  std::unique_ptr<confined::Process> proc_;
};

// Starts exe with the one argument arg as the helper in the console session session, on the
// display desktop: forked from a long-lived thread of the service, in its own process group,
// killed when the service ends, as the helper account with no supplementary group, no
// capability and no way to gain privileges, with standard input and output on two pipes to
// the service, standard error on /dev/null, no other descriptor, and only DISPLAY=desktop in
// its environment. The service unit's control group ends helpers with the service as well.
//
// Failures, in this order: session 0 or 4294967295: "launch helper: no console session (%d)";
// a path that is not absolute: "helper path: %w"; an empty desktop or one with a control
// character: "desktop name: %w"; the start: "start helper: %w".
base::Result<std::unique_ptr<HelperProcess>> LaunchSystemInSession(const std::string& exe,
                                                                   const std::string& arg,
                                                                   uint32_t session,
                                                                   const std::string& desktop,
                                                                   const HelperAccount& account);

// The name of this process's desktop: "Winlogon" when DISPLAY is secure_display (the service's
// configured secure display), else DISPLAY itself. No DISPLAY: "thread desktop: %w".
base::Result<std::string> ThreadDesktopName(std::string_view secure_display);

// The name of the desktop that takes input, from file: its first line ("Winlogon" while the
// secure display is shown); "Default" when the file does not exist. The file must be a regular
// file (not a link) that root owns and only root can write: otherwise, or when it cannot be
// opened, "open input desktop: %w"; a name that cannot be read, is longer than 255 bytes or
// holds a control character: "input desktop name: %w".
base::Result<std::string> InputDesktopName(
    const std::filesystem::path& file = std::filesystem::path(kInputDesktopFile));

// Whether this system has a secure attention sequence a service can request: false here.
// SendSAS fails with ErrUnsupported exactly when it is false, so callers can leave the request
// out (and keep whatever it would cost) instead of making one that cannot succeed.
bool SASSupported();

// The secure attention sequence: this system has none a service can request, so always
// "SendSAS unavailable: %w" around ErrUnsupported.
base::Error SendSAS();

}  // namespace kestrova::winsec
