// X.509 certificates, key handles, path verification and certificate requests.
#include "platform/crypto/x509.h"

#include <arpa/inet.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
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

#include "base/format.h"
#include "platform/crypto/internal.h"
#include "platform/crypto/native.h"

namespace kestrova::crypto {

static_assert(kKeyUsageDigitalSignature == KU_DIGITAL_SIGNATURE);
static_assert(kKeyUsageKeyCertSign == KU_KEY_CERT_SIGN);

class CertificateAccess {
 public:
  static X509* Get(const Certificate& c) { return c.cert_.get(); }
  static Certificate Make(X509Ptr cert) {
    Certificate out;
    out.cert_ = std::shared_ptr<X509>(cert.release(), X509_free);
    return out;
  }
};

class KeyHandleAccess {
 public:
  static EVP_PKEY* Get(const KeyHandle& k) { return k.key_.get(); }
  static KeyHandle Make(EvpPkeyPtr key) {
    KeyHandle out;
    out.key_ = std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free);
    return out;
  }
};

X509* Native(const Certificate& cert) { return CertificateAccess::Get(cert); }
EVP_PKEY* Native(const KeyHandle& key) { return KeyHandleAccess::Get(key); }
Certificate AdoptCertificate(X509Ptr cert) {
  if (!cert) return Certificate();
  return CertificateAccess::Make(std::move(cert));
}
KeyHandle AdoptKey(EvpPkeyPtr key) {
  if (!key) return KeyHandle();
  return KeyHandleAccess::Make(std::move(key));
}

void X509Deleter::operator()(X509* p) const { X509_free(p); }

X509Ptr UpRef(X509* cert) {
  if (cert == nullptr || X509_up_ref(cert) != 1) return nullptr;
  return X509Ptr(cert);
}

base::Result<X509Ptr> ParseCertificateDER(ByteView der) {
  if (der.empty()) return base::Fail(base::Errorf("%w: empty input", ErrInvalidCertificate));
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) {
    const std::string detail = internal::DrainErrors();
    return base::Fail(
        base::Errorf("%w: %s", ErrInvalidCertificate, detail.empty() ? "malformed DER" : detail));
  }
  if (p != der.data() + der.size()) {
    return base::Fail(base::Errorf("%w: %d trailing bytes after the certificate",
                                   ErrInvalidCertificate, der.data() + der.size() - p));
  }
  // The decoder tolerates a few BER liberties (non-zero unused bits in a BIT STRING, for one)
  // and quietly normalises them, so the certificate would write back as other bytes than were
  // read: pins and fingerprints taken from the two would then disagree.
  if (CertificateDER(cert.get()) != Bytes(der.begin(), der.end())) {
    return base::Fail(base::Errorf("%w: not in canonical DER", ErrInvalidCertificate));
  }
  return cert;
}

Bytes CertificateDER(X509* cert) {
  const int n = cert ? i2d_X509(cert, nullptr) : -1;
  if (n <= 0) {
    internal::DrainErrors();
    return {};
  }
  Bytes out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  if (i2d_X509(cert, &p) != n) internal::Fatal("certificate encoding");
  return out;
}

namespace {

template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, internal::FreeWith<T, Free>>;

using StorePtr = Owned<X509_STORE, X509_STORE_free>;
using StoreCtxPtr = Owned<X509_STORE_CTX, X509_STORE_CTX_free>;
using BignumPtr = Owned<BIGNUM, BN_free>;
using Asn1OctetPtr = Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using GeneralNamesPtr = Owned<GENERAL_NAMES, GENERAL_NAMES_free>;
using X509ReqPtr = Owned<X509_REQ, X509_REQ_free>;
using X509AlgorPtr = Owned<X509_ALGOR, X509_ALGOR_free>;

struct X509StackFree {  // frees the stack only; the certificates stay owned elsewhere
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;

struct OpenSSLFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

// OpenSSL leaves reasons in its thread-local queue even where it also reports them through
// return values; every call here leaves the queue empty.
struct ErrorQueueGuard {
  ~ErrorQueueGuard() { ERR_clear_error(); }
};

std::optional<int64_t> AsnTimeUnix(const ASN1_TIME* t) {
  struct tm tm = {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  return static_cast<int64_t>(timegm(&tm));
}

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

Bytes NameDER(const X509_NAME* name) {
  const unsigned char* der = nullptr;
  size_t len = 0;
  if (name == nullptr || X509_NAME_get0_der(name, &der, &len) != 1) return {};
  return Bytes(der, der + len);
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

// The names of one kind (GEN_DNS or GEN_IPADD) in the subject alternative names, as text.
std::vector<std::string> SanNames(X509* cert, int type) {
  std::vector<std::string> out;
  if (cert == nullptr) return out;
  GeneralNamesPtr names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  ERR_clear_error();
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

uint32_t Flags(X509* cert) { return X509_get_extension_flags(cert); }

std::string VerifyErrorText(X509_STORE_CTX* ctx) {
  int code = X509_STORE_CTX_get_error(ctx);
  if (code != X509_V_OK) return X509_verify_cert_error_string(code);
  unsigned long e = ERR_peek_error();
  if (e == 0) return "certificate verification failed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// OpenSSL's reasons for the last failure, or fallback when it gave none; clears the queue.
std::string TakeErrors(std::string_view fallback) {
  std::string out;
  while (const unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string(fallback) : out;
}

base::Error CsrFailure(std::string_view step) { return base::Errorf("%s: %w", step, ErrInternal); }

}  // namespace

// ---- KeyHandle

KeyHandle::KeyHandle(const Ed25519Key& key) : KeyHandle(KeyHandleAccess::Make(UpRef(key.pkey()))) {}
KeyHandle::KeyHandle(const EcdsaP256Key& key)
    : KeyHandle(KeyHandleAccess::Make(UpRef(key.pkey()))) {}

base::Result<KeyHandle> KeyHandle::Ed25519Public(ByteView pub32) {
  if (pub32.size() != kEd25519PublicKeySize) {
    return base::Fail(
        base::Errorf("%w: Ed25519 public key is %d bytes", ErrInvalidKey, pub32.size()));
  }
  EvpPkeyPtr key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub32.data(), pub32.size()));
  if (!key) {
    internal::DrainErrors();
    return base::Fail(base::Errorf("%w: not an Ed25519 public key", ErrInvalidKey));
  }
  return KeyHandleAccess::Make(std::move(key));
}

base::Result<KeyHandle> KeyHandle::ParsePublicDER(ByteView der) {
  auto key = ParsePublicKeyDER(der);
  if (!key) return base::Fail(key.error());
  return KeyHandleAccess::Make(std::move(*key));
}

// ---- Certificate

bool ExtKeyUsages::Has(std::string_view oid) const {
  return std::find(oids.begin(), oids.end(), oid) != oids.end();
}

base::Result<Certificate> Certificate::ParseDER(ByteView der) {
  auto cert = ParseCertificateDER(der);
  if (!cert) return base::Fail(cert.error());
  return CertificateAccess::Make(std::move(*cert));
}

Bytes Certificate::DER() const { return CertificateDER(cert_.get()); }

long Certificate::Version() const { return cert_ ? X509_get_version(cert_.get()) + 1 : 0; }

std::string Certificate::SerialHex() const {
  ErrorQueueGuard clear_queue;
  const ASN1_INTEGER* serial = cert_ ? X509_get0_serialNumber(cert_.get()) : nullptr;
  if (serial == nullptr) return "<nil>";
  BignumPtr bn(ASN1_INTEGER_to_BN(serial, nullptr));
  if (!bn) return "<nil>";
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

std::string Certificate::CommonName() const {
  X509_NAME* name = cert_ ? X509_get_subject_name(cert_.get()) : nullptr;
  if (name == nullptr) return "";
  int last = -1;
  for (int i = -1; (i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) >= 0;) last = i;
  if (last < 0) return "";
  return Utf8Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, last)));
}

std::vector<NameAttribute> Certificate::Subject() const {
  std::vector<NameAttribute> out;
  X509_NAME* name = cert_ ? X509_get_subject_name(cert_.get()) : nullptr;
  if (name == nullptr) return out;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    out.push_back(
        {OidText(X509_NAME_ENTRY_get_object(entry)), Utf8Text(X509_NAME_ENTRY_get_data(entry))});
  }
  return out;
}

Bytes Certificate::SubjectDER() const {
  return cert_ ? NameDER(X509_get_subject_name(cert_.get())) : Bytes();
}
Bytes Certificate::IssuerDER() const {
  return cert_ ? NameDER(X509_get_issuer_name(cert_.get())) : Bytes();
}

std::optional<int64_t> Certificate::NotBeforeUnix() const {
  ErrorQueueGuard clear_queue;
  return cert_ ? AsnTimeUnix(X509_get0_notBefore(cert_.get())) : std::nullopt;
}
std::optional<int64_t> Certificate::NotAfterUnix() const {
  ErrorQueueGuard clear_queue;
  return cert_ ? AsnTimeUnix(X509_get0_notAfter(cert_.get())) : std::nullopt;
}

bool Certificate::IsEd25519() const {
  ErrorQueueGuard clear_queue;
  X509* cert = cert_.get();
  EVP_PKEY* key = cert ? X509_get0_pubkey(cert) : nullptr;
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

Bytes Certificate::Ed25519PublicKey() const {
  ErrorQueueGuard clear_queue;
  EVP_PKEY* key = cert_ ? X509_get0_pubkey(cert_.get()) : nullptr;
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) return {};
  Bytes out(32);
  size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key, out.data(), &len) != 1 || len != 32) return {};
  return out;
}

KeyHandle Certificate::PublicKey() const {
  ErrorQueueGuard clear_queue;
  EVP_PKEY* key = cert_ ? X509_get0_pubkey(cert_.get()) : nullptr;
  return AdoptKey(UpRef(key));
}

BasicConstraints Certificate::GetBasicConstraints() const {
  BasicConstraints out;
  if (!cert_) return out;
  ErrorQueueGuard clear_queue;
  const uint32_t flags = Flags(cert_.get());
  out.present = (flags & EXFLAG_BCONS) != 0;
  out.ca = (flags & EXFLAG_CA) != 0;
  out.path_len = X509_get_pathlen(cert_.get());
  return out;
}

std::optional<uint32_t> Certificate::KeyUsage() const {
  if (!cert_) return std::nullopt;
  ErrorQueueGuard clear_queue;
  if ((Flags(cert_.get()) & EXFLAG_KUSAGE) == 0) return std::nullopt;
  return X509_get_key_usage(cert_.get());
}

ExtKeyUsages Certificate::ExtendedKeyUsages() const {
  ExtKeyUsages out;
  if (!cert_) return out;
  ErrorQueueGuard clear_queue;
  int crit = -1;
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(cert_.get(), NID_ext_key_usage, &crit, nullptr));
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

std::vector<CertExtension> Certificate::Extensions() const {
  std::vector<CertExtension> out;
  if (!cert_) return out;
  for (int i = 0; i < X509_get_ext_count(cert_.get()); ++i) {
    X509_EXTENSION* ext = X509_get_ext(cert_.get(), i);
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
    const uint8_t* data = ASN1_STRING_get0_data(value);
    out.push_back({OidText(X509_EXTENSION_get_object(ext)), X509_EXTENSION_get_critical(ext) == 1,
                   Bytes(data, data + ASN1_STRING_length(value))});
  }
  return out;
}

bool Certificate::ExtensionCritical(std::string_view oid) const {
  for (const CertExtension& ext : Extensions()) {
    if (ext.oid == oid) return ext.critical;
  }
  return false;
}

bool Certificate::HasInvalidExtension() const {
  if (!cert_) return false;
  ErrorQueueGuard clear_queue;
  return (Flags(cert_.get()) & EXFLAG_INVALID) != 0;
}

bool Certificate::HasUnhandledCriticalExtension() const {
  if (!cert_) return false;
  ErrorQueueGuard clear_queue;
  return (Flags(cert_.get()) & EXFLAG_CRITICAL) != 0;
}

std::vector<std::string> Certificate::DNSNames() const { return SanNames(cert_.get(), GEN_DNS); }
std::vector<std::string> Certificate::IPAddresses() const {
  return SanNames(cert_.get(), GEN_IPADD);
}

bool Certificate::MatchesDNSName(std::string_view host) const {
  if (!cert_ || host.find('\0') != std::string_view::npos) return false;
  ErrorQueueGuard clear_queue;
  return X509_check_host(cert_.get(), host.data(), host.size(),
                         X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                         nullptr) == 1;
}

bool Certificate::MatchesIPAddress(ByteView ip) const {
  if (!cert_ || ip.empty()) return false;
  ErrorQueueGuard clear_queue;
  return X509_check_ip(cert_.get(), ip.data(), ip.size(), 0) == 1;
}

base::Error Certificate::CheckSignatureFrom(const Certificate& issuer) const {
  ErrorQueueGuard clear_queue;
  EVP_PKEY* key = issuer.cert_ ? X509_get0_pubkey(issuer.cert_.get()) : nullptr;
  ERR_clear_error();
  if (!cert_ || key == nullptr || X509_verify(cert_.get(), key) != 1) {
    return base::Error::New(TakeErrors("signature does not verify"));
  }
  return {};
}

std::optional<Bytes> ParseIPAddress(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  ErrorQueueGuard clear_queue;
  Asn1OctetPtr ip(a2i_IPADDRESS(std::string(text).c_str()));
  if (!ip) return std::nullopt;
  const uint8_t* data = ASN1_STRING_get0_data(ip.get());
  return Bytes(data, data + ASN1_STRING_length(ip.get()));
}

std::string FormatUnixTime(int64_t secs) {
  time_t t = static_cast<time_t>(secs);
  struct tm tm = {};
  if (gmtime_r(&t, &tm) == nullptr) return base::Sprintf("@%d", secs);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// ---- Path verification

base::Result<std::vector<Certificate>> VerifyPath(const Certificate& leaf,
                                                  std::span<const Certificate> intermediates,
                                                  std::span<const Certificate> roots,
                                                  int64_t at_unix_seconds) {
  ErrorQueueGuard clear_queue;
  StorePtr store(X509_STORE_new());
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  X509StackPtr untrusted(sk_X509_new_null());
  bool pushed = true;
  for (const Certificate& c : intermediates) {
    if (c && sk_X509_push(untrusted.get(), Native(c)) <= 0) pushed = false;
  }
  if (!store || !ctx || !untrusted || !pushed) {
    return base::Fail(base::Error::New("out of memory"));
  }
  for (const Certificate& root : roots) {
    if (root) X509_STORE_add_cert(store.get(), Native(root));
  }
  if (!leaf || X509_STORE_CTX_init(ctx.get(), store.get(), Native(leaf), untrusted.get()) != 1) {
    return base::Fail(base::Error::New("cannot start chain verification"));
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(at_unix_seconds));
  if (X509_verify_cert(ctx.get()) != 1) {
    return base::Fail(base::Error::New(VerifyErrorText(ctx.get())));
  }
  std::vector<Certificate> path;
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    path.push_back(AdoptCertificate(UpRef(sk_X509_value(chain, i))));
  }
  return path;
}

// ---- Certificate signing requests

base::Result<Bytes> BuildEd25519CSR(ByteView pub, const CsrSigner& sign) {
  ErrorQueueGuard clear_queue;
  if (pub.size() != kEd25519PublicKeySize) {
    return base::Fail(base::Errorf("public key is %d bytes, want %d: %w", pub.size(),
                                   kEd25519PublicKeySize, ErrInvalidKey));
  }
  EvpPkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()));
  if (!key) return base::Fail(base::Errorf("public key: %w", ErrInvalidKey));
  X509ReqPtr req(X509_REQ_new());
  if (!req) return base::Fail(CsrFailure("new request"));
  // Version 1 (encoded 0), the empty subject X509_REQ_new made, no attributes.
  if (X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1 ||
      X509_REQ_set_pubkey(req.get(), key.get()) != 1) {
    return base::Fail(CsrFailure("set key"));
  }

  // The signature is made by the caller's signer over the encoded request info, so the private
  // key never has to leave its holder.
  unsigned char* tbs = nullptr;
  const int tbsLen = i2d_re_X509_REQ_tbs(req.get(), &tbs);
  if (tbsLen <= 0 || tbs == nullptr) return base::Fail(CsrFailure("encode request info"));
  std::unique_ptr<unsigned char, OpenSSLFree> tbsOwned(tbs);
  std::array<uint8_t, 64> sig = sign(ByteView(tbs, static_cast<size_t>(tbsLen)));

  X509AlgorPtr alg(X509_ALGOR_new());
  if (!alg || X509_ALGOR_set0(alg.get(), OBJ_nid2obj(NID_ED25519), V_ASN1_UNDEF, nullptr) != 1 ||
      X509_REQ_set1_signature_algo(req.get(), alg.get()) != 1) {
    return base::Fail(CsrFailure("set signature algorithm"));
  }
  ASN1_BIT_STRING* bits = ASN1_BIT_STRING_new();
  if (bits == nullptr || ASN1_BIT_STRING_set(bits, sig.data(), static_cast<int>(sig.size())) != 1) {
    ASN1_BIT_STRING_free(bits);
    return base::Fail(CsrFailure("set signature"));
  }
  // A whole number of bytes: no trailing zero byte of the signature may be trimmed.
  bits->flags &= ~(ASN1_STRING_FLAG_BITS_LEFT | 0x07);
  bits->flags |= ASN1_STRING_FLAG_BITS_LEFT;
  X509_REQ_set0_signature(req.get(), bits);

  // A signer holding another key than pub would make a request the service refuses.
  if (X509_REQ_verify(req.get(), key.get()) != 1) {
    return base::Fail(
        base::Errorf("signature does not verify under the public key: %w", ErrInvalidKey));
  }
  unsigned char* der = nullptr;
  const int derLen = i2d_X509_REQ(req.get(), &der);
  if (derLen <= 0 || der == nullptr) return base::Fail(CsrFailure("encode request"));
  Bytes out(der, der + derLen);
  OPENSSL_free(der);
  return out;
}

base::Result<CsrInfo> ParseCSR(ByteView der) {
  ErrorQueueGuard clear_queue;
  const unsigned char* p = der.data();
  X509ReqPtr req(der.empty() ? nullptr : d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
  if (!req || p != der.data() + der.size()) {
    return base::Fail(base::Errorf("%w: not one DER certificate request", ErrInvalidCertificate));
  }
  CsrInfo out;
  out.version = X509_REQ_get_version(req.get());
  out.subject_attributes = X509_NAME_entry_count(X509_REQ_get_subject_name(req.get()));
  out.attributes = X509_REQ_get_attr_count(req.get());
  EVP_PKEY* key = X509_REQ_get0_pubkey(req.get());
  out.ed25519_key = key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519;
  if (out.ed25519_key) {
    out.ed25519_signature_ok = X509_REQ_get_signature_nid(req.get()) == NID_ED25519 &&
                               X509_REQ_verify(req.get(), key) == 1;
    Bytes pub(32);
    size_t len = pub.size();
    if (EVP_PKEY_get_raw_public_key(key, pub.data(), &len) == 1 && len == 32) {
      out.ed25519_public_key = std::move(pub);
    }
  }
  return out;
}

}  // namespace kestrova::crypto
