// The desktop program's command line and the folders it decides.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/app/support.h"

namespace kestrova::cmd {

// What the build says of itself: its edition ("support" makes the support edition, anything
// else the full one) and its version.
struct Build {
  std::string_view edition;
  std::string_view version;

  bool Support() const { return edition == "support"; }
  // "support" or "full".
  std::string_view EditionName() const { return Support() ? "support" : "full"; }
};

// The service's API endpoint when "-server" is not given.
inline constexpr std::string_view kDefaultServer = "https://edge.kestrova.net";
// The support edition's one single-instance identifier: one support instance per user session.
inline constexpr std::string_view kSupportInstanceID = "net.kestrova.support";
// The full edition's data and configuration folders under the user's local data and
// configuration folders.
inline constexpr std::string_view kDataFolderName = "Kestrova";

// "--data-dir" refused by the support edition.
inline const base::Error ErrSupportDataDir = base::Error::New(
    "--data-dir is not available in Kestrova Support (use --keep-id to keep the ID)");

struct options {
  std::string server{kDefaultServer};
  std::string connect;
  std::string dataDir;      // "--data-dir" as given (full edition)
  std::string dataDirAbs;   // the data directory this process uses
  std::string defaultDir;   // the full edition's default data directory, or empty
  std::string configDir;    // the full edition's configuration directory, or empty
  bool version = false;     // "--version": print the version and stop
  bool support = false;     // the support edition
  app::SupportOptions sup;  // support edition only

  std::string keysDir() const;
  // Support: the persistent audit folder and its key store; full: empty (the host's default).
  std::string auditDir() const;
  std::string auditKeysDir() const;
  std::string instanceID() const;
  // A fresh support run enrols a temporary device certificate.
  bool ephemeralEnrollment() const { return support && sup.wipe; }
};

// Parses the options after the program name: "server", "connect", "data-dir", "version" and,
// in the support edition, "keep-id". Parser messages and the usage go to err. A request for
// help fails ErrHelp (the caller prints the usage); a positional argument fails "unexpected
// argument %q"; then the folders are resolved. "--version" resolves nothing.
base::Result<options> parseOptions(const std::vector<std::string>& args, std::ostream& err,
                                   const Build& build);
// The usage text of the parser parseOptions uses.
void printUsage(std::ostream& out, const Build& build);

// Full edition: the default data directory (<local data>/Kestrova; without a local data folder
// "locate the local data directory: %w (set --data-dir)" unless "--data-dir" is given), the
// configuration directory (<configuration>/Kestrova, or empty) and the absolute data directory
// ("--data-dir %q: %w" when it cannot be made absolute).
base::Error resolve(options& o);
// Support edition: "--data-dir" refused (ErrSupportDataDir); the persistent support folder and
// the root of run directories; the kept identity when "--keep-id" was given or the marker asks
// for it. The run directory itself is made later, by startSupportRun.
base::Error resolveSupport(options& o, bool keepID);

}  // namespace kestrova::cmd
