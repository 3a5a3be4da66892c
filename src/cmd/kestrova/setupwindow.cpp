#include "cmd/kestrova/setupwindow.h"

#include <filesystem>
#include <memory>

#include "base/context.h"
#include "cmd/kestrova/desktop.h"
#include "cmd/kestrova/streamsink.h"
#include "desktop/consentwin/consentwin.h"
#include "desktop/install/elevate.h"
#include "desktop/install/service.h"
#include "desktop/install/system.h"
#include "desktop/syslang/syslang.h"
#include "platform/paths/paths.h"
#include "platform/process/process.h"
#include "platform/setup/setup.h"
#include "platform/webview/gtk_app.h"
#include "platform/webview/instance.h"
#include "platform/webview/pages.h"

namespace kestrova::cmd {

namespace fs = std::filesystem;

namespace {

int fatalExitCode(std::ostream& err, const base::Error& e) {
  err << "kestrova: " << e.Text() << '\n';
  return 1;
}

base::Result<fs::path> setupDir() {
  auto temp = paths::PrivateTemp();
  if (!temp) return base::Fail(temp.error());
  return *temp / kSetupFolderName;
}

}  // namespace

webview::WindowOptions setupWindowOptions() {
  webview::WindowOptions o;
  o.name = std::string(kSetupWindowName);
  o.title = "Kestrova";
  o.url = std::string(kSetupPage);
  o.width = 560;
  o.height = 560;
  o.resizable = false;
  o.disable_context_menu = true;
  return o;
}

std::string_view setupMode(std::string_view arg) {
  return arg == "--uninstall" ? install::ModeUninstall : install::ModeInstall;
}

base::Logger setupLog(std::ostream& err) {
  if (process::IsElevated()) return base::Logger(std::make_shared<StreamSink>(err));
  auto dir = setupDir();
  if (!dir) return base::Logger();
  auto log = openLog(*dir);
  return log ? *log : base::Logger();
}

int runSetupWindow(std::string_view arg, std::ostream& err, const Build& build,
                   const modeEnv& env) {
  if (build.Support()) {
    err << "kestrova: Kestrova Support is never installed\n";
    return 2;
  }
  const std::string_view mode = setupMode(arg);
  webview::AssetHandler assets = webview::EmbeddedFileAssets(webview::PageFiles());
  auto self = env.executable();
  if (!self) return fatalExitCode(err, self.error());
  const base::Logger log = setupLog(err);

  // The web-view data lives beside the log, in a folder only this user can enter.
  auto dir = setupDir();
  if (!dir) return fatalExitCode(err, dir.error());
  if (base::Error e = paths::MakePrivateDirs(*dir)) return fatalExitCode(err, e);

  // Termination ends the window's loop as closing the window does; watched from before the lock
  // is taken, so that a signal never finds the process without its handlers once it shows.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto watch = terminationWatch::Start(cancel);
  if (!watch) return fatalExitCode(err, watch.error());

  auto runtimeDir = webview::RuntimeDir();
  if (!runtimeDir) return fatalExitCode(err, runtimeDir.error());
  // A second setup process only hands over: the window that is open already is the one to use.
  auto instance = webview::Instance::Acquire(*runtimeDir, kSetupInstanceID, {std::string(arg)},
                                             [](std::vector<std::string>) {});
  if (!instance) return fatalExitCode(err, instance.error());
  if (!*instance) return 0;

  webview::GtkConfig gtk;
  gtk.data_dir = *dir / "webview";
  gtk.assets = assets;
  gtk.middleware = {consentwin::CSPMiddleware};
  auto made = webview::GtkApp::New(gtk, ctx);
  if (!made) {
    log.Error("setup window", {{"err", made.error()}});
    return fatalExitCode(err, made.error());
  }
  std::unique_ptr<webview::GtkApp> application = std::move(*made);
  webview::GtkApp* ui = application.get();
  ui->OnShutdown(cancel);
  // Asked from the service's call threads; the quit itself runs on the UI thread.
  std::function<void()> quit = [ui] { ui->Dispatch([ui] { ui->Quit(); }); };

  install::System sys = install::NewSystem();
  sys.Log = log;
  install::ServiceConfig ic;
  ic.Mode = std::string(mode);
  ic.Env = setup::SystemEnv();
  ic.Self = *self;
  ic.Version = std::string(build.version);
  ic.Sys = sys;
  ic.Elevator = install::ShellElevator(*self);
  ic.Launcher = std::make_shared<process::ExecLauncher>();
  ic.PID = process::CurrentID();
  ic.Quit = quit;
  ic.Language = [] { return syslang::Tag(); };
  ic.Logger = log;
  if (base::Error e = ui->Bind(install::PageService(install::NewService(std::move(ic))))) {
    log.Error("setup window", {{"err", e}});
    return fatalExitCode(err, e);
  }

  auto window = ui->NewWindow(setupWindowOptions());
  if (!window) {
    log.Error("setup window", {{"err", window.error()}});
    return fatalExitCode(err, window.error());
  }
  (*window)->SetClosingHook([quit] {
    quit();
    return false;
  });

  ui->Run();
  cancel();
  if (ui->DisplayLost()) {
    log.Error("setup window", {{"err", "the connection to the display broke"}});
    err << "kestrova: the connection to the display broke\n";
    return 1;
  }
  return 0;
}

}  // namespace kestrova::cmd
