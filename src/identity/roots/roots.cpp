#include "identity/roots/roots.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "base/format.h"
#include "kep/tlog.h"

namespace kestrova::roots {

namespace {

// The DER encoding of a name as the certificate carries it.
std::string nameBytes(const X509_NAME* name) {
  const unsigned char* der = nullptr;
  size_t len = 0;
  if (name == nullptr || X509_NAME_get0_der(name, &der, &len) != 1) return {};
  return std::string(reinterpret_cast<const char*>(der), len);
}

// OpenSSL's reasons for the last failure, or fallback when it gave none; clears the queue.
std::string takeErrors(std::string_view fallback) {
  std::string out;
  while (const unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string(fallback) : out;
}

bool hasSuffix(std::string_view name, std::string_view suffix) {
  return name.size() >= suffix.size() && name.ends_with(suffix);
}

// The names of the files of folder that end in suffix, in byte order.
base::Result<std::vector<std::string>> filesWithSuffix(const FileTree& tree,
                                                       std::string_view folder,
                                                       std::string_view suffix) {
  auto entries = tree.ReadDir(folder);
  if (!entries) return base::Fail(entries.error());
  std::vector<std::string> names;
  for (const DirEntry& e : *entries) {
    if (!e.dir && hasSuffix(e.name, suffix)) names.push_back(e.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

base::Error CheckRoot(X509* cert) {
  const std::string cn = kep::certutil::CommonName(cert);
  if (!kep::certutil::IsEd25519(cert)) {
    return base::Errorf("root %q is not Ed25519: %w", cn, ErrInvalidRoot);
  }
  int crit = 0;
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(cert, NID_basic_constraints, &crit, nullptr));
  const bool isCA = bc != nullptr && bc->ca != 0;
  BASIC_CONSTRAINTS_free(bc);
  ERR_clear_error();
  if (!isCA) return base::Errorf("root %q is not a CA: %w", cn, ErrInvalidRoot);
  if ((X509_get_extension_flags(cert) & EXFLAG_KUSAGE) == 0 ||
      (X509_get_key_usage(cert) & KU_KEY_CERT_SIGN) == 0) {
    ERR_clear_error();
    return base::Errorf("root %q lacks keyCertSign: %w", cn, ErrInvalidRoot);
  }
  const std::string subject = nameBytes(X509_get_subject_name(cert));
  if (subject.empty() || subject != nameBytes(X509_get_issuer_name(cert))) {
    return base::Errorf("root %q is not self-issued: %w", cn, ErrInvalidRoot);
  }
  EVP_PKEY* key = X509_get0_pubkey(cert);
  ERR_clear_error();
  if (key == nullptr || X509_verify(cert, key) != 1) {
    return base::Errorf("root %q is not self-signed: %v: %w", cn,
                        takeErrors("signature does not verify"), ErrInvalidRoot);
  }
  return {};
}

base::Result<std::vector<crypto::X509Ptr>> ParsePEM(std::string_view text) {
  std::vector<crypto::X509Ptr> certs;
  std::string_view rest = text;
  for (;;) {
    auto block = kep::nextPEMBlock(rest);
    if (!block) {
      // A damaged block: the certificate it should have held does not parse.
      return base::Fail(
          base::Errorf("certificate %d: %v: %w", certs.size(), block.error(), ErrInvalidRoot));
    }
    if (!*block) break;
    const kep::pemBlock& b = **block;
    if (b.type != "CERTIFICATE") {
      return base::Fail(
          base::Errorf("PEM block %q is not a CERTIFICATE: %w", b.type, ErrInvalidRoot));
    }
    if (b.hasHeaders) {
      return base::Fail(base::Errorf("PEM CERTIFICATE block has headers: %w", ErrInvalidRoot));
    }
    auto cert = crypto::ParseCertificateDER(b.bytes);
    if (!cert) {
      return base::Fail(
          base::Errorf("certificate %d: %v: %w", certs.size(), cert.error(), ErrInvalidRoot));
    }
    if (auto err = CheckRoot(cert->get())) {
      return base::Fail(base::Errorf("certificate %d: %w", certs.size(), err));
    }
    certs.push_back(std::move(*cert));
  }
  if (certs.empty()) return base::Fail(base::Errorf("no CERTIFICATE block: %w", ErrInvalidRoot));
  return certs;
}

base::Result<kep::CertList> loadEmbedded(const FileTree& tree, std::string_view folder) {
  auto names = filesWithSuffix(tree, folder, ".pem");
  if (!names) return base::Fail(base::Errorf("roots: read embedded roots: %w", names.error()));
  kep::CertList out;
  for (const std::string& name : *names) {
    auto text = tree.ReadFile(std::string(folder) + "/" + name);
    if (!text) {
      return base::Fail(base::Errorf("roots: read embedded root %s: %w", name, text.error()));
    }
    auto certs = ParsePEM(*text);
    if (!certs) return base::Fail(base::Errorf("roots: embedded %s: %w", name, certs.error()));
    for (crypto::X509Ptr& c : *certs) out.emplace_back(c.release(), X509_free);
  }
  return out;
}

base::Result<net::CertPool> TrustSet::Pool() const {
  std::call_once(rootsOnce_, [this] { roots_ = loadEmbedded(tree_, folder_); });
  if (!roots_) return base::Fail(roots_.error());
  net::CertPool pool;
  for (const auto& cert : *roots_) pool.AddCert(cert.get());
  return pool;
}

const TrustSet& Embedded() {
  static const TrustSet set(EmbeddedTrust(), "production");
  return set;
}

base::Result<net::CertPool> Pool() { return Embedded().Pool(); }

}  // namespace kestrova::roots
