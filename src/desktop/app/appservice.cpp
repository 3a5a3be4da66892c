#include "desktop/app/appservice.h"

#include <optional>

#include "base/format.h"
#include "base/json.h"
#include "desktop/app/tray_internal.h"
#include "desktop/syslang/syslang.h"
#include "platform/net/http.h"
#include "platform/procinfo/procinfo.h"

namespace kestrova::app {
namespace {

constexpr base::Duration kNetworkCheckLimit = base::seconds(25);
constexpr base::Duration kResetLimit = base::seconds(30);
constexpr std::string_view kHelpLanguages[] = {"en"};
constexpr std::string_view kHelpHostLabels[] = {"api", "edge", "go"};

class RuntimeSource final : public IdentitySource {
 public:
  explicit RuntimeSource(Runtime* rt) : rt_(rt) {}
  IdentityInfo Identity() override { return rt_->Identity(); }
  base::Error ResetIdentity(const base::Context& ctx) override { return rt_->ResetIdentity(ctx); }

 private:
  Runtime* const rt_;
};

// The call's arguments: a JSON array with exactly want entries.
base::Result<base::JSONValue> Args(std::string_view method, std::string_view args, size_t want) {
  auto v = base::ParseJSON(args);
  if (!v.has_value() || v->kind != base::JSONKind::kArray || v->items.size() != want) {
    return base::Fail(base::Errorf("app: %s: want %d arguments", method, want));
  }
  return v;
}

std::string JSONString(std::string_view s) {
  base::JSONWriter w;
  w.String(s);
  return w.Take();
}

base::Result<std::string> NullOr(const base::Error& err) {
  if (err) return base::Fail(err);
  return std::string("null");
}

}  // namespace

std::shared_ptr<IdentitySource> RuntimeIdentity(Runtime* rt) {
  return std::make_shared<RuntimeSource>(rt);
}

std::string NetworkDiagnostics::ToJSON() const {
  base::JSONWriter w;
  w.BeginObject().Key("inbound_udp").String(InboundUDP).Key("command").String(Command);
  w.EndObject();
  return w.Take();
}

Option WithEdition(std::string_view edition) {
  return [e = std::string(edition == kEditionSupport ? kEditionSupport : kEditionFull)](App& a) {
    a.edition_ = e;
  };
}

Option WithKeepID(std::function<bool()> get, std::function<base::Error(bool)> set) {
  return [get = std::move(get), set = std::move(set)](App& a) {
    a.keep_get_ = get;
    a.keep_set_ = set;
  };
}

Option WithHelp(HelpConfig help) {
  return [help = std::move(help)](App& a) { a.help_ = help; };
}

namespace {

class runtimeRetrier final : public Retrier {
 public:
  explicit runtimeRetrier(Runtime* rt) : rt_(rt) {}
  void RetryNow() override { rt_->RetryNow(); }

 private:
  Runtime* rt_;
};

class processRemedies final : public Remedies {
 public:
  processRemedies(std::string edition, Relauncher relaunch, Runtime* rt)
      : edition_(std::move(edition)), relaunch_(std::move(relaunch)) {
    if (rt != nullptr) retrier_.emplace(rt);
  }
  base::Error Restart() override { return app::Restart(edition_, relaunch_); }
  base::Error RetryConnection() override {
    return app::RetryConnection(retrier_ ? &*retrier_ : nullptr);
  }

 private:
  std::string edition_;
  Relauncher relaunch_;
  std::optional<runtimeRetrier> retrier_;
};

}  // namespace

std::shared_ptr<Remedies> ProcessRemedies(std::string edition, Relauncher relaunch, Runtime* rt) {
  return std::make_shared<processRemedies>(std::move(edition), std::move(relaunch), rt);
}

Option WithRemedies(std::shared_ptr<Remedies> remedies) {
  return [remedies = std::move(remedies)](App& a) { a.remedies_ = remedies; };
}

Option WithNetworkCheck(std::function<netdiag::Result(const base::Context&)> check) {
  return [check = std::move(check)](App& a) { a.network_check_ = check; };
}

Option WithSystemLanguage(std::function<std::string()> language) {
  return [language = std::move(language)](App& a) { a.system_language_ = language; };
}

Option WithClock(base::Clock& clock) {
  return [c = &clock](App& a) { a.clock_ = c; };
}

App::App(std::shared_ptr<IdentitySource> src,
         std::function<void(std::map<std::string, std::string>)> on_labels,
         std::vector<Option> options)
    : src_(std::move(src)),
      on_labels_(std::move(on_labels)),
      network_check_(checkInboundUDP),
      system_language_([] { return syslang::Tag(); }) {
  for (const auto& opt : options) {
    if (opt) opt(*this);
  }
}

std::unique_ptr<App> NewApp(std::shared_ptr<IdentitySource> src,
                            std::function<void(std::map<std::string, std::string>)> on_labels,
                            std::vector<Option> options) {
  return std::make_unique<App>(std::move(src), std::move(on_labels), std::move(options));
}

IdentityInfo App::GetIdentity() { return src_->Identity(); }

bool App::GetKeepID() {
  if (edition_ != kEditionSupport || !keep_get_) return false;
  return keep_get_();
}

base::Error App::SetKeepID(bool keep) {
  if (edition_ != kEditionSupport || !keep_set_) return ErrKeepIDUnavailable;
  return keep_set_(keep);
}

NetworkDiagnostics App::GetNetworkDiagnostics(const base::Context& parent) {
  auto [ctx, cancel] = base::WithTimeout(parent, *clock_, kNetworkCheckLimit);
  netdiag::Result r = network_check_(ctx);
  cancel();
  if (r.state.empty()) r.state = netdiag::kStateUnknown;
  return NetworkDiagnostics{r.state, r.command};
}

base::Error App::OpenHelp() {
  if (!help_.Open) return ErrHelpUnavailable;
  std::string lang = help_.Language ? help_.Language() : std::string();
  if (lang.empty() && system_language_) lang = system_language_();
  auto url = HelpURL(help_.Server, lang);
  if (!url.has_value()) return url.error();
  if (auto err = help_.Open(*url)) return base::Errorf("open help: %w", err);
  return {};
}

base::Error App::ResetIdentity(const base::Context& parent) {
  auto [ctx, cancel] = base::WithTimeout(parent, *clock_, kResetLimit);
  base::Error err = src_->ResetIdentity(ctx);
  cancel();
  return err;
}

base::Error App::Restart() {
  if (edition_ != kEditionFull || !remedies_) return ErrRestartUnavailable;
  return remedies_->Restart();
}

base::Error App::RetryConnection() {
  if (!remedies_) return ErrRetryUnavailable;
  return remedies_->RetryConnection();
}

base::Error App::SetTrayLabels(const std::map<std::string, std::string>& labels) {
  auto accepted = internal::checkLabels(labels);
  if (!accepted.has_value()) return accepted.error();
  std::lock_guard notify(notify_mu_);
  std::map<std::string, std::string> merged;
  {
    std::lock_guard l(labels_mu_);
    for (auto& [k, v] : *accepted) labels_[k] = v;
    merged = labels_;
  }
  if (on_labels_) on_labels_(std::move(merged));
  return {};
}

webview::Service App::Bind() {
  webview::Service s;
  s.name = kAppServiceName;
  auto add = [&](const char* name, webview::Method m) {
    s.methods.emplace_back(name, std::move(m));
  };
  add("Edition",
      [this](const webview::CallContext&, std::string_view args) -> base::Result<std::string> {
        if (auto a = Args("Edition", args, 0); !a) return base::Fail(a.error());
        return JSONString(Edition());
      });
  add("GetIdentity",
      [this](const webview::CallContext&, std::string_view args) -> base::Result<std::string> {
        if (auto a = Args("GetIdentity", args, 0); !a) return base::Fail(a.error());
        return GetIdentity().ToJSON();
      });
  add("GetKeepID",
      [this](const webview::CallContext&, std::string_view args) -> base::Result<std::string> {
        if (auto a = Args("GetKeepID", args, 0); !a) return base::Fail(a.error());
        return std::string(GetKeepID() ? "true" : "false");
      });
  add("SetKeepID",
      [this](const webview::CallContext&, std::string_view args) -> base::Result<std::string> {
        auto a = Args("SetKeepID", args, 1);
        if (!a) return base::Fail(a.error());
        if (a->items[0].kind != base::JSONKind::kBool) {
          return base::Fail(base::Error::New("app: SetKeepID: want a bool"));
        }
        return NullOr(SetKeepID(a->items[0].boolean));
      });
  add("GetNetworkDiagnostics",
      [this](const webview::CallContext& c, std::string_view args) -> base::Result<std::string> {
        if (auto a = Args("GetNetworkDiagnostics", args, 0); !a) return base::Fail(a.error());
        return GetNetworkDiagnostics(c.ctx).ToJSON();
      });
  add("OpenHelp",
      [this](const webview::CallContext&, std::string_view args) -> base::Result<std::string> {
        if (auto a = Args("OpenHelp", args, 0); !a) return base::Fail(a.error());
        return NullOr(OpenHelp());
      });
  add("ResetIdentity",
      [this](const webview::CallContext& c, std::string_view args) -> base::Result<std::string> {
        if (auto a = Args("ResetIdentity", args, 0); !a) return base::Fail(a.error());
        return NullOr(ResetIdentity(c.ctx));
      });
  add("Restart",
      [this](const webview::CallContext&, std::string_view args) -> base::Result<std::string> {
        if (auto a = Args("Restart", args, 0); !a) return base::Fail(a.error());
        return NullOr(Restart());
      });
  add("RetryConnection",
      [this](const webview::CallContext&, std::string_view args) -> base::Result<std::string> {
        if (auto a = Args("RetryConnection", args, 0); !a) return base::Fail(a.error());
        return NullOr(RetryConnection());
      });
  add("SetTrayLabels",
      [this](const webview::CallContext&, std::string_view args) -> base::Result<std::string> {
        auto a = Args("SetTrayLabels", args, 1);
        if (!a) return base::Fail(a.error());
        const base::JSONValue& m = a->items[0];
        if (!m.IsObject())
          return base::Fail(base::Error::New("app: SetTrayLabels: want a map of texts"));
        std::map<std::string, std::string> labels;
        for (const auto& member : m.members) {
          if (member.value.kind != base::JSONKind::kString) {
            return base::Fail(base::Error::New("app: SetTrayLabels: want a map of texts"));
          }
          labels[member.name] = member.value.text;
        }
        return NullOr(SetTrayLabels(labels));
      });
  return s;
}

base::Result<std::string> HelpURL(std::string_view server, std::string_view language) {
  auto unavailable = [&] {
    return base::Fail(base::Errorf("server %q: %w", server, ErrHelpUnavailable));
  };
  auto u = net::ParseURL(server);
  if (!u.has_value() || u->scheme != "https") return unavailable();
  const std::string hostname = u->Hostname();
  if (hostname.empty()) return unavailable();
  const size_t dot = hostname.find('.');
  if (dot == std::string::npos || dot + 1 >= hostname.size()) return unavailable();
  const std::string_view first = std::string_view(hostname).substr(0, dot);
  bool known = false;
  for (std::string_view l : kHelpHostLabels) known = known || l == first;
  if (!known) return unavailable();
  std::string host = hostname.substr(dot + 1);
  if (!u->Port().empty()) host += ":" + u->Port();
  const std::string lang = syslang::FromName(language);
  for (std::string_view l : kHelpLanguages) {
    if (!lang.empty() && l == lang) return "https://" + host + "/" + lang + "/help";
  }
  return "https://" + host + "/help";
}

netdiag::Result checkInboundUDP(const base::Context& ctx) {
  auto exe = procinfo::SelfExe();
  if (!exe.has_value())
    return netdiag::Result{std::string(netdiag::kStateUnknown), "no_executable", ""};
  return netdiag::Check(ctx, *exe);
}

}  // namespace kestrova::app
