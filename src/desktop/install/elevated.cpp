#include "desktop/install/elevated.h"

#include <charconv>
#include <utility>

#include "base/format.h"
#include "desktop/install/sysservice.h"
#include "platform/paths/style.h"
#include "update/download.h"
#include "update/platform.h"
#include "update/replace.h"

namespace kestrova::install {
namespace {

const paths::Style& style() { return paths::PosixStyle(); }

bool isSep(char c) { return c == '/' || c == '\\'; }

bool nonLocalPrefix(std::string_view p) {
  if (p.size() >= 2 && isSep(p[0]) && isSep(p[1])) return true;
  return p.starts_with("\\??\\");
}

// Go's %q of a list of texts: each quoted, separated by blanks, in brackets.
std::string quoteList(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += base::Quote(args[i]);
  }
  return out + "]";
}

}  // namespace

SourceFile::SourceFile(fsutil::File file, update::File record)
    : file_(std::move(file)), source_{.Stream = this, .File = std::move(record)} {}

base::Result<size_t> SourceFile::Read(std::span<uint8_t> buf) { return file_.Read(buf); }

base::Error SourceFile::Close() { return file_.Close(); }

base::Result<std::unique_ptr<SourceFile>> OpenSource(const std::string& path) {
  auto record = update::HashFile(path);
  if (!record) return base::Fail(record.error());
  auto file = fsutil::File::Open(path, fsutil::kOpenRead);
  if (!file) return base::Fail(base::Errorf("install: open %s: %w", path, file.error()));
  return std::make_unique<SourceFile>(std::move(*file), std::move(*record));
}

base::Error RunInstallElevated(const std::string& self, std::string_view version,
                               bool desktopShortcut, const System& sys, const Env& env) {
  auto layout = LayoutFor(ScopeMachine, env);
  if (!layout) return layout.error();
  auto src = OpenSource(self);
  if (!src) return src.error();
  if (base::Error err = Deploy(sys, *layout, (*src)->source(), version, desktopShortcut)) {
    base::IgnoreError((*src)->Close(), "read-only: the deploy error is what matters");
    return err;
  }
  sys.warn("install: system service", installSystemService(sys, *layout));
  base::IgnoreError((*src)->Close(), "read-only: everything was copied and verified");
  return {};
}

base::Error RunUninstallElevated(const System& sys, const Env& env) {
  auto layout = LayoutFor(ScopeMachine, env);
  if (!layout) return layout.error();
  sys.warn("uninstall: system service", uninstallSystemService(sys));
  return Undeploy(true, sys, *layout);
}

base::Error ApplyUpdate(const std::string& stageDir, const std::string& executable,
                        std::span<const update::PublicKey> keys, const update::Version& running) {
  if (!style().IsAbs(stageDir) || style().Clean(stageDir) != stageDir) {
    return base::Errorf("install: stage directory %q must be a clean absolute path", stageDir);
  }
  update::OSFS fs;
  auto done =
      update::InstallStaged(stageDir, executable, fs, keys, running, update::kOS, update::kArch);
  if (!done) return done.error();
  return {};
}

bool localPath(std::string_view path) {
  return !nonLocalPrefix(path) && !nonLocalPrefix(style().Clean(path));
}

base::Result<ElevatedArgs> ParseElevatedArgs(const std::vector<std::string>& args) {
  auto bad = [&] {
    return base::Fail(base::Errorf("install: unexpected helper arguments %s", quoteList(args)));
  };
  if (args.empty()) return bad();
  const std::string& cmd = args[0];
  if (cmd == kInstallElevated) {
    if (args.size() == 1) return ElevatedArgs{.Command = cmd};
    if (args.size() == 2 && args[1] == kDesktopShortcutArg) {
      return ElevatedArgs{.Command = cmd, .DesktopShortcut = true};
    }
    return bad();
  }
  if (cmd == kUninstallElevated) {
    if (args.size() == 1) return ElevatedArgs{.Command = cmd};
    return bad();
  }
  if (cmd == kApplyUpdate && args.size() == 2) {
    const std::string& dir = args[1];
    if (!style().IsAbs(dir) || !localPath(dir)) return bad();
    return ElevatedArgs{.Command = cmd, .StageDir = style().Clean(dir)};
  }
  return bad();
}

base::Result<WaitPIDArgs> StripWaitPID(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != kWaitPID) return WaitPIDArgs{.PID = 0, .Args = args};
  if (args.size() < 2) return base::Fail(ErrWaitPIDMissing);
  const std::string& v = args[1];
  int64_t pid = 0;
  // Digits only: from_chars alone would take "-3", and a sign or blank is no process id.
  const bool digits = !v.empty() && v.find_first_not_of("0123456789") == std::string::npos;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), pid);
  if (!digits || ec != std::errc() || end != v.data() + v.size() || pid <= 0) {
    return base::Fail(base::Errorf("install: --wait-pid %q", v));
  }
  return WaitPIDArgs{.PID = pid, .Args = std::vector<std::string>(args.begin() + 2, args.end())};
}

base::Error UpdateApplier::Apply(const base::Context& ctx, const std::string& stageDir) const {
  auto layout = Detect(Self, Env);
  if (layout && layout->Scope == ScopeMachine) {
    if (!Elevator) return ErrNoElevation;
    if (base::Error err = Elevator->RunElevated(ctx, {std::string(kApplyUpdate), stageDir})) {
      return err;
    }
  } else if (base::Error err = ApplyUpdate(stageDir, Self, Keys, Current)) {
    return err;
  }
  if (!Launcher) {
    if (Logger) Logger->Warn("update installed; no launcher to start it");
    return {};
  }
  if (base::Error err = Launcher->Start(Self, {std::string(kWaitPID), std::to_string(PID)})) {
    if (Logger) Logger->Warn("update installed; the new version did not start", {{"err", err}});
  }
  return {};
}

}  // namespace kestrova::install
