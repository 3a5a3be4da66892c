// Certificate chains as peers and the service present them: up to four DER certificates
// (separated by 0xFF 0xFE) through the chain parser, the profile checks of device and service
// certificates and the full chain checks against an empty root set.
#include "base/time.h"
#include "fuzz_util.h"
#include "kep/cert.h"
#include "kep/cert_internal.h"
#include "kep/devicecert.h"
#include "kep/devicecert_internal.h"

using namespace kestrova;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<crypto::Bytes> chain;
  for (std::string_view part : fuzz::Split(fuzz::AsText(data, size), fuzz::kSep)) {
    auto b = fuzz::AsBytes(part);
    chain.emplace_back(b.begin(), b.end());
  }
  const base::Time now = base::FromUnixMilli(1'700'000'000'000);
  auto parsed = kep::internal::parseChain("fuzz", chain);
  if (parsed) {
    const crypto::Certificate& leaf = parsed->leaf;
    const crypto::Certificate& ca = parsed->intermediate;
    (void)kep::internal::checkCA("fuzz", ca, kep::internal::kDeviceCAProfile);
    (void)kep::internal::checkCA("fuzz", ca, kep::internal::kServiceCAProfile);
    auto id = kep::internal::checkDeviceLeaf("fuzz", leaf);
    if (id) FUZZ_CHECK(id->size() == 9, *id);
    (void)kep::deviceSANID(leaf);
    (void)kep::internal::checkValidity("fuzz", leaf, now);
    for (const crypto::Certificate* c : {&leaf, &ca}) {
      (void)c->CommonName();
      (void)c->IsEd25519();
      (void)c->Ed25519PublicKey();
      (void)c->ExtendedKeyUsages();
      if (auto t = c->NotBeforeUnix()) (void)crypto::FormatUnixTime(*t);
      if (auto t = c->NotAfterUnix()) (void)crypto::FormatUnixTime(*t);
      (void)c->SerialHex();
    }
  }
  kep::CertList roots;
  (void)kep::VerifyServiceChain(chain, &roots, now, "relay.example.net");
  kep::DeviceChainOptions opts;
  opts.IsRevoked = [](const crypto::Certificate&) { return false; };
  (void)kep::VerifyDeviceChain(chain, &roots, now, opts);
  return 0;
}
