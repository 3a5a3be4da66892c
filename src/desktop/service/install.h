// Installing the system service, recording where it was installed, and checking at every
// start that this place can still be changed only by root.
//
// The service is the systemd unit "kestrova-service.service" in /etc/systemd/system, started
// at boot, running "<executable> --service" as root and restarted 5 s after a failure (at
// most three times a day). Its install directory is recorded in the file "InstallDir" under
// /etc/kestrova/service; the record counts only while the file and every folder above it
// belong to root and only root can write them. The helpers of the service run as the system
// account "kestrova-helper", which Install creates when it is missing (and Uninstall leaves,
// as system accounts are left).
//
// Install, Uninstall and Restart run in the elevated installer; checkInstall in the service at
// every start. Nothing here is safe to call from two processes at once: the installer is the
// only writer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "platform/paths/style.h"
#include "platform/svcmgr/svcmgr.h"
#include "winsec/winsec.h"

namespace kestrova::service {

inline const base::Error ErrAlreadyInstalled = base::Error::New("service: already installed");
inline const base::Error ErrInstallUntrusted =
    base::Error::New("service: install directory not trusted");

inline constexpr std::string_view kServiceUnit = "kestrova-service.service";
inline constexpr std::string_view kInstallDirValue = "InstallDir";
inline constexpr std::string_view kHelperAccount = winsec::kHelperAccountName;

// One access entry of a file: Type 0 allows the Mask's rights to SID (1 denies them); Flags 8
// marks an entry that only things created inside inherit. On this system the rights are the
// mode's bits (4 read, 2 write, 1 execute) and the SIDs are "<uid>" for a user,
// "group <gid>" for a group and "everyone" for all others.
struct ACE {
  uint8_t Type = 0;
  uint8_t Flags = 0;
  uint32_t Mask = 0;
  std::string SID;
  friend bool operator==(const ACE&, const ACE&) = default;
};
using ACEInfo = ACE;

inline constexpr uint8_t kAccessAllowed = 0;
inline constexpr uint8_t kAccessDenied = 1;
inline constexpr uint8_t kInheritOnly = 8;
// The rights that change a file or folder: the write bit.
inline constexpr uint32_t kWriteMask = 0x2;
// The only account trusted to write the install directory: root.
inline constexpr std::string_view kTrustedWriter = "0";

// What FileSecurity reads of a path.
struct FileSecurityInfo {
  std::string Owner;      // the owner's uid
  bool NullDACL = false;  // never on this system: every file has its mode
  std::vector<ACEInfo> ACEs;
};

// The owner and the access entries of path (a final link followed): the access list when the
// file has one (its mask entry left out), else the owner, group and other entries of its mode.
// Failure: "security of %s: %w".
base::Result<FileSecurityInfo> FileSecurity(const std::filesystem::path& path);

// Whether only root can write what owner, null_dacl and aces describe. Failures, each
// "%w: %s" of ErrInstallUntrusted and: "owner %s" (owner not root), "no DACL",
// "%s may write (mask %#x)" (an allow entry that applies to the object grants writing to
// someone else), "ACE type %d" (an entry of a type that is neither allow nor deny).
base::Error CheckAdminOnlyWritable(std::string_view owner, bool null_dacl,
                                   const std::vector<ACE>& aces);

// Whether path names something strictly inside dir. Under the POSIX style: both absolute,
// neither with a "." or ".." element, and path is dir (trailing "/" ignored) followed by "/"
// and at least one more character, compared byte for byte. Under the Windows style: "/" is
// "\", a leading "\\?\" and trailing "\" are ignored, dir must be a drive path ("C:\..."),
// neither may have a "." or ".." element, and the comparison ignores letter case.
bool InsideDir(std::string_view path, std::string_view dir,
               const paths::Style& style = paths::NativeStyle());

struct InstallOptions {
  // The folder of the "InstallDir" record.
  std::filesystem::path record_dir = "/etc/kestrova/service";
  // Where the unit file goes.
  std::filesystem::path unit_dir = "/etc/systemd/system";
  // The service manager and the account database; null for the system's own (systemctl,
  // useradd).
  svcmgr::ServiceManager* manager = nullptr;
  svcmgr::Accounts* accounts = nullptr;
  base::Clock* clock = &base::SystemClock();
};

class Installation {
 public:
  // InstallOptions{} is this system's installation.
  explicit Installation(InstallOptions opts = {});

  // Registers exe (an absolute, clean path) as the service, enabled but not started.
  // Failures: "service executable %q must be an absolute, clean path" (before anything is
  // touched); "create %s: %w" / "record the install directory: %w" (the record, written
  // before anything else, so an existing installation gets its directory recorded again);
  // ErrAlreadyInstalled when the unit exists; "create service: %w" (unit file, reload,
  // enable); "helper account: %w". A failure after the unit file was written removes it.
  base::Error Install(const std::string& exe);
  // Stops the service (waiting up to 20 s), disables and removes it, then removes the
  // record. Success also when the service is not installed. Failure: "delete service: %w"
  // (nothing else is removed then).
  base::Error Uninstall();
  // Stops the service if it runs (waiting up to 20 s) and starts it; success when it is not
  // installed. Failure: "start service: %w".
  base::Error Restart();
  // The install directory is recorded and the unit exists (or cannot be looked at).
  bool Installed();
  // The recorded install directory. Failures wrap ErrInstallUntrusted, both naming the record's
  // folder: "%w: open %s: %w" (the record or a folder above it is not root's alone, or cannot
  // be opened) and "%w: %s value %s not recorded: %v" (missing, empty or not one line of text).
  base::Result<std::string> ReadInstallDir();
  // For the running service's executable: the recorded directory (empty only when it could
  // not be read) and no error when the directory, the executable and every folder above them
  // can be changed only by root. A folder above may also be writable by others when it is
  // root's and sticky (like /tmp): nobody else can then rename what lies in it.
  std::pair<std::string, base::Error> checkInstall(const std::string& exe);

 private:
  base::Error stopAndWait();
  void deleteInstallKey();
  std::filesystem::path unitPath() const;
  std::filesystem::path recordPath() const;

  InstallOptions opts_;
};

}  // namespace kestrova::service
