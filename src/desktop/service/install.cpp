#include "desktop/service/install.h"

#include <set>
#include <system_error>

#include "base/context.h"
#include "base/format.h"
#include "desktop/service/install_internal.h"
#include "fsutil/fileops.h"
#include "fsutil/fsutil.h"
#include "platform/filesec/filesec.h"

namespace kestrova::service {
namespace {

constexpr base::Duration kStopWait = base::seconds(20);
constexpr base::Duration kStopPoll = base::milliseconds(250);
constexpr size_t kMaxRecord = 4096;

constexpr std::string_view kUnitTemplate =
    "# Lets a viewer see and answer the secure desktop during a Kestrova session that you\n"
    "# approved. It does nothing without such a session.\n"
    "[Unit]\n"
    "Description=Kestrova Service\n"
    "StartLimitIntervalSec=86400\n"
    "StartLimitBurst=4\n"
    "\n"
    "[Service]\n"
    "Type=notify\n"
    "ExecStart=@EXEC@ --service\n"
    "Restart=on-failure\n"
    "RestartSec=5\n"
    "KillMode=control-group\n"
    "RuntimeDirectory=kestrova\n"
    "RuntimeDirectoryMode=0755\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Whether any element of p, split at sep, is "." or "..".
bool hasDotSegment(std::string_view p, char sep) {
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(sep, start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view el = p.substr(start, end - start);
    if (el == "." || el == "..") return true;
    start = end + 1;
  }
  return false;
}

std::string winPath(std::string_view p) {
  std::string s(p);
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
  if (s.rfind("\\\\?\\", 0) == 0) s.erase(0, 4);
  while (!s.empty() && s.back() == '\\') s.pop_back();
  return s;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool insideWindows(std::string_view path, std::string_view dir) {
  std::string p = winPath(path);
  std::string d = winPath(dir);
  if (d.size() < 3 || d[1] != ':' || p.size() < d.size() + 2) return false;
  if (hasDotSegment(p, '\\') || hasDotSegment(d, '\\')) return false;
  for (size_t i = 0; i < d.size(); ++i) {
    if (lower(p[i]) != lower(d[i])) return false;
  }
  return p[d.size()] == '\\';
}

bool insidePosix(std::string_view path, std::string_view dir) {
  if (path.empty() || dir.empty() || path[0] != '/' || dir[0] != '/') return false;
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);  // "/" becomes ""
  if (path.size() < dir.size() + 2) return false;
  if (hasDotSegment(path, '/') || hasDotSegment(dir, '/')) return false;
  return path.substr(0, dir.size()) == dir && path[dir.size()] == '/';
}

FileSecurityInfo fromInfo(const filesec::Info& info) {
  FileSecurityInfo out;
  out.Owner = std::to_string(info.uid);
  for (const filesec::Entry& e : info.entries) {
    ACE ace;
    ace.Type = kAccessAllowed;
    ace.Mask = e.perm;
    switch (e.kind) {
      case filesec::Entry::Kind::kOwner:
        ace.SID = std::to_string(info.uid);
        break;
      case filesec::Entry::Kind::kUser:
        ace.SID = std::to_string(e.id);
        break;
      case filesec::Entry::Kind::kOwnerGroup:
        ace.SID = "group " + std::to_string(info.gid);
        break;
      case filesec::Entry::Kind::kGroup:
        ace.SID = "group " + std::to_string(e.id);
        break;
      case filesec::Entry::Kind::kOther:
        ace.SID = "everyone";
        break;
      case filesec::Entry::Kind::kMask:
        continue;  // bounds others, grants nothing itself
    }
    out.ACEs.push_back(std::move(ace));
  }
  return out;
}

base::Error checkPath(const std::filesystem::path& path) {
  auto sec = FileSecurity(path);
  if (!sec) return base::Errorf("%w: %w", ErrInstallUntrusted, sec.error());
  if (base::Error err = CheckAdminOnlyWritable(sec->Owner, sec->NullDACL, sec->ACEs)) {
    return base::Errorf("%s: %w", path.string(), err);
  }
  return {};
}

// Every folder above path, as written and after resolving links, up to "/": each must be
// root's and writable only by root, or root's and sticky. A link met on the way is judged by
// the folder it sits in and, through the resolved path, by where it leads.
base::Error checkAncestors(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> chain;
  for (auto p = path.parent_path(); !p.empty(); p = p.parent_path()) {
    chain.push_back(p);
    if (p == p.root_path()) break;
  }
  // Where the links lead: the folders above the file itself when it exists (a link to a
  // file elsewhere included), else above where it would be.
  std::error_code ec;
  auto real = std::filesystem::canonical(path, ec);
  if (ec) {
    real = std::filesystem::canonical(path.parent_path(), ec) / path.filename();
  }
  if (ec) {
    return base::Errorf("%w: %w", ErrInstallUntrusted,
                        base::Errorf("resolve %s: %w", path.parent_path().string(),
                                     base::Error::System(ec, ec.message())));
  }
  for (auto p = real.parent_path(); !p.empty(); p = p.parent_path()) {
    chain.push_back(p);
    if (p == p.root_path()) break;
  }
  std::set<std::filesystem::path> seen;
  for (const auto& dir : chain) {
    if (!seen.insert(dir).second) continue;
    auto info = filesec::Stat(dir, false);
    if (!info) return base::Errorf("%w: %w", ErrInstallUntrusted, info.error());
    if (info->symlink) continue;
    FileSecurityInfo sec = fromInfo(*info);
    if (base::Error err = CheckAdminOnlyWritable(sec.Owner, sec.NullDACL, sec.ACEs)) {
      if (info->uid == 0 && info->sticky()) continue;
      return base::Errorf("%s: %w", dir.string(), err);
    }
  }
  return {};
}

}  // namespace

namespace internal {

base::Error checkExePath(std::string_view exe, const paths::Style& style) {
  bool ok = !exe.empty() && style.IsAbs(exe) && style.Clean(exe) == exe && !hasControl(exe);
  if (ok && style.Name() == "windows" && exe.find('/') != std::string_view::npos) ok = false;
  if (!ok) return base::Errorf("service executable %q must be an absolute, clean path", exe);
  return {};
}

std::string quoteExec(std::string_view exe) {
  std::string out = "\"";
  for (char c : exe) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

std::string renderUnit(std::string_view exe) {
  std::string unit(kUnitTemplate);
  unit.replace(unit.find("@EXEC@"), 6, quoteExec(exe));
  return unit;
}

}  // namespace internal

base::Result<FileSecurityInfo> FileSecurity(const std::filesystem::path& path) {
  auto info = filesec::Stat(path, true);
  if (!info) return base::Fail(base::Errorf("security of %s: %w", path.string(), info.error()));
  return fromInfo(*info);
}

base::Error CheckAdminOnlyWritable(std::string_view owner, bool null_dacl,
                                   const std::vector<ACE>& aces) {
  auto untrusted = [](const std::string& why) {
    return base::Errorf("%w: %s", ErrInstallUntrusted, why);
  };
  if (owner != kTrustedWriter) return untrusted(base::Sprintf("owner %s", owner));
  if (null_dacl) return untrusted("no DACL");
  for (const ACE& ace : aces) {
    switch (ace.Type) {
      case 0:  // allowed
      case 9:  // allowed, with a callback
        if ((ace.Flags & kInheritOnly) != 0) break;
        if ((ace.Mask & kWriteMask) != 0 && ace.SID != kTrustedWriter) {
          return untrusted(base::Sprintf("%s may write (mask %#x)", ace.SID, ace.Mask));
        }
        break;
      case 1:
      case 6:
      case 10:
      case 12:  // denied: can only take rights away
        break;
      default:
        return untrusted(base::Sprintf("ACE type %d", ace.Type));
    }
  }
  return {};
}

bool InsideDir(std::string_view path, std::string_view dir, const paths::Style& style) {
  if (style.Name() == "windows") return insideWindows(path, dir);
  return insidePosix(path, dir);
}

Installation::Installation(InstallOptions opts) : opts_(std::move(opts)) {
  if (opts_.manager == nullptr) {
    static svcmgr::Systemctl systemctl;
    opts_.manager = &systemctl;
  }
  if (opts_.accounts == nullptr) {
    static svcmgr::SystemAccounts accounts;
    opts_.accounts = &accounts;
  }
  if (opts_.clock == nullptr) opts_.clock = &base::SystemClock();
}

std::filesystem::path Installation::unitPath() const {
  return opts_.unit_dir / std::string(kServiceUnit);
}

std::filesystem::path Installation::recordPath() const {
  return opts_.record_dir / std::string(kInstallDirValue);
}

base::Error Installation::Install(const std::string& exe) {
  if (base::Error err = internal::checkExePath(exe)) return err;
  const std::string dir = std::filesystem::path(exe).parent_path().string();
  if (base::Error err = fsutil::MkdirAll(opts_.record_dir, 0755)) {
    return base::Errorf("create %s: %w", opts_.record_dir.string(), err);
  }
  if (base::Error err = fsutil::WriteFileAtomic(recordPath(), dir + "\n", 0644, *opts_.clock)) {
    return base::Errorf("record the install directory: %w", err);
  }
  const std::string unit(kServiceUnit);
  if (fsutil::PathExists(unitPath())) return ErrAlreadyInstalled;

  auto undo = [&] {
    base::IgnoreError(opts_.manager->Disable(unit), "undoing a failed install: best effort");
    base::IgnoreError(fsutil::RemoveFileIfExists(unitPath()),
                      "undoing a failed install: the error returned says what failed first");
    base::IgnoreError(opts_.manager->DaemonReload(), "undoing a failed install: best effort");
  };
  if (base::Error err = fsutil::MkdirAll(opts_.unit_dir, 0755)) {
    return base::Errorf("create service: %w", err);
  }
  if (base::Error err =
          fsutil::WriteFileAtomic(unitPath(), internal::renderUnit(exe), 0644, *opts_.clock)) {
    undo();
    return base::Errorf("create service: %w", err);
  }
  if (base::Error err = opts_.manager->DaemonReload()) {
    undo();
    return base::Errorf("create service: %w", err);
  }
  if (base::Error err = opts_.manager->Enable(unit)) {
    undo();
    return base::Errorf("create service: %w", err);
  }
  auto account = opts_.accounts->Lookup(std::string(kHelperAccount));
  base::Error err = account ? base::Error() : account.error();
  if (!err && !account->has_value()) {
    err = opts_.accounts->CreateSystemAccount(std::string(kHelperAccount));
  }
  if (err) {
    undo();
    return base::Errorf("helper account: %w", err);
  }
  return {};
}

base::Error Installation::stopAndWait() {
  const std::string unit(kServiceUnit);
  if (opts_.manager->Stop(unit)) return {};  // not accepted: nothing to wait for
  const base::Duration sent = opts_.clock->Monotonic();
  for (;;) {
    auto state = opts_.manager->ActiveState(unit);
    if (!state || *state == "inactive" || *state == "failed") break;
    if (opts_.clock->Monotonic() - sent >= kStopWait) break;
    if (base::Error err = opts_.clock->Sleep(base::Context::Background(), kStopPoll)) return err;
  }
  return {};
}

void Installation::deleteInstallKey() {
  base::IgnoreError(fsutil::RemoveFileIfExists(recordPath()),
                    "a record left behind names a folder nothing runs from");
  std::error_code ec;
  std::filesystem::remove(opts_.record_dir, ec);
  // The parent may hold other records of this program: then it stays.
  std::filesystem::remove(opts_.record_dir.parent_path(), ec);
}

base::Error Installation::Uninstall() {
  if (!fsutil::PathExists(unitPath())) {
    deleteInstallKey();
    return {};
  }
  const std::string unit(kServiceUnit);
  base::IgnoreError(stopAndWait(), "the background context never ends");
  if (base::Error err = opts_.manager->Disable(unit))
    return base::Errorf("delete service: %w", err);
  if (base::Error err = fsutil::RemoveFile(unitPath())) {
    return base::Errorf("delete service: %w", err);
  }
  if (base::Error err = opts_.manager->DaemonReload()) {
    return base::Errorf("delete service: %w", err);
  }
  deleteInstallKey();
  return {};
}

base::Error Installation::Restart() {
  if (!fsutil::PathExists(unitPath())) return {};
  base::IgnoreError(stopAndWait(), "the background context never ends");
  if (base::Error err = opts_.manager->Start(std::string(kServiceUnit))) {
    return base::Errorf("start service: %w", err);
  }
  return {};
}

bool Installation::Installed() {
  if (!ReadInstallDir()) return false;
  return fsutil::PathExists(unitPath());
}

base::Result<std::string> Installation::ReadInstallDir() {
  const std::string key = opts_.record_dir.string();
  const std::string file = recordPath().string();
  auto untrusted_open = [&](const base::Error& cause) {
    return base::Fail(base::Errorf("%w: open %s: %w", ErrInstallUntrusted, key, cause));
  };
  std::error_code ec;
  if (!std::filesystem::is_directory(opts_.record_dir, ec)) {
    return untrusted_open(ec ? base::Error::System(ec, ec.message())
                             : base::Errorf("%s is not a folder", key));
  }
  if (base::Error err = checkAncestors(recordPath())) return untrusted_open(err);
  auto contents = filesec::ReadNoFollow(recordPath(), kMaxRecord + 1);
  auto not_recorded = [&](const base::Error& why) {
    return base::Fail(base::Errorf("%w: %s value %s not recorded: %v", ErrInstallUntrusted, key,
                                   kInstallDirValue, why));
  };
  if (!contents) {
    if (base::IsNotExist(contents.error())) return not_recorded(contents.error());
    return untrusted_open(contents.error());
  }
  if (!filesec::OnlyRootWrites(contents->info)) {
    return untrusted_open(base::Errorf("%s must be owned and writable only by root", file));
  }
  std::string dir = contents->data;
  if (!dir.empty() && dir.back() == '\n') dir.pop_back();
  if (dir.empty()) return not_recorded(base::Error());
  if (dir.size() > kMaxRecord || hasControl(dir)) {
    return not_recorded(base::Errorf("%s is not one line of text", file));
  }
  return dir;
}

std::pair<std::string, base::Error> Installation::checkInstall(const std::string& exe) {
  auto dir = ReadInstallDir();
  if (!dir) return {"", dir.error()};
  if (!InsideDir(exe, *dir)) {
    return {*dir, base::Errorf("%w: the service %s is outside %s", ErrInstallUntrusted, exe, *dir)};
  }
  if (base::Error err = checkPath(*dir)) return {*dir, err};
  if (base::Error err = checkPath(exe)) return {*dir, err};
  if (base::Error err = checkAncestors(exe)) return {*dir, err};
  return {*dir, {}};
}

}  // namespace kestrova::service
