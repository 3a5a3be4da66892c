#include "cmd/kestrova/modes.h"

#include <filesystem>

#include "base/format.h"
#include "base/log.h"
#include "base/task.h"
#include "cmd/kestrova/setupwindow.h"
#include "cmd/kestrova/streamsink.h"
#include "desktop/install/elevated.h"
#include "desktop/install/system.h"
#include "desktop/service/install.h"
#include "desktop/service/process.h"
#include "desktop/service/runhelper.h"
#include "platform/daemon/daemon.h"
#include "platform/process/process.h"
#include "platform/setup/setup.h"
#include "update/replace.h"
#include "update/signature.h"
#include "update/version.h"

namespace kestrova::cmd {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNeverInstalled = "kestrova: Kestrova Support is never installed\n";

void fatal(std::ostream& err, const base::Error& e) { err << "kestrova: " << e.Text() << '\n'; }

// The system service registration the installer steps use.
class systemService final : public install::SystemService {
 public:
  base::Error Install(const std::string& executable) override { return inst_.Install(executable); }
  base::Error Uninstall() override { return inst_.Uninstall(); }

 private:
  service::Installation inst_;
};

// The secure-desktop helper until its episode ends or a termination signal arrives.
base::Error runSecureHelper() {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto watch = terminationWatch::Start(cancel);
  if (!watch) return watch.error();
  return service::RunHelper(ctx);
}

}  // namespace

base::Result<std::unique_ptr<terminationWatch>> terminationWatch::Start(
    std::function<void()> onSignal) {
  auto signals = daemon::TerminationSignals::Install();
  if (!signals) return base::Fail(signals.error());
  std::unique_ptr<terminationWatch> w(new terminationWatch());
  w->signals_ = std::move(*signals);
  daemon::TerminationSignals* sig = w->signals_.get();
  w->tasks_.Go([sig, onSignal = std::move(onSignal)](const base::Context& ctx) {
    if (!sig->Wait(ctx)) onSignal();
    return base::Error();
  });
  return w;
}

terminationWatch::~terminationWatch() {
  tasks_.Cancel();
  base::IgnoreError(tasks_.Wait(), "the watch returns no error");
}

modeEnv modeEnv::System() {
  modeEnv e;
  e.executable = [] { return process::Executable(); };
  e.waitPID = [](int64_t pid, base::Duration limit) { return process::WaitPID(pid, limit); };
  e.runService = [] { return service::RunService(); };
  e.runHelper = runSecureHelper;
  return e;
}

std::optional<int> runSystemMode(const std::vector<std::string>& args, std::ostream& err,
                                 const Build& build, const modeEnv& env) {
  if (args.size() != 1) return std::nullopt;
  const std::string& mode = args[0];
  if (mode != "--service" && mode != service::kHelperArg) return std::nullopt;
  if (build.Support()) {
    err << "kestrova: Kestrova Support has no system service\n";
    return 2;
  }
  if (mode == service::kHelperArg) {
    if (base::Error e = env.runHelper()) {
      fatal(err, e);
      return 1;
    }
    return 0;
  }
  auto code = env.runService();
  if (!code) {
    fatal(err, code.error());
    return 1;
  }
  return *code;
}

std::optional<int> preRun(const std::vector<std::string>& args, std::ostream& err,
                          const Build& build, const modeEnv& env, std::vector<std::string>* rest) {
  if (!args.empty()) {
    const std::string& first = args[0];
    if (first == "--install" || first == "--uninstall") {
      if (args.size() > 1) {
        err << "kestrova: " << first << " takes no arguments\n";
        return 2;
      }
      return runSetupWindow(first, err, build, env);
    }
    if (first == install::kApplyUpdate || first == install::kInstallElevated ||
        first == install::kUninstallElevated) {
      return runElevatedHelper(args, err, build, env);
    }
    if (first == "--update-rollback") return runRollback(args, err, build, env);
  }
  auto stripped = install::StripWaitPID(args);
  if (!stripped) {
    fatal(err, stripped.error());
    return 2;
  }
  if (stripped->PID != 0) {
    if (base::Error e = env.waitPID(stripped->PID, kWaitPIDLimit)) fatal(err, e);
  }
  *rest = std::move(stripped->Args);
  return std::nullopt;
}

int runElevatedHelper(const std::vector<std::string>& args, std::ostream& err, const Build& build,
                      const modeEnv& env) {
  if (build.Support()) {
    err << kNeverInstalled;
    return 2;
  }
  auto parsed = install::ParseElevatedArgs(args);
  if (!parsed) {
    fatal(err, parsed.error());
    return 2;
  }
  // The elevated process writes its records where its starter reads them, and keeps no file.
  base::Logger log(std::make_shared<StreamSink>(err));
  auto self = env.executable();
  if (!self) {
    log.Error("elevated helper: executable", {{"err", self.error()}});
    return 1;
  }
  const install::Env folders = setup::SystemEnv();
  install::System sys = install::NewSystem();
  sys.Log = log;
  sys.Service = std::make_shared<systemService>();
  base::Error failed;
  if (parsed->Command == install::kInstallElevated) {
    failed =
        install::RunInstallElevated(*self, build.version, parsed->DesktopShortcut, sys, folders);
  } else if (parsed->Command == install::kUninstallElevated) {
    failed = install::RunUninstallElevated(sys, folders);
  } else {
    failed = applyUpdateHere(parsed->StageDir, *self, build);
    if (!failed) {
      if (base::Error e = service::Installation().Restart()) {
        log.Warn("elevated helper: restart the system service", {{"err", e}});
      }
    }
  }
  if (failed) {
    log.Error("elevated helper", {{"cmd", parsed->Command}, {"err", failed}});
    fatal(err, failed);
    return 1;
  }
  log.Info("elevated helper done", {{"cmd", parsed->Command}, {"version", build.version}});
  return 0;
}

base::Error applyUpdateHere(const std::string& stageDir, const std::string& self,
                            const Build& build) {
  auto keys = update::TrustedKeys();
  if (!keys) return keys.error();
  auto running = update::ParseVersion(build.version);
  if (!running) return base::Errorf("this build has no release version: %w", running.error());
  return install::ApplyUpdate(stageDir, self, *keys, *running);
}

int runRollback(const std::vector<std::string>& args, std::ostream& err, const Build& build,
                const modeEnv& env) {
  if (args.size() != 1 || build.Support()) {
    err << "kestrova: --update-rollback takes no arguments\n";
    return 2;
  }
  auto self = env.executable();
  if (!self) {
    fatal(err, self.error());
    return 1;
  }
  update::OSFS osfs;
  const fs::path exe(*self);
  update::Replacer r{&osfs, exe.parent_path(), exe.filename().string()};
  if (base::Error e = r.Rollback()) {
    fatal(err, e);
    return 1;
  }
  return 0;
}

}  // namespace kestrova::cmd
