#include "desktop/accountclient/accountclient.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/task.h"
#include "desktop/accountclient/accountclient_internal.h"
#include "kep/account.h"
#include "kep/auth.h"
#include "kep/b64u.h"
#include "kep/id.h"
#include "kep/jcs.h"
#include "kep/msgwriter.h"

namespace kestrova::accountclient {

namespace internal {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t dotdots = 0;  // leading ".." kept in a relative path
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-_.~$&+,/:;=@").find(ch) != std::string_view::npos;
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string RequestURI(std::string_view path) {
  const size_t q = path.find('?');
  std::string uri = EscapePath(path.substr(0, q));
  if (q != std::string_view::npos && q + 1 < path.size()) {
    uri += '?';
    uri += path.substr(q + 1);
  }
  return uri;
}

namespace {

// The answer's top level: an object, or null (which leaves every member at its zero value).
base::Result<std::vector<kep::jsonMember>> answerObject(std::string_view body) {
  auto v = kep::parseJSONLastKeyWins(body, true);
  if (!v) return base::Fail(v.error());
  if (v->kind == kep::jsonKind::kNull) return std::vector<kep::jsonMember>{};
  if (v->kind != kep::jsonKind::kObject) {
    return base::Fail(base::Errorf("json: cannot unmarshal %s into an object",
                                   std::string(kep::jsonKindName(v->kind))));
  }
  return std::move(v->obj);
}

base::Error mismatch(const kep::jsonValue& v, std::string_view field, std::string_view want) {
  return base::Errorf("json: cannot unmarshal %s into field %s of type %s",
                      std::string(kep::jsonKindName(v.kind)), std::string(field),
                      std::string(want));
}

// A string member; null leaves out unchanged.
base::Error readString(const kep::jsonMember& m, std::string& out) {
  if (m.value.kind == kep::jsonKind::kNull) return {};
  if (m.value.kind != kep::jsonKind::kString) return mismatch(m.value, m.key, "string");
  out = m.value.s;
  return {};
}

}  // namespace

base::Error MakeAPIError(int status, std::string_view body) {
  APIError e{status, "internal", ""};
  auto obj = answerObject(body);
  if (obj) {
    std::string code, message;
    bool ok = true;
    for (const auto& m : *obj) {
      if (m.key == "code") ok = ok && !readString(m, code);
      if (m.key == "message") ok = ok && !readString(m, message);
    }
    if (ok && !code.empty()) {
      e.Code = std::move(code);
      e.Message = std::move(message);
    }
  }
  std::string text = base::Sprintf("accountclient: HTTP %d %s: %s", e.Status, e.Code, e.Message);
  return base::Error::Typed(std::move(text), std::move(e));
}

base::Result<crypto::Bytes> DecodeNonce(std::string_view body) {
  auto obj = answerObject(body);
  if (!obj) return base::Fail(base::Errorf("accountclient: decode answer: %w", obj.error()));
  crypto::Bytes nonce;
  for (const auto& m : *obj) {
    if (m.key != "nonce" || m.value.kind == kep::jsonKind::kNull) continue;
    if (m.value.kind != kep::jsonKind::kString) {
      return base::Fail(
          base::Errorf("accountclient: decode answer: %w", mismatch(m.value, m.key, "B64u")));
    }
    auto bytes = kep::DecodeB64u(m.value.s);
    if (!bytes) return base::Fail(base::Errorf("accountclient: decode answer: %w", bytes.error()));
    nonce = std::move(*bytes);
  }
  if (nonce.size() != kNonceSize) return base::Fail(ErrBadNonce);
  return nonce;
}

base::Result<LinkResult> DecodeLinkResult(std::string_view body) {
  auto fail = [](const base::Error& err) {
    return base::Fail(base::Errorf("accountclient: decode answer: %w", err));
  };
  auto obj = answerObject(body);
  if (!obj) return fail(obj.error());
  LinkResult out;
  for (const auto& m : *obj) {
    if (m.key == "id") {
      if (base::Error err = readString(m, out.ID)) return fail(err);
    } else if (m.key == "name") {
      if (base::Error err = readString(m, out.Name)) return fail(err);
    } else if (m.key == "linked_at" && m.value.kind != kep::jsonKind::kNull) {
      if (m.value.kind != kep::jsonKind::kNumber || m.value.isFloat) {
        return fail(mismatch(m.value, m.key, "int64"));
      }
      out.LinkedAt = m.value.n;
    }
  }
  return out;
}

}  // namespace internal

bool AllowedPath(std::string_view path) {
  if (path.empty() || path.size() > kMaxPath) return false;
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x21 || c > 0x7E || ch == '#' || ch == '%' || ch == '\\') return false;
  }
  const size_t q = path.find('?');
  const std::string_view part = path.substr(0, q);
  if (q != std::string_view::npos && path.find('?', q + 1) != std::string_view::npos) return false;
  if (internal::CleanPath(part) != part) return false;
  return part == "/v1/account" || part.starts_with("/v1/account/") || part == "/v1/teams" ||
         part.starts_with("/v1/teams/");
}

namespace {

bool allowedMethod(std::string_view m) {
  return m == "GET" || m == "PUT" || m == "POST" || m == "PATCH" || m == "DELETE";
}

net::TlsConfig hardened(net::TlsConfig tls) {
  tls.min_version = net::kVersionTLS13;
  tls.next_protos = {"http/1.1"};
  return tls;
}

std::shared_ptr<net::Transport> ownTransport(net::TlsConfig tls, base::Clock& clock) {
  net::TransportOptions opt;
  opt.tls_config = hardened(std::move(tls));
  opt.max_idle_conns = 4;
  opt.idle_conn_timeout = base::seconds(90);
  opt.clock = &clock;
  return std::make_shared<net::HttpTransport>(std::move(opt));
}

// Runs a signer handed to us; an exception becomes an error.
base::Result<crypto::Bytes> runSigner(const Signer& sign, crypto::ByteView msg) {
  if (!sign) return base::Fail(base::Error::New("no signer"));
  base::Result<crypto::Bytes> sig = base::Fail(base::Error{});
  base::Error panic = base::CatchPanicVoid([&] { sig = sign(msg); });
  if (panic) return base::Fail(panic);
  return sig;
}

}  // namespace

base::Result<std::shared_ptr<Client>> Client::New(std::string_view baseURL,
                                                  std::optional<APIAuth> auth,
                                                  const net::TlsConfig* tls,
                                                  std::shared_ptr<net::Transport> transport,
                                                  base::Clock& clock) {
  auto u = net::ParseURL(baseURL);
  if (!u || u->scheme != "https" || u->host.empty() || !(u->path.empty() || u->path == "/") ||
      !u->raw_query.empty() || u->force_query || u->has_user) {
    return base::Fail(ErrBaseURL);
  }
  if (auth && (!auth->Sign || (!auth->CurrentID && !kep::ValidID(auth->DeviceID)))) {
    return base::Fail(ErrAPIConfig);
  }
  if (!transport) {
    if (auth) {
      net::TlsConfig own;
      own.root_cas = auth->RootCAs;
      transport = ownTransport(std::move(own), clock);
    } else {
      if (tls == nullptr || !tls->root_cas) return base::Fail(ErrTLSRoots);
      if (tls->insecure_skip_verify) return base::Fail(ErrInsecureTLS);
      transport = ownTransport(*tls, clock);
    }
  }
  net::Url base;
  base.scheme = u->scheme;
  base.host = u->host;
  return std::shared_ptr<Client>(
      new Client(std::move(base), std::move(auth), std::move(transport), clock));
}

Client::Client(net::Url base, std::optional<APIAuth> auth,
               std::shared_ptr<net::Transport> transport, base::Clock& clock)
    : base_(std::move(base)),
      auth_(std::move(auth)),
      http_(std::move(transport), kRequestTimeout, &clock) {}

base::Result<Response> Client::Do(const base::Context& ctx, std::string_view method,
                                  std::string_view path, std::string_view body,
                                  std::string_view contentType) const {
  if (!AllowedPath(path) && path != kChallengePath) {
    return base::Fail(base::Errorf("%w: %q", ErrPathNotAllowed, std::string(path)));
  }
  if (!allowedMethod(method)) {
    return base::Fail(base::Errorf("%w: %q", ErrMethodNotAllowed, std::string(method)));
  }
  if (body.size() > kMaxRequestBody) return base::Fail(ErrBodyTooLarge);

  const size_t q = path.find('?');
  const std::string part(path.substr(0, q));
  net::Request req;
  req.method = std::string(method);
  req.url = base_;
  req.url.path = part;
  req.url.raw_path = internal::EscapePath(part);
  if (q != std::string_view::npos) req.url.raw_query = std::string(path.substr(q + 1));
  req.body = std::string(body);
  req.header.Set("Accept", "application/json");
  if (!body.empty()) {
    req.header.Set("Content-Type", contentType.empty() ? "application/json" : contentType);
  }
  if (auth_) {
    req.header.Set("User-Agent", kUserAgent);
    if (part != kChallengePath && part != kNoncePath) {
      // The signed URI is what the request line carries.
      if (base::Error err = signRequest(ctx, req, req.url.RequestURI())) return base::Fail(err);
    }
  }

  auto resp = http_.Do(ctx, req);
  if (!resp) {
    return base::Fail(base::Errorf("accountclient: %s %s: %w", req.method, part, resp.error()));
  }
  auto data = resp->ReadBody(kMaxAnswer + 1);  // closes the body on every way out
  if (!data) return base::Fail(base::Errorf("accountclient: read answer: %w", data.error()));
  if (data->size() > kMaxAnswer) return base::Fail(ErrAnswerTooLarge);
  return Response{resp->status_code, resp->header.Get("Content-Type"), std::move(*data)};
}

base::Result<std::string> Client::call(const base::Context& ctx, std::string_view method,
                                       std::string_view path,
                                       std::optional<std::string_view> body) const {
  auto resp = Do(ctx, method, path, body.value_or(std::string_view()), "application/json");
  if (!resp) return base::Fail(resp.error());
  if (resp->Status < 200 || resp->Status > 299) {
    return base::Fail(internal::MakeAPIError(resp->Status, resp->Body));
  }
  return std::move(resp->Body);
}

base::Result<crypto::Bytes> Client::nonceFrom(const base::Context& ctx,
                                              std::string_view path) const {
  auto body = call(ctx, "POST", path, std::nullopt);
  if (!body) return base::Fail(body.error());
  return internal::DecodeNonce(*body);
}

base::Result<crypto::Bytes> Client::Challenge(const base::Context& ctx) const {
  return nonceFrom(ctx, kChallengePath);
}

base::Result<crypto::Bytes> Client::RESTNonce(const base::Context& ctx) const {
  if (!noRESTNonce_.load()) {
    auto nonce = nonceFrom(ctx, kNoncePath);
    if (nonce) return nonce;
    const APIError* e = base::As<APIError>(nonce.error());
    if (e == nullptr || e->Status != 404) return nonce;
    noRESTNonce_.store(true);
  }
  return Challenge(ctx);
}

base::Result<std::string> Client::authValue(const base::Context& ctx, std::string_view method,
                                            std::string_view uri, crypto::ByteView body) const {
  if (!auth_) return base::Fail(ErrNoAuth);
  std::string id = auth_->DeviceID;
  if (auth_->CurrentID) {
    base::IgnoreError(base::CatchPanicVoid([&] { id = auth_->CurrentID(); }),
                      "no valid ID is refused below");
  }
  if (!kep::ValidID(id)) return base::Fail(ErrAPIConfig);
  auto nonce = RESTNonce(ctx);
  if (!nonce) return base::Fail(base::Errorf("accountclient: KEP-Auth nonce: %w", nonce.error()));
  auto msg = kep::HTTPSignedBytes(*nonce, method, uri, body);
  if (!msg) return base::Fail(base::Errorf("accountclient: KEP-Auth: %w", msg.error()));
  auto sig = runSigner(auth_->Sign, *msg);
  if (!sig) return base::Fail(base::Errorf("accountclient: KEP-Auth: sign: %w", sig.error()));
  return "id=" + id + ", nonce=" + kep::EncodeB64u(*nonce) + ", sig=" + kep::EncodeB64u(*sig);
}

base::Error Client::signRequest(const base::Context& ctx, net::Request& req,
                                std::string_view uri) const {
  auto value = authValue(ctx, req.method, uri, crypto::AsBytes(req.body));
  if (!value) return value.error();
  req.header.Set(kAuthHeader, *value);
  return {};
}

base::Result<LinkResult> Client::Link(const base::Context& ctx, crypto::ByteView userID,
                                      std::string_view deviceID, std::string_view name,
                                      const Signer& sign) const {
  if (!kep::ValidAccountName(name)) return base::Fail(ErrInvalidDeviceName);
  auto nonce = Challenge(ctx);
  if (!nonce) return base::Fail(nonce.error());
  auto msg = kep::LinkSignedBytes(*nonce, userID, deviceID);
  if (!msg) return base::Fail(base::Errorf("accountclient: link: %w", msg.error()));
  auto sig = runSigner(sign, *msg);
  if (!sig) return base::Fail(base::Errorf("accountclient: link: sign: %w", sig.error()));
  kep::jsonWriter w;
  w.begin();
  w.str("name", name);
  w.b64u("nonce", *nonce);
  w.b64u("sig", *sig);
  w.end();
  auto body = call(ctx, "POST", kLinkPath, w.buf);
  if (!body) return base::Fail(body.error());
  return internal::DecodeLinkResult(*body);
}

base::Error Client::Unlink(const base::Context& ctx, std::string_view deviceID) const {
  if (!kep::ValidID(deviceID)) return ErrInvalidDeviceID;
  auto body = call(ctx, "DELETE", "/v1/account/devices/" + std::string(deviceID), std::nullopt);
  return body ? base::Error{} : body.error();
}

base::Error Client::Logout(const base::Context& ctx) const {
  auto body = call(ctx, "POST", "/v1/account/logout", std::nullopt);
  return body ? base::Error{} : body.error();
}

base::Result<net::Header> Client::AuthHeader(const base::Context& ctx, std::string_view method,
                                             std::string_view path) const {
  if (!auth_) return base::Fail(ErrNoAuth);
  if (method != "GET" || !path.starts_with('/') || path.size() > kMaxPath) {
    return base::Fail(
        base::Errorf("accountclient: AuthHeader signs a GET of an absolute path, got %s %q",
                     std::string(method), std::string(path)));
  }
  auto value = authValue(ctx, method, internal::RequestURI(path), {});
  if (!value) return base::Fail(value.error());
  net::Header h;
  h.Set(kAuthHeader, *value);
  h.Set("User-Agent", kUserAgent);
  return h;
}

}  // namespace kestrova::accountclient
