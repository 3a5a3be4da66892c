#include "signalclient/crl.h"

#include <algorithm>

#include "base/format.h"
#include "base/task.h"
#include "kep/cert.h"
#include "kep/codes.h"
#include "signalclient/crl_internal.h"

namespace kestrova::signalclient {
namespace internal {
namespace {

std::string key(const crypto::Bytes& der) { return std::string(der.begin(), der.end()); }

// Certificate and list dates are seconds that may lie far past what a nanosecond clock holds
// (X.509 allows up to year 9999): clamp them to the clock's range instead of overflowing.
base::Time fromUnix(int64_t s) {
  const int64_t kMax = base::UnixSeconds(base::Time::max());
  const int64_t kMin = base::UnixSeconds(base::Time::min());
  return base::FromUnixSeconds(std::clamp(s, kMin + 1, kMax - 1));
}

// Whether a CA that ended at notAfter (Unix seconds) is past its grace at now; in seconds, so a
// far-future end cannot overflow.
bool expiredCA(int64_t notAfter, base::Time now) {
  const int64_t grace = std::chrono::duration_cast<base::seconds>(kCAExpiryGrace).count();
  return notAfter < base::UnixSeconds(now) - grace;
}

}  // namespace

std::shared_ptr<net::Client> newCRLHTTPClient(std::shared_ptr<const net::CertPool> roots,
                                              base::Clock& clock) {
  net::TransportOptions opt;
  opt.dial_context = [&clock](const base::Context& ctx, std::string_view network,
                              std::string_view address) {
    return net::Dialer{.timeout = kCRLFetchTimeout, .clock = &clock}.DialContext(ctx, network,
                                                                                 address);
  };
  opt.tls_config.min_version = net::kVersionTLS13;
  opt.tls_config.root_cas = roots;
  opt.tls_config.time = [&clock] { return clock.Now(); };
  opt.tls_config.verify_connection = [roots,
                                      &clock](const net::ConnectionState& st) -> base::Error {
    auto leaf =
        kep::VerifyServiceChain(st.peer_certificates, &roots->certs(), clock.Now(), st.server_name);
    if (!leaf) return base::Errorf("CRL server certificate: %w", leaf.error());
    return {};
  };
  opt.tls_handshake_timeout = kCRLFetchTimeout;
  opt.clock = &clock;
  return std::make_shared<net::Client>(std::make_shared<net::HttpTransport>(std::move(opt)),
                                       kCRLFetchTimeout, &clock);
}

crlCache::crlCache(std::shared_ptr<CRLSource> src, base::Clock& clock, base::Logger logger,
                   crypto::Certificate ownCA, std::function<crypto::Certificate()> currentCA)
    : src_(std::move(src)),
      clock_(clock),
      logger_(std::move(logger)),
      ownCA_(std::move(ownCA)),
      currentCA_(std::move(currentCA)) {}

crlCache::issuerCRL* crlCache::learnLocked(const crypto::Certificate& ca,
                                           const crypto::Bytes& der) {
  const std::string k = key(der);
  if (auto it = issuers_.find(k); it != issuers_.end()) return &it->second;
  const base::Time now = clock_.Now();
  std::erase_if(issuers_, [&](const auto& kv) { return expiredCA(kv.second.notAfter, now); });
  if (issuers_.size() >= kMaxTrackedCAs) return nullptr;
  issuerCRL e;
  e.ca = ca;
  e.subject = ca.SubjectDER();
  e.notAfter = ca.NotAfterUnix().value_or(0);
  return &issuers_.emplace(k, std::move(e)).first->second;
}

bool crlCache::freshLocked(const issuerCRL& e, base::Time now) const {
  return e.list && now - e.thisUpdate <= kCRLFreshness;
}

crypto::Certificate crlCache::own() {
  crypto::Certificate ca = currentCA_ ? currentCA_() : crypto::Certificate();
  if (!ca) ca = ownCA_;
  if (!ca) return {};
  const crypto::Bytes der = ca.DER();
  std::lock_guard lock(mu_);
  // A full table leaves the own CA untracked; stale() then reports it.
  (void)learnLocked(ca, der);  // not an error: a null entry is reported by stale
  return ca;
}

std::vector<crypto::Certificate> crlCache::trackedCAs() {
  std::lock_guard lock(mu_);
  std::vector<crypto::Certificate> out;
  for (auto& [k, e] : issuers_) out.push_back(e.ca);
  return out;
}

uint64_t crlCache::generation() {
  std::lock_guard lock(mu_);
  return gen_;
}

bool crlCache::dueLocked(const std::string& k, base::Duration minAge, base::Time now) {
  auto it = issuers_.find(k);
  if (it == issuers_.end() || now < it->second.nextTry) return false;
  if (!it->second.list) return true;
  return now - it->second.fetched > minAge;
}

bool crlCache::due(const crypto::Certificate& ca, base::Duration minAge) {
  const std::string k = key(ca.DER());
  std::lock_guard lock(mu_);
  return dueLocked(k, minAge, clock_.Now());
}

void crlCache::backoff(const std::vector<crypto::Certificate>& cas) {
  std::vector<std::string> keys;
  for (const crypto::Certificate& ca : cas) keys.push_back(key(ca.DER()));
  std::lock_guard lock(mu_);
  const base::Time next = clock_.Now() + kCRLBackoff;
  for (const auto& k : keys) {
    if (auto it = issuers_.find(k); it != issuers_.end()) it->second.nextTry = next;
  }
}

base::Error crlCache::install(crypto::ByteView der) {
  auto crl = crypto::ParseCRLDER(der);
  if (!crl) return base::Errorf("parse CRL: %w", crl.error());
  const base::Time now = clock_.Now();
  const base::Time thisUpdate = fromUnix((*crl)->ThisUpdateUnix());
  if (thisUpdate > now + kCRLFutureSkew) {
    return base::Errorf("CRL thisUpdate %s is in the future", base::FormatRFC3339(thisUpdate));
  }
  (void)own();  // not an error: only refreshes the tracked CA
  std::vector<std::pair<std::string, crypto::Certificate>> candidates;
  {
    std::lock_guard lock(mu_);
    for (auto& [k, e] : issuers_) {
      if (e.subject == (*crl)->IssuerDER()) candidates.emplace_back(k, e.ca);
    }
  }
  const std::string& cn = (*crl)->IssuerCommonName();
  if (candidates.empty()) {
    return base::Errorf("CRL issuer %q is not a trusted Device CA: %w", cn, kep::ErrCertWrongCA);
  }
  const std::string* issuer = nullptr;
  for (const auto& [k, ca] : candidates) {
    if ((*crl)->SignedBy(ca)) {
      issuer = &k;
      break;
    }
  }
  if (!issuer) return base::Errorf("CRL signature by %q: %w", cn, kep::ErrCertWrongCA);
  std::unordered_set<std::string> serials((*crl)->RevokedSerials().begin(),
                                          (*crl)->RevokedSerials().end());
  std::lock_guard lock(mu_);
  auto it = issuers_.find(*issuer);
  if (it == issuers_.end()) return {};  // the CA left the table meanwhile: nothing to keep
  issuerCRL& e = it->second;
  if (e.list && e.thisUpdate > thisUpdate) {
    return base::Errorf("CRL thisUpdate %s is older than the cached one",
                        base::FormatRFC3339(thisUpdate));
  }
  e.list = std::move(*crl);
  e.serials = std::move(serials);
  e.thisUpdate = thisUpdate;
  e.fetched = now;
  ++gen_;
  return {};
}

base::Error crlCache::fetchInstall(const base::Context& ctx, const crypto::Certificate& ca) {
  if (base::Error err = sem_.Send(ctx, 0)) return base::Errorf("wait for CRL fetch: %w", err);
  struct unlock {
    base::Queue<int>& q;
    ~unlock() { (void)q.TryRecv(); }  // not an error: frees a slot
  } unlocker{sem_};
  auto [fctx, cancel] = base::WithTimeout(ctx, clock_, kCRLFetchTimeout);
  base::Result<crypto::Bytes> body = base::Fail(base::Error());
  auto* issuerSrc = dynamic_cast<IssuerCRLSource*>(src_.get());
  base::Error panic = base::CatchPanicVoid([&] {
    if (issuerSrc && ca) {
      body = issuerSrc->FetchCRLFor(fctx, ca.DER());
    } else {
      body = src_->FetchCRL(fctx);
    }
  });
  cancel();
  if (panic) return base::Errorf("fetch CRL: %w", panic);
  if (!body) return base::Errorf("fetch CRL: %w", body.error());
  if (body->empty() || body->size() > kMaxCRLBytes) {
    return base::Errorf("fetch CRL: %d bytes", body->size());
  }
  return install(*body);
}

bool crlCache::refreshDue(const base::Context& ctx, base::Duration minAge) {
  (void)own();  // not an error: only refreshes the tracked CA
  std::vector<crypto::Certificate> cas = trackedCAs();
  const bool perIssuer = dynamic_cast<IssuerCRLSource*>(src_.get()) != nullptr;
  // Logs a failed attempt and backs off what it left due; false ends the pass.
  auto after = [&](const base::Error& err, const crypto::Certificate& at,
                   const std::vector<crypto::Certificate>& attempted) {
    if (err) logger_.Warn("CRL refresh failed", {{"issuer", at.CommonName()}, {"err", err}});
    if (ctx.Err()) return false;
    std::vector<crypto::Certificate> still;
    for (const crypto::Certificate& ca : attempted) {
      if (due(ca, minAge)) still.push_back(ca);
    }
    backoff(still);
    return true;
  };
  for (const auto& ca : cas) {
    if (ctx.Err()) break;
    if (!due(ca, minAge)) continue;
    if (perIssuer) {
      base::Error err = fetchInstall(ctx, ca);
      if (!after(err, ca, {ca})) break;
      continue;
    }
    std::vector<crypto::Certificate> collected;
    for (const auto& other : cas) {
      if (due(other, minAge)) collected.push_back(other);
    }
    base::Error err = fetchInstall(ctx, crypto::Certificate());
    (void)after(err, ca, collected);  // not an error: the pass ends here either way
    break;
  }
  return incomplete();
}

bool crlCache::incomplete() {
  std::lock_guard lock(mu_);
  const base::Time now = clock_.Now();
  for (const auto& [k, e] : issuers_) {
    if (!freshLocked(e, now)) return true;
  }
  return false;
}

bool crlCache::stale() {
  crypto::Certificate ca = own();
  if (!ca) return true;
  const std::string k = key(ca.DER());
  std::lock_guard lock(mu_);
  auto it = issuers_.find(k);
  return it == issuers_.end() || !freshLocked(it->second, clock_.Now());
}

void crlCache::kickIfDue(const crypto::Certificate& ca) {
  // not an error: a token already there absorbs it
  if (ca && due(ca, base::hours(1))) (void)wake_.TrySend(0);
}

revCheck crlCache::newRevCheck(const std::vector<crypto::Bytes>& chain) {
  revCheck rc;
  rc.c_ = this;
  if (chain.size() >= 2) {
    if (auto ca = crypto::Certificate::ParseDER(chain[1])) {
      rc.issuer_ = std::move(*ca);
      rc.issuerDER_ = chain[1];
    }
  }
  return rc;
}

bool revCheck::isRevoked(const crypto::Certificate& cert) {
  if (!issuer_) {
    unknown_ = true;
    return false;
  }
  const crypto::Bytes der = cert.DER();
  // A Device CA is never looked up in a list.
  if (der == issuerDER_) return false;
  const crypto::Bytes issuerName = cert.IssuerDER();
  const std::string serial = cert.SerialHex();
  std::lock_guard lock(c_->mu_);
  crlCache::issuerCRL* e = c_->learnLocked(issuer_, issuerDER_);
  if (!e || issuerName != e->subject || !e->list) {
    unknown_ = true;
    return false;
  }
  if (!c_->freshLocked(*e, c_->clock_.Now())) unknown_ = true;
  return e->serials.contains(serial);
}

}  // namespace internal

base::Result<crypto::Bytes> HTTPCRLSource::FetchCRL(const base::Context& ctx) {
  auto url = net::ParseURL(URL);
  if (!url) return base::Fail(base::Errorf("CRL request: %w", url.error()));
  std::shared_ptr<net::Client> client = Client;
  if (!client) {
    if (!Roots) {
      return base::Fail(base::Error::New(
          "CRL request: HTTPCRLSource needs Roots or Client (the system store is not used)"));
    }
    std::call_once(once_, [&] {
      built_ = internal::newCRLHTTPClient(Roots, Clock ? *Clock : base::SystemClock());
    });
    client = built_;
  }
  net::Request req;
  req.method = "GET";
  req.url = *url;
  auto resp = client->Do(ctx, req);
  if (!resp) return base::Fail(base::Errorf("CRL request: %w", resp.error()));
  if (resp->status_code != 200) {
    resp->body->Close();
    return base::Fail(base::Errorf("CRL request: status %d", resp->status_code));
  }
  auto body = resp->ReadBody(kMaxCRLBytes + 1);
  if (!body) return base::Fail(base::Errorf("CRL body: %w", body.error()));
  if (body->size() > kMaxCRLBytes)
    return base::Fail(base::Error::New("CRL body exceeds the size limit"));
  return crypto::Bytes(body->begin(), body->end());
}

}  // namespace kestrova::signalclient
