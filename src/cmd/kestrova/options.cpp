#include "cmd/kestrova/options.h"

#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "cmd/kestrova/flags.h"
#include "desktop/app/runtime.h"
#include "platform/paths/paths.h"

namespace kestrova::cmd {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAuditFolder = "audit";
constexpr std::string_view kAuditKeysFolder = "audit-keys";

// The parser of both editions, bound to o (and keep for the support edition's switch).
flagSet newFlags(options& o, bool* keep, const Build& build) {
  flagSet f("kestrova");
  f.String("server", &o.server, "edge base URL, https://host[:port]");
  f.String("connect", &o.connect,
           "host:port to dial instead of the server host (tests and development stands)");
  f.String("data-dir", &o.dataDir,
           "directory of the identity files and logs (default: the per-user local data "
           "directory)");
  f.Bool("version", &o.version, "print the version and edition and exit");
  if (build.Support()) {
    f.Bool("keep-id", keep,
           "keep this computer's ID for the next run (default: a new ID every run)");
  }
  return f;
}

}  // namespace

std::string options::keysDir() const { return (fs::path(dataDirAbs) / "keys").string(); }

std::string options::auditDir() const {
  return support ? (fs::path(sup.supportLocal) / kAuditFolder).string() : std::string();
}

std::string options::auditKeysDir() const {
  return support ? (fs::path(sup.supportLocal) / kAuditKeysFolder).string() : std::string();
}

std::string options::instanceID() const {
  return support ? std::string(kSupportInstanceID) : app::InstanceID(dataDirAbs);
}

void printUsage(std::ostream& out, const Build& build) {
  options o;
  bool keep = false;
  newFlags(o, &keep, build).PrintUsage(out);
}

base::Result<options> parseOptions(const std::vector<std::string>& args, std::ostream& err,
                                   const Build& build) {
  options o;
  o.support = build.Support();
  bool keep = false;
  flagSet f = newFlags(o, &keep, build);
  auto rest = f.Parse(args, err);
  if (!rest) return base::Fail(rest.error());
  if (!rest->empty()) return base::Fail(base::Errorf("unexpected argument %q", rest->front()));
  if (o.version) return o;
  if (base::Error e = o.support ? resolveSupport(o, keep) : resolve(o)) return base::Fail(e);
  return o;
}

base::Error resolve(options& o) {
  auto local = paths::LocalAppData();
  if (!local) {
    if (o.dataDir.empty()) {
      return base::Errorf("locate the local data directory: %w (set --data-dir)", local.error());
    }
    o.defaultDir.clear();
  } else {
    o.defaultDir = (*local / kDataFolderName).string();
  }
  auto roaming = paths::AppData();
  o.configDir = roaming ? (*roaming / kDataFolderName).string() : std::string();
  const std::string dir = o.dataDir.empty() ? o.defaultDir : o.dataDir;
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  if (ec) return base::Errorf("--data-dir %q: %w", o.dataDir, base::Error::New(ec.message()));
  o.dataDirAbs = abs.lexically_normal().string();
  // A trailing separator names the same folder; keep the key store and instance names stable.
  while (o.dataDirAbs.size() > 1 && o.dataDirAbs.back() == '/') o.dataDirAbs.pop_back();
  return {};
}

base::Error resolveSupport(options& o, bool keepID) {
  if (!o.dataDir.empty()) return ErrSupportDataDir;
  auto dirs = app::LocateSupportDirs();
  if (!dirs) return dirs.error();
  o.sup.supportLocal = dirs->Local;
  o.sup.supportTemp = dirs->Temp;
  o.sup.keepID = keepID || app::ShouldUseKept(o.sup.supportLocal);
  o.dataDirAbs.clear();
  o.defaultDir.clear();
  o.configDir.clear();
  o.sup.wipe = false;
  o.sup.dataDirAbs.clear();
  if (o.sup.keepID) {
    o.dataDirAbs = (fs::path(o.sup.supportLocal) / app::kKeptIdentityName).string();
    o.sup.dataDirAbs = o.dataDirAbs;
  }
  if (!fs::path(o.sup.supportTemp).is_absolute() || !fs::path(o.sup.supportLocal).is_absolute()) {
    return base::Errorf("support directories %q and %q must be absolute", o.sup.supportTemp,
                        o.sup.supportLocal);
  }
  return {};
}

}  // namespace kestrova::cmd
