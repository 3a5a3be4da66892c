#include "kep/devicecert.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "base/format.h"
#include "base/task.h"
#include "kep/cert_internal.h"
#include "kep/codes.h"
#include "kep/devicecert_internal.h"
#include "kep/id.h"

namespace kestrova::kep {

namespace {

constexpr std::string_view kDeviceContext = "verify device chain";

// The only extensions a device leaf may carry: subjectKeyIdentifier, keyUsage,
// subjectAltName, basicConstraints, authorityKeyIdentifier, extKeyUsage.
constexpr std::string_view kAllowedLeafExtensions[] = {
    "2.5.29.14", "2.5.29.15", "2.5.29.17", "2.5.29.19", "2.5.29.35", "2.5.29.37",
};

// One DER value: identifier octets and contents, strictly encoded (definite, minimal lengths;
// minimal tag numbers).
struct DerValue {
  uint8_t first = 0;  // the first identifier octet: class, constructed bit, low tag number
  uint32_t tag = 0;
  std::span<const uint8_t> contents;
};

// Reads one value from the front of in; false on any encoding fault.
bool ReadDer(std::span<const uint8_t>& in, DerValue& out) {
  size_t pos = 0;
  if (in.empty()) return false;
  out.first = in[pos++];
  out.tag = out.first & 0x1f;
  if (out.tag == 0x1f) {
    uint32_t tag = 0;
    for (int n = 0;; ++n) {
      if (pos >= in.size() || n == 4) return false;
      uint8_t b = in[pos++];
      if (n == 0 && b == 0x80) return false;  // leading zero bits: not minimal
      tag = (tag << 7) | (b & 0x7f);
      if ((b & 0x80) == 0) break;
    }
    if (tag < 0x1f) return false;  // must have used the short form
    out.tag = tag;
  }
  if (pos >= in.size()) return false;
  uint8_t len0 = in[pos++];
  size_t length = len0;
  if (len0 == 0x80) return false;  // indefinite length
  if (len0 > 0x80) {
    size_t count = len0 & 0x7f;
    if (count > 4 || in.size() - pos < count) return false;
    if (in[pos] == 0) return false;  // leading zero octet: not minimal
    length = 0;
    for (size_t i = 0; i < count; ++i) length = (length << 8) | in[pos++];
    if (length < 0x80) return false;  // should have used the short form
  }
  if (in.size() - pos < length) return false;
  out.contents = in.subspan(pos, length);
  in = in.subspan(pos + length);
  return true;
}

base::Error LeafFault(std::string_view context, std::string_view detail) {
  return base::Errorf("%s: leaf %s: %w", context, detail, ErrCertLeafProfile);
}

// Asks the revocation callback, with anything it throws turned into an error.
base::Result<bool> AskRevoked(const DeviceChainOptions& options, const crypto::Certificate& cert) {
  bool revoked = false;
  base::Error err = base::CatchPanicVoid([&] { revoked = options.IsRevoked(cert); });
  if (err) return base::Fail(err);
  return revoked;
}

}  // namespace

std::expected<std::string, std::string> deviceSANID(const crypto::Certificate& leaf) {
  const std::vector<crypto::CertExtension> extensions = leaf.Extensions();
  const crypto::CertExtension* san = nullptr;
  int count = 0;
  for (const crypto::CertExtension& ext : extensions) {
    if (ext.oid != crypto::kOidSubjectAltName) continue;
    if (++count == 1) san = &ext;
  }
  if (count == 0) return std::unexpected("has no SAN");
  if (count > 1) return std::unexpected("has two SAN extensions");

  std::span<const uint8_t> in(san->value);
  DerValue seq;
  if (!ReadDer(in, seq) || seq.first != 0x30 || !in.empty()) {
    return std::unexpected("has a malformed SAN");
  }
  std::vector<DerValue> entries;
  for (std::span<const uint8_t> rest = seq.contents; !rest.empty();) {
    DerValue entry;
    if (!ReadDer(rest, entry)) return std::unexpected("has a malformed SAN");
    entries.push_back(entry);
  }
  if (entries.size() != 1) {
    return std::unexpected(base::Sprintf("has %d SAN entries, want exactly one", entries.size()));
  }
  // uniformResourceIdentifier: [6] IMPLICIT IA5String, primitive, context-specific.
  const DerValue& entry = entries[0];
  if (entry.first != 0x86) return std::unexpected("SAN is not a URI");
  std::string_view uri(reinterpret_cast<const char*>(entry.contents.data()), entry.contents.size());
  if (!uri.starts_with(kDeviceURIPrefix) || !ValidID(uri.substr(kDeviceURIPrefix.size()))) {
    return std::unexpected(base::Sprintf("SAN URI %q is not %s<ID>", uri, kDeviceURIPrefix));
  }
  return std::string(uri.substr(kDeviceURIPrefix.size()));
}

namespace internal {

base::Result<std::string> checkDeviceLeaf(std::string_view context,
                                          const crypto::Certificate& leaf) {
  // 1. Version.
  const long version = leaf.Version();
  if (version != 3) {
    return base::Fail(LeafFault(context, base::Sprintf("is X.509 v%d, want v3", version)));
  }
  // 2. Key and signature.
  if (!leaf.IsEd25519()) {
    return base::Fail(LeafFault(context, "key or signature is not Ed25519"));
  }
  // 3. Critical basic constraints with CA:FALSE.
  const crypto::BasicConstraints bc = leaf.GetBasicConstraints();
  if (!bc.present || bc.ca || !leaf.ExtensionCritical(crypto::kOidBasicConstraints)) {
    return base::Fail(LeafFault(context, "must have critical basic constraints CA:FALSE"));
  }
  // 4. Key usage exactly digitalSignature, critical.
  if (leaf.KeyUsage() != crypto::kKeyUsageDigitalSignature ||
      !leaf.ExtensionCritical(crypto::kOidKeyUsage)) {
    return base::Fail(LeafFault(context, "key usage must be exactly digitalSignature, critical"));
  }
  // 5. Extended key usage exactly clientAuth.
  crypto::ExtKeyUsages eku = leaf.ExtendedKeyUsages();
  if (eku.oids.size() != 1 || eku.oids[0] != crypto::kOidClientAuth) {
    return base::Fail(LeafFault(context, "extended key usage must be exactly clientAuth"));
  }
  // 6. No critical extension the library does not handle.
  if (leaf.HasUnhandledCriticalExtension()) {
    return base::Fail(LeafFault(context, "has unknown critical extensions"));
  }
  // 7. Nothing outside the six allowed extensions.
  for (const crypto::CertExtension& ext : leaf.Extensions()) {
    const std::string& oid = ext.oid;
    if (std::find(std::begin(kAllowedLeafExtensions), std::end(kAllowedLeafExtensions), oid) ==
        std::end(kAllowedLeafExtensions)) {
      return base::Fail(LeafFault(
          context,
          base::Sprintf("has extension %s outside the profile (ADR-0042: no custom OIDs)", oid)));
    }
  }
  // 8. Lifetime.
  const int64_t lifetime_secs = leaf.NotAfterUnix().value_or(0) - leaf.NotBeforeUnix().value_or(0);
  const int64_t max_secs =
      std::chrono::duration_cast<std::chrono::seconds>(kMaxDeviceLeafLifetime).count();
  if (lifetime_secs > max_secs) {
    // Saturates like a duration of nanoseconds does for lifetimes of centuries.
    const int64_t limit = std::numeric_limits<int64_t>::max() / 1000000000;
    const base::Duration lifetime = lifetime_secs > limit
                                        ? base::Duration::max()
                                        : base::Duration(std::chrono::seconds(lifetime_secs));
    return base::Fail(
        LeafFault(context, base::Sprintf("lifetime %s exceeds %s", base::FormatDuration(lifetime),
                                         base::FormatDuration(kMaxDeviceLeafLifetime))));
  }
  // 9. The device ID from the one URI.
  auto id = deviceSANID(leaf);
  if (!id) return base::Fail(LeafFault(context, id.error()));
  // 10. The subject is exactly CN=<dashed ID>.
  const std::string dashed = FormatID(*id);
  const std::vector<crypto::NameAttribute> subject = leaf.Subject();
  const bool subject_ok =
      subject.size() == 1 && subject[0].oid == crypto::kOidCommonName && subject[0].value == dashed;
  if (!subject_ok) {
    return base::Fail(LeafFault(context, base::Sprintf("Subject must be exactly CN=%s", dashed)));
  }
  return *id;
}

}  // namespace internal

base::Result<DeviceCert> VerifyDeviceChain(std::span<const crypto::Bytes> chain,
                                           const CertList* roots, base::Time now,
                                           const DeviceChainOptions& options) {
  if (!options.IsRevoked) {
    return base::Fail(base::Error::New("kep: verify device chain: IsRevoked is required"));
  }
  auto parsed = internal::parseChain(kDeviceContext, chain);
  if (!parsed) return base::Fail(parsed.error());
  const crypto::Certificate& leaf = parsed->leaf;
  const crypto::Certificate& ca = parsed->intermediate;

  if (auto err = internal::verifyPath(kDeviceContext, leaf, ca, roots, now,
                                      internal::RequiredUsage::kClientAuth)) {
    return base::Fail(err);
  }
  if (auto err = internal::checkCA(kDeviceContext, ca, internal::kDeviceCAProfile)) {
    return base::Fail(err);
  }
  auto id = internal::checkDeviceLeaf(kDeviceContext, leaf);
  if (!id) return base::Fail(id.error());
  if (auto err = internal::checkValidity("verify device chain: leaf", leaf, now)) {
    return base::Fail(err);
  }
  if (auto err = internal::checkValidity("verify device chain: intermediate", ca, now)) {
    return base::Fail(err);
  }
  if (!options.ExpectID.empty() && options.ExpectID != *id) {
    return base::Fail(base::Errorf("%s: certificate names %s, expected %s: %w", kDeviceContext, *id,
                                   options.ExpectID, ErrCertNameMismatch));
  }
  const crypto::Bytes key = leaf.Ed25519PublicKey();
  if (key.size() != 32) {  // checkDeviceLeaf has already insisted on it
    return base::Fail(LeafFault(kDeviceContext, "key or signature is not Ed25519"));
  }
  if (options.ExpectPub && !crypto::ConstantTimeEqual(*options.ExpectPub, key)) {
    return base::Fail(base::Errorf("%s: certificate key of %s differs from from_pub: %w",
                                   kDeviceContext, *id, ErrSenderKeyMismatch));
  }

  auto leaf_revoked = AskRevoked(options, leaf);
  if (!leaf_revoked) {
    return base::Fail(
        base::Errorf("%s: revocation check of %s: %w", kDeviceContext, *id, leaf_revoked.error()));
  }
  if (*leaf_revoked) {
    return base::Fail(base::Errorf("%s: certificate %s of %s: %w", kDeviceContext, leaf.SerialHex(),
                                   *id, ErrCertRevoked));
  }
  auto ca_revoked = AskRevoked(options, ca);
  if (!ca_revoked) {
    return base::Fail(base::Errorf("%s: revocation check of Device CA %q: %w", kDeviceContext,
                                   ca.CommonName(), ca_revoked.error()));
  }
  if (*ca_revoked) {
    return base::Fail(
        base::Errorf("%s: Device CA %q: %w", kDeviceContext, ca.CommonName(), ErrCertRevoked));
  }

  DeviceCert out;
  out.ID = std::move(*id);
  std::copy(key.begin(), key.end(), out.Key.begin());
  out.Leaf = parsed->leaf;
  out.CA = parsed->intermediate;
  return out;
}

}  // namespace kestrova::kep
