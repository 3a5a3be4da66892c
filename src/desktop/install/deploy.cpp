#include "desktop/install/deploy.h"

#include <memory>

#include "base/format.h"
#include "platform/setup/setup.h"

namespace kestrova::install {
namespace {

std::string quote(std::string_view s) { return "\"" + std::string(s) + "\""; }

std::string join(std::string_view dir, std::string_view name) {
  return std::string(dir) + "/" + std::string(name);
}

// Runs the undo of a fresh installation when the Deploy it guards fails.
class freshUndo {
 public:
  freshUndo(const System& sys, const Layout& layout) : sys_(sys), layout_(layout) {}
  freshUndo(const freshUndo&) = delete;
  freshUndo& operator=(const freshUndo&) = delete;
  base::Error operator()(base::Error err) const {
    if (!err) return err;
    base::IgnoreError(Undeploy(false, sys_, layout_),
                      "undoing a failed first install: the install error is what matters");
    base::IgnoreError(removeFile(*sys_.Files, layout_.Exe),
                      "undoing a failed first install: best effort");
    base::IgnoreError(sys_.Files->Remove(layout_.Dir),
                      "the folder goes only when nothing else is in it");
    return err;
  }

 private:
  const System& sys_;
  const Layout& layout_;
};

}  // namespace

void System::warn(std::string_view msg, const base::Error& err) const {
  if (err && Log) Log->Warn(msg, {{"err", err}});
}

base::Error removeFile(Files& files, const std::string& path) {
  base::Error err = files.Remove(path);
  if (err && base::IsNotExist(err)) return {};
  return err;
}

std::vector<Value> uninstallValues(const System& sys, const Layout& layout,
                                   std::string_view version, int64_t size) {
  const setup::Date d = setup::LocalDate(sys.Clock->Now());
  const int64_t kib = size < 0 ? 0 : size / 1024;
  const uint32_t estimated =
      kib > int64_t{kMaxEstimatedSize} ? kMaxEstimatedSize : static_cast<uint32_t>(kib);
  const std::string name(kDisplayName);
  return {
      {.Name = "DisplayName", .String = name},
      {.Name = "DisplayVersion", .String = std::string(version)},
      {.Name = "Publisher", .String = name},
      {.Name = "DisplayIcon", .String = layout.Exe + ",0"},
      {.Name = "InstallLocation", .String = layout.Dir},
      {.Name = "UninstallString", .String = quote(layout.Exe) + " --uninstall"},
      {.Name = "InstallDate", .String = base::Sprintf("%04d%02d%02d", d.Year, d.Month, d.Day)},
      {.Name = "EstimatedSize", .DWord = estimated, .IsDWord = true},
      {.Name = "NoModify", .DWord = 1, .IsDWord = true},
      {.Name = "NoRepair", .DWord = 1, .IsDWord = true},
  };
}

base::Error Deploy(const System& sys, const Layout& layout, Source& src, std::string_view version,
                   bool desktopShortcut) {
  // Only a first installation is undone: over an existing copy, the steps already taken
  // leave a working (if partly updated) installation, which removing would break.
  auto existing = sys.Files->Stat(layout.Exe);
  const bool fresh = !existing && base::IsNotExist(existing.error());
  const freshUndo undo(sys, layout);
  auto fail = [&](base::Error err) { return fresh ? undo(std::move(err)) : err; };

  if (base::Error err = sys.Files->MkdirAll(layout.Dir)) {
    return fail(base::Errorf("install: create %s: %w", layout.Dir, err));
  }
  update::Replacer replacer{sys.Files.get(), layout.Dir, std::string(kExeName)};
  update::File file = src.File;
  file.Name = std::string(kExeName);
  if (base::Error err = replacer.Replace(*src.Stream, file, "", version)) {
    return fail(base::Errorf("install: copy the executable: %w", err));
  }
  if (base::Error err = replacer.Confirm()) return fail(base::Errorf("install: %w", err));
  const std::string description(kDisplayName);
  if (base::Error err =
          sys.Links->Create(layout.StartMenuLink, layout.Exe, layout.Dir, description)) {
    return fail(base::Errorf("install: Start menu shortcut: %w", err));
  }
  // The machine scope has no desktop entry of its own (each user's process makes one).
  if (!layout.DesktopLink.empty()) {
    if (desktopShortcut) {
      if (base::Error err =
              sys.Links->Create(layout.DesktopLink, layout.Exe, layout.Dir, description)) {
        return fail(base::Errorf("install: desktop shortcut: %w", err));
      }
    } else if (base::Error err = removeFile(*sys.Files, layout.DesktopLink)) {
      return fail(base::Errorf("install: remove the old desktop shortcut: %w", err));
    }
  }
  if (base::Error err = sys.Reg->SetValues(layout.Hive, std::string(kUninstallKey),
                                           uninstallValues(sys, layout, version, src.File.Size))) {
    return fail(base::Errorf("install: uninstall entry: %w", err));
  }
  if (layout.Firewall) {
    const std::string rule(kFirewallRule);
    base::IgnoreError(sys.FW->DeleteRule(rule, layout.Exe),
                      "only avoids a duplicate; the add below reports real trouble");
    if (base::Error err = sys.FW->AddRule(rule, layout.Exe)) {
      return fail(base::Errorf("install: firewall rule: %w", err));
    }
  }
  return {};
}

base::Result<std::pair<std::string, bool>> ReadAutostart(setup::AutostartEntry& run) {
  auto args = run.Read();
  if (!args) return base::Fail(base::Errorf("read Run value: %w", args.error()));
  if (!*args || (*args)->empty()) return std::pair<std::string, bool>{"", args->has_value()};
  std::string text = quote((**args)[0]);
  for (size_t i = 1; i < (*args)->size(); ++i) text += " " + (**args)[i];
  return std::pair<std::string, bool>{std::move(text), true};
}

base::Error WriteAutostart(setup::AutostartEntry& run, const std::string& exe) {
  if (base::Error err = run.Write(exe)) return base::Errorf("write Run value: %w", err);
  return {};
}

base::Error RemoveAutostart(setup::AutostartEntry& run) {
  if (base::Error err = run.Remove()) return base::Errorf("remove Run value: %w", err);
  return {};
}

base::Error SetAutostart(setup::AutostartEntry& run, bool on, const Layout& layout) {
  return on ? WriteAutostart(run, layout.Exe) : RemoveAutostart(run);
}

base::Error Undeploy(bool removeDir, const System& sys, const Layout& layout) {
  std::vector<base::Error> errs;
  if (layout.Firewall) {
    if (base::Error err = sys.FW->DeleteRule(std::string(kFirewallRule), layout.Exe)) {
      errs.push_back(base::Errorf("firewall rule: %w", err));
    }
  }
  for (const std::string* link : {&layout.StartMenuLink, &layout.DesktopLink}) {
    if (link->empty()) continue;  // the machine scope's missing desktop entry
    if (base::Error err = removeFile(*sys.Files, *link)) {
      errs.push_back(base::Errorf("shortcut %s: %w", *link, err));
    }
  }
  if (base::Error err = sys.Reg->DeleteKey(layout.Hive, std::string(kUninstallKey))) {
    errs.push_back(base::Errorf("uninstall entry: %w", err));
  }
  for (std::string_view suffix : kLeftovers) {
    if (base::Error err =
            removeFile(*sys.Files, join(layout.Dir, kExeName) + std::string(suffix))) {
      errs.push_back(err);
    }
  }
  if (removeDir && sys.Remover) {
    if (base::Error err = sys.Remover->RemoveAfterExit(layout.Dir)) {
      errs.push_back(base::Errorf("remove %s: %w", layout.Dir, err));
    }
  }
  if (errs.empty()) return {};
  return base::Errorf("install: uninstall: %w", base::Join(std::move(errs)));
}

base::Error UninstallUser(bool keepData, const System& sys, const Env& env) {
  std::vector<base::Error> errs;
  if (base::Error err = RemoveAutostart(*sys.Run)) {
    errs.push_back(base::Errorf("autostart: %w", err));
  }
  // A machine installation's desktop entry is made in each user's own process, so it is
  // each user's to remove.
  if (auto desktop = absDir("UserDesktop", env.UserDesktop)) {
    const std::string link = join(*desktop, kShortcutName);
    if (base::Error err = removeFile(*sys.Files, link)) {
      errs.push_back(base::Errorf("shortcut %s: %w", link, err));
    }
  }
  if (!keepData) {
    for (const std::string& dir : DataDirs(env)) {
      if (base::Error err = sys.Files->RemoveAll(dir)) {
        errs.push_back(base::Errorf("remove %s: %w", dir, err));
      }
    }
  }
  if (errs.empty()) return {};
  return base::Errorf("install: uninstall user data: %w", base::Join(std::move(errs)));
}

std::pair<bool, bool> Installed(Registry& reg) {
  auto machine = reg.KeyExists(HiveMachine, std::string(kUninstallKey));
  auto user = reg.KeyExists(HiveUser, std::string(kUninstallKey));
  return {machine.value_or(false), user.value_or(false)};
}

System NewSystem() {
  System sys;
  sys.Reg = std::make_shared<FileRegistry>(SystemRegistry());
  sys.Run = std::make_shared<setup::XDGAutostart>(setup::UserAutostartFile(kExeName),
                                                  std::string(kDisplayName));
  sys.Links = std::make_shared<setup::DesktopEntryShortcuts>(setup::SystemEnv().UserDesktop);
  sys.FW = std::make_shared<setup::NoFirewall>();
  sys.Files = std::make_shared<OSFiles>();
  sys.Remover = std::make_shared<setup::TreeRemover>();
  return sys;
}

}  // namespace kestrova::install
