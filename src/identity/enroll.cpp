#include <memory>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "identity/device.h"
#include "identity/device_internal.h"
#include "identity/enroll_internal.h"
#include "identity/ephemeral.h"
#include "identity/jsonfields.h"
#include "kep/auth.h"
#include "kep/b64u.h"
#include "kep/cert.h"
#include "kep/codes.h"
#include "kep/devicecert.h"
#include "kep/id.h"
#include "kep/msgwriter.h"
#include "platform/crypto/x509.h"

namespace kestrova::identity {

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string CutBytes(std::string s, size_t max) {
  if (s.size() > max) s.resize(max);
  return s;
}

}  // namespace

// ---- Service errors

base::Error serverErrorValue(ServerError e) {
  std::string text =
      base::Sprintf("identity: server answered %d %q: %q", e.Status, e.Code, e.Message);
  return base::Error::Typed(std::move(text), std::move(e));
}

base::Duration parseRetryAfter(std::string_view value) {
  while (!value.empty() && IsSpace(value.front())) value.remove_prefix(1);
  while (!value.empty() && IsSpace(value.back())) value.remove_suffix(1);
  if (value.empty()) return {};
  int64_t seconds = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return {};
    seconds = seconds * 10 + (c - '0');
    if (seconds > kMaxRetryAfterSeconds) return {};  // stops before any overflow
  }
  if (seconds < 1) return {};
  return base::seconds(seconds);
}

base::Error serverError(int status, std::string_view body, std::string_view retryAfter) {
  ServerError e{.Status = status, .RetryAfter = parseRetryAfter(retryAfter)};
  // Only a body that decodes as the error object contributes its texts.
  if (auto parsed = kep::parseJSONMode(body, /*floatMode=*/true);
      parsed && (parsed->kind == kep::jsonKind::kObject || parsed->kind == kep::jsonKind::kNull)) {
    std::string code, message;
    bool ok = true;
    for (const kep::jsonMember& m : parsed->obj) {
      if (m.value.kind == kep::jsonKind::kNull) continue;
      if (m.key == "code") {
        ok = ok && !ReadString(m, code);
      } else if (m.key == "message") {
        ok = ok && !ReadString(m, message);
      }
    }
    if (ok) {
      e.Code = CutBytes(std::move(code), kMaxServerCodeBytes);
      e.Message = CutBytes(std::move(message), kMaxServerMessageBytes);
    }
  }
  return serverErrorValue(std::move(e));
}

// ---- Bodies

std::string encodeEnrollRequest(const enrollRequest& r) {
  kep::jsonWriter w(512 + r.csr.size());
  w.begin();
  w.str("csr", r.csr);
  w.str("nonce", r.nonce);
  w.str("nonce_sig", r.nonceSig);
  w.str("platform", r.platform);
  w.str("app_version", r.appVersion);
  if (r.ephemeral) w.boolean("ephemeral", true);
  w.end();
  return std::move(w.buf);
}

std::string encodeRenewRequest(const renewRequest& r) {
  kep::jsonWriter w;
  w.begin();
  w.str("id", r.id);
  w.str("nonce", r.nonce);
  w.str("nonce_sig", r.nonceSig);
  w.end();
  return std::move(w.buf);
}

base::Error decodeChallenge(const kep::jsonValue& v, challenge& out) {
  if (v.kind == kep::jsonKind::kNull) return {};
  if (v.kind != kep::jsonKind::kObject) return NotObject(v);
  challenge c;
  for (const kep::jsonMember& m : v.obj) {
    if (m.value.kind == kep::jsonKind::kNull) continue;
    base::Error err;
    if (m.key == "nonce") {
      err = ReadString(m, c.nonce);
    } else if (m.key == "expires") {
      err = ReadInteger(m, c.expires);
    }
    if (err) return err;
  }
  out = std::move(c);
  return {};
}

base::Error decodeCertResponse(const kep::jsonValue& v, certResponse& out) {
  if (v.kind == kep::jsonKind::kNull) return {};
  if (v.kind != kep::jsonKind::kObject) return NotObject(v);
  certResponse r;
  for (const kep::jsonMember& m : v.obj) {
    if (m.value.kind == kep::jsonKind::kNull) continue;
    base::Error err;
    if (m.key == "id") {
      err = ReadString(m, r.id);
    } else if (m.key == "chain") {
      err = ReadStrings(m, r.chain);
    } else if (m.key == "renew_after") {
      err = ReadInteger(m, r.renewAfter);
    } else if (m.key == "ephemeral") {
      err = ReadBool(m, r.ephemeral);
    }
    if (err) return err;
  }
  out = std::move(r);
  return {};
}

// ---- Requests

base::Result<std::string> checkRequest(const net::Client* client, std::string_view baseURL) {
  if (client == nullptr) return base::Fail(base::Error::New("nil HTTP client"));
  auto u = net::ParseURL(baseURL);
  if (!u) return base::Fail(base::Errorf("base URL: %w", u.error()));
  const bool pathOK =
      (u->path.empty() || u->path == "/") && (u->raw_path.empty() || u->raw_path == "/");
  if (u->scheme != "https" || u->host.empty() || u->Hostname().empty() || u->has_user ||
      !u->raw_query.empty() || u->force_query || !u->fragment.empty() || !pathOK) {
    return base::Fail(base::Errorf("base URL %q must be https://host[:port]", baseURL));
  }
  return "https://" + u->host;
}

base::Error post(const base::Context& ctx, const net::Client& client, std::string_view url,
                 const std::string* body, const answerDecoder& decode) {
  auto u = net::ParseURL(url);
  if (!u) return base::Errorf("build request: %w", u.error());
  net::Request req;
  req.method = "POST";
  req.url = std::move(*u);
  req.header.Set("Accept", "application/json");
  if (body != nullptr) {
    req.header.Set("Content-Type", "application/json");
    req.body = *body;
  }
  const std::string path = req.url.path;
  auto resp = client.Do(ctx, req);
  if (!resp) return base::Errorf("POST %s: %w", path, resp.error());
  // ReadBody closes the body whatever happens.
  auto data = resp->ReadBody(kMaxAnswerBytes + 1);
  if (!data) return base::Errorf("POST %s: read response: %w", path, data.error());
  if (data->size() > kMaxAnswerBytes) {
    return base::Errorf("POST %s: response exceeds %d bytes", path, kMaxAnswerBytes);
  }
  if (resp->status_code != 200) {
    return serverError(resp->status_code, *data, resp->header.Get("Retry-After"));
  }
  auto parsed = kep::parseJSONMode(*data, /*floatMode=*/true);
  base::Error err = parsed ? decode(*parsed) : parsed.error();
  if (err) return base::Errorf("POST %s: decode response: %w", path, err);
  return {};
}

// ---- Certificate signing request

base::Result<crypto::Bytes> createCSR(crypto::ByteView pub, const csrSigner& sign) {
  return crypto::BuildEd25519CSR(pub, sign);
}

// ---- Operations of the device

namespace {

// The nonce text of a fresh challenge, exactly as received.
base::Result<std::string> FetchChallenge(const base::Context& ctx, const net::Client& client,
                                         const std::string& prefix, std::string_view op) {
  challenge ch;
  if (base::Error err = post(ctx, client, prefix + std::string(kChallengePath), nullptr,
                             [&](const kep::jsonValue& v) { return decodeChallenge(v, ch); })) {
    return base::Fail(base::Errorf("identity: %s: challenge: %w", op, err));
  }
  return ch.nonce;
}

base::Result<certResponse> PostForCert(const base::Context& ctx, const net::Client& client,
                                       const std::string& url, const std::string* body) {
  certResponse resp;
  if (base::Error err = post(ctx, client, url, body, [&](const kep::jsonValue& v) {
        return decodeCertResponse(v, resp);
      })) {
    return base::Fail(err);
  }
  return resp;
}

base::Time LeafNotAfter(const crypto::Certificate& leaf) {
  return certTime(leaf.NotAfterUnix().value_or(0));
}

// Renewal over either form; signed adds the challenge and the proof.
base::Error RenewWith(Device& dev, const base::Context& ctx, const net::Client* client,
                      std::string_view baseURL, bool signed_) {
  std::lock_guard op(internal::deviceAccess::opMutex(dev));
  auto prefix = checkRequest(client, baseURL);
  if (!prefix) return base::Errorf("identity: renew: %w", prefix.error());
  const std::array<uint8_t, 32> pubKey = dev.PublicKey();
  const crypto::ByteView pub(pubKey);
  const std::shared_ptr<const certState> held = internal::deviceAccess::heldCert(dev);
  if (!held) return base::Errorf("identity: renew: %w", ErrNotEnrolled);
  const std::string id = held->id;

  std::string body;
  if (signed_) {
    auto nonceText = FetchChallenge(ctx, *client, *prefix, "renew");
    if (!nonceText) return nonceText.error();
    auto nonce = kep::DecodeB64uSize(*nonceText, kep::kProofNonceSize);
    if (!nonce) return base::Errorf("identity: renew: challenge nonce: %w", nonce.error());
    auto msg = kep::RenewSignedBytes(*nonce, id);
    if (!msg) return base::Errorf("identity: renew: %w", msg.error());
    const std::array<uint8_t, 64> sig = dev.Sign(*msg);
    body = encodeRenewRequest({.id = id, .nonce = *nonceText, .nonceSig = kep::EncodeB64u(sig)});
  }
  auto resp =
      PostForCert(ctx, *client, *prefix + std::string(kRenewPath), signed_ ? &body : nullptr);
  if (!resp) return base::Errorf("identity: renew: %w", resp.error());
  if (base::Error err = accept(dev, *resp, pub, id))
    return base::Errorf("identity: renew: %w", err);
  return {};
}

}  // namespace

base::Error accept(Device& dev, const certResponse& resp, crypto::ByteView pub,
                   const std::optional<std::string>& expectID) {
  if (!kep::ValidID(resp.id)) return base::Errorf("response id %q: %w", resp.id, kep::ErrInvalidID);
  if (expectID && resp.id != *expectID) {
    return base::Errorf("got %s, this key is bound to %s: %w", resp.id, *expectID, ErrIDMismatch);
  }
  if (resp.chain.size() < kep::kMinChainCerts || resp.chain.size() > kep::kMaxChainCerts) {
    return base::Errorf("chain has %d certificates: %w", resp.chain.size(), kep::ErrCertMalformed);
  }
  std::vector<crypto::Bytes> chain;
  chain.reserve(resp.chain.size());
  for (size_t i = 0; i < resp.chain.size(); ++i) {
    auto der = kep::DecodeB64u(resp.chain[i]);
    if (!der) return base::Errorf("chain certificate %d: %w", i, der.error());
    chain.push_back(std::move(*der));
  }
  auto pool = internal::deviceAccess::trustPool(dev);
  if (!pool) return pool.error();
  kep::DeviceChainOptions options{
      .ExpectID = resp.id,
      .ExpectPub = crypto::Bytes(pub.begin(), pub.end()),
      .IsRevoked = [](const crypto::Certificate&) { return false; },
  };
  auto cert = kep::VerifyDeviceChain(chain, &pool->certs(),
                                     internal::deviceAccess::clock(dev).Now(), options);
  if (!cert) return cert.error();

  auto st = std::make_shared<certState>();
  st->id = cert->ID;
  st->chain = {chain[0], chain[1]};
  st->renewAt = renewTime(cert->Leaf, resp.renewAfter);
  st->leaf = std::move(cert->Leaf);
  st->ephemeral = resp.ephemeral;
  // The file first: a certificate that is not stored never becomes the held one.
  if (base::Error err = internal::deviceAccess::saveCert(dev, *st)) return err;
  internal::deviceAccess::swapCert(dev, std::move(st));
  return {};
}

base::Error Enroll(Device& dev, const base::Context& ctx, const net::Client* client,
                   std::string_view baseURL, std::string_view platform,
                   std::string_view appVersion) {
  if (platform.empty() || appVersion.empty()) {
    return base::Error::New("identity: enroll: platform and app version are required");
  }
  std::lock_guard op(internal::deviceAccess::opMutex(dev));
  auto prefix = checkRequest(client, baseURL);
  if (!prefix) return base::Errorf("identity: enroll: %w", prefix.error());

  const std::array<uint8_t, 32> pubKey = dev.PublicKey();
  const crypto::ByteView pub(pubKey);
  std::optional<std::string> expectID;
  bool ephemeral = false;
  if (const std::shared_ptr<const certState> held = internal::deviceAccess::heldCert(dev)) {
    // Re-enrolment keeps the ID and the kind of device.
    expectID = held->id;
    ephemeral = held->ephemeral;
    const base::Time notAfter = LeafNotAfter(held->leaf);
    if (held->ephemeral &&
        internal::deviceAccess::clock(dev).Now() >= notAfter - kEphemeralEndMargin) {
      return base::Errorf("identity: enroll: %s ended at %s: %w", held->id,
                          base::FormatRFC3339(notAfter), ErrEphemeralExpired);
    }
  } else {
    ephemeral = ephemeralEnrollment();
  }

  auto nonceText = FetchChallenge(ctx, *client, *prefix, "enroll");
  if (!nonceText) return nonceText.error();
  auto nonce = kep::DecodeB64uSize(*nonceText, kep::kProofNonceSize);
  if (!nonce) return base::Errorf("identity: enroll: challenge nonce: %w", nonce.error());
  auto csr = createCSR(pub, [&](crypto::ByteView tbs) { return dev.Sign(tbs); });
  if (!csr) return base::Errorf("identity: enroll: create CSR: %w", csr.error());
  auto msg = kep::EnrollSignedBytes(*nonce, *csr);
  if (!msg) return base::Errorf("identity: enroll: %w", msg.error());
  const std::array<uint8_t, 64> sig = dev.Sign(*msg);
  const std::string body = encodeEnrollRequest({.csr = kep::EncodeB64u(*csr),
                                                .nonce = *nonceText,
                                                .nonceSig = kep::EncodeB64u(sig),
                                                .platform = std::string(platform),
                                                .appVersion = std::string(appVersion),
                                                .ephemeral = ephemeral});
  auto resp = PostForCert(ctx, *client, *prefix + std::string(kEnrollPath), &body);
  if (!resp) return base::Errorf("identity: enroll: %w", resp.error());
  if (base::Error err = accept(dev, *resp, pub, expectID)) {
    return base::Errorf("identity: enroll: %w", err);
  }
  return {};
}

base::Error Renew(Device& dev, const base::Context& ctx, const net::Client* client,
                  std::string_view baseURL) {
  return RenewWith(dev, ctx, client, baseURL, /*signed_=*/false);
}

base::Error RenewSigned(Device& dev, const base::Context& ctx, const net::Client* client,
                        std::string_view baseURL) {
  return RenewWith(dev, ctx, client, baseURL, /*signed_=*/true);
}

}  // namespace kestrova::identity
