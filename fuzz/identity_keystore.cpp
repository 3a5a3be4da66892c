// Key-store entry files. The harness's sealer hands the sealed bytes through unchanged, so the
// entry format and its checks are what is exercised. Odd first byte: the rest is the sealed
// payload (MAC key and secret) and the harness writes a correctly tagged entry around it,
// which must load back to exactly the secret; even: the rest is the whole entry file.
#include <filesystem>
#include <fstream>

#include "base/secret.h"
#include "fuzz_util.h"
#include "identity/keystore/keystore.h"
#include "platform/crypto/crypto.h"
#include "platform/sealer/sealer.h"

using namespace kestrova;

namespace {

class PassThroughSealer final : public sealer::Sealer {
 public:
  base::Result<std::vector<uint8_t>> Seal(std::span<const uint8_t> plaintext,
                                          std::span<const uint8_t>) override {
    return std::vector<uint8_t>(plaintext.begin(), plaintext.end());
  }
  base::Result<base::SecretBytes> Unseal(std::span<const uint8_t> sealed,
                                         std::span<const uint8_t>) override {
    return base::SecretBytes(sealed);
  }
  std::string Kind() const override { return "fuzz"; }
  bool Weak() const override { return true; }
};

constexpr std::string_view kName = "entry";

struct Harness {
  std::filesystem::path dir;
  std::shared_ptr<keystore::Store> store;

  Harness() {
    char tmpl[] = "/tmp/kestrova-fuzz-keystore-XXXXXX";
    dir = mkdtemp(tmpl);
    store = keystore::NewSealed(dir.string(), std::make_shared<PassThroughSealer>()).value();
  }
  ~Harness() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Harness& H() {
  static Harness h;
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Harness& h = H();
  const std::span<const uint8_t> rest(data + 1, size - 1);
  std::vector<uint8_t> blob;
  const bool tagged = data[0] & 1;
  if (tagged) {
    blob = {'K', 'E', 'K', 'D', 0x01};
    blob.insert(blob.end(), rest.begin(), rest.end());
    std::vector<uint8_t> msg = {'K', 'E', 'K', 'D', 0x01, static_cast<uint8_t>(kName.size())};
    msg.insert(msg.end(), kName.begin(), kName.end());
    msg.insert(msg.end(), rest.begin(), rest.end());
    const auto tag =
        crypto::HmacSha256(rest.first(std::min(rest.size(), keystore::kMacKeySize)), msg);
    blob.insert(blob.end(), tag.begin(), tag.end());
  } else {
    blob.assign(rest.begin(), rest.end());
  }
  {
    // Written directly rather than through the store's atomic, synced replacement: the reader
    // is what is fuzzed, and a sync per input would leave a few dozen inputs a second.
    std::ofstream out(h.dir / kName, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(blob.data()),
              static_cast<std::streamsize>(blob.size()));
    FUZZ_CHECK(out.good(), std::string("cannot write the entry"));
  }
  auto secret = h.store->Load(kName);
  if (tagged && rest.size() > keystore::kMacKeySize && blob.size() <= keystore::kMaxBlob) {
    FUZZ_CHECK(secret.has_value(), secret.error().Text());
    const auto want = rest.subspan(keystore::kMacKeySize);
    FUZZ_CHECK(std::equal(want.begin(), want.end(), secret->span().begin(), secret->span().end()),
               std::string("secret differs"));
  }
  return 0;
}
