#include "desktop/install/service.h"

#include <utility>

#include "base/context.h"
#include "base/json.h"
#include "base/task.h"
#include "desktop/install/deploy.h"
#include "desktop/install/elevated.h"
#include "update/errors.h"

namespace kestrova::install {
namespace {

// Runs a callback handed to us; what it throws becomes the answer fallback.
bool ask(const std::function<bool()>& fn, bool fallback) {
  bool answer = fallback;
  base::IgnoreError(base::CatchPanicVoid([&] { answer = fn(); }),
                    "a predicate that throws gives the cautious answer");
  return answer;
}

// A JSON array of exactly one value of kind.
base::Result<base::JSONValue> oneArg(std::string_view args, base::JSONKind kind) {
  auto v = base::ParseJSON(args);
  if (!v || v->kind != base::JSONKind::kArray || v->items.size() != 1 || v->items[0].kind != kind) {
    return base::Fail(ErrBadArguments);
  }
  return std::move(v->items[0]);
}

}  // namespace

std::string State::JSON() const {
  base::JSONWriter w;
  w.BeginObject()
      .Key("mode")
      .String(mode)
      .Key("running_from")
      .String(running_from)
      .Key("installed_machine")
      .Bool(installed_machine)
      .Key("installed_user")
      .Bool(installed_user)
      .Key("offer")
      .Bool(offer)
      .Key("version")
      .String(version)
      .EndObject();
  return w.Take();
}

std::string Result::JSON() const {
  base::JSONWriter w;
  w.BeginObject().Key("code").String(code).EndObject();
  return w.Take();
}

Service::Service(ServiceConfig cfg)
    : cfg_(std::move(cfg)), log_(cfg_.Logger ? *cfg_.Logger : base::StderrLogger()) {}

std::shared_ptr<Service> NewService(ServiceConfig cfg) {
  return std::make_shared<Service>(std::move(cfg));
}

State Service::GetState() const {
  State s{.mode = cfg_.Mode, .running_from = std::string(RunningPortable), .version = cfg_.Version};
  if (auto layout = Detect(cfg_.Self, cfg_.Env)) s.running_from = layout->Scope;
  if (cfg_.Sys.Reg) {
    auto [machine, user] = Installed(*cfg_.Sys.Reg);
    s.installed_machine = machine;
    s.installed_user = user;
  }
  s.offer = s.mode == ModeApp && s.running_from == RunningPortable && !s.installed_machine &&
            !s.installed_user;
  return s;
}

std::string Service::GetSystemLanguage() const {
  if (!cfg_.Language) return "";
  std::string tag;
  base::IgnoreError(base::CatchPanicVoid([&] { tag = cfg_.Language(); }),
                    "no language is an answer the page handles");
  return tag;
}

base::Error Service::Close() {
  if (cfg_.Mode == ModeApp) return ErrCloseInApp;
  if (cfg_.Quit) {
    base::IgnoreError(base::CatchPanicVoid(cfg_.Quit), "nothing is left to do for this window");
  }
  return {};
}

Result Service::fail(std::string_view op, const base::Error& err) const {
  log_.Warn(op, {{"err", err}});
  return Result{std::string(CodeFailed)};
}

void Service::machineDesktopEntry(const Layout& layout, bool wanted) const {
  auto desktop = absDir("UserDesktop", cfg_.Env.UserDesktop);
  if (!desktop) {
    // Without a desktop folder there is no old entry to remove either.
    if (wanted) log_.Warn("install: desktop shortcut", {{"err", desktop.error()}});
    return;
  }
  const std::string link = *desktop + "/" + std::string(kShortcutName);
  base::Error err;
  if (wanted) {
    err = cfg_.Sys.Links->Create(link, layout.Exe, layout.Dir, std::string(kDisplayName));
  } else {
    err = removeFile(*cfg_.Sys.Files, link);
  }
  if (err) log_.Warn("install: desktop shortcut", {{"err", err}});
}

Result Service::Install(const Request& req) {
  if (cfg_.Mode == ModeUninstall) return Result{std::string(CodeRefused)};
  if (cfg_.Busy && ask(cfg_.Busy, true)) return Result{std::string(CodeBusy)};
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return Result{std::string(CodeBusy)};

  auto layout = LayoutFor(req.scope, cfg_.Env);
  if (!layout) return fail("install layout", layout.error());

  if (layout->Scope == ScopeMachine) {
    if (!cfg_.Elevator) return fail("install", ErrNoElevation);
    std::vector<std::string> args{std::string(kInstallElevated)};
    if (req.desktop_shortcut) args.emplace_back(kDesktopShortcutArg);
    auto [ctx, cancel] =
        base::WithTimeout(base::Context::Background(), *cfg_.Sys.Clock, kElevatedTimeout);
    base::Error err = cfg_.Elevator->RunElevated(ctx, args);
    cancel();
    if (err) {
      if (base::Is(err, update::ErrElevationRefused)) return Result{std::string(CodeCancelled)};
      return fail("install (elevated)", err);
    }
    machineDesktopEntry(*layout, req.desktop_shortcut);
  } else {
    auto src = OpenSource(cfg_.Self);
    if (!src) return fail("install source", src.error());
    base::Error err =
        Deploy(cfg_.Sys, *layout, (*src)->source(), cfg_.Version, req.desktop_shortcut);
    base::IgnoreError((*src)->Close(), "read-only: the copy was verified or has failed");
    if (err) return fail("install (user)", err);
  }

  // The autostart entry belongs to the user who asked, also for a machine installation.
  if (base::Error err = SetAutostart(*cfg_.Sys.Run, req.autostart, *layout)) {
    log_.Warn("install: autostart", {{"err", err}});
  }
  log_.Info("installed",
            {{"scope", layout->Scope}, {"dir", layout->Dir}, {"version", cfg_.Version}});

  if ((cfg_.Mode == ModeApp || cfg_.Mode == ModeInstall) && cfg_.Launcher &&
      !samePath(layout->Exe, cfg_.Self)) {
    if (base::Error err =
            cfg_.Launcher->Start(layout->Exe, {std::string(kWaitPID), std::to_string(cfg_.PID)})) {
      log_.Warn("install: start the installed copy", {{"err", err}});
    } else if (cfg_.Quit) {
      base::IgnoreError(base::CatchPanicVoid(cfg_.Quit),
                        "the installed copy waits for this process either way");
    }
  }
  return Result{std::string(CodeOK)};
}

Result Service::Uninstall(bool keepData) {
  if (cfg_.Mode != ModeUninstall) return Result{std::string(CodeRefused)};
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return Result{std::string(CodeBusy)};

  // Uninstalling is done by the installed executable itself (its uninstall entry starts it).
  auto layout = Detect(cfg_.Self, cfg_.Env);
  if (!layout) return Result{std::string(CodeNotInstalled)};

  if (layout->Scope == ScopeMachine) {
    if (!cfg_.Elevator) return fail("uninstall", ErrNoElevation);
    auto [ctx, cancel] =
        base::WithTimeout(base::Context::Background(), *cfg_.Sys.Clock, kElevatedTimeout);
    base::Error err = cfg_.Elevator->RunElevated(ctx, {std::string(kUninstallElevated)});
    cancel();
    if (err) {
      if (base::Is(err, update::ErrElevationRefused)) return Result{std::string(CodeCancelled)};
      return fail("uninstall (elevated)", err);
    }
  } else if (base::Error err = Undeploy(true, cfg_.Sys, *layout)) {
    log_.Warn("uninstall", {{"err", err}});
  }
  if (base::Error err = UninstallUser(keepData, cfg_.Sys, cfg_.Env)) {
    log_.Warn("uninstall user data", {{"err", err}});
  }
  log_.Info("uninstalled", {{"scope", layout->Scope}, {"keep_data", keepData}});
  return Result{std::string(CodeOK)};
}

namespace internal {

base::Result<Request> parseRequest(std::string_view args) {
  auto obj = oneArg(args, base::JSONKind::kObject);
  if (!obj) return base::Fail(obj.error());
  Request req;
  if (const base::JSONValue* v = obj->Find("scope"); v && v->kind != base::JSONKind::kNull) {
    if (v->kind != base::JSONKind::kString) return base::Fail(ErrBadArguments);
    req.scope = v->text;
  }
  for (auto [name, field] : {std::pair{"desktop_shortcut", &req.desktop_shortcut},
                             std::pair{"autostart", &req.autostart}}) {
    const base::JSONValue* v = obj->Find(name);
    if (!v || v->kind == base::JSONKind::kNull) continue;
    if (v->kind != base::JSONKind::kBool) return base::Fail(ErrBadArguments);
    *field = v->boolean;
  }
  return req;
}

}  // namespace internal

webview::Service PageService(std::shared_ptr<Service> svc) {
  using Args = std::string_view;
  using Ctx = webview::CallContext;
  using Reply = base::Result<std::string>;
  webview::Service out;
  out.name = std::string(kServiceName);
  out.methods.emplace_back("GetState",
                           [svc](const Ctx&, Args) -> Reply { return svc->GetState().JSON(); });
  out.methods.emplace_back("GetSystemLanguage", [svc](const Ctx&, Args) -> Reply {
    base::JSONWriter w;
    w.String(svc->GetSystemLanguage());
    return w.Take();
  });
  out.methods.emplace_back("Install", [svc](const Ctx&, Args args) -> Reply {
    auto req = internal::parseRequest(args);
    if (!req) return base::Fail(req.error());
    return svc->Install(*req).JSON();
  });
  out.methods.emplace_back("Uninstall", [svc](const Ctx&, Args args) -> Reply {
    auto keep = oneArg(args, base::JSONKind::kBool);
    if (!keep) return base::Fail(keep.error());
    return svc->Uninstall(keep->boolean).JSON();
  });
  out.methods.emplace_back("Close", [svc](const Ctx&, Args) -> Reply {
    if (base::Error err = svc->Close()) return base::Fail(err);
    return std::string("null");
  });
  return out;
}

}  // namespace kestrova::install
