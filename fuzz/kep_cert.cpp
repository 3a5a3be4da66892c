// Certificate chains as peers and the service present them: up to four DER certificates
// (separated by 0xFF 0xFE) through the chain parser, the profile checks of device and service
// certificates and the full chain checks against an empty root set.
#include "base/time.h"
#include "fuzz_util.h"
#include "kep/cert.h"
#include "kep/devicecert.h"

using namespace kestrova;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<crypto::Bytes> chain;
  for (std::string_view part : fuzz::Split(fuzz::AsText(data, size), fuzz::kSep)) {
    auto b = fuzz::AsBytes(part);
    chain.emplace_back(b.begin(), b.end());
  }
  const base::Time now = base::FromUnixMilli(1'700'000'000'000);
  auto parsed = kep::parseChain("fuzz", chain);
  if (parsed) {
    X509* leaf = parsed->leaf.get();
    X509* ca = parsed->intermediate.get();
    (void)kep::checkDeviceCA("fuzz", ca);
    auto id = kep::checkDeviceLeaf("fuzz", leaf);
    if (id) FUZZ_CHECK(id->size() == 9, *id);
    (void)kep::deviceSANID(leaf);
    (void)kep::checkValidity("fuzz", leaf, now);
    for (X509* c : {leaf, ca}) {
      (void)kep::certutil::CommonName(c);
      (void)kep::certutil::IsEd25519(c);
      (void)kep::certutil::Ed25519PublicKey(c);
      (void)kep::certutil::ExtendedKeyUsages(c);
      (void)kep::certutil::FormatTime(kep::certutil::NotBeforeUnix(c));
      (void)kep::certutil::FormatTime(kep::certutil::NotAfterUnix(c));
      (void)kep::certutil::SerialHex(c);
    }
  }
  kep::CertList roots;
  (void)kep::VerifyServiceChain(chain, &roots, now, "relay.example.net");
  kep::DeviceChainOptions opts;
  opts.IsRevoked = [](X509*) { return false; };
  (void)kep::VerifyDeviceChain(chain, &roots, now, opts);
  return 0;
}
