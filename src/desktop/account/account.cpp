#include "desktop/account/account.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/task.h"
#include "desktop/account/account_internal.h"
#include "kep/b64u.h"
#include "kep/jcs.h"
#include "kep/msgwriter.h"
#include "platform/crypto/crypto.h"
#include "platform/net/http.h"

namespace kestrova::account {

namespace {

bool idChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool allOf(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// A whole-string match of path against a pattern of "/"-separated segments, each literal, "{id}"
// ([A-Za-z0-9_-]+) or "{n}" ([0-9]+). The first "{n}" is captured into *group.
bool matchPattern(std::string_view path, std::string_view pattern,
                  std::string_view* group = nullptr) {
  bool captured = false;
  for (;;) {
    const size_t ps = path.find('/'), qs = pattern.find('/');
    const std::string_view seg = path.substr(0, ps), pat = pattern.substr(0, qs);
    if (pat == "{id}") {
      if (!allOf(seg, idChar)) return false;
    } else if (pat == "{n}") {
      if (!allOf(seg, digit)) return false;
      if (group != nullptr && !captured) {
        *group = seg;
        captured = true;
      }
    } else if (seg != pat) {
      return false;
    }
    if (ps == std::string_view::npos || qs == std::string_view::npos) {
      return ps == std::string_view::npos && qs == std::string_view::npos;
    }
    path.remove_prefix(ps + 1);
    pattern.remove_prefix(qs + 1);
  }
}

struct WideningRule {
  std::string_view method;
  std::string_view pattern;
  std::string_view action;
};

struct SensitiveRule {
  std::string_view method;
  std::string_view pattern;
  bool ownDeviceExempt;
};

constexpr WideningRule kWideningRules[] = {
    {"PUT", "/v1/account/contacts/{id}/devices", "account_share_contact"},
    {"PUT", "/v1/teams/{id}/devices/{n}", "account_share_team"},
    {"POST", "/v1/account/invites/accept", "account_accept_invite"},
    {"POST", "/v1/account/handoff/start", "account_sign_in"},
    {"POST", "/v1/account/handoff/approve", "account_approve_handoff"},
    {"POST", "/v1/account/stepup/start", "account_step_up"},
};

// In order; the first row that matches decides. "/v1/account/passkey/(options|register)" is
// written as its two literal rows.
constexpr SensitiveRule kSensitiveRules[] = {
    {"GET", "/v1/account/export", false},
    {"DELETE", "/v1/account", false},
    {"DELETE", "/v1/account/passkeys/{id}", false},
    {"POST", "/v1/account/passkeys/review", false},
    {"POST", "/v1/account/passkey/options", false},
    {"POST", "/v1/account/passkey/register", false},
    {"DELETE", "/v1/account/devices/{n}", true},
    {"DELETE", "/v1/account/sessions/{n}", true},
    {"DELETE", "/v1/teams/{id}", false},
};

constexpr std::string_view kTeamMemberPattern = "/v1/teams/{id}/members/{id}";

// "c=" then four capital letters, "-", four capital letters.
bool stepUpFragment(std::string_view f) {
  auto upper = [](std::string_view s) {
    return s.size() == 4 &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  };
  return f.size() == 11 && f.starts_with("c=") && f[6] == '-' && upper(f.substr(2, 4)) &&
         upper(f.substr(7, 4));
}

// The members of a sensitive body that decide.
struct sensitiveBody {
  std::optional<std::string> role;
  std::optional<std::string> purpose;
  static constexpr auto jsonFields() {
    return std::tuple{kep::field("role", &sensitiveBody::role),
                      kep::field("purpose", &sensitiveBody::purpose)};
  }
};

// A member of a JSON object read leniently (the service's answers); null when absent or the
// text is no object.
const kep::jsonValue* answerMember(const base::Result<kep::jsonValue>& v, std::string_view name) {
  if (!v || v->kind != kep::jsonKind::kObject) return nullptr;
  for (const auto& m : v->obj) {
    if (m.key == name) return &m.value;
  }
  return nullptr;
}

std::string_view pathPart(std::string_view path) { return path.substr(0, path.find('?')); }

class clientAPI final : public API {
 public:
  explicit clientAPI(std::shared_ptr<accountclient::Client> c) : c_(std::move(c)) {}
  base::Result<accountclient::Response> Do(const base::Context& ctx, std::string_view method,
                                           std::string_view path, std::string_view body,
                                           std::string_view contentType) override {
    return c_->Do(ctx, method, path, body, contentType);
  }
  base::Result<accountclient::LinkResult> Link(const base::Context& ctx, crypto::ByteView userID,
                                               std::string_view deviceID, std::string_view name,
                                               const accountclient::Signer& sign) override {
    return c_->Link(ctx, userID, deviceID, name, sign);
  }

 private:
  std::shared_ptr<accountclient::Client> c_;
};

}  // namespace

namespace internal {

std::optional<std::string> WideningAction(std::string_view method, std::string_view path) {
  for (const auto& r : kWideningRules) {
    if (r.method == method && matchPattern(path, r.pattern)) return std::string(r.action);
  }
  return std::nullopt;
}

bool Sensitive(std::string_view method, std::string_view path, std::string_view body,
               std::string_view deviceID) {
  for (const auto& r : kSensitiveRules) {
    std::string_view group;
    if (r.method != method || !matchPattern(path, r.pattern, &group)) continue;
    return !r.ownDeviceExempt || group != deviceID;
  }
  auto decode = [&](sensitiveBody& out) { return !kep::DecodeAccountJSON(body, &out); };
  if (method == "PUT" && matchPattern(path, kTeamMemberPattern)) {
    sensitiveBody b;
    if (!decode(b)) return true;
    return b.role == "owner";
  }
  if (method == "POST" && path == "/v1/account/email/start") {
    sensitiveBody b;
    if (!decode(b)) return true;
    return b.purpose == "step_up" || b.purpose == "email_change";
  }
  return method == "POST" && path == "/v1/account/email/verify";
}

bool AcceptVerifyURL(std::string_view url, std::string_view requiredPath,
                     const std::function<bool(std::string_view)>& verifyHost) {
  auto u = net::ParseURL(url);
  if (!u || u->scheme != "https" || u->host.empty() || u->has_user) return false;
  if (u->Hostname().empty()) return false;
  if (verifyHost) {
    bool ok = false;
    base::Error panic = base::CatchPanicVoid([&] { ok = verifyHost(u->Hostname()); });
    if (panic || !ok) return false;
  }
  if (requiredPath.empty()) return true;
  // A port is refused also when written empty ("host:").
  const bool hasPort =
      u->host.find(':', u->host.starts_with('[') ? u->host.find(']') : 0) != std::string::npos;
  return u->path == requiredPath && u->raw_path == u->path && u->raw_query.empty() &&
         !u->force_query && !hasPort && stepUpFragment(u->fragment);
}

std::string_view AvatarMime(std::string_view b) {
  if (b.size() >= 4 && b.substr(0, 4) == "\x89PNG") return "image/png";
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  return {};
}

bool ValidAvatarRef(std::string_view ref) { return ref.size() == 43 && allOf(ref, idChar); }

}  // namespace internal

// ---- JSON forms

std::string State::JSON() const {
  kep::jsonWriter w;
  w.begin();
  w.boolean("available", available);
  w.boolean("signed_in", signed_in);
  if (!user_id.empty()) w.str("user_id", user_id);
  if (!name.empty()) w.str("name", name);
  if (!avatar.empty()) w.str("avatar", avatar);
  w.boolean("linked", linked);
  if (!assurance.empty()) w.str("assurance", assurance);
  if (expires != 0) w.integer("expires", expires);
  w.end();
  return w.buf;
}

std::string Changed::JSON() const {
  kep::jsonWriter w;
  w.begin();
  w.str("scope", scope);
  if (!team.empty()) w.str("team", team);
  w.end();
  return w.buf;
}

std::string PresenceList::JSON() const {
  kep::jsonWriter w;
  w.begin();
  if (presence.RID) w.integer("rid", *presence.RID);
  w.boolean("full", presence.Full);
  w.array("devices", presence.Devices.size(), [&](size_t i) {
    const auto& d = presence.Devices[i];
    w.begin();
    w.str("id", d.ID);
    w.boolean("online", d.Online);
    if (d.LastSeen != 0) w.integer("last_seen", d.LastSeen);
    w.end();
  });
  w.end();
  return w.buf;
}

std::string PayloadJSON(const Payload& p) {
  return std::visit([](const auto& v) { return v.JSON(); }, p);
}

std::string ProxyResponse::JSON() const {
  kep::jsonWriter w;
  w.begin();
  w.integer("status", status);
  w.str("body", body);
  w.end();
  return w.buf;
}

std::string AvatarResponse::JSON() const {
  kep::jsonWriter w;
  w.begin();
  w.integer("status", status);
  w.str("mime", mime);
  w.str("data", data);
  w.end();
  return w.buf;
}

std::shared_ptr<API> ClientAPI(std::shared_ptr<accountclient::Client> client) {
  return std::make_shared<clientAPI>(std::move(client));
}

// ---- Service

base::Result<std::shared_ptr<Service>> Service::New(Config config, base::Clock& clock) {
  if (!config.api || !config.guard || !config.emitter || !config.sign || !config.device_id) {
    return base::Fail(ErrIncompleteConfig);
  }
  return std::shared_ptr<Service>(new Service(std::move(config), clock));
}

Service::Service(Config config, base::Clock& clock) : config_(std::move(config)), clock_(&clock) {}

std::pair<base::Context, base::CancelFunc> Service::deadline(base::Duration d) const {
  return base::WithTimeout(base::Context::Background(), *clock_, d);
}

void Service::emit(std::string_view name, const Payload& payload) {
  base::IgnoreError(base::CatchPanicVoid([&] { config_.emitter->Emit(name, payload); }),
                    "a failing page event must not stop the account feed");
}

void Service::Feed(const base::Context& ctx,
                   base::Queue<std::shared_ptr<const kep::Message>>& queue) {
  for (;;) {
    auto msg = queue.Recv(ctx);
    if (!msg) return;
    if (*msg) Apply(**msg);
  }
}

void Service::Apply(const kep::Message& msg) {
  if (const auto* s = dynamic_cast<const kep::AccountState*>(&msg)) {
    State next;
    next.available = true;
    next.signed_in = s->SignedIn;
    next.linked = s->Linked;
    next.assurance = std::string(s->Assurance.String());
    next.expires = s->Expires;
    if (s->User) {
      next.user_id = kep::EncodeB64u(s->User->ID.bytes);
      if (s->User->Avatar) next.avatar = kep::EncodeB64u(s->User->Avatar->bytes);
      next.name = s->User->Name;
    }
    {
      std::lock_guard lock(mu_);
      state_ = next;
    }
    emit("account:state", next);
  } else if (const auto* c = dynamic_cast<const kep::AccountChanged*>(&msg)) {
    Changed ch{std::string(c->Scope.String()), c->Team ? kep::EncodeB64u(c->Team->bytes) : ""};
    emit("account:changed", ch);
  } else if (const auto* p = dynamic_cast<const kep::Presence*>(&msg)) {
    emit("account:presence", PresenceList{*p});
  }
}

State Service::GetState() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::string Service::VerifyURL() const {
  std::lock_guard lock(mu_);
  return verifyURL_;
}

bool Service::sensitive(std::string_view method, std::string_view path,
                        std::string_view body) const {
  std::string id;
  base::IgnoreError(base::CatchPanicVoid([&] { id = config_.device_id(); }),
                    "without this device's ID no entry counts as its own");
  return internal::Sensitive(method, path, body, id);
}

base::Result<ProxyResponse> Service::Request(std::string_view method, std::string_view path,
                                             std::string_view body) {
  if (!accountclient::AllowedPath(path)) return base::Fail(ErrPathNotAllowed);
  const std::string_view part = pathPart(path);
  if (part == accountclient::kLinkPath) return base::Fail(ErrUseLink);
  auto [ctx, cancel] = deadline(kCallTimeout);
  if (auto action = internal::WideningAction(method, part)) {
    if (base::Error err = config_.guard->AllowWidening(ctx, *action)) {
      cancel();
      return base::Fail(base::Errorf("%w: %w", ErrRefused, err));
    }
  }
  if (sensitive(method, part, body)) {
    if (base::Error err = config_.guard->AllowWidening(ctx, kActionSensitive)) {
      cancel();
      return base::Fail(base::Errorf("%w: %w", ErrRefused, err));
    }
  }
  auto resp = config_.api->Do(ctx, method, path, body, "application/json");
  cancel();
  if (!resp) return base::Fail(resp.error());
  if (method == "POST" && resp->Status == 200) {
    if (part == "/v1/account/stepup/start") rememberVerifyURL(resp->Body, "/stepup");
    if (part == "/v1/account/handoff/start") rememberVerifyURL(resp->Body, "");
  }
  return ProxyResponse{resp->Status, std::move(resp->Body)};
}

void Service::rememberVerifyURL(std::string_view body, std::string_view requiredPath) {
  std::string accepted;
  auto v = kep::parseJSONLastKeyWins(body, true);
  const kep::jsonValue* url = answerMember(v, "verify_url");
  if (url != nullptr && url->kind == kep::jsonKind::kString &&
      internal::AcceptVerifyURL(url->s, requiredPath, config_.verify_host)) {
    accepted = url->s;
  }
  std::lock_guard lock(mu_);
  verifyURL_ = std::move(accepted);
}

base::Error Service::OpenBrowser(std::string_view url) {
  std::string current;
  {
    std::lock_guard lock(mu_);
    current = verifyURL_;
  }
  if (current.empty() || current != url) return ErrNotSignInPage;
  if (!config_.open_url) return ErrNoBrowser;
  return base::CatchPanic([&] { return config_.open_url(current); });
}

base::Result<ProxyResponse> Service::PutAvatar(std::string_view picture) {
  if (picture.size() / 4 * 3 > kMaxAvatar + 2) return base::Fail(ErrAvatarTooLarge);
  auto bytes = crypto::DecodeStdBase64(picture);
  if (!bytes || bytes->empty() || bytes->size() > kMaxAvatar) return base::Fail(ErrBadAvatar);
  const std::string data(bytes->begin(), bytes->end());
  const std::string_view mime = internal::AvatarMime(data);
  if (mime.empty()) return base::Fail(ErrAvatarType);
  auto [ctx, cancel] = deadline(kCallTimeout);
  auto resp = config_.api->Do(ctx, "PUT", "/v1/account/avatar", data, mime);
  cancel();
  if (!resp) return base::Fail(resp.error());
  return ProxyResponse{resp->Status, std::move(resp->Body)};
}

base::Result<AvatarResponse> Service::GetAvatar(std::string_view ref) {
  if (!internal::ValidAvatarRef(ref)) return base::Fail(ErrBadAvatarRef);
  auto [ctx, cancel] = deadline(kCallTimeout);
  auto resp = config_.api->Do(ctx, "GET", "/v1/account/avatars/" + std::string(ref), "", "");
  cancel();
  if (!resp) return base::Fail(resp.error());
  if (resp->Status != 200) return AvatarResponse{resp->Status, "", ""};
  const std::string_view mime = internal::AvatarMime(resp->Body);
  if (resp->Body.size() > kMaxAvatar || mime.empty()) return base::Fail(ErrNoPicture);
  return AvatarResponse{200, std::string(mime),
                        crypto::EncodeStdBase64(crypto::AsBytes(resp->Body))};
}

base::Error Service::LinkThisDevice(std::string_view name) {
  if (!kep::ValidAccountName(name)) return ErrInvalidDeviceName;
  auto [ctx, cancel] = deadline(kLinkTimeout);
  struct canceller {
    base::CancelFunc& f;
    ~canceller() { f(); }
  } done{cancel};
  if (base::Error err = config_.guard->AllowWidening(ctx, kActionLink)) {
    return base::Errorf("%w: %w", ErrRefused, err);
  }
  auto resp = config_.api->Do(ctx, "GET", "/v1/account", "", "");
  if (!resp) return resp.error();
  crypto::Bytes userID;
  std::string email;
  if (resp->Status == 200) {
    auto v = kep::parseJSONLastKeyWins(resp->Body, true);
    const kep::jsonValue* id = answerMember(v, "id");
    const kep::jsonValue* mail = answerMember(v, "email");
    if (id != nullptr && id->kind == kep::jsonKind::kString) {
      if (auto b = kep::DecodeB64uSize(id->s, kep::kAccountUserIDSize)) userID = std::move(*b);
    }
    if (mail != nullptr && mail->kind == kep::jsonKind::kString) email = mail->s;
  }
  if (resp->Status != 200 || userID.empty() || email.empty()) {
    return base::Errorf("%w (HTTP %d)", ErrProfileUnavailable, resp->Status);
  }
  if (base::Error err = config_.guard->ConfirmLink(ctx, email)) {
    return base::Errorf("%w: %w", ErrNotConfirmed, err);
  }
  // Control may have started while the user was confirming.
  if (base::Error err = config_.guard->AllowWidening(ctx, kActionLink)) {
    return base::Errorf("%w: %w", ErrRefused, err);
  }
  std::string id;
  if (base::Error err = base::CatchPanicVoid([&] { id = config_.device_id(); })) return err;
  auto linked = config_.api->Link(ctx, userID, id, name, config_.sign);
  return linked ? base::Error{} : linked.error();
}

base::Error Service::SyncPresence() {
  if (!config_.syncer) return ErrNoSignaling;
  auto [ctx, cancel] = deadline(kCallTimeout);
  base::Error err = base::CatchPanic([&] { return config_.syncer(ctx); });
  cancel();
  return err;
}

}  // namespace kestrova::account
