#include "testing/fakepki.h"

#include <algorithm>

#include "base/format.h"
#include "base/random.h"
#include "kep/auth.h"
#include "kep/b64u.h"
#include "kep/devicecert.h"
#include "kep/id.h"
#include "kep/jcs.h"
#include "kep/msgwriter.h"
#include "platform/crypto/x509.h"

namespace kestrova::testing {

namespace {

std::string Hex(crypto::ByteView b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

void WriteJSON(net::ResponseWriter& w, int status, const std::string& body) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(body);
}

void Refuse(net::ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  PkiAnswer a = PkiAnswer::Error(status, code, message);
  WriteJSON(w, a.status, a.body);
}

// The string members of a request body; a member of another type fails.
struct Fields {
  std::map<std::string, std::string, std::less<>> strings;
  bool ephemeral = false;
};

base::Result<Fields> ReadFields(std::string_view body) {
  auto v = kep::parseJSON(body);
  if (!v) return base::Fail(v.error());
  if (v->kind != kep::jsonKind::kObject) return base::Fail(base::Error::New("not an object"));
  Fields f;
  for (const kep::jsonMember& m : v->obj) {
    if (m.key == "ephemeral") {
      if (m.value.kind != kep::jsonKind::kBool) {
        return base::Fail(base::Error::New("ephemeral is not a boolean"));
      }
      f.ephemeral = m.value.b;
    } else if (m.value.kind == kep::jsonKind::kString) {
      f.strings[m.key] = m.value.s;
    } else {
      return base::Fail(base::Errorf("member %q is not a string", m.key));
    }
  }
  return f;
}

std::string Get(const Fields& f, std::string_view key) {
  auto it = f.strings.find(key);
  return it == f.strings.end() ? std::string() : it->second;
}

// The public key of a PKCS#10 request that passes the checks of the enrolment endpoint.
base::Result<crypto::Bytes> CheckCSR(crypto::ByteView der) {
  auto req = crypto::ParseCSR(der);
  if (!req) return base::Fail(base::Error::New("request is not one DER certificate request"));
  if (req->version != 0) return base::Fail(base::Error::New("request version is not 1"));
  if (req->subject_attributes != 0) {
    return base::Fail(base::Error::New("request subject is not empty"));
  }
  if (req->attributes != 0) return base::Fail(base::Error::New("request has attributes"));
  if (!req->ed25519_key) return base::Fail(base::Error::New("request key is not Ed25519"));
  if (!req->ed25519_signature_ok) {
    return base::Fail(base::Error::New("request signature does not verify"));
  }
  if (req->ed25519_public_key.size() != 32) {
    return base::Fail(base::Error::New("request key is unreadable"));
  }
  return req->ed25519_public_key;
}

base::Time Later(base::Time a, base::Time b) { return a < b ? b : a; }
base::Time Earlier(base::Time a, base::Time b) { return a < b ? a : b; }

}  // namespace

// ---- PkiAnswer

PkiAnswer PkiAnswer::Error(int status, std::string_view code, std::string_view message,
                           std::string_view retry_after) {
  kep::jsonWriter w;
  w.begin();
  w.str("code", code);
  w.str("message", message);
  w.end();
  PkiAnswer a{.status = status, .body = std::move(w.buf)};
  a.headers.emplace_back("Content-Type", "application/json");
  if (!retry_after.empty()) a.headers.emplace_back("Retry-After", std::string(retry_after));
  return a;
}

PkiAnswer PkiAnswer::Redirect(int status, std::string_view location) {
  PkiAnswer a{.status = status};
  a.headers.emplace_back("Location", std::string(location));
  return a;
}

PkiAnswer PkiAnswer::Oversized(size_t bytes) {
  PkiAnswer a{.status = 200};
  a.headers.emplace_back("Content-Type", "application/json");
  bytes = std::max<size_t>(bytes, 2);
  a.body = "\"" + std::string(bytes - 2, 'a') + "\"";
  return a;
}

// ---- Construction

FakePki::FakePki(FakePkiOptions options)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : base::SystemClock()) {}

FakePki::~FakePki() { Close(); }

base::Result<std::unique_ptr<FakePki>> FakePki::New(FakePkiOptions options) {
  std::unique_ptr<FakePki> pki(new FakePki(std::move(options)));
  if (base::Error err = pki->MintTrust()) return base::Fail(err);
  return pki;
}

base::Time FakePki::Now() const { return clock_.Now(); }

base::Error FakePki::MintTrust() {
  // Valid around both the injected clock and the real one: clients may judge the server
  // certificate on either.
  const base::Time now = Now();
  const base::Time real = base::SystemClock().Now();
  const base::Time from = Earlier(now, real) - std::chrono::hours(24);
  const base::Time to = Later(now, real) + std::chrono::hours(24 * 365 * 10);

  if (options_.root) {
    root_ = *options_.root;
  } else {
    auto root = Mint(
        {.common_name = "Kestrova Test Root", .not_before = from, .not_after = to, .is_ca = true},
        nullptr);
    if (!root) return base::Errorf("fake PKI: root: %w", root.error());
    root_ = std::move(*root);
  }
  auto dca = Mint({.common_name = "Kestrova Device CA Test",
                   .not_before = from,
                   .not_after = to,
                   .is_ca = true,
                   .max_path_len = 0,
                   .ext_key_usages = {"clientAuth"}},
                  &root_);
  if (!dca) return base::Errorf("fake PKI: Device CA: %w", dca.error());
  device_ca_ = std::move(*dca);
  auto sca = Mint({.common_name = "Kestrova Service CA Test",
                   .not_before = from,
                   .not_after = to,
                   .is_ca = true,
                   .max_path_len = 0,
                   .ext_key_usages = {"serverAuth"}},
                  &root_);
  if (!sca) return base::Errorf("fake PKI: Service CA: %w", sca.error());
  service_ca_ = std::move(*sca);
  auto leaf = Mint({.common_name = "Kestrova Test Service",
                    .dns_names = options_.host_names,
                    .ip_addresses = {"127.0.0.1", "::1"},
                    .not_before = from,
                    .not_after = to,
                    .ext_key_usages = {"serverAuth"}},
                   &service_ca_);
  if (!leaf) return base::Errorf("fake PKI: service certificate: %w", leaf.error());
  service_leaf_ = std::move(*leaf);
  return {};
}

// ---- Serving

void FakePki::Install(net::HttpServer& server) {
  for (std::string_view path : {kPkiChallengePath, kPkiEnrollPath, kPkiRenewPath}) {
    server.Handle("POST", std::string(path),
                  [this, path](const base::Context&, const net::ServerRequest& req,
                               net::ResponseWriter& w) { Serve(path, req, w); });
  }
}

net::TlsConfig FakePki::ServerTLS() const {
  net::TlsConfig tls;
  tls.min_version = net::kVersionTLS13;
  tls.certificates.push_back(
      net::TlsCertificate::FromKey(service_leaf_.key, ChainDER({&service_leaf_, &service_ca_})));
  tls.client_auth = net::ClientAuth::kRequestClientCert;
  return tls;
}

base::Error FakePki::Start(std::string_view address) {
  if (server_) return base::Error::New("fake PKI: already started");
  // The server's own time-outs run on the real clock, so that they never show up among the
  // timers a test counts on a fake clock.
  server_ = std::make_unique<net::HttpServer>(net::ServerOptions{.tls = ServerTLS()});
  Install(*server_);
  if (base::Error err = server_->Start(address)) {
    server_.reset();
    return base::Errorf("fake PKI: %w", err);
  }
  return {};
}

void FakePki::Close() {
  if (server_) server_->Close();
}

std::string FakePki::URL() const { return server_ ? server_->URL() : std::string(); }
std::string FakePki::Addr() const { return server_ ? server_->Addr() : std::string(); }
std::string FakePki::Port() const {
  const std::string addr = Addr();
  const size_t colon = addr.rfind(':');
  return colon == std::string::npos ? std::string() : addr.substr(colon + 1);
}

std::shared_ptr<net::CertPool> FakePki::Roots() const {
  auto pool = std::make_shared<net::CertPool>();
  pool->AddCert(root_.cert);
  return pool;
}

// ---- Issuing

base::Result<std::vector<crypto::Bytes>> FakePki::Issue(crypto::ByteView pub, std::string_view id,
                                                        const IssueOptions& options) {
  auto key = crypto::KeyHandle::Ed25519Public(pub);
  if (!key) return base::Fail(base::Error::New("fake PKI: not an Ed25519 public key"));
  const base::Time notBefore =
      options.not_before.value_or(std::chrono::floor<std::chrono::seconds>(Now()));
  const base::Duration lifetime = options.lifetime.value_or(options_.lifetime);
  auto leaf = Mint({.subject_key = *key,
                    .common_name = kep::FormatID(id),
                    .uris = {kep::DeviceURI(id)},
                    .not_before = notBefore,
                    .not_after = notBefore + lifetime,
                    .ext_key_usages = {"clientAuth"}},
                   &device_ca_);
  if (!leaf) return base::Fail(base::Errorf("fake PKI: device certificate: %w", leaf.error()));
  if (options_.on_issue) options_.on_issue(leaf->der);
  std::vector<crypto::Bytes> chain = {leaf->der, device_ca_.der};
  for (size_t i = 0; i < options.extra_chain_certs.value_or(0); ++i) chain.push_back(root_.der);
  return chain;
}

void FakePki::Answer(const Device& dev, const IssueOptions& issue, net::ResponseWriter& w) {
  const std::string id = issue.id.value_or(dev.id);
  auto chain = Issue(dev.pub, id, issue);
  if (!chain) return Refuse(w, 500, "internal", chain.error().Text());
  kep::jsonWriter out;
  out.begin();
  out.str("id", id);
  out.array("chain", chain->size(),
            [&](size_t i) { kep::appendJSONString(out.buf, kep::EncodeB64u((*chain)[i])); });
  const int64_t renewAfter = issue.renew_after_ms.value_or(options_.renew_after_ms);
  if (renewAfter != 0) out.integer("renew_after", renewAfter);
  if (issue.ephemeral.value_or(dev.ephemeral)) out.boolean("ephemeral", true);
  out.end();
  WriteJSON(w, 200, out.buf);
}

// ---- Endpoints

void FakePki::Serve(std::string_view path, const net::ServerRequest& req, net::ResponseWriter& w) {
  PkiScript script;
  {
    std::lock_guard lock(mu_);
    requests_.push_back({.method = req.method,
                         .path = std::string(path),
                         .header = req.header,
                         .body = req.body,
                         .client_certificate = req.tls && !req.tls->peer_certificates.empty()});
    auto it = scripts_.find(path);
    if (it != scripts_.end() && !it->second.empty()) {
      script = std::move(it->second.front());
      it->second.pop_front();
    }
  }
  if (script.answer) {
    for (const auto& [key, value] : script.answer->headers) w.header().Add(key, value);
    w.WriteHeader(script.answer->status);
    w.Write(script.answer->body);
  } else if (path == kPkiChallengePath) {
    HandleChallenge(w);
  } else if (path == kPkiEnrollPath) {
    HandleEnroll(req, script.issue, w);
  } else {
    HandleRenew(req, script.issue, w);
  }
  {
    std::lock_guard lock(mu_);
    ++answered_[std::string(path)];
  }
  cv_.notify_all();
}

void FakePki::HandleChallenge(net::ResponseWriter& w) {
  const std::string nonce = kep::EncodeB64u(base::RandomBytes(kep::kProofNonceSize));
  const base::Time now = Now();
  const base::Time expires = now + options_.nonce_lifetime;
  {
    std::lock_guard lock(mu_);
    std::erase_if(nonces_, [&](const auto& entry) { return entry.second < now; });
    nonces_[nonce] = expires;
  }
  kep::jsonWriter out;
  out.begin();
  out.str("nonce", nonce);
  out.integer("expires", base::UnixMilli(expires));
  out.end();
  WriteJSON(w, 200, out.buf);
}

bool FakePki::ConsumeNonce(std::string_view nonce_text) {
  std::lock_guard lock(mu_);
  auto it = nonces_.find(nonce_text);
  if (it == nonces_.end()) return false;
  const bool fresh = Now() <= it->second;
  nonces_.erase(it);
  return fresh;
}

void FakePki::HandleEnroll(const net::ServerRequest& req, const IssueOptions& issue,
                           net::ResponseWriter& w) {
  auto fields = ReadFields(req.body);
  if (!fields) return Refuse(w, 400, "bad_request", fields.error().Text());
  const std::string nonceText = Get(*fields, "nonce");
  if (Get(*fields, "platform").empty() || Get(*fields, "app_version").empty()) {
    return Refuse(w, 400, "bad_request", "platform and app_version are required");
  }
  auto nonce = kep::DecodeB64uSize(nonceText, kep::kProofNonceSize);
  if (!nonce || !ConsumeNonce(nonceText)) {
    return Refuse(w, 403, "bad_nonce", "unknown, used or expired nonce");
  }
  auto csr = kep::DecodeB64u(Get(*fields, "csr"));
  if (!csr) return Refuse(w, 400, "bad_request", "csr is not base64url");
  auto pub = CheckCSR(*csr);
  if (!pub) return Refuse(w, 400, "bad_csr", pub.error().Text());
  auto sig = kep::DecodeB64u(Get(*fields, "nonce_sig"));
  auto msg = kep::EnrollSignedBytes(*nonce, *csr);
  if (!sig || !msg || kep::VerifyProof(*pub, *msg, *sig)) {
    return Refuse(w, 403, "bad_signature", "enrolment proof does not verify");
  }
  Device dev;
  {
    std::lock_guard lock(mu_);
    const std::string key = Hex(*pub);
    auto it = by_key_.find(key);
    if (it == by_key_.end()) {
      Device fresh{.id = NewID(), .pub = *pub, .ephemeral = fields->ephemeral};
      by_id_[fresh.id] = key;
      it = by_key_.emplace(key, std::move(fresh)).first;
    }
    dev = it->second;
  }
  Answer(dev, issue, w);
}

void FakePki::HandleRenew(const net::ServerRequest& req, const IssueOptions& issue,
                          net::ResponseWriter& w) {
  Device dev;
  if (req.body.empty()) {
    // Mutual TLS: the connection's client certificate names the device.
    if (!req.tls || req.tls->peer_certificates.empty()) {
      return Refuse(w, 401, "cert_required", "a device certificate is required");
    }
    auto roots = Roots();
    auto cert =
        kep::VerifyDeviceChain(req.tls->peer_certificates, &roots->certs(), Now(),
                               {.IsRevoked = [](const crypto::Certificate&) { return false; }});
    if (!cert) return Refuse(w, 401, "cert_invalid", cert.error().Text());
    std::lock_guard lock(mu_);
    auto it = by_key_.find(Hex(cert->Key));
    if (it == by_key_.end() || it->second.id != cert->ID) {
      return Refuse(w, 403, "unknown_device", "no device holds this key");
    }
    dev = it->second;
  } else {
    auto fields = ReadFields(req.body);
    if (!fields) return Refuse(w, 400, "bad_request", fields.error().Text());
    const std::string id = Get(*fields, "id");
    const std::string nonceText = Get(*fields, "nonce");
    {
      std::lock_guard lock(mu_);
      auto key = by_id_.find(id);
      if (key == by_id_.end()) return Refuse(w, 404, "unknown_device", "no such device");
      dev = by_key_.at(key->second);
    }
    auto nonce = kep::DecodeB64uSize(nonceText, kep::kProofNonceSize);
    if (!nonce || !ConsumeNonce(nonceText)) {
      return Refuse(w, 403, "bad_nonce", "unknown, used or expired nonce");
    }
    auto sig = kep::DecodeB64u(Get(*fields, "nonce_sig"));
    auto msg = kep::RenewSignedBytes(*nonce, id);
    if (!sig || !msg || kep::VerifyProof(dev.pub, *msg, *sig)) {
      return Refuse(w, 403, "bad_signature", "renewal proof does not verify");
    }
  }
  if (dev.ephemeral) return Refuse(w, 403, "ephemeral", "temporary devices are not renewed");
  Answer(dev, issue, w);
}

std::string FakePki::NewID() {
  // Caller holds mu_. Eight random digits (the first not 0), then the one check digit that
  // makes a valid ID.
  for (;;) {
    std::vector<uint8_t> r = base::RandomBytes(8);
    std::string id;
    id += static_cast<char>('1' + r[0] % 9);
    for (size_t i = 1; i < 8; ++i) id += static_cast<char>('0' + r[i] % 10);
    for (char check = '0'; check <= '9'; ++check) {
      std::string candidate = id + check;
      if (kep::ValidID(candidate) && !by_id_.contains(candidate)) return candidate;
    }
  }
}

// ---- Scripting and inspection

void FakePki::Script(std::string_view path, PkiScript s) {
  std::lock_guard lock(mu_);
  scripts_[std::string(path)].push_back(std::move(s));
}

size_t FakePki::PendingScripts(std::string_view path) const {
  std::lock_guard lock(mu_);
  auto it = scripts_.find(path);
  return it == scripts_.end() ? 0 : it->second.size();
}

std::vector<PkiRequest> FakePki::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t FakePki::Count(std::string_view path) const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                           [&](const PkiRequest& r) { return r.path == path; }));
}

bool FakePki::WaitForCount(std::string_view path, size_t n, base::Duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    auto it = answered_.find(path);
    return it != answered_.end() && it->second >= n;
  });
}

std::optional<std::string> FakePki::IDOf(crypto::ByteView pub) const {
  std::lock_guard lock(mu_);
  auto it = by_key_.find(Hex(pub));
  if (it == by_key_.end()) return std::nullopt;
  return it->second.id;
}

void FakePki::Bind(crypto::ByteView pub, std::string_view id, bool ephemeral) {
  std::lock_guard lock(mu_);
  const std::string key = Hex(pub);
  if (auto old = by_key_.find(key); old != by_key_.end()) by_id_.erase(old->second.id);
  by_key_[key] = Device{
      .id = std::string(id), .pub = crypto::Bytes(pub.begin(), pub.end()), .ephemeral = ephemeral};
  by_id_[std::string(id)] = key;
}

}  // namespace kestrova::testing
