#include "kep/cert.h"

#include <algorithm>
#include <optional>

#include "base/format.h"
#include "kep/cert_internal.h"

namespace kestrova::kep {

using internal::RequiredUsage;

namespace {

constexpr std::string_view kServiceContext = "verify service chain";

__int128 NanosOf(base::Time t) { return static_cast<__int128>(t.time_since_epoch().count()); }
__int128 NanosOfSeconds(int64_t secs) { return static_cast<__int128>(secs) * 1000000000; }

int64_t NotBefore(const crypto::Certificate& c) { return c.NotBeforeUnix().value_or(0); }
int64_t NotAfter(const crypto::Certificate& c) { return c.NotAfterUnix().value_or(0); }

bool HasKeyUsage(const crypto::Certificate& cert, uint32_t bits) {
  const std::optional<uint32_t> ku = cert.KeyUsage();
  return ku && (*ku & bits) == bits;
}

// Whether one certificate of a path permits the required usage: a certificate without
// extended key usages, or with anyExtendedKeyUsage, permits every usage.
bool PermitsUsage(const crypto::Certificate& cert, std::string_view oid) {
  crypto::ExtKeyUsages eku = cert.ExtendedKeyUsages();
  if (!eku.present || eku.oids.empty()) return true;
  return eku.Has(crypto::kOidAnyExtendedKeyUsage) || eku.Has(oid);
}

// The time the chain builder judges validity at: now clamped into the window where both leaf
// and intermediate are valid, so that validity itself is judged only by checkValidity (with
// the skew allowance). The library treats a certificate as expired at its notAfter second, so
// the window's last usable second is one before it.
int64_t VerificationTime(const crypto::Certificate& leaf, const crypto::Certificate& intermediate,
                         base::Time now) {
  const __int128 now_ns = NanosOf(now);
  __int128 floor_secs = now_ns / 1000000000;
  if (now_ns < 0 && now_ns % 1000000000 != 0) floor_secs -= 1;
  const int64_t now_secs = static_cast<int64_t>(floor_secs);
  const int64_t start = std::max(NotBefore(leaf), NotBefore(intermediate));
  const int64_t end = std::min(NotAfter(leaf), NotAfter(intermediate));
  if (start > end) return now_secs;
  const int64_t last = std::max(start, end - 1);
  return std::clamp(now_secs, start, last);
}

base::Error checkServiceLeaf(std::string_view context, const crypto::Certificate& leaf) {
  if (!leaf.IsEd25519()) {
    return base::Errorf("%s: leaf key is not Ed25519: %w", context, ErrCertLeafProfile);
  }
  const crypto::BasicConstraints bc = leaf.GetBasicConstraints();
  if (!bc.present || bc.ca) {
    return base::Errorf("%s: leaf must have CA:FALSE: %w", context, ErrCertLeafProfile);
  }
  if (!HasKeyUsage(leaf, crypto::kKeyUsageDigitalSignature) ||
      HasKeyUsage(leaf, crypto::kKeyUsageKeyCertSign)) {
    return base::Errorf("%s: leaf key usage: %w", context, ErrCertLeafProfile);
  }
  crypto::ExtKeyUsages eku = leaf.ExtendedKeyUsages();
  if (!eku.Has(crypto::kOidServerAuth) || eku.Has(crypto::kOidAnyExtendedKeyUsage)) {
    return base::Errorf("%s: leaf lacks serverAuth: %w", context, ErrCertLeafProfile);
  }
  return {};
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// Empty when leaf matches host by its subject alternative names; otherwise why not.
std::string MatchHost(const crypto::Certificate& leaf, std::string_view host) {
  std::string_view ip_text = host;
  if (ip_text.size() >= 3 && ip_text.front() == '[' && ip_text.back() == ']') {
    ip_text = ip_text.substr(1, ip_text.size() - 2);
  }
  const bool has_nul = host.find('\0') != std::string_view::npos;
  std::optional<crypto::Bytes> ip;
  if (!has_nul) ip = crypto::ParseIPAddress(ip_text);
  if (ip) {
    if (leaf.MatchesIPAddress(*ip)) return "";
    std::vector<std::string> ips = leaf.IPAddresses();
    if (ips.empty()) {
      return base::Sprintf("certificate has no IP address names, wanted %s", ip_text);
    }
    return base::Sprintf("certificate is valid for %s, not %s", JoinNames(ips), ip_text);
  }
  if (!has_nul && leaf.MatchesDNSName(host)) return "";
  std::vector<std::string> dns = leaf.DNSNames();
  if (dns.empty()) return base::Sprintf("certificate has no DNS names, wanted %q", host);
  return base::Sprintf("certificate is valid for %s, not %q", JoinNames(dns), host);
}

}  // namespace

// ---- Shared steps

namespace internal {

base::Result<ParsedChain> parseChain(std::string_view context,
                                     std::span<const crypto::Bytes> chain) {
  if (chain.size() < kMinChainCerts || chain.size() > kMaxChainCerts) {
    return base::Fail(base::Errorf("%s: chain has %d certificates, want 2..%d: %w", context,
                                   chain.size(), kMaxChainCerts, ErrCertMalformed));
  }
  ParsedChain out;
  for (size_t i = 0; i < chain.size(); ++i) {
    const crypto::Bytes& der = chain[i];
    if (der.empty() || der.size() > kMaxCertBytes) {
      return base::Fail(base::Errorf("%s: certificate %d is %d bytes: %w", context, i, der.size(),
                                     ErrCertMalformed));
    }
    auto cert = crypto::Certificate::ParseDER(der);
    if (!cert) {
      return base::Fail(
          base::Errorf("%s: certificate %d: %v: %w", context, i, cert.error(), ErrCertMalformed));
    }
    // A validity time the decoder cannot read would make every later time check meaningless.
    if (!cert->NotBeforeUnix() || !cert->NotAfterUnix()) {
      return base::Fail(base::Errorf("%s: certificate %d: %v: %w", context, i,
                                     "malformed validity time", ErrCertMalformed));
    }
    // The decoder reads extensions lazily; one it cannot decode, or one that occurs twice,
    // makes the certificate as unusable as bad DER (and would otherwise surface as a
    // misleading chain-building failure).
    if (cert->HasInvalidExtension()) {
      return base::Fail(base::Errorf("%s: certificate %d: %v: %w", context, i,
                                     "invalid or repeated extension", ErrCertMalformed));
    }
    if (i == 0) out.leaf = std::move(*cert);
    if (i == 1) out.intermediate = std::move(*cert);
  }
  return out;
}

base::Error verifyPath(std::string_view context, const crypto::Certificate& leaf,
                       const crypto::Certificate& intermediate, const CertList* roots,
                       base::Time now, RequiredUsage usage) {
  if (roots == nullptr) {
    return base::Errorf("%s: no trusted roots given: %w", context, ErrCertUntrusted);
  }
  // No purpose: the extended key usages are judged below, the way the profiles classify them.
  auto path = crypto::VerifyPath(leaf, std::span(&intermediate, 1), *roots,
                                 VerificationTime(leaf, intermediate, now));
  if (!path) return base::Errorf("%s: %v: %w", context, path.error(), ErrCertUntrusted);

  const std::string_view oid =
      usage == RequiredUsage::kServerAuth ? crypto::kOidServerAuth : crypto::kOidClientAuth;
  for (const crypto::Certificate& cert : *path) {
    if (PermitsUsage(cert, oid)) continue;
    if (!leaf.ExtendedKeyUsages().Has(oid)) {
      return base::Errorf("%s: leaf lacks the required extended key usage: %w", context,
                          ErrCertLeafProfile);
    }
    return base::Errorf("%s: intermediate does not allow the leaf usage: %w", context,
                        ErrCertWrongCA);
  }

  if (path->size() != 3 || (*path)[1].DER() != intermediate.DER()) {
    return base::Errorf("%s: no path leaf -> intermediate -> root: %w", context, ErrCertUntrusted);
  }
  return {};
}

base::Error checkValidity(std::string_view context, const crypto::Certificate& cert,
                          base::Time now) {
  const int64_t start = NotBefore(cert);
  const int64_t end = NotAfter(cert);
  const int64_t skew = std::chrono::duration_cast<std::chrono::seconds>(kCertClockSkew).count();
  const __int128 now_ns = NanosOf(now);
  if (now_ns < NanosOfSeconds(start) - NanosOfSeconds(skew)) {
    return base::Errorf("%s: valid from %s, now %s: %w", context, crypto::FormatUnixTime(start),
                        base::FormatRFC3339(now), ErrCertNotYetValid);
  }
  if (now_ns > NanosOfSeconds(end) + NanosOfSeconds(skew)) {
    return base::Errorf("%s: expired at %s, now %s: %w", context, crypto::FormatUnixTime(end),
                        base::FormatRFC3339(now), ErrCertExpired);
  }
  return {};
}

base::Error checkCA(std::string_view context, const crypto::Certificate& ca,
                    const CAProfile& profile) {
  const std::string cn = ca.CommonName();
  if (!cn.starts_with(profile.prefix)) {
    return base::Errorf("%s: intermediate %q is not a %s: %w", context, cn, profile.kind,
                        ErrCertWrongCA);
  }
  const crypto::BasicConstraints bc = ca.GetBasicConstraints();
  if (!bc.present || !bc.ca || bc.path_len != 0) {
    return base::Errorf("%s: intermediate must be a CA with pathLen=0: %w", context,
                        ErrCertWrongCA);
  }
  crypto::ExtKeyUsages eku = ca.ExtendedKeyUsages();
  if (!eku.Has(profile.required_eku) ||
      (!profile.forbidden_eku.empty() && eku.Has(profile.forbidden_eku)) ||
      eku.Has(crypto::kOidAnyExtendedKeyUsage)) {
    return base::Errorf("%s: %s: %w", context, profile.eku_fault, ErrCertWrongCA);
  }
  if (!HasKeyUsage(ca, crypto::kKeyUsageKeyCertSign) || !ca.IsEd25519()) {
    return base::Errorf("%s: intermediate key usage or key type: %w", context, ErrCertWrongCA);
  }
  return {};
}

}  // namespace internal

// ---- Service chain

base::Result<crypto::Certificate> VerifyServiceChain(std::span<const crypto::Bytes> chain,
                                                     const CertList* roots, base::Time now,
                                                     std::string_view host) {
  auto parsed = internal::parseChain(kServiceContext, chain);
  if (!parsed) return base::Fail(parsed.error());
  const crypto::Certificate& leaf = parsed->leaf;
  const crypto::Certificate& ca = parsed->intermediate;

  if (auto err =
          internal::verifyPath(kServiceContext, leaf, ca, roots, now, RequiredUsage::kServerAuth)) {
    return base::Fail(err);
  }
  if (auto err = internal::checkCA(kServiceContext, ca, internal::kServiceCAProfile)) {
    return base::Fail(err);
  }
  if (auto err = checkServiceLeaf(kServiceContext, leaf)) return base::Fail(err);
  if (auto err = internal::checkValidity("verify service chain: leaf", leaf, now)) {
    return base::Fail(err);
  }
  if (auto err = internal::checkValidity("verify service chain: intermediate", ca, now)) {
    return base::Fail(err);
  }
  if (host.empty()) {
    return base::Fail(
        base::Errorf("%s: empty host name: %w", kServiceContext, ErrCertNameMismatch));
  }
  if (std::string why = MatchHost(leaf, host); !why.empty()) {
    return base::Fail(base::Errorf("%s: %v: %w", kServiceContext, why, ErrCertNameMismatch));
  }
  return std::move(parsed->leaf);
}

}  // namespace kestrova::kep
