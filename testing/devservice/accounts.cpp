#include "testing/devservice/accounts.h"

#include <algorithm>
#include <optional>

#include "base/format.h"
#include "base/json.h"
#include "base/random.h"
#include "kep/account.h"
#include "kep/auth.h"
#include "kep/b64u.h"
#include "kep/devicecert.h"
#include "kep/jcs.h"
#include "kep/msgwriter.h"

namespace kestrova::testing::devservice {

namespace {

constexpr std::string_view kProfilePath = "/v1/account";
constexpr std::string_view kLinkPath = "/v1/account/devices/link";
constexpr std::string_view kHistoryPath = "/v1/account/history";
constexpr size_t kHistoryBatch = 20;
constexpr std::string_view kDevicesPrefix = "/v1/account/devices/";
constexpr std::string_view kAvatarPath = "/v1/account/avatar";
constexpr std::string_view kAvatarsPrefix = "/v1/account/avatars/";
constexpr size_t kMaxAvatar = 262144;

// The string member name of a JSON object, "" when absent or not a string.
std::string stringMember(const kep::jsonValue& obj, std::string_view name) {
  for (const auto& m : obj.obj) {
    if (m.key == name && m.value.kind == kep::jsonKind::kString) return m.value.s;
  }
  return {};
}

// Splits "id=..., nonce=..., sig=..." in exactly that form.
std::optional<std::array<std::string, 3>> splitAuth(std::string_view v) {
  std::array<std::string, 3> out;
  constexpr std::string_view keys[] = {"id=", "nonce=", "sig="};
  for (size_t i = 0; i < 3; ++i) {
    if (!v.starts_with(keys[i])) return std::nullopt;
    v.remove_prefix(keys[i].size());
    size_t end = i < 2 ? v.find(", ") : v.size();
    if (end == std::string_view::npos) return std::nullopt;
    out[i] = std::string(v.substr(0, end));
    v.remove_prefix(i < 2 ? end + 2 : end);
  }
  return out;
}

std::string randomLetters(size_t n) {
  std::string out;
  for (uint8_t b : base::RandomBytes(n)) out += static_cast<char>('A' + b % 26);
  return out;
}

}  // namespace

AccountAnswer AccountAnswer::JSON(int status, std::string body) {
  AccountAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

AccountAnswer AccountAnswer::Error(int status, std::string_view code, std::string_view message) {
  kep::jsonWriter w;
  w.begin();
  w.str("code", code);
  w.str("message", message);
  w.end();
  return JSON(status, std::move(w.buf));
}

AccountAPI::AccountAPI(FakePki& pki,
                       std::function<std::optional<crypto::Bytes>(std::string_view)> device_key,
                       base::Clock& clock, AccountOptions options)
    : pki_(pki), device_key_(std::move(device_key)), clock_(clock), options_(std::move(options)) {}

void AccountAPI::Install(net::HttpServer& server) {
  auto serve = [this](const base::Context&, const net::ServerRequest& req, net::ResponseWriter& w) {
    Serve(req, w);
  };
  server.Handle("", "/v1/account", serve);
  server.Handle("", "/v1/teams", serve);
  server.HandlePrefix("", "/v1/account/", serve);
  server.HandlePrefix("", "/v1/teams/", serve);
}

void AccountAPI::SetProfile(std::optional<AccountProfile> profile) {
  std::lock_guard lock(mu_);
  profile_ = std::move(profile);
}

void AccountAPI::SetNonceResource(bool on) {
  std::lock_guard lock(mu_);
  nonce_resource_ = on;
}

void AccountAPI::SetRequireAuth(bool on) {
  std::lock_guard lock(mu_);
  require_auth_ = on;
}

void AccountAPI::Script(std::string method, std::string target, AccountAnswer answer) {
  std::lock_guard lock(mu_);
  scripts_[method + " " + target].push_back(std::move(answer));
}

std::vector<AccountRequest> AccountAPI::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t AccountAPI::Count(std::string_view path) const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                           [&](const auto& r) { return r.path == path; }));
}

std::vector<HistoryUpload> AccountAPI::History() const {
  std::lock_guard lock(mu_);
  return history_;
}

std::vector<DeviceLink> AccountAPI::Links() const {
  std::lock_guard lock(mu_);
  return links_;
}

std::optional<std::pair<std::string, std::string>> AccountAPI::Avatar(std::string_view ref) const {
  std::lock_guard lock(mu_);
  auto it = avatars_.find(ref);
  if (it == avatars_.end()) return std::nullopt;
  return it->second;
}

std::string AccountAPI::WebHost() const { return "go." + options_.web_domain; }

bool AccountAPI::ConsumeAccountNonce(std::string_view text) {
  std::lock_guard lock(mu_);
  auto it = nonces_.find(text);
  if (it == nonces_.end()) return false;
  const bool fresh = Now() <= it->second;
  nonces_.erase(it);
  return fresh;
}

base::Result<std::string> AccountAPI::CheckAuth(const net::ServerRequest& req) {
  auto parts = splitAuth(req.header.Get("KEP-Auth"));
  if (!parts) return base::Fail(base::Error::New("malformed KEP-Auth"));
  const auto& [id, nonceText, sigText] = *parts;
  auto pub = device_key_ ? device_key_(id) : std::nullopt;
  if (!pub) return base::Fail(base::Errorf("unknown device %q", id));
  auto nonce = kep::DecodeB64uSize(nonceText, kep::kProofNonceSize);
  if (!nonce) return base::Fail(base::Error::New("bad nonce"));
  // The nonce is used up whether or not the signature then verifies.
  if (!ConsumeAccountNonce(nonceText) && !pki_.ConsumeChallengeNonce(nonceText)) {
    return base::Fail(base::Error::New("unknown, used or expired nonce"));
  }
  auto sig = kep::DecodeB64u(sigText);
  if (!sig) return base::Fail(base::Error::New("bad signature encoding"));
  auto msg = kep::HTTPSignedBytes(*nonce, req.method, req.target, crypto::AsBytes(req.body));
  if (!msg) return base::Fail(msg.error());
  if (!crypto::Ed25519Verify(*pub, *msg, *sig)) {
    return base::Fail(base::Error::New("signature does not verify"));
  }
  return id;
}

base::Result<std::string> AccountAPI::CheckCertificate(const net::ServerRequest& req) {
  kep::DeviceChainOptions opts;
  opts.IsRevoked = [](const crypto::Certificate&) { return false; };
  auto roots = pki_.Roots();
  auto dc = kep::VerifyDeviceChain(req.tls->peer_certificates, &roots->certs(), Now(), opts);
  if (!dc) return base::Fail(base::Errorf("device certificate refused: %w", dc.error()));
  return dc->ID;
}

void AccountAPI::Serve(const net::ServerRequest& req, net::ResponseWriter& w) {
  AccountRequest rec{req.method, req.target, req.path, req.header, req.body, {}, {}};
  const bool isNonce = req.path == kAccountNoncePath;
  bool verified = false;
  std::optional<base::Result<std::string>> id;
  if (!isNonce && req.header.Has("KEP-Auth")) {
    id = CheckAuth(req);
  } else if (!isNonce && options_.client_certificates && req.tls &&
             !req.tls->peer_certificates.empty()) {
    id = CheckCertificate(req);
  }
  if (id && *id) {
    rec.device = **id;
    verified = true;
  } else if (id) {
    rec.auth_error = id->error().Text();
  }
  std::optional<AccountAnswer> answer;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(rec);
    if (!isNonce && require_auth_ && !verified) {
      answer = AccountAnswer::Error(401, "unauthorized",
                                    rec.auth_error.empty() ? "KEP-Auth required" : rec.auth_error);
    } else {
      for (const std::string& key : {req.method + " " + req.target, req.method + " " + req.path}) {
        auto it = scripts_.find(key);
        if (it == scripts_.end() || it->second.empty()) continue;
        answer = std::move(it->second.front());
        it->second.pop_front();
        break;
      }
    }
  }
  if (!answer) answer = BuiltIn(req, rec.device);
  for (const auto& [k, v] : answer->headers) w.header().Set(k, v);
  if (!answer->content_type.empty()) w.header().Set("Content-Type", answer->content_type);
  w.WriteHeader(answer->status);
  w.Write(answer->body);
}

AccountAnswer AccountAPI::History(const net::ServerRequest& req, const std::string& device) {
  {
    std::lock_guard lock(mu_);
    if (!profile_) return AccountAnswer::Error(401, "auth_required", "not signed in");
    if (profile_->history_days.value_or(0) <= 0) {
      return AccountAnswer::Error(403, "permission_denied", "session history is off");
    }
  }
  auto bad = [] { return AccountAnswer::Error(400, "bad_request", "malformed history records"); };
  auto body = base::ParseJSON(req.body);
  if (!body || !body->IsObject()) return bad();
  const base::JSONValue* records = body->FindExact("records");
  if (!records || records->kind != base::JSONKind::kArray || records->items.empty() ||
      records->items.size() > kHistoryBatch) {
    return bad();
  }
  static constexpr std::string_view kTexts[] = {"partner", "direction", "mode", "end_reason",
                                                "transport"};
  static constexpr std::string_view kNumbers[] = {"started_at", "duration_s"};
  std::vector<HistoryUpload> got;
  for (const auto& r : records->items) {
    if (!r.IsObject() || r.members.size() != 7) return bad();
    for (auto k : kTexts) {
      const auto* v = r.FindExact(k);
      if (!v || v->kind != base::JSONKind::kString) return bad();
    }
    for (auto k : kNumbers) {
      const auto* v = r.FindExact(k);
      if (!v || !v->Int()) return bad();
    }
    got.push_back({device, std::string(r.raw)});
  }
  std::lock_guard lock(mu_);
  history_.insert(history_.end(), got.begin(), got.end());
  return AccountAnswer::JSON(200, "{}");
}

AccountAnswer AccountAPI::BuiltIn(const net::ServerRequest& req, const std::string& device) {
  const std::string& m = req.method;
  const std::string& p = req.path;
  if (m == "POST" && p == kAccountNoncePath) {
    const base::Time expires = Now() + options_.nonce_lifetime;
    const std::string nonce = kep::EncodeB64u(base::RandomBytes(kep::kProofNonceSize));
    {
      std::lock_guard lock(mu_);
      if (!nonce_resource_) return AccountAnswer::Error(404, "not_found", "no such resource");
      std::erase_if(nonces_, [&](const auto& e) { return e.second < Now(); });
      nonces_[nonce] = expires;
    }
    kep::jsonWriter w;
    w.begin();
    w.str("nonce", nonce);
    w.integer("expires", base::UnixMilli(expires));
    w.end();
    return AccountAnswer::JSON(200, std::move(w.buf));
  }
  if (m == "GET" && p == kProfilePath) {
    std::lock_guard lock(mu_);
    if (!profile_) return AccountAnswer::Error(401, "auth_required", "not signed in");
    kep::jsonWriter w;
    w.begin();
    w.b64u("id", profile_->user_id);
    w.str("email", profile_->email);
    w.str("name", profile_->name);
    if (profile_->history_days) w.integer("history_days", *profile_->history_days);
    w.end();
    return AccountAnswer::JSON(200, std::move(w.buf));
  }
  if (m == "POST" && p == kLinkPath) return Link(req, device);
  if (m == "POST" && p == kHistoryPath) return History(req, device);
  if (m == "DELETE" && p.starts_with(kDevicesPrefix)) {
    const std::string id = p.substr(kDevicesPrefix.size());
    std::lock_guard lock(mu_);
    const size_t erased = std::erase_if(links_, [&](const auto& l) { return l.device == id; });
    if (erased == 0) return AccountAnswer::Error(404, "not_found", "no such device");
    return AccountAnswer::JSON(200, "{}");
  }
  if (m == "PUT" && p == kAvatarPath) {
    const std::string type = req.header.Get("Content-Type");
    if (type != "image/png" && type != "image/jpeg") {
      return AccountAnswer::Error(400, "bad_request", "avatar must be PNG or JPEG");
    }
    if (req.body.empty() || req.body.size() > kMaxAvatar) {
      return AccountAnswer::Error(413, "too_large", "avatar too large");
    }
    const std::string ref = kep::EncodeB64u(crypto::Sha256(crypto::AsBytes(req.body)));
    {
      std::lock_guard lock(mu_);
      avatars_[ref] = {type, req.body};
    }
    return AccountAnswer::JSON(200, R"({"avatar":")" + ref + R"("})");
  }
  if (m == "GET" && p.starts_with(kAvatarsPrefix)) {
    auto found = Avatar(std::string_view(p).substr(kAvatarsPrefix.size()));
    if (!found) return AccountAnswer::Error(404, "not_found", "no such avatar");
    AccountAnswer a;
    a.content_type = found->first;
    a.body = found->second;
    return a;
  }
  if (m == "POST" && p == "/v1/account/handoff/start") {
    return AccountAnswer::JSON(
        200, R"({"verify_url":"https://)" + WebHost() + "/signin?h=" + randomLetters(12) + R"("})");
  }
  if (m == "POST" && p == "/v1/account/stepup/start") {
    return AccountAnswer::JSON(200, R"({"verify_url":"https://)" + WebHost() + "/stepup#c=" +
                                        randomLetters(4) + "-" + randomLetters(4) + R"("})");
  }
  if (m == "POST" && p == "/v1/account/logout") return AccountAnswer::JSON(200, "{}");
  return AccountAnswer::Error(404, "not_found", "no such resource");
}

AccountAnswer AccountAPI::Link(const net::ServerRequest& req, const std::string& device) {
  auto body = kep::parseJSON(req.body);
  if (!body || body->kind != kep::jsonKind::kObject) {
    return AccountAnswer::Error(400, "bad_request", "link body must be a JSON object");
  }
  const std::string name = stringMember(*body, "name");
  const std::string nonceText = stringMember(*body, "nonce");
  auto nonce = kep::DecodeB64uSize(nonceText, kep::kProofNonceSize);
  auto sig = kep::DecodeB64u(stringMember(*body, "sig"));
  if (!kep::ValidAccountName(name) || !nonce || !sig) {
    return AccountAnswer::Error(400, "bad_request", "name, nonce and sig are required");
  }
  if (!pki_.ConsumeChallengeNonce(nonceText)) {
    return AccountAnswer::Error(403, "bad_signature", "unknown, used or expired nonce");
  }
  std::optional<AccountProfile> profile;
  {
    std::lock_guard lock(mu_);
    profile = profile_;
  }
  if (!profile) return AccountAnswer::Error(401, "auth_required", "not signed in");
  auto pub = device_key_ ? device_key_(device) : std::nullopt;
  auto msg = kep::LinkSignedBytes(*nonce, profile->user_id, device);
  if (!pub || !msg || !crypto::Ed25519Verify(*pub, *msg, *sig)) {
    return AccountAnswer::Error(403, "bad_signature", "link proof does not verify");
  }
  DeviceLink link{device, name, profile->user_id, base::UnixMilli(Now())};
  {
    std::lock_guard lock(mu_);
    std::erase_if(links_, [&](const auto& l) { return l.device == device; });
    links_.push_back(link);
  }
  kep::jsonWriter w;
  w.begin();
  w.str("id", link.device);
  w.str("name", link.name);
  w.integer("linked_at", link.linked_at);
  w.end();
  return AccountAnswer::JSON(200, std::move(w.buf));
}

}  // namespace kestrova::testing::devservice
