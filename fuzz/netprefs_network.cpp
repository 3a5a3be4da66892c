// Opens arbitrary bytes as "network.json" with a signer and an anchor (the file lives in a
// private temporary folder), checks that the store always opens, never holds preferences that
// fail validation, and reads back what it stores. Also runs the salvage reader directly.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/netprefs/netprefs.h"
#include "identity/keystore/fake.h"

using namespace kestrova;

namespace {
const std::string& Dir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/netprefs-fuzz-XXXXXX";
    const char* d = mkdtemp(tmpl);
    if (d == nullptr) __builtin_trap();
    return std::string(d);
  }();
  return dir;
}

base::Result<std::vector<uint8_t>> Sign(std::span<const uint8_t> payload) {
  std::vector<uint8_t> mac(32, 0);
  for (size_t i = 0; i < payload.size(); ++i)
    mac[i % 32] = static_cast<uint8_t>(mac[i % 32] * 31 + payload[i]);
  return mac;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (netprefs::internal::salvage(bytes).Validate()) __builtin_trap();

  const std::string path = Dir() + "/network.json";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  auto keys = std::make_shared<keystore::FakeKeyStore>();
  keys->Put("netprefs.gen", {0, 0, 0, 0, 0, 0, 0, 2, 1});
  auto [store, err] = netprefs::Store::Open(
      path, {netprefs::WithSigner(Sign),
             netprefs::WithAnchor(netprefs::KeystoreAnchor(keys, "netprefs.gen"))});
  if (!store || store->Get().Validate()) __builtin_trap();
  if (!store->Get().paused_incoming) __builtin_trap();  // the anchor's flag always survives
  return 0;
}
