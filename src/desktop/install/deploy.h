// Putting a copy of the running program into a Layout and registering it, and taking it away
// again.
//
// Deploy stops at the first failing step; when the layout held no executable before, it then
// undoes what it did, so a failed first installation leaves nothing behind. Undeploy and
// UninstallUser never stop early: they do every step and join all failures into one error, so
// that one stuck file does not leave the rest behind.
//
// What an installation consists of:
//   Dir/kestrova          copied through the replacement journal (update::Replacer), 0755
//   StartMenuLink         menu entry (with an "Uninstall" action running Exe --uninstall)
//   DesktopLink           desktop entry, when wanted (the machine scope has none)
//   uninstall entry       kUninstallKey under the layout's Hive: what Installed reports
//   firewall rule         kFirewallRule, machine scope only
// and, per user: the autostart entry and the data folders (DataDirs).
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "desktop/install/layout.h"
#include "desktop/install/system.h"
#include "update/download.h"
#include "update/manifest.h"

namespace kestrova::install {

// The menu entries' name, the uninstall entry's display name and publisher.
inline constexpr std::string_view kDisplayName = "Kestrova";
// The uninstall entry's key, under the layout's Hive.
inline constexpr std::string_view kUninstallKey = "Software\\Kestrova\\Uninstall";
inline constexpr std::string_view kFirewallRule = "Kestrova (inbound UDP)";
// What a replacement may leave beside the executable, removed by Undeploy in this order.
inline constexpr std::array<std::string_view, 4> kLeftovers = {".new", ".old", ".rollback",
                                                               ".update"};
// EstimatedSize (the executable's size in KiB) is capped here.
inline constexpr uint32_t kMaxEstimatedSize = 0x80000000u;

// What Deploy copies: a stream at the start of the running executable and the File record
// (size and SHA-256) taken when it was opened. The copy fails when the bytes read differ from
// the record. The caller keeps and closes the stream.
struct Source {
  update::Reader* Stream = nullptr;  // never null
  update::File File;
};

// Installs src into layout: creates Dir, copies the executable through the replacement journal
// (reinstalling keeps the previous copy as "kestrova.old") and confirms it, creates the menu
// entry, creates the desktop entry when desktopShortcut is set (otherwise removes an old one;
// a layout without DesktopLink skips this), writes the uninstall entry and, for a layout with
// Firewall, replaces the firewall rule. Errors: "install: create %s: %w", "install: copy the
// executable: %w", "install: %w", "install: Start menu shortcut: %w", "install: desktop
// shortcut: %w", "install: remove the old desktop shortcut: %w", "install: uninstall entry:
// %w", "install: firewall rule: %w". Autostart and the system service are the caller's.
base::Error Deploy(const System& sys, const Layout& layout, Source& src, std::string_view version,
                   bool desktopShortcut);

// The ten values of the uninstall entry, in the order they are written. size is the
// executable's size in bytes; the date comes from sys.Clock in local time.
std::vector<Value> uninstallValues(const System& sys, const Layout& layout,
                                   std::string_view version, int64_t size);

// Writes the autostart entry for layout.Exe when on, else removes it.
base::Error SetAutostart(setup::AutostartEntry& run, bool on, const Layout& layout);
// The autostart command as text ("" and false when there is none): the program in double
// quotes, then its further arguments each after one blank. An entry that cannot be read fails
// "read Run value: %w".
base::Result<std::pair<std::string, bool>> ReadAutostart(setup::AutostartEntry& run);
// Writes an entry starting exe with no arguments; failure "write Run value: %w".
base::Error WriteAutostart(setup::AutostartEntry& run, const std::string& exe);
// Removes the entry (none is success); failure "remove Run value: %w".
base::Error RemoveAutostart(setup::AutostartEntry& run);

// Removes layout's installation, doing every step: the firewall rule (layouts with Firewall),
// the menu and desktop entries, the uninstall entry, the executable's journal leftovers, and,
// when removeDir is set and sys.Remover is present, Dir with everything in it. Without
// removeDir the executable itself stays (the running uninstaller may be that file). Failures
// are joined under "install: uninstall: %w", one per line in step order.
base::Error Undeploy(bool removeDir, const System& sys, const Layout& layout);

// Removes what belongs to the current user, doing every step: the autostart entry, the desktop
// entry a machine installation put on the user's desktop ("<UserDesktop>/kestrova.desktop"),
// and, unless keepData, the data folders of DataDirs. Failures are joined under "install:
// uninstall user data: %w".
base::Error UninstallUser(bool keepData, const System& sys, const Env& env);

// Whether the uninstall entry exists for the machine and for the current user; a failed read
// counts as false.
std::pair<bool, bool> Installed(Registry& reg);

// Removes path; a missing file is success.
base::Error removeFile(Files& files, const std::string& path);

}  // namespace kestrova::install
