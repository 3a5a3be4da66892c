#include "identity/roots/roots.h"

#include <algorithm>
#include <optional>

#include "base/format.h"
#include "kep/tlog.h"

namespace kestrova::roots {

namespace {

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

base::Error CheckRoot(const crypto::Certificate& cert) {
  const std::string cn = cert.CommonName();
  if (!cert.IsEd25519()) {
    return base::Errorf("root %q is not Ed25519: %w", cn, ErrInvalidRoot);
  }
  if (!cert.GetBasicConstraints().ca) {
    return base::Errorf("root %q is not a CA: %w", cn, ErrInvalidRoot);
  }
  const std::optional<uint32_t> usage = cert.KeyUsage();
  if (!usage || (*usage & crypto::kKeyUsageKeyCertSign) == 0) {
    return base::Errorf("root %q lacks keyCertSign: %w", cn, ErrInvalidRoot);
  }
  const crypto::Bytes subject = cert.SubjectDER();
  if (subject.empty() || subject != cert.IssuerDER()) {
    return base::Errorf("root %q is not self-issued: %w", cn, ErrInvalidRoot);
  }
  if (base::Error err = cert.CheckSignatureFrom(cert)) {
    return base::Errorf("root %q is not self-signed: %v: %w", cn, err, ErrInvalidRoot);
  }
  return {};
}

base::Result<std::vector<crypto::Certificate>> ParsePEM(std::string_view text) {
  std::vector<crypto::Certificate> certs;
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
    auto cert = crypto::Certificate::ParseDER(b.bytes);
    if (!cert) {
      return base::Fail(
          base::Errorf("certificate %d: %v: %w", certs.size(), cert.error(), ErrInvalidRoot));
    }
    if (auto err = CheckRoot(*cert)) {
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
    for (crypto::Certificate& c : *certs) out.push_back(std::move(c));
  }
  return out;
}

base::Result<net::CertPool> TrustSet::Pool() const {
  std::call_once(rootsOnce_, [this] { roots_ = loadEmbedded(tree_, folder_); });
  if (!roots_) return base::Fail(roots_.error());
  net::CertPool pool;
  for (const auto& cert : *roots_) pool.AddCert(cert);
  return pool;
}

const TrustSet& Embedded() {
  static const TrustSet set(EmbeddedTrust(), "production");
  return set;
}

base::Result<net::CertPool> Pool() { return Embedded().Pool(); }

}  // namespace kestrova::roots
