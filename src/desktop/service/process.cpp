#include "desktop/service/process.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "base/format.h"
#include "base/task.h"
#include "desktop/service/service_config.h"
#include "platform/daemon/daemon.h"
#include "platform/sessions/sessions.h"
#include "platform/sessions/watch.h"
#include "platform/svcmgr/svcmgr.h"
#include "platform/x11/hostaccess.h"
#include "winsec/pipe.h"

namespace kestrova::service {
namespace {

base::Result<std::string> procSelfExe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Fail(base::Error::FromErrno(ec.value(), "read /proc/self/exe"));
  return p.string();
}

}  // namespace

serviceExit handler::Execute(base::Queue<serviceRequest>& requests,
                             base::Queue<serviceStatus>& status) {
  const base::Context bg;
  // A report the dispatcher no longer takes (its reporting failed) is dropped.
  auto report = [&](uint32_t state, uint32_t accepts) {
    base::IgnoreError(status.Send(bg, serviceStatus{state, accepts, 0, 0}),
                      "a closed status queue means the dispatcher has stopped listening");
  };
  report(kStateStartPending, 0);

  auto exe = cfg_.ownExe ? cfg_.ownExe() : procSelfExe();
  if (!exe) {
    cfg_.log.Error("locate own executable", {{"err", exe.error()}});
    return {true, 1};
  }

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  acceptConfig ac;
  ac.exe = *exe;
  ac.log = cfg_.log;
  Installation inst(cfg_.install);
  std::tie(ac.installDir, ac.installErr) = inst.checkInstall(*exe);
  if (ac.installErr) {
    cfg_.log.Error("the secure desktop stays unavailable", {{"err", ac.installErr}});
  }
  ac.pipe = cfg_.pipe;
  ac.sessions = cfg_.sessions;
  ac.startHelper = cfg_.startHelper;
  if (!ac.startHelper && !cfg_.helperAccount) {
    // Never start a helper as root: without its account the secure desktop stays away.
    ac.startHelper = [](const std::string&,
                        uint32_t) -> base::Result<std::unique_ptr<HelperProcess>> {
      return base::Fail(base::Errorf("helper account %s not found", kHelperAccount));
    };
  }
  ac.secureDisplay = cfg_.secureDisplay;
  if (cfg_.helperAccount) ac.helperAccount = *cfg_.helperAccount;
  ac.sas = cfg_.sas;
  ac.clock = cfg_.clock;
  ac.retryPause = cfg_.retryPause;
  std::function<base::Error(bool)> access = cfg_.secureAccess;
  if (!access && !cfg_.secureDisplay.empty() && cfg_.helperAccount &&
      !cfg_.helperAccountName.empty()) {
    access = [d = x11::DisplayAuth{cfg_.secureDisplay, cfg_.secureDisplayAuth},
              account = cfg_.helperAccountName](bool allow) {
      return allow ? x11::AllowLocalUser(d, account) : x11::DenyLocalUser(d, account);
    };
  }
  if (access) {
    if (base::Error err = access(true)) {
      cfg_.log.Error("secure display access", {{"err", err}});
    }
    ac.admitHelper = [access] { return access(true); };
  }
  acceptLoop loop(std::move(ac));

  base::TaskGroup tasks;
  tasks.Go([&loop, ctx = ctx](const base::Context&) {
    loop.run(ctx);
    return base::Error();
  });
  auto finish = [&] {
    cancel();
    base::IgnoreError(tasks.Wait(), "the accept loop's task returns no error");
    // No helper runs any more: the account needs the display no longer.
    if (access) {
      if (base::Error err = access(false)) {
        cfg_.log.Warn("secure display access", {{"err", err}});
      }
    }
  };

  report(kStateRunning, kAcceptWhileRunning);
  for (;;) {
    auto r = requests.Recv(bg);
    if (!r) {
      finish();
      return {false, 0};
    }
    switch (r->Cmd) {
      case kControlStop:
      case kControlShutdown:
        report(kStateStopPending, 0);
        finish();
        return {false, 0};
      case kControlSessionChange:
        loop.sessionChanged(r->Session);
        break;
      default:
        break;
    }
  }
}

void dispatcher::relay(const serviceRequest& r) {
  base::IgnoreError(requests_.Send(stopped_.first, r),
                    "a control that arrives after the service stopped has nobody to reach");
}

int dispatcher::run(handler& h, const std::function<base::Error(const serviceStatus&)>& report) {
  base::Queue<serviceStatus> status(1);
  serviceExit exit;
  base::TaskGroup body;
  body.Go([&](const base::Context&) {
    exit = h.Execute(requests_, status);
    status.Close();
    return base::Error();
  });
  bool failed = false;
  for (;;) {
    auto st = status.Recv(base::Context::Background());
    if (!st) break;
    if (failed) continue;
    base::Error err = base::CatchPanic([&] { return report(*st); });
    if (err) {
      failed = true;
      // The body ends through its requests; its further reports are taken and dropped.
      requests_.Close();
    }
  }
  base::IgnoreError(body.Wait(), "the body's task returns no error");
  stopped_.second();
  requests_.Close();
  if (failed) return 1;
  if (exit.code == 0) return 0;
  return static_cast<int>(exit.code > 255 ? 1 : exit.code);
}

base::Error notifyStatus(const serviceStatus& s) {
  if (s.State == kStateRunning) return daemon::Notify("READY=1");
  if (s.State == kStateStopPending) return daemon::Notify("STOPPING=1");
  return {};
}

std::string eventLogHandler::Text(std::string_view msg, std::span<const base::Field> fields) {
  std::string text(msg);
  for (const base::Field& f : fields) {
    text += ' ';
    text += f.key();
    text += '=';
    text += f.Text();
  }
  return text;
}

void eventLogHandler::Write(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  l_->Report(base::Level::kInfo, line);
}

void eventLogHandler::Entry(base::Time, base::Level level, std::string_view msg,
                            std::span<const base::Field> fields) {
  l_->Report(level, Text(msg, fields));
}

serviceRequest requestOf(uint32_t type, const std::string& session, bool known) {
  serviceRequest r;
  r.Cmd = kControlSessionChange;
  r.Session.Type = type;
  r.Session.Known = known;
  r.Session.Session = known ? winsec::SessionNumber(session) : 0;
  return r;
}

base::Result<int> runService(serviceConfig cfg) {
  auto signals = daemon::TerminationSignals::Install();
  if (!signals) return base::Fail(base::Errorf("run service: %w", signals.error()));
  sessions::StateSource& states = cfg.states ? *cfg.states : sessions::SystemStates();
  base::Clock& clock = *cfg.clock;
  const base::Duration period =
      cfg.watchPeriod > base::Duration::zero() ? cfg.watchPeriod : kSessionWatchPeriod;

  dispatcher d;
  base::TaskGroup senders;
  senders.Go([&](const base::Context& ctx) {
    while (!(*signals)->Wait(ctx)) d.relay(serviceRequest{kControlStop, {}});
    return base::Error();
  });
  senders.Go([&](const base::Context& ctx) {
    sessions::Watch(ctx, states, clock, period, [&](const sessions::Change& c) {
      d.relay(requestOf(static_cast<uint32_t>(c.type), c.session, c.known));
    });
    return base::Error();
  });
  handler h(std::move(cfg));
  const int code = d.run(h, notifyStatus);
  senders.Cancel();
  base::IgnoreError(senders.Wait(), "the senders' tasks return no error");
  return code;
}

void loadSettings(serviceConfig& cfg) {
  auto settings = loadServiceSettings(cfg.install.record_dir);
  if (!settings) {
    // The service still runs: clients connect, but no helper can start.
    cfg.log.Error("service config", {{"err", settings.error()}});
    settings = serviceSettings{};
  }
  cfg.secureDisplay = settings->secureDisplay;
  cfg.secureDisplayAuth = settings->secureDisplayAuth;
  svcmgr::SystemAccounts accounts;
  auto ids = accounts.Lookup(settings->helperAccount);
  if (!ids) {
    cfg.log.Error("helper account", {{"err", ids.error()}});
  } else if (!*ids) {
    cfg.log.Error("helper account",
                  {{"err", base::Errorf("%s not found", settings->helperAccount)}});
  } else if ((*ids)->uid == 0 || (*ids)->gid == 0) {
    cfg.log.Error("helper account",
                  {{"err", base::Errorf("%s is a root account", settings->helperAccount)}});
  } else {
    cfg.helperAccount = winsec::HelperAccount{(*ids)->uid, (*ids)->gid};
    cfg.helperAccountName = settings->helperAccount;
  }
}

base::Result<int> RunService() {
  serviceConfig cfg;
  cfg.log = base::Logger(
      std::make_shared<eventLogHandler>(daemon::OpenSyslog(std::string(kServiceLogName))));
  loadSettings(cfg);
  return runService(std::move(cfg));
}

base::Result<std::unique_ptr<Client>> dialService(const base::Context& ctx, std::string_view pipe,
                                                  base::Logger log) {
  auto conn = winsec::Dial(ctx, pipe);
  if (!conn) return base::Fail(conn.error());
  if (base::Error err = winsec::CheckServer(**conn)) {
    base::IgnoreError((*conn)->Close(), "closing a socket always succeeds");
    return base::Fail(err);
  }
  return NewClient(ctx, PipeOf(std::move(*conn)), std::move(log));
}

base::Result<std::unique_ptr<Client>> DialService(const base::Context& ctx, base::Logger log) {
  return dialService(ctx, winsec::kServicePipe, std::move(log));
}

}  // namespace kestrova::service
