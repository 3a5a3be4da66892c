// Service and device chain checks, driven by chains minted at run time with fixed validity
// times (never the system clock).
#include "kep/cert.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/format.h"
#include "kep/codes.h"
#include "kep/devicecert.h"
#include "kep/devicecert_internal.h"
#include "kep/id.h"
#include "testing/error_matchers.h"
#include "testing/pki.h"

namespace kestrova::kep {
namespace {

namespace pki = kestrova::testing;
using crypto::Bytes;
using pki::CertSpec;
using pki::MintedCert;
using pki::MustMint;
using std::chrono::hours;
using std::chrono::seconds;

constexpr auto kDay = hours(24);
const base::Time kT0 = base::FromUnixSeconds(1767225600);  // 2026-01-01T00:00:00Z
const base::Time kRootStart = kT0 - 365 * kDay;
const base::Time kRootEnd = kT0 + 3650 * kDay;
const base::Time kCAStart = kT0 - 30 * kDay;  // 2025-12-02T00:00:00Z
const base::Time kCAEnd = kT0 + 365 * kDay;   // 2027-01-01T00:00:00Z
const base::Time kLeafStart = kT0;            // 2026-01-01T00:00:00Z
const base::Time kLeafEnd = kT0 + 7 * kDay;   // 2026-01-08T00:00:00Z
const base::Time kNow = kT0 + kDay;

constexpr const char* kCertID = "123456786";

const char* const kMalformed = ": kep: certificate invalid: malformed";
const char* const kUntrusted = ": kep: certificate invalid: untrusted";
const char* const kExpired = ": kep: certificate invalid: expired";
const char* const kNotYet = ": kep: certificate invalid: not yet valid";
const char* const kWrongCA = ": kep: certificate invalid: wrong intermediate CA";
const char* const kLeafProfile = ": kep: certificate invalid: leaf profile violated";
const char* const kNameMismatch = ": kep: certificate invalid: name mismatch";

std::string Cat(std::string a, const char* b) { return a + b; }

CertSpec RootSpec() {
  CertSpec s;
  s.common_name = "Kestrova Test Root";
  s.not_before = kRootStart;
  s.not_after = kRootEnd;
  s.is_ca = true;
  return s;
}

CertSpec CASpec(const char* name, const char* usage) {
  CertSpec s;
  s.common_name = name;
  s.not_before = kCAStart;
  s.not_after = kCAEnd;
  s.is_ca = true;
  s.max_path_len = 0;
  s.key_usage = pki::kKuKeyCertSign | pki::kKuCrlSign;
  s.ext_key_usages = {usage};
  return s;
}
CertSpec DeviceCASpec() { return CASpec("Kestrova Device CA 1", "clientAuth"); }
CertSpec ServiceCASpec() { return CASpec("Kestrova Service CA 1", "serverAuth"); }

CertSpec DeviceLeafSpec(const std::string& id = kCertID) {
  CertSpec s;
  s.common_name = FormatID(id);
  s.uris = {DeviceURI(id)};
  s.not_before = kLeafStart;
  s.not_after = kLeafEnd;
  s.basic_constraints_critical = true;
  s.key_usage = pki::kKuDigitalSignature;
  s.key_usage_critical = true;
  s.ext_key_usages = {"clientAuth"};
  return s;
}

CertSpec ServiceLeafSpec() {
  CertSpec s;
  s.common_name = "edge";
  s.dns_names = {"edge.kestrova.test", "*.relay.kestrova.test"};
  s.ip_addresses = {"127.0.0.1", "::1"};
  s.not_before = kLeafStart;
  s.not_after = kLeafEnd;
  s.key_usage = pki::kKuDigitalSignature;
  s.ext_key_usages = {"serverAuth"};
  return s;
}

crypto::Certificate Shared(const MintedCert& m) { return m.CertRef(); }

// DER of an OCTET STRING holding n filler bytes (n >= 256), as an extension value.
Bytes OctetString(size_t n) {
  Bytes out = {0x04, 0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n & 0xff)};
  out.resize(out.size() + n, 0x5a);
  return out;
}

// A certificate of exactly size bytes, issued by issuer, padded with a custom extension.
MintedCert MintSized(size_t size, const MintedCert& issuer) {
  size_t pad = 1000;
  for (int attempt = 0; attempt < 8; ++attempt) {
    CertSpec spec;
    spec.common_name = "padding";
    spec.not_before = kCAStart;
    spec.not_after = kCAEnd;
    spec.serial = 4242;
    spec.extra_extensions = {{"1.3.6.1.4.1.55555.2", false, OctetString(pad)}};
    MintedCert m = MustMint(spec, &issuer);
    if (m.der.size() == size) return m;
    pad = pad + size - m.der.size();
  }
  ADD_FAILURE() << "cannot mint a certificate of " << size << " bytes";
  return MintedCert{};
}

// certificatePolicies holding anyPolicy.
const Bytes kPoliciesDER = {0x30, 0x08, 0x30, 0x06, 0x06, 0x04, 0x55, 0x1d, 0x20, 0x00};
// NameConstraints excluding URIs on the host "device".
const Bytes kExcludeDeviceURIs = {0x30, 0x0c, 0xa1, 0x0a, 0x30, 0x08, 0x86,
                                  0x06, 'd',  'e',  'v',  'i',  'c',  'e'};
const Bytes kNullDER = {0x05, 0x00};

// A subjectAltName value holding one URI.
Bytes UriSAN(std::string_view text) {
  Bytes out = {0x30, static_cast<uint8_t>(text.size() + 2), 0x86,
               static_cast<uint8_t>(text.size())};
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// The PKI every case starts from: one root, and spare certificates for odd chains.
struct World {
  MintedCert root = MustMint(RootSpec(), nullptr);
  MintedCert ec_root = [] {
    CertSpec s = RootSpec();
    s.key = pki::KeyType::kEcdsaP256;
    s.common_name = "Kestrova EC Root";
    return MustMint(s, nullptr);
  }();
  MintedCert other_root = [] {
    CertSpec s = RootSpec();
    s.common_name = "Someone Else's Root";
    return MustMint(s, nullptr);
  }();
  MintedCert service_ca = MustMint(ServiceCASpec(), &root);
  MintedCert service_leaf = MustMint(ServiceLeafSpec(), &service_ca);
  MintedCert device_ca = MustMint(DeviceCASpec(), &root);
  MintedCert device_leaf = MustMint(DeviceLeafSpec(), &device_ca);
};

World& TheWorld() {
  static World* w = new World();
  return *w;
}

// What one case minted, and what it hands to the check; build hooks may change any of it.
struct Built {
  CertSpec ca_spec;
  CertSpec leaf_spec;
  const MintedCert* ca_issuer = nullptr;  // default: the world's root
  MintedCert ca;
  MintedCert leaf;
  std::vector<Bytes> chain;
  CertList roots;
  bool no_roots = false;
};

struct Case {
  std::string name;
  // Changes the specs before minting.
  std::function<void(CertSpec& ca, CertSpec& leaf, Built& b)> tweak;
  // Changes the chain or roots after minting.
  std::function<void(Built& b)> build;
  base::Time now = kNow;
  base::Error want;      // null: the chain passes
  std::string text;      // the exact error text, when not empty
  std::string contains;  // a part of the error text, when not empty
};

Built Mint(const Case& c, bool device) {
  World& w = TheWorld();
  Built b;
  b.ca_spec = device ? DeviceCASpec() : ServiceCASpec();
  b.leaf_spec = device ? DeviceLeafSpec() : ServiceLeafSpec();
  b.ca_issuer = &w.root;
  if (c.tweak) c.tweak(b.ca_spec, b.leaf_spec, b);
  b.ca = MustMint(b.ca_spec, b.ca_issuer);
  b.leaf = MustMint(b.leaf_spec, &b.ca);
  b.chain = {b.leaf.der, b.ca.der};
  b.roots = {Shared(w.root)};
  if (c.build) c.build(b);
  return b;
}

void ExpectOutcome(const Case& c, const base::Error& err) {
  if (!c.want) {
    EXPECT_OK(err);
    return;
  }
  ASSERT_TRUE(err) << "passed, want " << c.want.Text();
  EXPECT_THAT(err, testing::IsError(c.want)) << err.Text();
  EXPECT_EQ(ErrorCode(err), CodeCertInvalid) << err.Text();
  if (const CertError* want_reason = c.want.Payload<CertError>()) {
    EXPECT_THAT(err, testing::IsError(ErrCertInvalid)) << err.Text();
    const CertError* got = base::As<CertError>(err);
    ASSERT_NE(got, nullptr) << err.Text();
    EXPECT_EQ(got->reason, want_reason->reason) << err.Text();
  }
  if (!c.text.empty()) {
    EXPECT_EQ(err.Text(), c.text);
  }
  if (!c.contains.empty()) {
    EXPECT_NE(err.Text().find(c.contains), std::string::npos) << err.Text();
  }
}

DeviceChainOptions NoRevocation() {
  DeviceChainOptions o;
  o.IsRevoked = [](const crypto::Certificate&) { return false; };
  return o;
}

// ---- Error values

TEST(CertErrorTest, ReasonsWrapCertInvalid) {
  const std::pair<base::Error, const char*> reasons[] = {
      {ErrCertMalformed, "malformed"},
      {ErrCertUntrusted, "untrusted"},
      {ErrCertExpired, "expired"},
      {ErrCertNotYetValid, "not yet valid"},
      {ErrCertWrongCA, "wrong intermediate CA"},
      {ErrCertLeafProfile, "leaf profile violated"},
      {ErrCertNameMismatch, "name mismatch"},
  };
  for (const auto& [err, reason] : reasons) {
    EXPECT_EQ(err.Text(), std::string("kep: certificate invalid: ") + reason);
    EXPECT_THAT(err, testing::IsError(ErrCertInvalid)) << reason;
    ASSERT_NE(base::As<CertError>(err), nullptr) << reason;
    EXPECT_EQ(base::As<CertError>(err)->reason, reason);
    EXPECT_EQ(ErrorCode(base::Errorf("wrapped: %w", err)), CodeCertInvalid) << reason;
    for (const auto& [other, other_reason] : reasons) {
      if (other_reason != reason) {
        EXPECT_FALSE(base::Is(err, other)) << reason;
      }
    }
  }
}

// ---- Device chains

const std::string kD = "verify device chain";

std::vector<Case> DeviceCases() {
  World& w = TheWorld();
  std::vector<Case> cases = {
      // Shape of the chain.
      {.name = "leaf and Device CA pass"},
      {.name = "leaf, CA and root pass",
       .build = [&w](Built& b) { b.chain.push_back(w.root.der); }},
      {.name = "any parsable fourth certificate is ignored",
       .build =
           [&w](Built& b) {
             b.chain.push_back(w.root.der);
             b.chain.push_back(w.service_leaf.der);
           }},
      {.name = "one certificate",
       .build = [](Built& b) { b.chain.resize(1); },
       .want = ErrCertMalformed,
       .text = Cat(kD + ": chain has 1 certificates, want 2..4", kMalformed)},
      {.name = "five certificates, refused before parsing",
       .build =
           [&w](Built& b) {
             b.chain.push_back(w.root.der);
             b.chain.push_back({0x01});
             b.chain.push_back({});
           },
       .want = ErrCertMalformed,
       .text = Cat(kD + ": chain has 5 certificates, want 2..4", kMalformed)},
      {.name = "empty certificate",
       .build = [](Built& b) { b.chain[1].clear(); },
       .want = ErrCertMalformed,
       .text = Cat(kD + ": certificate 1 is 0 bytes", kMalformed)},
      {.name = "8193-byte certificate",
       .build = [&w](Built& b) { b.chain.push_back(MintSized(8193, w.root).der); },
       .want = ErrCertMalformed,
       .text = Cat(kD + ": certificate 2 is 8193 bytes", kMalformed)},
      {.name = "8192-byte certificate is accepted",
       .build = [&w](Built& b) { b.chain.push_back(MintSized(8192, w.root).der); }},
      {.name = "third certificate does not parse",
       .build =
           [](Built& b) {
             b.chain.push_back({0x30, 0x03, 0x02, 0x01, 0x01});
           },
       .want = ErrCertMalformed,
       .contains = kD + ": certificate 2: crypto: invalid certificate"},
      {.name = "trailing bytes after the leaf",
       .build = [](Built& b) { b.chain[0].push_back(0x00); },
       .want = ErrCertMalformed,
       .contains = kD + ": certificate 0: crypto: invalid certificate"},

      // Path.
      {.name = "no roots given",
       .build = [](Built& b) { b.no_roots = true; },
       .want = ErrCertUntrusted,
       .text = Cat(kD + ": no trusted roots given", kUntrusted)},
      {.name = "empty root pool trusts nothing",
       .build = [](Built& b) { b.roots.clear(); },
       .want = ErrCertUntrusted},
      {.name = "root not in the pool",
       .build = [&w](Built& b) { b.roots = {Shared(w.other_root)}; },
       .want = ErrCertUntrusted},
      {.name = "leaf signed by another key",
       .tweak = [&w](CertSpec&, CertSpec& leaf,
                     Built&) { leaf.signing_key_override = w.other_root.key; },
       .want = ErrCertUntrusted,
       .contains = "signature"},
      {.name = "leaf issued by the root directly",
       .build = [&w](Built& b) { b.chain[0] = MustMint(DeviceLeafSpec(), &w.root).der; },
       .want = ErrCertUntrusted,
       .text = Cat(kD + ": no path leaf -> intermediate -> root", kUntrusted)},
      {.name = "intermediate trusted as a root is not a three-certificate path",
       .build = [](Built& b) { b.roots = {Shared(b.ca)}; },
       .want = ErrCertUntrusted},
      {.name = "intermediate and root both in the pool",
       .build =
           [&w](Built& b) {
             b.roots = {Shared(b.ca), Shared(w.root)};
           }},
      {.name = "Device CA name constraints exclude the device URI",
       .tweak =
           [](CertSpec& ca, CertSpec&, Built&) {
             ca.extra_extensions = {{"2.5.29.30", true, kExcludeDeviceURIs}};
           },
       .want = ErrCertUntrusted},
      {.name = "unknown critical extension in the leaf fails the chain builder",
       .tweak =
           [](CertSpec&, CertSpec& leaf, Built&) {
             leaf.extra_extensions = {{"1.3.6.1.4.1.55555.1", true, kNullDER}};
           },
       .want = ErrCertUntrusted,
       .contains = "critical"},
      {.name = "root expired at the verification time",
       .tweak =
           [&w](CertSpec&, CertSpec&, Built& b) {
             CertSpec r = RootSpec();
             r.common_name = "Kestrova Short Root";
             r.not_after = kT0 - kDay;
             static MintedCert* short_root = new MintedCert(MustMint(r, nullptr));
             b.ca_issuer = short_root;
           },
       .build =
           [](Built& b) {
             b.roots.clear();
             b.roots.push_back(Shared(*b.ca_issuer));
           },
       .want = ErrCertUntrusted,
       .contains = "expired"},

      // Device CA profile.
      {.name = "Service CA as the intermediate",
       .tweak = [](CertSpec& ca, CertSpec&, Built&) { ca = ServiceCASpec(); },
       .want = ErrCertWrongCA,
       .text = Cat(kD + ": intermediate does not allow the leaf usage", kWrongCA)},
      {.name = "CA named as a Service CA",
       .tweak = [](CertSpec& ca, CertSpec&, Built&) { ca.common_name = "Kestrova Service CA 1"; },
       .want = ErrCertWrongCA,
       .text = Cat(kD + ": intermediate \"Kestrova Service CA 1\" is not a Device CA", kWrongCA)},
      {.name = "CA name prefix without its space",
       .tweak = [](CertSpec& ca, CertSpec&, Built&) { ca.common_name = "Kestrova Device CA"; },
       .want = ErrCertWrongCA,
       .text = Cat(kD + ": intermediate \"Kestrova Device CA\" is not a Device CA", kWrongCA)},
      {.name = "CA with pathLen 1",
       .tweak = [](CertSpec& ca, CertSpec&, Built&) { ca.max_path_len = 1; },
       .want = ErrCertWrongCA,
       .text = Cat(kD + ": intermediate must be a CA with pathLen=0", kWrongCA)},
      {.name = "CA without a path length limit",
       .tweak = [](CertSpec& ca, CertSpec&, Built&) { ca.max_path_len.reset(); },
       .want = ErrCertWrongCA,
       .text = Cat(kD + ": intermediate must be a CA with pathLen=0", kWrongCA)},
      {.name = "intermediate with CA:FALSE cannot issue",
       .tweak =
           [](CertSpec& ca, CertSpec&, Built&) {
             ca.is_ca = false;
             ca.max_path_len.reset();
           },
       .want = ErrCertUntrusted},
      {.name = "CA that also allows serverAuth",
       .tweak =
           [](CertSpec& ca, CertSpec&, Built&) {
             ca.ext_key_usages = {"clientAuth", "serverAuth"};
           },
       .want = ErrCertWrongCA,
       .text = Cat(kD + ": intermediate must allow clientAuth and not serverAuth", kWrongCA)},
      {.name = "CA with anyExtendedKeyUsage",
       .tweak =
           [](CertSpec& ca, CertSpec&, Built&) {
             ca.ext_key_usages = {"clientAuth", "anyExtendedKeyUsage"};
           },
       .want = ErrCertWrongCA,
       .text = Cat(kD + ": intermediate must allow clientAuth and not serverAuth", kWrongCA)},
      {.name = "CA without extended key usages",
       .tweak = [](CertSpec& ca, CertSpec&, Built&) { ca.ext_key_usages.clear(); },
       .want = ErrCertWrongCA,
       .text = Cat(kD + ": intermediate must allow clientAuth and not serverAuth", kWrongCA)},
      {.name = "CA allowing only serverAuth",
       .tweak = [](CertSpec& ca, CertSpec&, Built&) { ca.ext_key_usages = {"serverAuth"}; },
       .want = ErrCertWrongCA,
       .text = Cat(kD + ": intermediate does not allow the leaf usage", kWrongCA)},
      {.name = "CA without a key usage extension",
       .tweak = [](CertSpec& ca, CertSpec&, Built&) { ca.omit_key_usage = true; },
       .want = ErrCertWrongCA,
       .text = Cat(kD + ": intermediate key usage or key type", kWrongCA)},
      {.name = "CA key usage without keyCertSign is refused by the chain builder",
       .tweak = [](CertSpec& ca, CertSpec&, Built&) { ca.key_usage = pki::kKuCrlSign; },
       .want = ErrCertUntrusted},
      {.name = "ECDSA Device CA",
       .tweak = [](CertSpec& ca, CertSpec&, Built&) { ca.key = pki::KeyType::kEcdsaP256; },
       .want = ErrCertWrongCA,
       .text = Cat(kD + ": intermediate key usage or key type", kWrongCA)},
      {.name = "Device CA signed with ECDSA",
       .tweak = [&w](CertSpec&, CertSpec&, Built& b) { b.ca_issuer = &w.ec_root; },
       .build = [&w](Built& b) { b.roots = {Shared(w.ec_root)}; },
       .want = ErrCertWrongCA,
       .text = Cat(kD + ": intermediate key usage or key type", kWrongCA)},

      // Device leaf profile, rule by rule.
      {.name = "X.509 v1 leaf",
       .tweak = [](CertSpec&, CertSpec& leaf, Built&) { leaf.version = 1; },
       .want = ErrCertLeafProfile,
       .text = Cat(kD + ": leaf is X.509 v1, want v3", kLeafProfile)},
      {.name = "ECDSA leaf key",
       .tweak = [](CertSpec&, CertSpec& leaf, Built&) { leaf.key = pki::KeyType::kEcdsaP256; },
       .want = ErrCertLeafProfile,
       .text = Cat(kD + ": leaf key or signature is not Ed25519", kLeafProfile)},
      {.name = "basic constraints not critical",
       .tweak = [](CertSpec&, CertSpec& leaf, Built&) { leaf.basic_constraints_critical = false; },
       .want = ErrCertLeafProfile,
       .text = Cat(kD + ": leaf must have critical basic constraints CA:FALSE", kLeafProfile)},
      {.name = "no basic constraints",
       .tweak = [](CertSpec&, CertSpec& leaf, Built&) { leaf.omit_basic_constraints = true; },
       .want = ErrCertLeafProfile,
       .text = Cat(kD + ": leaf must have critical basic constraints CA:FALSE", kLeafProfile)},
      {.name = "leaf with CA:TRUE",
       .tweak = [](CertSpec&, CertSpec& leaf, Built&) { leaf.is_ca = true; },
       .want = ErrCertLeafProfile,
       .text = Cat(kD + ": leaf must have critical basic constraints CA:FALSE", kLeafProfile)},
      {.name = "key usage digitalSignature|keyEncipherment",
       .tweak = [](CertSpec&, CertSpec& leaf,
                   Built&) { leaf.key_usage = pki::kKuDigitalSignature | pki::kKuKeyEncipherment; },
       .want = ErrCertLeafProfile,
       .text =
           Cat(kD + ": leaf key usage must be exactly digitalSignature, critical", kLeafProfile)},
      {.name = "key usage not critical",
       .tweak = [](CertSpec&, CertSpec& leaf, Built&) { leaf.key_usage_critical = false; },
       .want = ErrCertLeafProfile,
       .text =
           Cat(kD + ": leaf key usage must be exactly digitalSignature, critical", kLeafProfile)},
      {.name = "no key usage",
       .tweak = [](CertSpec&, CertSpec& leaf, Built&) { leaf.omit_key_usage = true; },
       .want = ErrCertLeafProfile,
       .text =
           Cat(kD + ": leaf key usage must be exactly digitalSignature, critical", kLeafProfile)},
      {.name = "extended key usage clientAuth and serverAuth",
       .tweak =
           [](CertSpec&, CertSpec& leaf, Built&) {
             leaf.ext_key_usages = {"clientAuth", "serverAuth"};
           },
       .want = ErrCertLeafProfile,
       .text = Cat(kD + ": leaf extended key usage must be exactly clientAuth", kLeafProfile)},
      {.name = "no extended key usage",
       .tweak = [](CertSpec&, CertSpec& leaf, Built&) { leaf.ext_key_usages.clear(); },
       .want = ErrCertLeafProfile,
       .text = Cat(kD + ": leaf extended key usage must be exactly clientAuth", kLeafProfile)},
      {.name = "extended key usage with an unknown usage",
       .tweak =
           [](CertSpec&, CertSpec& leaf, Built&) {
             leaf.ext_key_usages = {"clientAuth", "1.3.6.1.4.1.55555.7"};
           },
       .want = ErrCertLeafProfile,
       .text = Cat(kD + ": leaf extended key usage must be exactly clientAuth", kLeafProfile)},
      {.name = "leaf allowing only serverAuth",
       .tweak = [](CertSpec&, CertSpec& leaf, Built&) { leaf.ext_key_usages = {"serverAuth"}; },
       .want = ErrCertLeafProfile,
       .text = Cat(kD + ": leaf lacks the required extended key usage", kLeafProfile)},
      {.name = "certificate policies extension",
       .tweak =
           [](CertSpec&, CertSpec& leaf, Built&) {
             leaf.extra_extensions = {{"2.5.29.32", false, kPoliciesDER}};
           },
       .want = ErrCertLeafProfile,
       .text = Cat(kD + ": leaf has extension 2.5.29.32 outside the profile (ADR-0042: no "
                        "custom OIDs)",
                   kLeafProfile)},
      {.name = "custom extension",
       .tweak =
           [](CertSpec&, CertSpec& leaf, Built&) {
             leaf.extra_extensions = {{"1.3.6.1.4.1.55555.1", false, kNullDER}};
           },
       .want = ErrCertLeafProfile,
       .text = Cat(kD + ": leaf has extension 1.3.6.1.4.1.55555.1 outside the profile "
                        "(ADR-0042: no custom OIDs)",
                   kLeafProfile)},
      {.name = "lifetime of 30 days and 301 seconds",
       .tweak = [](CertSpec&, CertSpec& leaf,
                   Built&) { leaf.not_after = leaf.not_before + 30 * kDay + seconds(301); },
       .want = ErrCertLeafProfile,
       .text = Cat(kD + ": leaf lifetime 720h5m1s exceeds 720h5m0s", kLeafProfile)},
      {.name = "lifetime of exactly 30 days and 300 seconds",
       .tweak = [](CertSpec&, CertSpec& leaf,
                   Built&) { leaf.not_after = leaf.not_before + 30 * kDay + seconds(300); }},
      {.name = "URI with a wrong check digit",
       .tweak = [](CertSpec&, CertSpec& leaf, Built&) { leaf.uris = {"kep://device/123456787"}; },
       .want = ErrCertLeafProfile,
       .text = Cat(kD + ": leaf SAN URI \"kep://device/123456787\" is not kep://device/<ID>",
                   kLeafProfile)},
      {.name = "URI with another scheme",
       .tweak = [](CertSpec&, CertSpec& leaf, Built&) { leaf.uris = {"https://device/123456786"}; },
       .want = ErrCertLeafProfile,
       .text = Cat(kD + ": leaf SAN URI \"https://device/123456786\" is not kep://device/<ID>",
                   kLeafProfile)},
      {.name = "URI with an upper-case scheme",
       .tweak = [](CertSpec&, CertSpec& leaf, Built&) { leaf.uris = {"KEP://device/123456786"}; },
       .want = ErrCertLeafProfile,
       .text = Cat(kD + ": leaf SAN URI \"KEP://device/123456786\" is not kep://device/<ID>",
                   kLeafProfile)},
      {.name = "URI with the dashed ID",
       .tweak = [](CertSpec&, CertSpec& leaf, Built&) { leaf.uris = {"kep://device/123-456-786"}; },
       .want = ErrCertLeafProfile,
       .text = Cat(kD + ": leaf SAN URI \"kep://device/123-456-786\" is not kep://device/<ID>",
                   kLeafProfile)},
      {.name = "second SAN entry, a DNS name",
       .tweak = [](CertSpec&, CertSpec& leaf,
                   Built&) { leaf.dns_names = {"device.kestrova.test"}; },
       .want = ErrCertLeafProfile,
       .text = Cat(kD + ": leaf has 2 SAN entries, want exactly one", kLeafProfile)},
      {.name = "two URIs",
       .tweak =
           [](CertSpec&, CertSpec& leaf, Built&) {
             leaf.uris = {"kep://device/123456786", "kep://device/123456786"};
           },
       .want = ErrCertLeafProfile,
       .text = Cat(kD + ": leaf has 2 SAN entries, want exactly one", kLeafProfile)},
      {.name = "no SAN",
       .tweak = [](CertSpec&, CertSpec& leaf, Built&) { leaf.uris.clear(); },
       .want = ErrCertLeafProfile,
       .text = Cat(kD + ": leaf has no SAN", kLeafProfile)},
      {.name = "SAN holding only a DNS name",
       .tweak =
           [](CertSpec&, CertSpec& leaf, Built&) {
             leaf.uris.clear();
             leaf.dns_names = {"123456786.kestrova.test"};
           },
       .want = ErrCertLeafProfile,
       .text = Cat(kD + ": leaf SAN is not a URI", kLeafProfile)},
      {.name = "two SAN extensions",
       .tweak =
           [](CertSpec&, CertSpec& leaf, Built&) {
             leaf.extra_extensions = {{"2.5.29.17", false, UriSAN("kep://device/123456786")}};
           },
       .want = ErrCertMalformed,
       .text = Cat(kD + ": certificate 0: invalid or repeated extension", kMalformed)},
      {.name = "SAN that does not decode",
       .tweak =
           [](CertSpec&, CertSpec& leaf, Built&) {
             leaf.uris.clear();
             leaf.extra_extensions = {{"2.5.29.17", false, {0x30, 0x05, 0x86, 0x03, 'k'}}};
           },
       .want = ErrCertMalformed,
       .text = Cat(kD + ": certificate 0: invalid or repeated extension", kMalformed)},
      {.name = "intermediate with a key usage that does not decode",
       .tweak =
           [](CertSpec& ca, CertSpec&, Built&) {
             ca.omit_key_usage = true;
             ca.extra_extensions = {{"2.5.29.15", true, {0x03, 0x05, 0x00}}};
           },
       .want = ErrCertMalformed,
       .text = Cat(kD + ": certificate 1: invalid or repeated extension", kMalformed)},
      {.name = "common name without dashes",
       .tweak = [](CertSpec&, CertSpec& leaf, Built&) { leaf.common_name = kCertID; },
       .want = ErrCertLeafProfile,
       .text = Cat(kD + ": leaf Subject must be exactly CN=123-456-786", kLeafProfile)},
      {.name = "subject with an added organisation",
       .tweak =
           [](CertSpec&, CertSpec& leaf, Built&) {
             leaf.subject_attributes = {{"O", "Kestrova"}};
           },
       .want = ErrCertLeafProfile,
       .text = Cat(kD + ": leaf Subject must be exactly CN=123-456-786", kLeafProfile)},
      {.name = "common name of another device",
       .tweak = [](CertSpec&, CertSpec& leaf, Built&) { leaf.common_name = "234-567-891"; },
       .want = ErrCertLeafProfile,
       .text = Cat(kD + ": leaf Subject must be exactly CN=123-456-786", kLeafProfile)},

      // Validity around each end of the leaf, with 300 s of skew.
      {.name = "leaf start - 301 s",
       .now = kLeafStart - seconds(301),
       .want = ErrCertNotYetValid,
       .text =
           Cat(kD + ": leaf: valid from 2026-01-01T00:00:00Z, now 2025-12-31T23:54:59Z", kNotYet)},
      {.name = "leaf start - 299 s", .now = kLeafStart - seconds(299)},
      {.name = "leaf start + 299 s", .now = kLeafStart + seconds(299)},
      {.name = "leaf start + 301 s", .now = kLeafStart + seconds(301)},
      {.name = "leaf end - 301 s", .now = kLeafEnd - seconds(301)},
      {.name = "leaf end - 299 s", .now = kLeafEnd - seconds(299)},
      {.name = "leaf end + 299 s", .now = kLeafEnd + seconds(299)},
      {.name = "leaf end + 301 s",
       .now = kLeafEnd + seconds(301),
       .want = ErrCertExpired,
       .text =
           Cat(kD + ": leaf: expired at 2026-01-08T00:00:00Z, now 2026-01-08T00:05:01Z", kExpired)},
      {.name = "leaf end + 300.5 s",
       .now = kLeafEnd + std::chrono::milliseconds(300500),
       .want = ErrCertExpired,
       .text =
           Cat(kD + ": leaf: expired at 2026-01-08T00:00:00Z, now 2026-01-08T00:05:00Z", kExpired)},
  };

  // Validity around each end of the Device CA; the leaf stays valid throughout.
  auto around = [](base::Time at) {
    return [at](CertSpec&, CertSpec& leaf, Built&) {
      leaf.not_before = at - kDay;
      leaf.not_after = at + kDay;
    };
  };
  const std::pair<const char*, int> offsets[] = {
      {"- 301 s", -301}, {"- 299 s", -299}, {"+ 299 s", 299}, {"+ 301 s", 301}};
  for (const auto& [label, secs] : offsets) {
    Case start{.name = std::string("CA start ") + label,
               .tweak = around(kCAStart),
               .now = kCAStart + seconds(secs)};
    if (secs == -301) {
      start.want = ErrCertNotYetValid;
      start.text = Cat(kD + ": intermediate: valid from 2025-12-02T00:00:00Z, now "
                            "2025-12-01T23:54:59Z",
                       kNotYet);
    }
    cases.push_back(start);
    Case end{.name = std::string("CA end ") + label,
             .tweak = around(kCAEnd),
             .now = kCAEnd + seconds(secs)};
    if (secs == 301) {
      end.want = ErrCertExpired;
      end.text = Cat(kD + ": intermediate: expired at 2027-01-01T00:00:00Z, now "
                          "2027-01-01T00:05:01Z",
                     kExpired);
    }
    cases.push_back(end);
  }
  return cases;
}

TEST(DeviceChainTest, Table) {
  std::vector<Case> cases = DeviceCases();
  ASSERT_GE(cases.size(), 25u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Built b = Mint(c, /*device=*/true);
    auto got = VerifyDeviceChain(b.chain, b.no_roots ? nullptr : &b.roots, c.now, NoRevocation());
    ExpectOutcome(c, got ? base::Error() : got.error());
  }
}

TEST(DeviceChainTest, ResultCarriesIDKeyAndCertificates) {
  World& w = TheWorld();
  CertList roots = {Shared(w.root)};
  std::vector<Bytes> chain = {w.device_leaf.der, w.device_ca.der, w.root.der};
  auto got = VerifyDeviceChain(chain, &roots, kNow, NoRevocation());
  ASSERT_OK(got);
  EXPECT_EQ(got->ID, kCertID);
  EXPECT_EQ(Bytes(got->Key.begin(), got->Key.end()), w.device_leaf.PublicKeyRaw());
  EXPECT_EQ(got->Leaf.DER(), w.device_leaf.der);
  EXPECT_EQ(got->CA.DER(), w.device_ca.der);

  DeviceCert copy = got->Clone();
  EXPECT_EQ(copy.ID, got->ID);
  EXPECT_EQ(copy.Key, got->Key);
  EXPECT_TRUE(copy.Leaf.SameObject(got->Leaf));
  EXPECT_TRUE(copy.CA.SameObject(got->CA));
}

TEST(DeviceChainTest, ExpectedIDAndKey) {
  World& w = TheWorld();
  CertList roots = {Shared(w.root)};
  std::vector<Bytes> chain = {w.device_leaf.der, w.device_ca.der};
  const Bytes key = w.device_leaf.PublicKeyRaw();
  Bytes longer = key;
  longer.push_back(0);
  const Bytes other = w.device_ca.PublicKeyRaw();

  struct OptCase {
    const char* name;
    std::string expect_id;
    std::optional<Bytes> expect_pub;
    base::Error want;
    std::string text;
  };
  const std::string id_text = kD + ": certificate names 123456786, expected ";
  const std::string key_text = kD +
                               ": certificate key of 123456786 differs from from_pub: kep: sender "
                               "key does not match certificate";
  const OptCase cases[] = {
      {"matching ID", kCertID, std::nullopt, {}, ""},
      {"other ID", "234567891", std::nullopt, ErrCertNameMismatch,
       Cat(id_text + "234567891", kNameMismatch)},
      {"dashed ID never matches", "123-456-786", std::nullopt, ErrCertNameMismatch,
       Cat(id_text + "123-456-786", kNameMismatch)},
      {"ID with spaces never matches", " 123456786", std::nullopt, ErrCertNameMismatch,
       Cat(id_text + " 123456786", kNameMismatch)},
      {"matching key", kCertID, key, {}, ""},
      {"absent key is not checked", "", std::nullopt, {}, ""},
      {"other key", "", other, ErrSenderKeyMismatch, key_text},
      {"present but empty key", "", Bytes{}, ErrSenderKeyMismatch, key_text},
      {"key with an extra byte", "", longer, ErrSenderKeyMismatch, key_text},
      {"ID is checked before the key", "234567891", Bytes{}, ErrCertNameMismatch,
       Cat(id_text + "234567891", kNameMismatch)},
  };
  for (const OptCase& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceChainOptions opts = NoRevocation();
    opts.ExpectID = c.expect_id;
    opts.ExpectPub = c.expect_pub;
    auto got = VerifyDeviceChain(chain, &roots, kNow, opts);
    ExpectOutcome({.want = c.want, .text = c.text}, got ? base::Error() : got.error());
  }
}

TEST(DeviceChainTest, RevocationAskedLeafThenCA) {
  World& w = TheWorld();
  CertSpec leaf_spec = DeviceLeafSpec();
  leaf_spec.serial = 0x0abc;
  MintedCert leaf = MustMint(leaf_spec, &w.device_ca);
  CertList roots = {Shared(w.root)};
  std::vector<Bytes> chain = {leaf.der, w.device_ca.der};

  struct RevCase {
    const char* name;
    bool leaf_revoked;
    bool ca_revoked;
    std::vector<Bytes> want_asked;
    std::string text;
  };
  const RevCase cases[] = {
      {"nothing revoked", false, false, {leaf.der, w.device_ca.der}, ""},
      {"leaf revoked: the CA is not asked",
       true,
       true,
       {leaf.der},
       kD + ": certificate abc of 123456786: kep: certificate revoked"},
      {"CA revoked",
       false,
       true,
       {leaf.der, w.device_ca.der},
       kD + ": Device CA \"Kestrova Device CA 1\": kep: certificate revoked"},
  };
  for (const RevCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> asked;
    DeviceChainOptions opts;
    opts.IsRevoked = [&](const crypto::Certificate& cert) {
      Bytes der = cert.DER();
      asked.push_back(der);
      return der == leaf.der ? c.leaf_revoked : c.ca_revoked;
    };
    auto got = VerifyDeviceChain(chain, &roots, kNow, opts);
    EXPECT_EQ(asked, c.want_asked);
    if (c.text.empty()) {
      EXPECT_OK(got);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.text);
    EXPECT_THAT(got.error(), testing::IsError(ErrCertRevoked));
    EXPECT_FALSE(base::Is(got.error(), ErrCertInvalid));
    EXPECT_EQ(ErrorCode(got.error()), CodeCertRevoked);
  }
}

TEST(DeviceChainTest, RevocationAskedOnlyAfterEveryOtherRule) {
  World& w = TheWorld();
  CertList roots = {Shared(w.root)};
  int asked = 0;
  DeviceChainOptions opts;
  opts.IsRevoked = [&](const crypto::Certificate&) {
    ++asked;
    return true;
  };
  std::vector<Bytes> chain = {w.device_leaf.der, w.device_ca.der};
  EXPECT_FALSE(VerifyDeviceChain(chain, &roots, kLeafEnd + hours(1), opts));
  opts.ExpectPub = Bytes{};
  EXPECT_FALSE(VerifyDeviceChain(chain, &roots, kNow, opts));
  opts.ExpectPub.reset();
  opts.ExpectID = "234567891";
  EXPECT_FALSE(VerifyDeviceChain(chain, &roots, kNow, opts));
  EXPECT_EQ(asked, 0);
}

TEST(DeviceChainTest, MissingCallbackFailsBeforeAnythingElse) {
  DeviceChainOptions opts;
  std::vector<Bytes> one = {{0x01}};
  auto got = VerifyDeviceChain(one, nullptr, kNow, opts);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "kep: verify device chain: IsRevoked is required");
  EXPECT_FALSE(base::Is(got.error(), ErrCertInvalid));
  EXPECT_EQ(ErrorCode(got.error()), CodeInternal);
}

TEST(DeviceChainTest, ThrowingCallbackFailsClosed) {
  World& w = TheWorld();
  CertList roots = {Shared(w.root)};
  std::vector<Bytes> chain = {w.device_leaf.der, w.device_ca.der};
  DeviceChainOptions opts;
  opts.IsRevoked = [](const crypto::Certificate&) -> bool {
    throw std::runtime_error("list unavailable");
  };
  auto got = VerifyDeviceChain(chain, &roots, kNow, opts);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text().find("list unavailable"), std::string::npos) << got.error().Text();
  EXPECT_EQ(ErrorCode(got.error()), CodeInternal);
}

// The chain builder refuses an unknown critical extension first, so the leaf rule behind it is
// exercised directly.
TEST(DeviceChainTest, LeafRuleOnUnknownCriticalExtension) {
  World& w = TheWorld();
  CertSpec spec = DeviceLeafSpec();
  spec.extra_extensions = {{"1.3.6.1.4.1.55555.1", true, kNullDER}};
  MintedCert leaf = MustMint(spec, &w.device_ca);
  auto got = internal::checkDeviceLeaf("ctx", leaf.cert);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), Cat("ctx: leaf has unknown critical extensions", kLeafProfile));

  auto ok = internal::checkDeviceLeaf("ctx", w.device_leaf.cert);
  ASSERT_OK(ok);
  EXPECT_EQ(*ok, kCertID);
}

// A SAN that does not decode, or two of them, already fails parsing in a chain check; the
// URI rule is exercised directly here, down to the DER encoding faults.
TEST(DeviceChainTest, SANDecoding) {
  World& w = TheWorld();
  struct SanCase {
    const char* name;
    Bytes der;         // the SAN extension's value
    std::string want;  // the ID, or the detail
    bool ok;
  };
  Bytes trailing = UriSAN("kep://device/123456786");
  trailing.push_back(0x00);
  Bytes long_form = UriSAN("kep://device/123456786");
  long_form.insert(long_form.begin() + 1, 0x81);  // 0x81 0x18: a length that fits one byte
  const SanCase cases[] = {
      {"URI", UriSAN("kep://device/123456786"), kCertID, true},
      {"bytes after the sequence", trailing, "has a malformed SAN", false},
      {"non-minimal length", long_form, "has a malformed SAN", false},
      {"truncated", {0x30, 0x05, 0x86, 0x03, 'k'}, "has a malformed SAN", false},
      {"not a sequence", {0x31, 0x00}, "has a malformed SAN", false},
      {"empty sequence", {0x30, 0x00}, "has 0 SAN entries, want exactly one", false},
      {"constructed tag 6", {0x30, 0x02, 0xa6, 0x00}, "SAN is not a URI", false},
      {"high-tag form of 6", {0x30, 0x03, 0x9f, 0x06, 0x00}, "has a malformed SAN", false},
  };
  for (const SanCase& c : cases) {
    SCOPED_TRACE(c.name);
    CertSpec spec = DeviceLeafSpec();
    spec.uris.clear();
    spec.extra_extensions = {{"2.5.29.17", false, c.der}};
    MintedCert leaf = MustMint(spec, &w.device_ca);
    auto got = deviceSANID(leaf.cert);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error(), c.want);
    }
  }

  CertSpec twice = DeviceLeafSpec();
  twice.extra_extensions = {{"2.5.29.17", false, UriSAN("kep://device/123456786")}};
  MintedCert leaf = MustMint(twice, &w.device_ca);
  auto got = deviceSANID(leaf.cert);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "has two SAN extensions");
}

TEST(DeviceChainTest, SerialNumbersPrintInLowerCaseHex) {
  World& w = TheWorld();
  const std::pair<long, const char*> cases[] = {
      {0x0abc, "abc"}, {1, "1"}, {0xABCDEF, "abcdef"}, {-0x1f, "-1f"}};
  for (const auto& [serial, want] : cases) {
    CertSpec spec = DeviceLeafSpec();
    spec.serial = serial;
    MintedCert leaf = MustMint(spec, &w.device_ca);
    EXPECT_EQ(leaf.cert.SerialHex(), want);
  }
}

// ---- Service chains

const std::string kS = "verify service chain";

struct ServiceCase {
  Case c;
  std::string host = "edge.kestrova.test";
};

std::vector<ServiceCase> ServiceCases() {
  World& w = TheWorld();
  const std::string valid_for =
      kS + ": certificate is valid for edge.kestrova.test, *.relay.kestrova.test, not ";
  return {
      {{.name = "exact DNS name"}},
      {{.name = "DNS name in another case"}, "EDGE.Kestrova.TEST"},
      {{.name = "wildcard over one label"}, "a.relay.kestrova.test"},
      {{.name = "wildcard over two labels",
        .want = ErrCertNameMismatch,
        .text = Cat(valid_for + "\"a.b.relay.kestrova.test\"", kNameMismatch)},
       "a.b.relay.kestrova.test"},
      {{.name = "wildcard does not match its base",
        .want = ErrCertNameMismatch,
        .text = Cat(valid_for + "\"relay.kestrova.test\"", kNameMismatch)},
       "relay.kestrova.test"},
      {{.name = "IPv4 literal"}, "127.0.0.1"},
      {{.name = "IPv6 literal"}, "::1"},
      {{.name = "IPv6 literal in brackets"}, "[::1]"},
      {{.name = "other IP address",
        .want = ErrCertNameMismatch,
        .text =
            Cat(kS + ": certificate is valid for 127.0.0.1, ::1, not 127.0.0.2", kNameMismatch)},
       "127.0.0.2"},
      {{.name = "empty host",
        .want = ErrCertNameMismatch,
        .text = Cat(kS + ": empty host name", kNameMismatch)},
       ""},
      {{.name = "host name with a NUL byte", .want = ErrCertNameMismatch},
       std::string("edge.kestrova.test\0.evil", 24)},
      {{.name = "subject common name is not looked at",
        .tweak =
            [](CertSpec&, CertSpec& leaf, Built&) {
              leaf.common_name = "edge.kestrova.test";
              leaf.dns_names.clear();
              leaf.ip_addresses.clear();
            },
        .want = ErrCertNameMismatch,
        .text = Cat(kS + ": certificate has no DNS names, wanted \"edge.kestrova.test\"",
                    kNameMismatch)}},
      {{.name = "partial wildcard label",
        .tweak = [](CertSpec&, CertSpec& leaf, Built&) { leaf.dns_names = {"ed*.kestrova.test"}; },
        .want = ErrCertNameMismatch}},
      {{.name = "IP literal written as a DNS name",
        .tweak =
            [](CertSpec&, CertSpec& leaf, Built&) {
              leaf.dns_names = {"127.0.0.1"};
              leaf.ip_addresses.clear();
            },
        .want = ErrCertNameMismatch,
        .text = Cat(kS + ": certificate has no IP address names, wanted 127.0.0.1", kNameMismatch)},
       "127.0.0.1"},

      // Chain shape and path.
      {{.name = "one certificate",
        .build = [](Built& b) { b.chain.resize(1); },
        .want = ErrCertMalformed,
        .text = Cat(kS + ": chain has 1 certificates, want 2..4", kMalformed)}},
      {{.name = "leaf, CA and root", .build = [&w](Built& b) { b.chain.push_back(w.root.der); }}},
      {{.name = "no roots given",
        .build = [](Built& b) { b.no_roots = true; },
        .want = ErrCertUntrusted,
        .text = Cat(kS + ": no trusted roots given", kUntrusted)}},
      {{.name = "chain in the wrong order",
        .build = [](Built& b) { std::swap(b.chain[0], b.chain[1]); },
        .want = ErrCertUntrusted}},
      {{.name = "device chain presented as a service chain",
        .build =
            [&w](Built& b) {
              b.chain = {w.device_leaf.der, w.device_ca.der};
            },
        .want = ErrCertLeafProfile,
        .text = Cat(kS + ": leaf lacks the required extended key usage", kLeafProfile)}},

      // Service CA profile.
      {{.name = "Device CA as the intermediate",
        .tweak = [](CertSpec& ca, CertSpec&, Built&) { ca = DeviceCASpec(); },
        .want = ErrCertWrongCA,
        .text = Cat(kS + ": intermediate does not allow the leaf usage", kWrongCA)}},
      {{.name = "CA named as a Device CA",
        .tweak = [](CertSpec& ca, CertSpec&, Built&) { ca.common_name = "Kestrova Device CA 1"; },
        .want = ErrCertWrongCA,
        .text = Cat(kS + ": intermediate \"Kestrova Device CA 1\" is not a Service CA", kWrongCA)}},
      {{.name = "CA with pathLen 1",
        .tweak = [](CertSpec& ca, CertSpec&, Built&) { ca.max_path_len = 1; },
        .want = ErrCertWrongCA,
        .text = Cat(kS + ": intermediate must be a CA with pathLen=0", kWrongCA)}},
      {{.name = "CA without a path length limit",
        .tweak = [](CertSpec& ca, CertSpec&, Built&) { ca.max_path_len.reset(); },
        .want = ErrCertWrongCA,
        .text = Cat(kS + ": intermediate must be a CA with pathLen=0", kWrongCA)}},
      {{.name = "CA without extended key usages",
        .tweak = [](CertSpec& ca, CertSpec&, Built&) { ca.ext_key_usages.clear(); },
        .want = ErrCertWrongCA,
        .text = Cat(kS + ": intermediate lacks serverAuth", kWrongCA)}},
      {{.name = "CA with anyExtendedKeyUsage",
        .tweak =
            [](CertSpec& ca, CertSpec&, Built&) {
              ca.ext_key_usages = {"serverAuth", "anyExtendedKeyUsage"};
            },
        .want = ErrCertWrongCA,
        .text = Cat(kS + ": intermediate lacks serverAuth", kWrongCA)}},
      {{.name = "CA that also allows clientAuth",
        .tweak =
            [](CertSpec& ca, CertSpec&, Built&) {
              ca.ext_key_usages = {"serverAuth", "clientAuth"};
            }}},
      {{.name = "CA without a key usage extension",
        .tweak = [](CertSpec& ca, CertSpec&, Built&) { ca.omit_key_usage = true; },
        .want = ErrCertWrongCA,
        .text = Cat(kS + ": intermediate key usage or key type", kWrongCA)}},
      {{.name = "ECDSA Service CA",
        .tweak = [](CertSpec& ca, CertSpec&, Built&) { ca.key = pki::KeyType::kEcdsaP256; },
        .want = ErrCertWrongCA,
        .text = Cat(kS + ": intermediate key usage or key type", kWrongCA)}},

      // Service leaf profile.
      {{.name = "ECDSA leaf",
        .tweak = [](CertSpec&, CertSpec& leaf, Built&) { leaf.key = pki::KeyType::kEcdsaP256; },
        .want = ErrCertLeafProfile,
        .text = Cat(kS + ": leaf key is not Ed25519", kLeafProfile)}},
      {{.name = "leaf with CA:TRUE",
        .tweak = [](CertSpec&, CertSpec& leaf, Built&) { leaf.is_ca = true; },
        .want = ErrCertLeafProfile,
        .text = Cat(kS + ": leaf must have CA:FALSE", kLeafProfile)}},
      {{.name = "leaf without basic constraints",
        .tweak = [](CertSpec&, CertSpec& leaf, Built&) { leaf.omit_basic_constraints = true; },
        .want = ErrCertLeafProfile,
        .text = Cat(kS + ": leaf must have CA:FALSE", kLeafProfile)}},
      {{.name = "leaf that may sign certificates",
        .tweak = [](CertSpec&, CertSpec& leaf,
                    Built&) { leaf.key_usage = pki::kKuDigitalSignature | pki::kKuKeyCertSign; },
        .want = ErrCertLeafProfile,
        .text = Cat(kS + ": leaf key usage", kLeafProfile)}},
      {{.name = "leaf without digitalSignature",
        .tweak = [](CertSpec&, CertSpec& leaf,
                    Built&) { leaf.key_usage = pki::kKuKeyEncipherment; },
        .want = ErrCertLeafProfile,
        .text = Cat(kS + ": leaf key usage", kLeafProfile)}},
      {{.name = "leaf without key usage",
        .tweak = [](CertSpec&, CertSpec& leaf, Built&) { leaf.omit_key_usage = true; },
        .want = ErrCertLeafProfile,
        .text = Cat(kS + ": leaf key usage", kLeafProfile)}},
      {{.name = "leaf with anyExtendedKeyUsage",
        .tweak =
            [](CertSpec&, CertSpec& leaf, Built&) {
              leaf.ext_key_usages = {"serverAuth", "anyExtendedKeyUsage"};
            },
        .want = ErrCertLeafProfile,
        .text = Cat(kS + ": leaf lacks serverAuth", kLeafProfile)}},
      {{.name = "leaf without extended key usages",
        .tweak = [](CertSpec&, CertSpec& leaf, Built&) { leaf.ext_key_usages.clear(); },
        .want = ErrCertLeafProfile,
        .text = Cat(kS + ": leaf lacks serverAuth", kLeafProfile)}},
      {{.name = "other leaf properties are not restricted",
        .tweak =
            [](CertSpec&, CertSpec& leaf, Built&) {
              leaf.basic_constraints_critical = false;
              leaf.key_usage = pki::kKuDigitalSignature | pki::kKuKeyEncipherment;
              leaf.ext_key_usages = {"serverAuth", "clientAuth"};
              leaf.extra_extensions = {{"1.3.6.1.4.1.55555.1", false, kNullDER}};
              leaf.not_before = kLeafStart - 300 * kDay;
            }}},

      // Validity.
      {{.name = "leaf ended 299 s ago", .now = kLeafEnd + seconds(299)}},
      {{.name = "leaf ended 301 s ago",
        .now = kLeafEnd + seconds(301),
        .want = ErrCertExpired,
        .text = Cat(kS + ": leaf: expired at 2026-01-08T00:00:00Z, now 2026-01-08T00:05:01Z",
                    kExpired)}},
      {{.name = "leaf starts in 301 s",
        .now = kLeafStart - seconds(301),
        .want = ErrCertNotYetValid,
        .text = Cat(kS + ": leaf: valid from 2026-01-01T00:00:00Z, now 2025-12-31T23:54:59Z",
                    kNotYet)}},
      {{.name = "intermediate ended 301 s ago",
        .tweak =
            [](CertSpec&, CertSpec& leaf, Built&) {
              leaf.not_before = kCAEnd - kDay;
              leaf.not_after = kCAEnd + kDay;
            },
        .now = kCAEnd + seconds(301),
        .want = ErrCertExpired,
        .text = Cat(kS + ": intermediate: expired at 2027-01-01T00:00:00Z, now "
                         "2027-01-01T00:05:01Z",
                    kExpired)}},
  };
}

TEST(ServiceChainTest, Table) {
  std::vector<ServiceCase> cases = ServiceCases();
  ASSERT_GE(cases.size(), 25u);
  for (const ServiceCase& sc : cases) {
    SCOPED_TRACE(sc.c.name);
    Built b = Mint(sc.c, /*device=*/false);
    auto got = VerifyServiceChain(b.chain, b.no_roots ? nullptr : &b.roots, sc.c.now, sc.host);
    ExpectOutcome(sc.c, got ? base::Error() : got.error());
    if (got) {
      EXPECT_EQ(got->DER(), b.leaf.der);
    }
  }
}

// Path verification judges the chain at now clamped into the leaf's and intermediate's common
// window, so an otherwise valid chain is refused only by the skewed validity check.
TEST(ServiceChainTest, ValidityIsJudgedWithSkewNotByTheChainBuilder) {
  World& w = TheWorld();
  CertList roots = {Shared(w.root)};
  std::vector<Bytes> chain = {w.service_leaf.der, w.service_ca.der};
  for (base::Time now : {kLeafEnd, kLeafEnd + seconds(1), kLeafEnd + seconds(300),
                         kLeafStart - seconds(300), kLeafStart}) {
    auto got = VerifyServiceChain(chain, &roots, now, "edge.kestrova.test");
    EXPECT_TRUE(got) << base::FormatRFC3339(now) << ": " << got.error().Text();
  }
}

}  // namespace
}  // namespace kestrova::kep
