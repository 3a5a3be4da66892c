#include "cmd/kestrova/desktop.h"

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>

#include "base/context.h"
#include "base/format.h"
#include "base/task.h"
#include "cmd/kestrova/flags.h"
#include "cmd/kestrova/runstop.h"
#include "cmd/kestrova/setup.h"
#include "desktop/app/appservice.h"
#include "desktop/app/hostwiring.h"
#include "desktop/app/registry.h"
#include "desktop/app/restart.h"
#include "desktop/app/runtime.h"
#include "desktop/app/support.h"
#include "desktop/app/tray.h"
#include "desktop/bridge/bridge.h"
#include "desktop/consentwin/consentwin.h"
#include "identity/ephemeral.h"
#include "identity/roots/roots.h"
#include "platform/paths/paths.h"
#include "platform/process/process.h"
#include "platform/webview/dialog.h"
#include "platform/webview/gtk_app.h"
#include "platform/webview/instance.h"
#include "platform/webview/pages.h"

namespace kestrova::cmd {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPlatform = "linux";
constexpr std::string_view kBrowserOpener = "/usr/bin/xdg-open";

// Clean-ups armed as start-up reaches them, run last armed first on every way out.
class cleanups {
 public:
  cleanups() = default;
  cleanups(const cleanups&) = delete;
  cleanups& operator=(const cleanups&) = delete;
  ~cleanups() {
    for (auto it = fns_.rbegin(); it != fns_.rend(); ++it) (*it)();
  }
  void arm(std::function<void()> fn) { fns_.push_back(std::move(fn)); }
  // For a process that leaves at once, as a second instance does.
  void disarm() { fns_.clear(); }

 private:
  std::vector<std::function<void()>> fns_;
};

// The shell a later start's hand-over shows, while it lives. Forget waits for a hand-over
// under way, so the shell can go right after it.
class handoverTarget {
 public:
  explicit handoverTarget(app::Shell* shell) : shell_(shell) {}
  void ShowMain() {
    std::lock_guard lock(mu_);
    if (shell_ != nullptr) shell_->ShowMain();
  }
  void Forget() {
    std::lock_guard lock(mu_);
    shell_ = nullptr;
  }

 private:
  std::mutex mu_;
  app::Shell* shell_;
};

int fail(std::ostream& err, std::string_view prefix, const base::Error& e, int code) {
  err << prefix << ' ' << e.Text() << '\n';
  return code;
}

// A failed start: the line on err, and the window that tells a person who has no terminal.
int startFailed(std::ostream& err, std::string_view prefix, const base::Error& e,
                const fs::path& dataDir) {
  const int code = fail(err, prefix, e, 1);
  std::string reason(prefix.substr(prefix.starts_with("kestrova:") ? 9 : 0));
  while (reason.starts_with(' ')) reason.erase(0, 1);
  reason += reason.empty() ? e.Text() : " " + e.Text();
  reason[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(reason[0])));
  webview::ShowFailure(
      {"Kestrova could not start", std::move(reason), startFailureAdvice(e, dataDir)});
  return code;
}

// A start step's failure: the prefix of its line and the error.
struct startError {
  std::string_view prefix;
  base::Error err;
};
template <class T>
using startResult = std::expected<T, startError>;

std::unexpected<startError> startFail(std::string_view prefix, base::Error e) {
  return std::unexpected(startError{prefix, std::move(e)});
}

// The support edition's run folder and the keep-identity switch; armed: the run's finish.
base::Error startSupportEdition(options& o, std::optional<app::SupportKeep>& keep, cleanups& armed,
                                std::vector<app::Option>& appOptions, std::ostream& err) {
  keep = app::NewSupportKeep(o.sup.supportLocal);
  appOptions.push_back(app::WithKeepID([k = *keep] { return k.Wanted(); },
                                       [k = *keep](bool v) { return k.Set(v); }));
  if (base::Error e = app::startSupportRun(o.sup, *keep)) return e;
  o.dataDirAbs = o.sup.dataDirAbs;
  armed.arm([&o, &keep, &err] { app::finishSupportRun(o.sup, *keep, err); });
  if (o.ephemeralEnrollment()) identity::UseEphemeralEnrollment();
  return {};
}

// The page engine on the application's context; its shutdown cancels that context.
base::Result<std::unique_ptr<webview::GtkApp>> openPages(const options& o, const base::Context& ctx,
                                                         const base::CancelFunc& cancel) {
  webview::GtkConfig gtk;
  gtk.data_dir = fs::path(o.dataDirAbs) / app::kWebviewFolderName;
  gtk.assets = webview::EmbeddedFileAssets(webview::PageFiles());
  gtk.middleware = {consentwin::CSPMiddleware};
  // The viewer's session page runs a WebRTC peer, which this system's WebKit lacks.
  gtk.chromium_pages = {"/session.html"};
  auto made = webview::GtkApp::New(gtk, ctx);
  if (!made) return base::Fail(made.error());
  (*made)->OnShutdown(cancel);
  return std::move(*made);
}

// The device runtime over the key store and the trusted roots.
struct openedRuntime {
  std::shared_ptr<keystore::Store> store;
  // Shared so that a runtime that does not stop in time can be left to the process's exit.
  std::shared_ptr<app::Runtime> rt;
};

startResult<openedRuntime> openRuntime(const options& o, const Build& build,
                                       const base::Logger& log) {
  auto store = openKeystore(o);
  if (!store) {
    log.Error("keystore", {{"err", store.error()}});
    return startFail("kestrova: keystore:", store.error());
  }
  auto pool = roots::Pool();
  if (!pool) {
    log.Error("trusted roots", {{"err", pool.error()}});
    return startFail("kestrova: trusted roots:", pool.error());
  }
  app::Config cfg;
  cfg.DataDir = o.dataDirAbs;
  cfg.Keystore = *store;
  cfg.Server = o.server;
  cfg.ConnectAddr = o.connect;
  cfg.Roots = std::make_shared<const net::CertPool>(std::move(*pool));
  cfg.RelayOnly = false;
  cfg.Platform = std::string(kPlatform);
  cfg.AppVersion = std::string(build.version);
  cfg.Logger = log;
  auto opened = app::Runtime::Open(std::move(cfg));
  if (!opened) {
    log.Error("open identity", {{"err", opened.error()}});
    return startFail("kestrova:", opened.error());
  }
  return openedRuntime{*store, std::move(*opened)};
}

// The main window's application service: help, remedies and the identity's labels.
std::shared_ptr<app::App> newAppService(std::vector<app::Option> appOptions, const options& o,
                                        const Build& build, webview::GtkApp* ui,
                                        const std::shared_ptr<app::Runtime>& rt,
                                        app::Shell* shell) {
  app::HelpConfig help;
  help.Server = o.server;
  help.Open = [](const std::string& url) {
    return app::startDetached(std::string(kBrowserOpener), {url}, process::Environment());
  };
  help.Language = [rt] { return rt->UILanguage(); };
  appOptions.push_back(app::WithHelp(std::move(help)));
  appOptions.push_back(app::WithRemedies(app::ProcessRemedies(
      std::string(build.EditionName()), app::osRelauncher([ui] { ui->Quit(); }), rt.get())));
  return std::make_shared<app::App>(
      app::RuntimeIdentity(rt.get()),
      [shell](std::map<std::string, std::string> labels) { shell->SetLabels(std::move(labels)); },
      std::move(appOptions));
}

// The host's options: the audit log, the settings, the controller and the pages' services.
startResult<app::HostOptions> hostOptions(const options& o, const Build& build, const modeEnv& env,
                                          const base::Logger& log,
                                          std::shared_ptr<keystore::Store> store,
                                          app::Shell* shell) {
  app::HostOptions host;
  host.DataDir = o.dataDirAbs;
  host.ConfigDir = o.configDir;
  host.Keystore = std::move(store);
  host.Tray = shell;
  host.AutostartExe = autostartExe(o, env);
  host.Version = std::string(build.version);
  host.Logger = log;
  host.ShowMain = [shell] { shell->ShowMain(); };
  host.OpenURL = [](std::string_view url) {
    return app::startDetached(std::string(kBrowserOpener), {std::string(url)},
                              process::Environment());
  };
  host.KeystoreDir = keystoreDir(o);
  host.NewViewer = bridge::NewAppViewer;
  if (o.support) {
    // The audit trail outlives the wiped run, under a key store of its own.
    auto auditKeys = keystore::NewDPAPI(o.auditKeysDir());
    if (!auditKeys) {
      log.Error("audit keystore", {{"err", auditKeys.error()}});
      return startFail("kestrova: audit keystore:", auditKeys.error());
    }
    host.AuditDir = o.auditDir();
    host.AuditKeystore = *auditKeys;
    host.SupportDir = o.sup.supportLocal;
  }
  return host;
}

// The runtime's loops on a thread of their own while the page engine runs, until the user
// quits, the process is told to end or the display goes away (a logout). False for the last:
// the program then ends as on a quit, with a failure status.
bool runUntilQuit(const base::Context& ctx, const base::CancelFunc& cancel, webview::GtkApp* ui,
                  const std::shared_ptr<app::Runtime>& rt, const base::Logger& log,
                  const Build& build) {
  // The stop reads the loops' result once.
  auto loops = runtimeLoops::Start([rt](const base::Context& c) { return rt->Run(c); }, ctx);
  {
    // Termination quits as the tray's quit item does; without the handlers only the tray quits.
    // They are in place before "started" is logged: whoever waits for that line (a supervisor,
    // a script) may end the program at once, and must get the orderly way out, the support
    // run's finish included, not the default end of the process.
    auto watch = terminationWatch::Start([ui] { ui->Quit(); });
    log.Info(
        "started",
        {{"version", build.version}, {"edition", build.EditionName()}, {"platform", kPlatform}});
    ui->Run();
  }
  cancel();
  loops->Stop(log);
  const bool lost = ui->DisplayLost();
  if (lost) log.Error("the connection to the display broke");
  log.Info("stopped");
  return !lost;
}

// The desktop program from the checked options on (the steps after parsing).
int desktop(options& o, const std::vector<std::string>& args, std::ostream& err, const Build& build,
            const modeEnv& env) {
  // The order of these four is the order of the way out, backwards: every object below is
  // gone (the log closed, the page engine ended) before the clean-ups run, the support handle
  // (with the identity lock) outlives them, and the single-instance lock goes last: until
  // then a new start hands over instead of running beside a run that is still finishing.
  std::unique_ptr<webview::Instance> instance;
  std::optional<app::SupportKeep> keep;
  cleanups armed;
  std::unique_ptr<webview::GtkApp> application;  // the shell, made below, must not outlive it

  std::vector<app::Option> appOptions{app::WithEdition(build.EditionName())};
  if (o.support) {
    if (base::Error e = startSupportEdition(o, keep, armed, appOptions, err))
      return startFailed(err, "kestrova:", e, o.dataDirAbs);
  }
  if (base::Error e = paths::MakePrivateDirs(o.dataDirAbs)) {
    return startFailed(err, "kestrova: data directory:", e, o.dataDirAbs);
  }

  auto shell = std::make_unique<app::Shell>();
  if (o.support) shell->QuitOnMainClose();

  // One instance per data directory (per session for the support edition): a second start
  // hands its command line over, the first shows its main window, and the second exits at once
  // with none of the clean-ups.
  auto runtimeDir = webview::RuntimeDir();
  if (!runtimeDir) return startFailed(err, "kestrova:", runtimeDir.error(), o.dataDirAbs);
  app::Shell* shellPtr = shell.get();
  // The instance outlives the shell: a start handed over after the shell is gone is told to
  // exit and shown nothing.
  auto handoverTo = std::make_shared<handoverTarget>(shellPtr);
  auto acquired = webview::Instance::Acquire(
      *runtimeDir, o.instanceID(), args,
      [handoverTo](std::vector<std::string>) { handoverTo->ShowMain(); });
  if (!acquired) return startFailed(err, "kestrova:", acquired.error(), o.dataDirAbs);
  if (!*acquired) {
    armed.disarm();  // a fresh run directory stays for the next start's sweep
    return 0;
  }
  instance = std::move(*acquired);
  struct forgetShell {
    std::shared_ptr<handoverTarget> target;
    ~forgetShell() { target->Forget(); }
  } shellGone{handoverTo};

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  armed.arm(cancel);
  auto made = openPages(o, ctx, cancel);
  if (!made) return startFailed(err, "kestrova:", made.error(), o.dataDirAbs);
  application = std::move(*made);
  webview::GtkApp* ui = application.get();

  auto log = openLog(o.dataDirAbs);
  if (!log) return startFailed(err, "kestrova:", log.error(), o.dataDirAbs);
  if (o.support) {
    if (base::Error e = app::SweepSupportRuns(o.sup.supportTemp, o.dataDirAbs)) {
      log->Warn("remove old support runs", {{"err", e}});
    }
  }
  auto opened = openRuntime(o, build, *log);
  if (!opened) return startFailed(err, opened.error().prefix, opened.error().err, o.dataDirAbs);
  std::shared_ptr<app::Runtime> rt = opened->rt;

  auto appService = newAppService(std::move(appOptions), o, build, ui, rt, shellPtr);
  if (base::Error e = ui->Bind(appService->Bind())) {
    log->Error("attach shell", {{"err", e}});
    return startFailed(err, "kestrova:", e, o.dataDirAbs);
  }

  // The update checks end with the application's context, or with the group on a way out.
  base::TaskGroup setupTasks(ctx);
  registerSetup(*ui, ui->core(), o, build, env, *log, setupTasks);

  auto host = hostOptions(o, build, env, *log, opened->store, shellPtr);
  if (!host) return startFailed(err, host.error().prefix, host.error().err, o.dataDirAbs);
  auto hostCloser = app::AttachHost(ctx, *ui, *rt, std::move(*host));
  if (!hostCloser) {
    log->Error("attach host", {{"err", hostCloser.error()}});
    return startFailed(err, "kestrova:", hostCloser.error(), o.dataDirAbs);
  }
  // Every later way out closes the host (its sessions end "host_closed", the audit log last)
  // before the runtime, the log and the page engine go.
  struct closeHost {
    app::HostCloser fn;
    ~closeHost() { fn(); }
  } hostGuard{std::move(*hostCloser)};

  auto registry = o.support ? app::SupportRegistry() : app::DefaultRegistry();
  base::Error attached = registry ? shell->Attach(ctx, ui, *registry) : registry.error();
  if (attached) {
    log->Error("attach shell", {{"err", attached}});
    return startFailed(err, "kestrova:", attached, o.dataDirAbs);
  }
  rt->SetStatusSink([shellPtr](app::Status s) { shellPtr->OnStatus(s); });
  if (!runUntilQuit(ctx, cancel, ui, rt, *log, build)) {
    err << "kestrova: the connection to the display broke\n";
    return 1;
  }
  return 0;
}

}  // namespace

std::string startFailureAdvice(const base::Error& e, const fs::path& dataDir) {
  const std::string folder = dataDir.empty() ? "its data folder" : dataDir.string();
  if (auto code = base::SystemCode(e)) {
    switch (code->value()) {
      case ENOSPC:
      case EDQUOT:
        return "The disk that holds " + folder +
               " is full. Free some space on it, then start Kestrova again.";
      case EACCES:
      case EPERM:
      case EROFS:
        return "Kestrova may not write to " + folder +
               ". Make sure your account owns that folder and may write to it, then start "
               "Kestrova again.";
      default:
        break;
    }
  }
  return "Start Kestrova again. If this comes back, start it from a terminal with \"kestrova\" "
         "to see what it reports, and give that text to whoever supports your computer.";
}

base::Result<base::Logger> openLog(const fs::path& dataDir) {
  const fs::path dir = dataDir / "logs";
  if (base::Error e = paths::MakePrivateDirs(dir)) {
    return base::Fail(base::Errorf("create log directory: %w", e));
  }
  auto sink = base::FileSink::Open(dir / "kestrova.log");
  if (!sink) return base::Fail(base::Errorf("open log file: %w", sink.error()));
  return base::Logger(*sink);
}

base::Result<std::shared_ptr<keystore::Store>> openKeystore(const options& o) {
  if (o.support) return keystore::NewDPAPI(o.keysDir());
  return keystore::Default(app::KeystoreName(o.dataDirAbs, o.defaultDir));
}

std::string keystoreDir(const options& o) {
  if (o.support) return o.keysDir();
  auto data = paths::LocalAppData();
  if (!data) return "";
  return (*data / app::KeystoreName(o.dataDirAbs, o.defaultDir)).string();
}

std::string autostartExe(const options& o, const modeEnv& env) {
  if (o.support) return "";
  auto self = env.executable();
  if (!self || self->empty()) return "";
  std::error_code ec;
  fs::path resolved = fs::canonical(*self, ec);
  return ec ? *self : resolved.string();
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        const Build& build, const modeEnv& env) {
  std::vector<std::string> rest;
  if (auto code = preRun(args, err, build, env, &rest)) return *code;
  auto parsed = parseOptions(rest, err, build);
  if (!parsed) {
    if (base::Is(parsed.error(), ErrHelp)) {
      printUsage(out, build);
      return 0;
    }
    return fail(err, "kestrova:", parsed.error(), 2);
  }
  if (parsed->version) {
    out << "kestrova " << build.version << " (" << build.EditionName() << " edition, linux)\n";
    return 0;
  }
  return desktop(*parsed, rest, err, build, env);
}

}  // namespace kestrova::cmd
