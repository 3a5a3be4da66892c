#include "desktop/install/layout.h"

#include "base/format.h"
#include "platform/paths/style.h"

namespace kestrova::install {
namespace {

const paths::Style& layoutStyle() { return paths::PosixStyle(); }

std::string joinClean(std::string_view dir, std::string_view name) {
  return layoutStyle().Clean(std::string(dir) + "/" + std::string(name));
}

}  // namespace

base::Result<std::string> absDir(std::string_view name, std::string_view value) {
  if (value.empty() || !layoutStyle().IsAbs(value)) {
    return base::Fail(base::Errorf("%w: %s %q", ErrKnownFolderMissing, name, value));
  }
  return layoutStyle().Clean(value);
}

base::Result<Layout> LayoutFor(std::string_view scope, const Env& env) {
  Layout l;
  if (scope == ScopeUser) {
    auto local = absDir("LocalAppData", env.LocalAppData);
    if (!local) return base::Fail(local.error());
    auto programs = absDir("UserPrograms", env.UserPrograms);
    if (!programs) return base::Fail(programs.error());
    auto desktop = absDir("UserDesktop", env.UserDesktop);
    if (!desktop) return base::Fail(desktop.error());
    l.Scope = std::string(ScopeUser);
    l.Dir = joinClean(*local, "kestrova/program");
    l.StartMenuLink = joinClean(*programs, kShortcutName);
    l.DesktopLink = joinClean(*desktop, kShortcutName);
    l.Hive = HiveUser;
    l.Firewall = false;
  } else if (scope == ScopeMachine) {
    auto program_files = absDir("ProgramFiles", env.ProgramFiles);
    if (!program_files) return base::Fail(program_files.error());
    auto programs = absDir("CommonPrograms", env.CommonPrograms);
    if (!programs) return base::Fail(programs.error());
    // There is no desktop shared by all users, so the machine scope has no desktop entry
    // and PublicDesktop is not required.
    l.Scope = std::string(ScopeMachine);
    l.Dir = joinClean(*program_files, "kestrova");
    l.StartMenuLink = joinClean(*programs, kShortcutName);
    l.Hive = HiveMachine;
    l.Firewall = true;
  } else {
    return base::Fail(base::Errorf("install: unknown scope %q", scope));
  }
  l.Exe = joinClean(l.Dir, kExeName);
  return l;
}

bool samePath(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  return layoutStyle().Clean(a) == layoutStyle().Clean(b);
}

std::optional<Layout> Detect(std::string_view self, const Env& env) {
  for (std::string_view scope : {ScopeMachine, ScopeUser}) {
    auto l = LayoutFor(scope, env);
    if (!l) continue;  // a scope whose folders are missing cannot hold this copy
    if (samePath(l->Exe, self)) return std::move(*l);
  }
  return std::nullopt;
}

std::vector<std::string> DataDirs(const Env& env) {
  std::vector<std::string> dirs;
  for (const std::string* base : {&env.RoamingAppData, &env.LocalAppData}) {
    if (base->empty() || !layoutStyle().IsAbs(*base)) continue;
    dirs.push_back(joinClean(*base, "kestrova"));
  }
  return dirs;
}

}  // namespace kestrova::install
