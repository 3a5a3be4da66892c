#include "cmd/kestrova/setup.h"

#include <memory>

#include "desktop/install/elevate.h"
#include "desktop/install/elevated.h"
#include "desktop/install/service.h"
#include "desktop/install/system.h"
#include "desktop/syslang/syslang.h"
#include "platform/process/process.h"
#include "platform/setup/setup.h"
#include "update/download.h"
#include "update/service.h"
#include "update/signature.h"
#include "update/version.h"

namespace kestrova::cmd {

namespace {

// The update service's applier over the installer's.
class applier final : public update::Applier {
 public:
  explicit applier(install::UpdateApplier a) : a_(std::move(a)) {}
  base::Error Apply(const base::Context& ctx, const std::string& dir) override {
    return a_.Apply(ctx, dir);
  }

 private:
  install::UpdateApplier a_;
};

}  // namespace

bool sessionWindowsOpen(webview::Core& core) {
  for (const std::string& name : core.WindowNames()) {
    if (name != "main") return true;
  }
  return false;
}

void registerSetup(webview::App& app, webview::Core& core, const options& o, const Build& build,
                   const modeEnv& env, const base::Logger& log, base::TaskGroup& tasks) {
  if (build.Support()) return;
  auto self = env.executable();
  if (!self) {
    log.Warn("setup: executable", {{"err", self.error()}});
    return;
  }
  if (base::Error e = update::RemoveStaged(o.dataDirAbs)) {
    log.Warn("setup: remove the staged update", {{"err", e}});
  }
  const install::Env folders = setup::SystemEnv();
  install::System sys = install::NewSystem();
  sys.Log = log;
  std::function<bool()> busy = [&core] { return sessionWindowsOpen(core); };
  // The quit is carried out on the main thread; the caller only asks for it.
  std::function<void()> quit = [&app] { app.Dispatch([&app] { app.Quit(); }); };
  std::shared_ptr<process::Elevator> elevator = install::ShellElevator(*self);
  auto launcher = std::make_shared<process::ExecLauncher>();

  install::ServiceConfig ic;
  ic.Mode = std::string(install::ModeApp);
  ic.Env = folders;
  ic.Self = *self;
  ic.Version = std::string(build.version);
  ic.Sys = sys;
  ic.Elevator = elevator;
  ic.Launcher = launcher;
  ic.PID = process::CurrentID();
  ic.Busy = busy;
  ic.Quit = quit;
  ic.Language = [] { return syslang::Tag(); };
  ic.Logger = log;
  if (base::Error e = app.Bind(install::PageService(install::NewService(std::move(ic))))) {
    log.Error("setup: install service", {{"err", e}});
  }

  std::vector<update::PublicKey> keys;
  if (auto k = update::TrustedKeys()) {
    keys = std::move(*k);
  } else {
    log.Error("update keys", {{"err", k.error()}});
  }
  // A build without a release version has updates disabled; the applier then is never asked.
  auto current = update::ParseVersion(build.version);

  update::Config uc;
  uc.Current = std::string(build.version);
  uc.Base = update::DownloadBase(o.server);
  uc.Getter = std::make_shared<update::HTTPGetter>();
  uc.Keys = keys;
  uc.DataDir = o.dataDirAbs;
  if (current) {
    install::UpdateApplier a;
    a.Env = folders;
    a.Self = *self;
    a.Keys = keys;
    a.Current = *current;
    a.Elevator = elevator;
    a.Launcher = launcher;
    a.PID = process::CurrentID();
    a.Logger = log;
    uc.Applier = std::make_shared<applier>(std::move(a));
  }
  uc.Busy = busy;
  uc.Quit = quit;
  uc.Emit = [&app](std::string_view event, std::string_view payload) { app.Emit(event, payload); };
  uc.Logger = log;
  std::shared_ptr<update::Service> svc = update::NewService(std::move(uc));
  if (base::Error e = app.Bind(update::PageService(svc))) {
    log.Error("setup: update service", {{"err", e}});
    return;
  }
  tasks.Go([svc](const base::Context& checks) {
    update::RunChecks(checks, *svc);
    return base::Error();
  });
}

}  // namespace kestrova::cmd
