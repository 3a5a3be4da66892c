// The bridge between the user's process and the elevated helper, and the hand-over from a
// running copy to its update.
//
// The elevated helper is this same executable started through the administrator prompt with
// one of these command lines (after the program path):
//
//   --install-elevated [--desktop-shortcut]   machine-wide install (RunInstallElevated)
//   --uninstall-elevated                      machine-wide uninstall (RunUninstallElevated)
//   --apply-update <stage directory>          staged update over this executable (ApplyUpdate)
//
// A copy started after an update gets "<Self> --wait-pid <old pid>" and nothing else; the new
// process strips the leading pair (StripWaitPID) and waits for the old one before it starts.
//
// The stage directory stays in the user's data folder, writable by that user. The elevated
// copy therefore trusts nothing it was told: it verifies the staged manifest, signature,
// version and platform file again and checks the copied bytes against the signed size and
// digest, so a stage altered after the user's process verified it is refused.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "desktop/install/deploy.h"
#include "desktop/install/layout.h"
#include "desktop/install/system.h"
#include "fsutil/file.h"
#include "platform/process/process.h"
#include "update/signature.h"
#include "update/version.h"

namespace kestrova::install {

inline constexpr std::string_view kInstallElevated = "--install-elevated";
inline constexpr std::string_view kUninstallElevated = "--uninstall-elevated";
inline constexpr std::string_view kApplyUpdate = "--apply-update";
inline constexpr std::string_view kDesktopShortcutArg = "--desktop-shortcut";
inline constexpr std::string_view kWaitPID = "--wait-pid";

inline const base::Error ErrNoElevation = base::Error::New("install: no elevation");
inline const base::Error ErrWaitPIDMissing =
    base::Error::New("install: --wait-pid needs a process id");

// The running executable opened as the source of a Deploy: a stream at the file's start and
// the File record (name, size, SHA-256) taken when it was opened. Deploy's copy compares the
// bytes it reads with that record, so a file changed in between fails the copy.
class SourceFile final : public update::Reader {
 public:
  explicit SourceFile(fsutil::File file, update::File record);
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  // What Deploy takes; it points at this object.
  install::Source& source() { return source_; }
  // Closes the file; a second call does nothing.
  base::Error Close();

 private:
  fsutil::File file_;
  install::Source source_;
};

// Hashes path (files over the update package's limit are refused; its error unchanged), then
// opens it for reading ("install: open %s: %w").
base::Result<std::unique_ptr<SourceFile>> OpenSource(const std::string& path);

// The elevated half of a machine-wide install: LayoutFor("machine") and OpenSource(self)
// (errors unchanged), Deploy with version and desktopShortcut (its error returned), then the
// system service and the secure-attention policy, whose failure is only logged as the warning
// "install: system service" with "err".
base::Error RunInstallElevated(const std::string& self, std::string_view version,
                               bool desktopShortcut, const System& sys, const Env& env);

// The elevated half of a machine-wide uninstall: the machine layout (error unchanged), the
// removal of the system service and the policy's restoration (a failure is the warning
// "uninstall: system service" and does not stop the rest), then Undeploy with the install
// directory removed after exit, whose result is returned.
base::Error RunUninstallElevated(const System& sys, const Env& env);

// Installs the staged update in stageDir over executable in this process. stageDir must be
// absolute and its own clean form, else "install: stage directory %q must be a clean absolute
// path". Then update::InstallStaged with the real file system and this build's platform; its
// error is returned unchanged. Nothing touches the executable before the stage is verified.
base::Error ApplyUpdate(const std::string& stageDir, const std::string& executable,
                        std::span<const update::PublicKey> keys, const update::Version& running);

// The elevated helper's command.
struct ElevatedArgs {
  std::string Command;  // kInstallElevated, kUninstallElevated or kApplyUpdate
  bool DesktopShortcut = false;
  std::string StageDir;  // cleaned; kApplyUpdate only
};

// Checks the helper's arguments (after the program path) against the command lines above;
// the stage directory must be absolute and pass localPath. Anything else fails "install:
// unexpected helper arguments %q" with every argument.
base::Result<ElevatedArgs> ParseElevatedArgs(const std::vector<std::string>& args);

// False when path or its cleaned form begins with two separators (any mix of "/" and "\": a
// network share or device namespace) or with "\??\" (the object-manager prefix).
bool localPath(std::string_view path);

struct WaitPIDArgs {
  int64_t PID = 0;  // 0 when there was no leading pair
  std::vector<std::string> Args;
};

// Removes a leading "--wait-pid <pid>" pair. No pair: PID 0 and args unchanged. A pair
// without a value fails ErrWaitPIDMissing; a value that is not a decimal integer above 0
// fails "install: --wait-pid %q". Only the first argument is looked at.
base::Result<WaitPIDArgs> StripWaitPID(const std::vector<std::string>& args);

// The update service's applier: installs a staged update over the running copy, elevating
// when that copy is the machine-wide install, and starts the new copy.
struct UpdateApplier {
  install::Env Env;
  // The running executable's path as captured at start: once the executable is replaced,
  // the running image has been renamed to ".old" and the system names that instead.
  std::string Self;
  std::vector<update::PublicKey> Keys;
  update::Version Current;
  std::shared_ptr<process::Elevator> Elevator;  // may be null
  std::shared_ptr<process::Launcher> Launcher;  // may be null
  int64_t PID = 0;
  std::optional<base::Logger> Logger;  // absent: nothing is logged

  // For the machine-wide install: no Elevator fails ErrNoElevation; else the elevated helper
  // runs "--apply-update <stageDir>" within ctx, its error (ErrElevationRefused for a refused
  // prompt) returned unchanged. Otherwise ApplyUpdate in this process, its error unchanged.
  // Then the new copy starts as "Self --wait-pid <PID>"; when it cannot be (no Launcher, or
  // Start fails) that is only a warning: the update is installed, so Apply succeeds.
  base::Error Apply(const base::Context& ctx, const std::string& stageDir) const;
};

}  // namespace kestrova::install
