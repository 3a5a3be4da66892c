#include "kep/cert.h"

#include <arpa/inet.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <optional>

#include "base/format.h"

namespace kestrova::kep {

namespace {

constexpr std::string_view kServiceContext = "verify service chain";

template <class T, void (*Free)(T*)>
struct FreeWith {
  void operator()(T* p) const { Free(p); }
};
using StorePtr = std::unique_ptr<X509_STORE, FreeWith<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, FreeWith<X509_STORE_CTX, X509_STORE_CTX_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, FreeWith<BIGNUM, BN_free>>;
using Asn1OctetPtr =
    std::unique_ptr<ASN1_OCTET_STRING, FreeWith<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, FreeWith<GENERAL_NAMES, GENERAL_NAMES_free>>;

struct X509StackFree {  // frees the stack only; the certificates stay owned elsewhere
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;

struct OpenSSLFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

// OpenSSL leaves reasons in its thread-local queue even where it also reports them through
// return values; every check here leaves the queue empty.
struct ErrorQueueGuard {
  ~ErrorQueueGuard() { ERR_clear_error(); }
};

std::optional<int64_t> AsnTimeUnix(const ASN1_TIME* t) {
  struct tm tm = {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  return static_cast<int64_t>(timegm(&tm));
}

// RFC 3339 in UTC with whole seconds, for any time a certificate can hold (years beyond what a
// nanosecond base::Time can represent included).
std::string FormatUnixSeconds(int64_t secs) {
  time_t t = static_cast<time_t>(secs);
  struct tm tm = {};
  if (gmtime_r(&t, &tm) == nullptr) return base::Sprintf("@%d", secs);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

__int128 NanosOf(base::Time t) { return static_cast<__int128>(t.time_since_epoch().count()); }
__int128 NanosOfSeconds(int64_t secs) { return static_cast<__int128>(secs) * 1000000000; }

crypto::Bytes DER(X509* cert) {
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return {};
  crypto::Bytes out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

uint32_t ExtensionFlags(X509* cert) { return X509_get_extension_flags(cert); }

bool HasKeyUsage(X509* cert, uint32_t bits) {
  return (ExtensionFlags(cert) & EXFLAG_KUSAGE) != 0 && (X509_get_key_usage(cert) & bits) == bits;
}

// Whether one certificate of a path permits the required usage: a certificate without
// extended key usages, or with anyExtendedKeyUsage, permits every usage.
bool PermitsUsage(X509* cert, std::string_view oid) {
  certutil::ExtKeyUsages eku = certutil::ExtendedKeyUsages(cert);
  if (!eku.present || eku.oids.empty()) return true;
  return eku.Has(certutil::kOidAnyExtendedKeyUsage) || eku.Has(oid);
}

// The time the chain builder judges validity at: now clamped into the window where both leaf
// and intermediate are valid, so that validity itself is judged only by checkValidity (with
// the skew allowance). The library treats a certificate as expired at its notAfter second, so
// the window's last usable second is one before it.
time_t VerificationTime(X509* leaf, X509* intermediate, base::Time now) {
  const __int128 now_ns = NanosOf(now);
  __int128 floor_secs = now_ns / 1000000000;
  if (now_ns < 0 && now_ns % 1000000000 != 0) floor_secs -= 1;
  const int64_t now_secs = static_cast<int64_t>(floor_secs);
  const int64_t start =
      std::max(certutil::NotBeforeUnix(leaf), certutil::NotBeforeUnix(intermediate));
  const int64_t end = std::min(certutil::NotAfterUnix(leaf), certutil::NotAfterUnix(intermediate));
  if (start > end) return static_cast<time_t>(now_secs);
  const int64_t last = std::max(start, end - 1);
  return static_cast<time_t>(std::clamp(now_secs, start, last));
}

std::string VerifyErrorText(X509_STORE_CTX* ctx) {
  int code = X509_STORE_CTX_get_error(ctx);
  if (code != X509_V_OK) return X509_verify_cert_error_string(code);
  unsigned long e = ERR_peek_error();
  if (e == 0) return "certificate verification failed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

base::Error checkServiceCA(std::string_view context, X509* ca) {
  const std::string cn = certutil::CommonName(ca);
  if (!cn.starts_with(kServiceCAPrefix)) {
    return base::Errorf("%s: intermediate %q is not a Service CA: %w", context, cn, ErrCertWrongCA);
  }
  const uint32_t flags = ExtensionFlags(ca);
  if ((flags & EXFLAG_BCONS) == 0 || (flags & EXFLAG_CA) == 0 || X509_get_pathlen(ca) != 0) {
    return base::Errorf("%s: intermediate must be a CA with pathLen=0: %w", context,
                        ErrCertWrongCA);
  }
  certutil::ExtKeyUsages eku = certutil::ExtendedKeyUsages(ca);
  if (!eku.Has(certutil::kOidServerAuth) || eku.Has(certutil::kOidAnyExtendedKeyUsage)) {
    return base::Errorf("%s: intermediate lacks serverAuth: %w", context, ErrCertWrongCA);
  }
  if (!HasKeyUsage(ca, KU_KEY_CERT_SIGN) || !certutil::IsEd25519(ca)) {
    return base::Errorf("%s: intermediate key usage or key type: %w", context, ErrCertWrongCA);
  }
  return {};
}

base::Error checkServiceLeaf(std::string_view context, X509* leaf) {
  if (!certutil::IsEd25519(leaf)) {
    return base::Errorf("%s: leaf key is not Ed25519: %w", context, ErrCertLeafProfile);
  }
  const uint32_t flags = ExtensionFlags(leaf);
  if ((flags & EXFLAG_BCONS) == 0 || (flags & EXFLAG_CA) != 0) {
    return base::Errorf("%s: leaf must have CA:FALSE: %w", context, ErrCertLeafProfile);
  }
  if (!HasKeyUsage(leaf, KU_DIGITAL_SIGNATURE) || HasKeyUsage(leaf, KU_KEY_CERT_SIGN)) {
    return base::Errorf("%s: leaf key usage: %w", context, ErrCertLeafProfile);
  }
  certutil::ExtKeyUsages eku = certutil::ExtendedKeyUsages(leaf);
  if (!eku.Has(certutil::kOidServerAuth) || eku.Has(certutil::kOidAnyExtendedKeyUsage)) {
    return base::Errorf("%s: leaf lacks serverAuth: %w", context, ErrCertLeafProfile);
  }
  return {};
}

std::string IPText(const ASN1_OCTET_STRING* ip) {
  const int len = ASN1_STRING_length(ip);
  char buf[INET6_ADDRSTRLEN] = "?";
  if (len == 4) {
    inet_ntop(AF_INET, ASN1_STRING_get0_data(ip), buf, sizeof buf);
  } else if (len == 16) {
    inet_ntop(AF_INET6, ASN1_STRING_get0_data(ip), buf, sizeof buf);
  }
  return buf;
}

// The names of one kind (GEN_DNS or GEN_IPADD) in the leaf's subject alternative names, as text.
std::vector<std::string> SanNames(X509* leaf, int type) {
  std::vector<std::string> out;
  GeneralNamesPtr names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
    if (gn->type != type) continue;
    if (type == GEN_DNS) {
      const ASN1_STRING* s = gn->d.dNSName;
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<size_t>(ASN1_STRING_length(s)));
    } else {
      out.push_back(IPText(gn->d.iPAddress));
    }
  }
  return out;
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
std::string MatchHost(X509* leaf, std::string_view host) {
  std::string_view ip_text = host;
  if (ip_text.size() >= 3 && ip_text.front() == '[' && ip_text.back() == ']') {
    ip_text = ip_text.substr(1, ip_text.size() - 2);
  }
  const bool has_nul = host.find('\0') != std::string_view::npos;
  Asn1OctetPtr ip;
  if (!has_nul) ip.reset(a2i_IPADDRESS(std::string(ip_text).c_str()));
  ERR_clear_error();
  if (ip) {
    int rc = X509_check_ip(leaf, ASN1_STRING_get0_data(ip.get()),
                           static_cast<size_t>(ASN1_STRING_length(ip.get())), 0);
    if (rc == 1) return "";
    std::vector<std::string> ips = SanNames(leaf, GEN_IPADD);
    if (ips.empty()) {
      return base::Sprintf("certificate has no IP address names, wanted %s", ip_text);
    }
    return base::Sprintf("certificate is valid for %s, not %s", JoinNames(ips), ip_text);
  }
  int rc = has_nul ? 0
                   : X509_check_host(
                         leaf, host.data(), host.size(),
                         X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                         nullptr);
  if (rc == 1) return "";
  std::vector<std::string> dns = SanNames(leaf, GEN_DNS);
  if (dns.empty()) return base::Sprintf("certificate has no DNS names, wanted %q", host);
  return base::Sprintf("certificate is valid for %s, not %q", JoinNames(dns), host);
}

}  // namespace

// ---- certutil

namespace certutil {

std::string CommonName(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  if (name == nullptr) return "";
  int last = -1;
  for (int i = -1; (i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) >= 0;) last = i;
  if (last < 0) return "";
  return Utf8Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, last)));
}

bool IsEd25519(X509* cert) {
  EVP_PKEY* key = X509_get0_pubkey(cert);
  ERR_clear_error();
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) return false;
  size_t len = 0;
  if (EVP_PKEY_get_raw_public_key(key, nullptr, &len) != 1 || len != 32) return false;
  ASN1_OBJECT* alg = nullptr;
  if (X509_PUBKEY_get0_param(&alg, nullptr, nullptr, nullptr, X509_get_X509_PUBKEY(cert)) != 1 ||
      OBJ_obj2nid(alg) != NID_ED25519) {
    return false;
  }
  // Pure Ed25519: the signature algorithm identifier names Ed25519 and has no parameters.
  const X509_ALGOR* sig_alg = nullptr;
  X509_get0_signature(nullptr, &sig_alg, cert);
  const ASN1_OBJECT* sig_obj = nullptr;
  int param_type = V_ASN1_UNDEF;
  X509_ALGOR_get0(&sig_obj, &param_type, nullptr, sig_alg);
  return OBJ_obj2nid(sig_obj) == NID_ED25519 && param_type == V_ASN1_UNDEF &&
         X509_get_signature_nid(cert) == NID_ED25519;
}

crypto::Bytes Ed25519PublicKey(X509* cert) {
  EVP_PKEY* key = X509_get0_pubkey(cert);
  ERR_clear_error();
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) return {};
  crypto::Bytes out(32);
  size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key, out.data(), &len) != 1 || len != 32) {
    ERR_clear_error();
    return {};
  }
  return out;
}

bool ExtKeyUsages::Has(std::string_view oid) const {
  return std::find(oids.begin(), oids.end(), oid) != oids.end();
}

ExtKeyUsages ExtendedKeyUsages(X509* cert) {
  ExtKeyUsages out;
  int crit = -1;
  auto* eku =
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, &crit, nullptr));
  ERR_clear_error();
  // crit is -1 only when the extension is absent; a present one that does not decode (or
  // occurs twice) counts as present with no usages, which no profile accepts.
  out.present = eku != nullptr || crit != -1;
  if (eku == nullptr) return out;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) {
    out.oids.push_back(OidText(sk_ASN1_OBJECT_value(eku, i)));
  }
  sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
  return out;
}

bool ExtensionCritical(X509* cert, int nid) {
  int idx = X509_get_ext_by_NID(cert, nid, -1);
  if (idx < 0) return false;
  return X509_EXTENSION_get_critical(X509_get_ext(cert, idx)) == 1;
}

int64_t NotBeforeUnix(X509* cert) { return AsnTimeUnix(X509_get0_notBefore(cert)).value_or(0); }
int64_t NotAfterUnix(X509* cert) { return AsnTimeUnix(X509_get0_notAfter(cert)).value_or(0); }

std::string FormatTime(int64_t unix_seconds) { return FormatUnixSeconds(unix_seconds); }

std::string OidText(const ASN1_OBJECT* obj) {
  char small[80];
  int n = OBJ_obj2txt(small, sizeof small, obj, 1);
  if (n < 0) return "";
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');
  OBJ_obj2txt(big.data(), static_cast<int>(big.size()), obj, 1);
  big.resize(static_cast<size_t>(n));
  return big;
}

std::string Utf8Text(const ASN1_STRING* s) {
  unsigned char* out = nullptr;
  int n = ASN1_STRING_to_UTF8(&out, s);
  if (n < 0) {
    ERR_clear_error();
    return "";
  }
  std::unique_ptr<unsigned char, OpenSSLFree> owned(out);
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

std::string SerialHex(X509* cert) {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
  if (serial == nullptr) return "<nil>";
  BignumPtr bn(ASN1_INTEGER_to_BN(serial, nullptr));
  if (!bn) {
    ERR_clear_error();
    return "<nil>";
  }
  std::unique_ptr<char, OpenSSLFree> hex(BN_bn2hex(bn.get()));
  if (!hex) return "<nil>";
  std::string_view digits(hex.get());
  std::string out;
  if (digits.starts_with('-')) {
    out = "-";
    digits.remove_prefix(1);
  }
  size_t first = digits.find_first_not_of('0');
  if (first == std::string_view::npos) return out + "0";
  for (char c : digits.substr(first)) {
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

}  // namespace certutil

// ---- Shared steps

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
    auto cert = crypto::ParseCertificateDER(der);
    if (!cert) {
      return base::Fail(
          base::Errorf("%s: certificate %d: %v: %w", context, i, cert.error(), ErrCertMalformed));
    }
    // A validity time the decoder cannot read would make every later time check meaningless.
    if (!AsnTimeUnix(X509_get0_notBefore(cert->get())) ||
        !AsnTimeUnix(X509_get0_notAfter(cert->get()))) {
      ERR_clear_error();
      return base::Fail(base::Errorf("%s: certificate %d: %v: %w", context, i,
                                     "malformed validity time", ErrCertMalformed));
    }
    // The decoder reads extensions lazily; one it cannot decode, or one that occurs twice,
    // makes the certificate as unusable as bad DER (and would otherwise surface as a
    // misleading chain-building failure).
    if ((X509_get_extension_flags(cert->get()) & EXFLAG_INVALID) != 0) {
      ERR_clear_error();
      return base::Fail(base::Errorf("%s: certificate %d: %v: %w", context, i,
                                     "invalid or repeated extension", ErrCertMalformed));
    }
    if (i == 0) out.leaf = std::move(*cert);
    if (i == 1) out.intermediate = std::move(*cert);
  }
  return out;
}

base::Error verifyPath(std::string_view context, X509* leaf, X509* intermediate,
                       const CertList* roots, base::Time now, RequiredUsage usage) {
  if (roots == nullptr) {
    return base::Errorf("%s: no trusted roots given: %w", context, ErrCertUntrusted);
  }
  ErrorQueueGuard clear_queue;

  StorePtr store(X509_STORE_new());
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  X509StackPtr untrusted(sk_X509_new_null());
  if (!store || !ctx || !untrusted || sk_X509_push(untrusted.get(), intermediate) <= 0) {
    return base::Errorf("%s: %v: %w", context, "out of memory", ErrCertUntrusted);
  }
  for (const auto& root : *roots) {
    if (root) X509_STORE_add_cert(store.get(), root.get());
  }
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get()) != 1) {
    return base::Errorf("%s: %v: %w", context, "cannot start chain verification", ErrCertUntrusted);
  }
  // No purpose: the extended key usages are judged below, the way the profiles classify them.
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_time(param, VerificationTime(leaf, intermediate, now));

  if (X509_verify_cert(ctx.get()) != 1) {
    return base::Errorf("%s: %v: %w", context, VerifyErrorText(ctx.get()), ErrCertUntrusted);
  }
  STACK_OF(X509)* path = X509_STORE_CTX_get0_chain(ctx.get());

  const std::string_view oid =
      usage == RequiredUsage::kServerAuth ? certutil::kOidServerAuth : certutil::kOidClientAuth;
  for (int i = 0; i < sk_X509_num(path); ++i) {
    if (PermitsUsage(sk_X509_value(path, i), oid)) continue;
    if (!certutil::ExtendedKeyUsages(leaf).Has(oid)) {
      return base::Errorf("%s: leaf lacks the required extended key usage: %w", context,
                          ErrCertLeafProfile);
    }
    return base::Errorf("%s: intermediate does not allow the leaf usage: %w", context,
                        ErrCertWrongCA);
  }

  if (sk_X509_num(path) != 3 || DER(sk_X509_value(path, 1)) != DER(intermediate)) {
    return base::Errorf("%s: no path leaf -> intermediate -> root: %w", context, ErrCertUntrusted);
  }
  return {};
}

base::Error checkValidity(std::string_view context, X509* cert, base::Time now) {
  const int64_t start = certutil::NotBeforeUnix(cert);
  const int64_t end = certutil::NotAfterUnix(cert);
  const int64_t skew = std::chrono::duration_cast<std::chrono::seconds>(kCertClockSkew).count();
  const __int128 now_ns = NanosOf(now);
  if (now_ns < NanosOfSeconds(start) - NanosOfSeconds(skew)) {
    return base::Errorf("%s: valid from %s, now %s: %w", context, FormatUnixSeconds(start),
                        base::FormatRFC3339(now), ErrCertNotYetValid);
  }
  if (now_ns > NanosOfSeconds(end) + NanosOfSeconds(skew)) {
    return base::Errorf("%s: expired at %s, now %s: %w", context, FormatUnixSeconds(end),
                        base::FormatRFC3339(now), ErrCertExpired);
  }
  return {};
}

// ---- Service chain

base::Result<crypto::X509Ptr> VerifyServiceChain(std::span<const crypto::Bytes> chain,
                                                 const CertList* roots, base::Time now,
                                                 std::string_view host) {
  ErrorQueueGuard clear_queue;
  auto parsed = parseChain(kServiceContext, chain);
  if (!parsed) return base::Fail(parsed.error());
  X509* leaf = parsed->leaf.get();
  X509* ca = parsed->intermediate.get();

  if (auto err = verifyPath(kServiceContext, leaf, ca, roots, now, RequiredUsage::kServerAuth)) {
    return base::Fail(err);
  }
  if (auto err = checkServiceCA(kServiceContext, ca)) return base::Fail(err);
  if (auto err = checkServiceLeaf(kServiceContext, leaf)) return base::Fail(err);
  if (auto err = checkValidity("verify service chain: leaf", leaf, now)) return base::Fail(err);
  if (auto err = checkValidity("verify service chain: intermediate", ca, now)) {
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
