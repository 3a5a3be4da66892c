#include "testing/devservice/devservice.h"

#include "base/format.h"
#include "base/random.h"
#include "kep/account.h"
#include "kep/auth.h"
#include "kep/devicecert.h"
#include "kep/labels.h"
#include "testing/crl.h"

namespace kestrova::testing::devservice {

// ---- SignalConn

base::Error SignalConn::Send(std::string_view raw) {
  return ws_->WriteText(base::Context::Background(), raw);
}

base::Error SignalConn::SendMessage(const kep::Message& msg) {
  auto raw = kep::MarshalMessage(msg);
  if (!raw) return raw.error();
  return Send(*raw);
}

std::optional<std::string> SignalConn::Next(base::Duration timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return !received_.empty(); })) return std::nullopt;
  std::string out = std::move(received_.front());
  received_.pop_front();
  return out;
}

void SignalConn::Drop() { ws_->CloseNow(); }

bool SignalConn::Ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

bool SignalConn::WaitEnded(base::Duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return ended_; });
}

void SignalConn::SetAutoPong(bool on) {
  std::lock_guard lock(mu_);
  auto_pong_ = on;
}

void SignalConn::SetAutoAnswer(bool on) {
  std::lock_guard lock(mu_);
  auto_answer_ = on;
}

// ---- DevService

DevService::DevService(Options options)
    : options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : base::SystemClock()) {}

DevService::~DevService() { Close(); }

base::Result<std::unique_ptr<DevService>> DevService::New(Options options) {
  std::unique_ptr<DevService> svc(new DevService(std::move(options)));
  FakePkiOptions pkiOpts = svc->options_.pki;
  if (!pkiOpts.clock) pkiOpts.clock = &svc->clock_;
  svc->tlog_ = svc->options_.tlog_key
                   ? std::make_unique<TransparencyLog>(svc->clock_, *svc->options_.tlog_key)
                   : std::make_unique<TransparencyLog>(svc->clock_);
  pkiOpts.on_issue = [log = svc->tlog_.get(), next = pkiOpts.on_issue](crypto::ByteView der) {
    log->Add(der);
    if (next) next(der);
  };
  auto pki = FakePki::New(pkiOpts);
  if (!pki) return base::Fail(pki.error());
  svc->pki_ = std::move(*pki);
  DevService* raw = svc.get();
  svc->accounts_ = std::make_unique<AccountAPI>(
      *svc->pki_,
      [raw](std::string_view id) -> std::optional<crypto::Bytes> {
        std::lock_guard lock(raw->mu_);
        auto it = raw->registered_.find(id);
        if (it == raw->registered_.end()) return std::nullopt;
        return it->second;
      },
      svc->clock_, svc->options_.accounts);
  return svc;
}

std::string DevService::BaseURL() const { return "https://" + Addr(); }

base::Error DevService::Start(std::string_view address) {
  if (server_) return base::Error::New("dev service: already started");
  // The server's own time-outs run on the real clock, so they never show up among the timers a
  // test counts on a fake clock.
  server_ = std::make_unique<net::HttpServer>(net::ServerOptions{.tls = pki_->ServerTLS()});
  pki_->Install(*server_);
  accounts_->Install(*server_);
  tlog_->Install(*server_);
  server_->Handle("GET", std::string(kSignalPath),
                  [this](const base::Context& ctx, const net::ServerRequest& req,
                         net::ResponseWriter& w) { ServeSignal(ctx, req, w); });
  server_->Handle("GET", std::string(kCRLPath),
                  [this](const base::Context&, const net::ServerRequest&, net::ResponseWriter& w) {
                    std::optional<std::string> body;
                    std::vector<std::string> revoked;
                    {
                      std::lock_guard lock(mu_);
                      ++crl_requests_;
                      body = crl_body_;
                      revoked = revoked_;
                    }
                    if (!body) {
                      auto der =
                          MintCRL({.this_update = Now(), .revoked = revoked}, pki_->DeviceCA());
                      if (!der) {
                        w.WriteHeader(500);
                        return;
                      }
                      body = std::string(der->begin(), der->end());
                    }
                    w.header().Set("Content-Type", "application/pkix-crl");
                    w.Write(*body);
                  });
  if (base::Error err = server_->Start(address)) {
    server_.reset();
    return base::Errorf("dev service: %w", err);
  }
  return {};
}

void DevService::Close() {
  if (server_) server_->Close();
}

std::string DevService::Addr() const { return server_ ? server_->Addr() : std::string(); }

std::string DevService::SignalURL() const { return "wss://" + Addr() + std::string(kSignalPath); }

void DevService::ScriptHandshake(HandshakeScript s) {
  std::lock_guard lock(mu_);
  scripts_.push_back(std::move(s));
}

void DevService::SetDefaultHandshake(HandshakeScript s) {
  std::lock_guard lock(mu_);
  defaults_ = std::move(s);
}

void DevService::RegisterDevice(std::string_view id, crypto::ByteView pub) {
  std::lock_guard lock(mu_);
  registered_[std::string(id)] = crypto::Bytes(pub.begin(), pub.end());
}

void DevService::SetLookupChain(std::string_view id, std::vector<crypto::Bytes> chain) {
  std::lock_guard lock(mu_);
  lookup_chains_[std::string(id)] = std::move(chain);
}

void DevService::SetCRLBody(std::optional<std::string> body) {
  std::lock_guard lock(mu_);
  crl_body_ = std::move(body);
}

void DevService::Revoke(std::string serialHex) {
  std::lock_guard lock(mu_);
  revoked_.push_back(std::move(serialHex));
}

std::string DevService::CRLURL() const { return "https://" + Addr() + std::string(kCRLPath); }

size_t DevService::CRLRequests() const {
  std::lock_guard lock(mu_);
  return crl_requests_;
}

std::vector<Login> DevService::Logins() const {
  std::lock_guard lock(mu_);
  return logins_;
}

size_t DevService::Upgrades() const {
  std::lock_guard lock(mu_);
  return upgrades_;
}

std::vector<std::vector<std::string>> DevService::HandshakeFrames() const {
  std::lock_guard lock(mu_);
  return frames_;
}

std::shared_ptr<SignalConn> DevService::WaitConn(base::Duration timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return !fresh_.empty(); })) return nullptr;
  auto c = fresh_.front();
  fresh_.pop_front();
  return c;
}

base::Time DevService::Now() const { return clock_.Now(); }

void DevService::ServeSignal(const base::Context& ctx, const net::ServerRequest& req,
                             net::ResponseWriter& w) {
  size_t frameSlot;
  HandshakeScript script;
  {
    std::lock_guard lock(mu_);
    ++upgrades_;
    frameSlot = frames_.size();
    frames_.emplace_back();
    if (!scripts_.empty()) {
      script = std::move(scripts_.front());
      scripts_.pop_front();
    } else {
      script = defaults_;
    }
  }
  auto accepted = net::WebSocketAccept(ctx, req, w);
  if (!accepted) return;
  std::unique_ptr<net::WebSocket> ws = std::move(*accepted);
  ws->SetReadLimit(1 << 20);
  auto record = [&](const std::string& f) {
    std::lock_guard lock(mu_);
    frames_[frameSlot].push_back(f);
  };
  // Reads until the client goes away (after a refusal the client closes).
  auto drain = [&] {
    while (ws->Read(ctx)) {
    }
  };
  auto readClient = [&]() -> std::unique_ptr<kep::Message> {
    auto m = ws->Read(ctx);
    if (!m) return nullptr;
    record(m->data);
    auto parsed = kep::parseMessage(m->data, kep::MessageSide::kClient);
    return parsed ? std::move(*parsed) : nullptr;
  };
  auto sendRaw = [&](std::string_view raw) { return ws->WriteText(ctx, raw); };
  auto sendMsg = [&](const kep::Message& msg) {
    auto raw = kep::MarshalMessage(msg);
    return raw ? sendRaw(*raw) : raw.error();
  };
  auto refuse = [&](std::string_view why) {
    kep::ErrorMessage e;
    e.Code = kep::CodeUnauthorized;
    e.Message = std::string(why);
    e.Fatal = true;
    (void)sendMsg(e);  // the client may be gone already
    (void)ws->Close(net::kClosePolicyViolation, why, base::seconds(1));
  };

  auto first = readClient();
  const auto* hello = dynamic_cast<const kep::Hello*>(first.get());
  if (!hello) return refuse("expected hello");
  for (const auto& f : script.before_challenge) {
    if (sendRaw(f)) return;
  }
  if (script.instead_of_challenge) {
    if (sendRaw(*script.instead_of_challenge)) return;
    return drain();
  }
  kep::Challenge ch;
  ch.Nonce.bytes = base::RandomBytes(kep::kChallengeNonceSize);
  ch.ServerTime =
      script.challenge_server_millis.value_or(base::UnixMilli(Now() + script.challenge_offset));
  ch.Proto = script.challenge_proto;
  if (sendMsg(ch)) return;
  auto second = readClient();
  const auto* auth = dynamic_cast<const kep::Auth*>(second.get());
  if (!auth) return refuse("expected auth");

  Login login;
  login.id = hello->ID;
  login.features = hello->Features;
  login.label = hello->Label;
  login.app = hello->App;
  login.user_agent = req.header.Get("User-Agent");
  crypto::Bytes pub;
  crypto::Bytes binding(kep::kChannelBindingSize, 0);
  if (req.tls && !req.tls->peer_certificates.empty()) {
    login.client_certificate = true;
    kep::DeviceChainOptions opts;
    opts.ExpectID = hello->ID;
    opts.IsRevoked = [](const crypto::Certificate&) { return false; };
    auto roots = pki_->Roots();
    auto dc = kep::VerifyDeviceChain(req.tls->peer_certificates, &roots->certs(), Now(), opts);
    if (!dc) return refuse("device certificate refused");
    pub.assign(dc->Key.begin(), dc->Key.end());
    auto ekm = req.tls->ExportKeyingMaterial(kep::kLabelSignalBinding, std::nullopt,
                                             kep::kChannelBindingSize);
    if (!ekm) return refuse("no exporter");
    binding = std::move(*ekm);
  } else {
    std::lock_guard lock(mu_);
    auto it = registered_.find(hello->ID);
    if (it == registered_.end()) return refuse("unknown device");
    pub = it->second;
  }
  auto proof = kep::AuthSignedBytes(ch.Nonce.bytes, hello->ID, binding);
  if (!proof || kep::VerifyProof(pub, *proof, auth->Sig.bytes)) return refuse("bad proof");
  login.binding = binding;
  {
    // Recorded before the welcome goes out, so a client that has its welcome finds it here.
    std::lock_guard lock(mu_);
    logins_.push_back(login);
    // Lookups of a device that proved its chain hand that chain out, unless a test set one.
    if (login.client_certificate) lookup_chains_.try_emplace(hello->ID, req.tls->peer_certificates);
  }
  if (options_.on_login) options_.on_login(login);

  if (script.instead_of_welcome) {
    if (sendRaw(*script.instead_of_welcome)) return;
    return drain();
  }
  kep::Welcome wel;
  wel.ID = script.welcome_id.value_or(hello->ID);
  wel.ServerTime = base::UnixMilli(Now() + script.welcome_offset);
  wel.TURN = script.turn;
  wel.Limits.BeaconInterval = script.beacon_interval;
  wel.Features = script.welcome_features;
  if (sendMsg(wel)) return;
  if (options_.account_state && kep::HasFeature(hello->Features, kep::FeatureAccountV1) &&
      kep::HasFeature(wel.Features, kep::FeatureAccountV1)) {
    if (sendMsg(*options_.account_state)) return;
  }

  auto conn = std::make_shared<SignalConn>();
  conn->login_ = login;
  conn->ws_ = std::move(ws);
  conn->auto_answer_ = options_.auto_answer;
  {
    std::lock_guard lock(mu_);
    fresh_.push_back(conn);
    all_.push_back(conn);
  }
  cv_.notify_all();
  ServeConn(ctx, conn);
  // An ended connection gives back its socket and leaves the live table at once: the service
  // runs for hours under the demo. A test that still holds it can read what it received.
  conn->ws_->CloseNow();
  std::lock_guard lock(mu_);
  std::erase(all_, conn);
  // Nobody takes the connections of a service run on its own: keep only the newest ended ones.
  while (fresh_.size() > kKeptFresh && fresh_.front()->Ended()) fresh_.pop_front();
}

void DevService::ServeConn(const base::Context& ctx, const std::shared_ptr<SignalConn>& conn) {
  for (;;) {
    auto m = conn->ws_->Read(ctx);
    if (!m) break;
    auto parsed = kep::parseMessage(m->data, kep::MessageSide::kClient);
    bool autoPong, autoAnswer;
    {
      std::lock_guard lock(conn->mu_);
      autoPong = conn->auto_pong_;
      autoAnswer = conn->auto_answer_;
    }
    if (parsed && autoPong) {
      if (const auto* ping = dynamic_cast<const kep::Ping*>(parsed->get())) {
        kep::Pong pong;
        pong.TS = ping->TS;
        if (conn->SendMessage(pong)) break;
        continue;
      }
    }
    if (autoAnswer && Answer(*conn, m->data)) continue;
    {
      std::lock_guard lock(conn->mu_);
      conn->received_.push_back(std::move(m->data));
    }
    conn->cv_.notify_all();
  }
  {
    std::lock_guard lock(conn->mu_);
    conn->ended_ = true;
  }
  conn->cv_.notify_all();
}

size_t DevService::SendAccount(std::string_view id, const kep::Message& msg) {
  std::vector<std::shared_ptr<SignalConn>> targets;
  {
    std::lock_guard lock(mu_);
    for (const auto& c : all_) {
      if (c->login_.id == id && !c->Ended()) targets.push_back(c);
    }
  }
  size_t sent = 0;
  for (const auto& c : targets) {
    if (!c->SendMessage(msg)) ++sent;
  }
  return sent;
}

bool DevService::Answer(SignalConn& conn, std::string_view raw) {
  auto parsed = kep::parseMessage(raw, kep::MessageSide::kClient);
  if (!parsed) return false;
  const kep::Message* msg = parsed->get();
  if (const auto* l = dynamic_cast<const kep::Lookup*>(msg)) {
    kep::LookupResult r;
    r.RID = l->RID;
    r.ID = l->ID;
    {
      std::lock_guard lock(mu_);
      if (auto it = lookup_chains_.find(l->ID); it != lookup_chains_.end()) r.Chain = it->second;
      for (const auto& c : all_) {
        if (c->login_.id == l->ID && !c->Ended()) r.Online = true;
      }
    }
    r.Platform = "linux";
    (void)conn.SendMessage(r);  // a client that went away needs no answer
    return true;
  }
  if (const auto* t = dynamic_cast<const kep::TurnRefresh*>(msg)) {
    kep::TurnCredentials tc;
    tc.RID = t->RID;
    tc.TURN = {{"turn:127.0.0.1:3478"}, "fresh-user", "fresh-secret", 600};
    (void)conn.SendMessage(tc);  // as above
    return true;
  }
  if (const auto* p = dynamic_cast<const kep::PresenceSync*>(msg)) {
    kep::Presence pr;
    pr.RID = p->RID;
    pr.Full = true;
    (void)conn.SendMessage(pr);  // as above
    return true;
  }
  if (const auto* r = dynamic_cast<const kep::RelaySend*>(msg)) {
    std::shared_ptr<SignalConn> to;
    {
      std::lock_guard lock(mu_);
      for (const auto& c : all_) {
        if (c->login_.id == r->To && !c->Ended()) to = c;
      }
    }
    if (to) {
      kep::RelayDeliver d;
      d.From = conn.login_.id;
      d.Env = r->Env;
      (void)to->SendMessage(d);  // the partner may have just gone
      return true;
    }
    auto env = r->Envelope();
    kep::RelayFail f;
    f.To = r->To;
    if (env) f.SID.bytes.assign(env->SID.begin(), env->SID.end());
    f.Code = kep::CodeOffline;
    (void)conn.SendMessage(f);  // as above
    return true;
  }
  return false;
}

}  // namespace kestrova::testing::devservice
