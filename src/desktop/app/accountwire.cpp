#include "desktop/app/accountwire.h"

#include <variant>

#include "base/format.h"
#include "desktop/app/runtime_internal.h"

namespace kestrova::app {

namespace internal {

base::Error accountGuard::AllowWidening(const base::Context&, account::Action action) {
  if (controlActive_ && controlActive_(action)) return ErrControlActive;
  return {};
}

base::Error accountGuard::ConfirmLink(const base::Context& ctx, std::string_view label) {
  if (!verifyUser_) return ErrNoUserCheck;
  return verifyUser_(ctx, label);
}

accountClientConfig runtimeAccountClientConfig(Runtime& rt) {
  auto& r = rt.impl();
  accountClientConfig c;
  c.baseURL = r.base;
  if (r.api) {
    accountclient::APIAuth auth;
    auth.DeviceID = r.dev->ID();
    // The host is wired before the first enrolment, and an identity reset changes the ID.
    auth.CurrentID = [dev = r.dev] { return dev->ID(); };
    auth.Sign = [dev = r.dev](crypto::ByteView msg) -> base::Result<crypto::Bytes> {
      auto sig = dev->Sign(msg);
      return crypto::Bytes(sig.begin(), sig.end());
    };
    auth.RootCAs = r.cfg.APIRoots;
    c.auth = std::move(auth);
  }
  if (r.edge) c.transport = r.edge->transport();
  return c;
}

base::Result<std::shared_ptr<accountclient::Client>> newRuntimeClient(Runtime& rt) {
  auto c = runtimeAccountClientConfig(rt);
  return accountclient::Client::New(c.baseURL, std::move(c.auth), nullptr, c.transport);
}

namespace {
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}
}  // namespace

std::function<bool(std::string_view host)> webHostCheck(std::string_view base) {
  std::string_view h = base;
  if (h.size() > 7 && h.starts_with("https://")) h.remove_prefix(8);
  if (auto i = h.rfind(':'); i != std::string_view::npos) h = h.substr(0, i);
  std::string_view rest;
  if (h.starts_with("edge.") && h.size() > 4) {
    rest = h.substr(5);
  } else if (h.starts_with("api.")) {
    rest = h.substr(4);
  } else {
    return [](std::string_view) { return false; };
  }
  if (rest.empty()) return [](std::string_view) { return false; };
  return
      [want = "go." + std::string(rest)](std::string_view host) { return equalFold(host, want); };
}

void historyFollower::Emit(std::string_view name, const account::Payload& payload) {
  if (inner_) inner_->Emit(name, payload);
  if (name == "account:state") {
    const auto* st = std::get_if<account::State>(&payload);
    if (!st) return;
    if (st->signed_in) {
      // Never on the emitting task: the upload may wait on the network.
      auto rec = h_->Recorder;
      h_->tasks->Go([rec](const base::Context& ctx) {
        rec->Retry(ctx);
        return base::Error();
      });
    } else {
      h_->gate->Invalidate();
      h_->Recorder->SignedOut();
    }
  } else if (name == "account:changed") {
    const auto* ch = std::get_if<account::Changed>(&payload);
    if (ch && ch->scope == "profile") h_->gate->Invalidate();
  }
}

}  // namespace internal

// ---- The account service

base::Result<AccountService> NewAccountService(Runtime& rt, accountauth::ControlFunc controlActive,
                                               accountauth::VerifyFunc verifyUser,
                                               std::function<base::Error(std::string_view)> openURL,
                                               std::shared_ptr<account::Emitter> emitter) {
  auto client = internal::newRuntimeClient(rt);
  if (!client) return base::Fail(client.error());
  auto& r = rt.impl();
  account::Config cfg;
  cfg.api = account::ClientAPI(*client);
  cfg.guard =
      std::make_shared<internal::accountGuard>(std::move(controlActive), std::move(verifyUser));
  cfg.emitter = std::move(emitter);
  cfg.syncer = [&rt](const base::Context& ctx) { return rt.PresenceSync(ctx); };
  cfg.device_id = [dev = r.dev] { return dev->ID(); };
  cfg.sign = [dev = r.dev](crypto::ByteView msg) -> base::Result<crypto::Bytes> {
    auto sig = dev->Sign(msg);
    return crypto::Bytes(sig.begin(), sig.end());
  };
  cfg.open_url = std::move(openURL);
  cfg.verify_host = internal::webHostCheck(r.base);
  auto svc = account::Service::New(std::move(cfg));
  if (!svc) return base::Fail(svc.error());
  rt.SetAccountFeed(
      [s = *svc](const base::Context& ctx, base::Queue<std::shared_ptr<const kep::Message>>& q) {
        s->Feed(ctx, q);
      });
  AccountService out;
  out.service = *svc;
  out.close = [&rt] { rt.SetAccountFeed(nullptr); };
  return out;
}

// ---- The session history

std::shared_ptr<account::Emitter> AccountHistory::FollowAccount(
    std::shared_ptr<account::Emitter> inner) {
  return std::make_shared<internal::historyFollower>(std::move(inner), shared_from_this());
}

std::shared_ptr<accounthistory::AuditLog> AccountHistory::TapAudit(
    std::shared_ptr<accounthistory::AuditLog> log) {
  return accounthistory::TapAudit(std::move(log), Recorder);
}

accounthistory::EmitFunc AccountHistory::TapEmitter(accounthistory::EmitFunc emit) {
  return accounthistory::TapEmitter(std::move(emit), Recorder);
}

base::Result<std::shared_ptr<AccountHistory>> NewAccountHistory(accounthistory::DoFunc api,
                                                                std::string_view dir,
                                                                std::function<bool()> signedIn,
                                                                std::optional<base::Logger> log) {
  if (!api || !signedIn || dir.empty()) return base::Fail(ErrHistoryOptions);
  auto gate = std::make_shared<accounthistory::ProfileGate>();
  gate->SignedIn = std::move(signedIn);
  gate->API = api;
  auto queue = std::make_shared<accounthistory::Queue>(std::filesystem::path(dir) /
                                                       std::string(accounthistory::kQueueFile));
  auto sender = std::make_shared<accounthistory::HTTPSender>();
  sender->API = std::move(api);
  auto reporter = std::make_shared<accounthistory::Reporter>(queue, gate, sender);
  auto rec = std::make_shared<accounthistory::Recorder>(std::move(reporter), std::move(log));
  return std::make_shared<AccountHistory>(std::move(rec), std::move(gate));
}

base::Result<std::shared_ptr<AccountHistory>> NewRuntimeAccountHistory(
    Runtime& rt, std::string_view dir, std::function<bool()> signedIn,
    std::optional<base::Logger> log) {
  auto client = internal::newRuntimeClient(rt);
  if (!client) return base::Fail(client.error());
  accounthistory::DoFunc api = [c = *client](const base::Context& ctx, std::string_view method,
                                             std::string_view path, std::string_view body,
                                             std::string_view contentType) {
    return c->Do(ctx, method, path, body, contentType);
  };
  return NewAccountHistory(std::move(api), dir, std::move(signedIn), std::move(log));
}

std::shared_ptr<AccountHistory> newAccountHistory(const base::Context& ctx, Runtime& rt,
                                                  std::string_view dataDir,
                                                  std::optional<base::Logger> log,
                                                  std::function<bool()> signedIn,
                                                  std::function<bool()> relayOnly) {
  auto h = NewRuntimeAccountHistory(rt, dataDir, std::move(signedIn), log);
  if (!h) {
    if (log) log->Warn("the account session history is off", {{"err", h.error()}});
    return nullptr;
  }
  auto history = *h;
  history->Recorder->SetViewerRelayOnly(std::move(relayOnly));
  history->tasks = std::make_shared<base::TaskGroup>(ctx);
  history->tasks->Go([rec = history->Recorder](const base::Context& c) {
    rec->Run(c);
    return base::Error();
  });
  return history;
}

std::function<void(const session::Event&)> hostTransport(
    std::shared_ptr<accounthistory::Recorder> rec) {
  return [rec = std::move(rec)](const session::Event& ev) {
    if (ev.Kind == session::EventAccepted) {
      if (ev.RelayOnly) rec->SetTransport(ev.SID, accounthistory::kTURN);
    } else if (ev.Kind == session::EventTransport) {
      if (ev.Pair) {
        rec->SetTransport(ev.SID,
                          ev.Pair->Relayed() ? accounthistory::kTURN : accounthistory::kP2P);
      }
    }
  };
}

std::function<void(std::string_view sid, bool relayed)> viewerTransport(
    std::shared_ptr<accounthistory::Recorder> rec) {
  return [rec = std::move(rec)](std::string_view sid, bool relayed) {
    rec->SetTransport(sid, relayed ? accounthistory::kTURN : accounthistory::kP2P);
  };
}

}  // namespace kestrova::app
