#include "identity/device.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "base/format.h"
#include "fsutil/fsutil.h"
#include "fsutil/lock.h"
#include "identity/device_internal.h"
#include "identity/ephemeral.h"
#include "identity/files.h"
#include "identity/initlock.h"
#include "kep/b64u.h"
#include "kep/fingerprint.h"
#include "kep/id.h"
#include "platform/sealer/fake.h"
#include "testing/child_process.h"
#include "testing/error_matchers.h"
#include "testing/pki.h"
#include "testing/temp_dir.h"
#include "testing/test_clock.h"

namespace kestrova::identity {
namespace {

namespace fs = std::filesystem;
using base::Time;
using testing::ChildArgs;
using testing::ChildProcess;
using testing::MintedCert;
using testing::TempDir;

constexpr const char* kID = "123456786";
constexpr const char* kOtherID = "987654329";
constexpr const char* kCorruptText = "identity: stored identity is corrupt";
const Time kDeviceNow = base::FromUnixSeconds(1'700'000'000);
constexpr base::Duration kDeviceDay = base::hours(24);

std::string ReadDeviceText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The bytes of a derived key, for comparing.
std::vector<uint8_t> Vec(const base::Result<base::SecretBytes>& key) {
  EXPECT_TRUE(key) << key.error().Text();
  if (!key) return {};
  return {key->span().begin(), key->span().end()};
}

void WriteDeviceText(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The SubjectPublicKeyInfo of a raw Ed25519 key, so a test certificate can name the device key.
crypto::KeyHandle PublicKeyOf(const std::array<uint8_t, 32>& pub) {
  crypto::Bytes der = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  der.insert(der.end(), pub.begin(), pub.end());
  auto key = crypto::KeyHandle::ParsePublicDER(der);
  EXPECT_TRUE(key) << key.error().Text();
  return std::move(*key);
}

struct TestCA {
  MintedCert root;
  MintedCert ca;
};

TestCA MakeCA(const std::string& rootName = "Kestrova Test Root") {
  testing::CertSpec root{.common_name = rootName,
                         .not_before = kDeviceNow - 365 * kDeviceDay,
                         .not_after = kDeviceNow + 3650 * kDeviceDay,
                         .is_ca = true};
  TestCA out{.root = testing::MustMint(root, nullptr)};
  testing::CertSpec ca{.common_name = "Kestrova Device CA 1",
                       .not_before = kDeviceNow - 365 * kDeviceDay,
                       .not_after = kDeviceNow + 365 * kDeviceDay,
                       .is_ca = true,
                       .max_path_len = 0,
                       .key_usage = testing::kKuKeyCertSign | testing::kKuCrlSign,
                       .ext_key_usages = {"clientAuth"}};
  out.ca = testing::MustMint(ca, &out.root);
  return out;
}

MintedCert MintLeaf(const TestCA& pki, const std::array<uint8_t, 32>& pub, const std::string& id,
                    Time notBefore, Time notAfter) {
  crypto::KeyHandle key = PublicKeyOf(pub);
  testing::CertSpec spec{.subject_key = key,
                         .common_name = kep::FormatID(id),
                         .uris = {kep::DeviceURI(id)},
                         .not_before = notBefore,
                         .not_after = notAfter,
                         .key_usage = testing::kKuDigitalSignature,
                         .ext_key_usages = {"clientAuth"}};
  return testing::MustMint(spec, &pki.ca);
}

// "cert.json" as another writer would produce it, members in any order.
std::string CertJSON(const std::string& id, const std::vector<crypto::Bytes>& chain,
                     int64_t renewAfter = 0, bool ephemeral = false, int v = 1) {
  std::string entries;
  for (const auto& der : chain) {
    if (!entries.empty()) entries += ",";
    entries += "\"" + kep::EncodeB64u(der) + "\"";
  }
  return base::Sprintf(R"({"renew_after":%d,"v":%d,"id":"%s","chain":[%s],"extra":{"x":[1]}%s})",
                       renewAfter, v, id, entries, ephemeral ? R"(,"ephemeral":true)" : "");
}

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = keystore::NewSealed((tmp_ / "ks").string(), sealer_);
    ASSERT_TRUE(store) << store.error().Text();
    ks_ = *store;
    pool_.AddCert(pki_.root.cert);
  }

  base::Result<std::shared_ptr<Device>> OpenDevice() {
    return Device::openWith(dir_.string(), ks_, clock_, pool_);
  }
  std::shared_ptr<Device> MustOpen() {
    auto d = OpenDevice();
    EXPECT_TRUE(d) << d.error().Text();
    return d ? *d : nullptr;
  }

  // Opens once to create the keys, then stores a certificate for the device key.
  std::shared_ptr<Device> Enrolled(Time notBefore, Time notAfter, int64_t renewAfter = 0,
                                   bool ephemeral = false) {
    auto first = MustOpen();
    MintedCert leaf = MintLeaf(pki_, first->PublicKey(), kID, notBefore, notAfter);
    chain_ = {leaf.der, pki_.ca.der};
    WriteDeviceText(dir_ / kCertFile, CertJSON(kID, chain_, renewAfter, ephemeral));
    return MustOpen();
  }

  std::vector<uint8_t> Secret(std::string_view name) {
    auto s = ks_->Load(name);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? std::vector<uint8_t>(s->span().begin(), s->span().end()) : std::vector<uint8_t>{};
  }

  TempDir tmp_;
  const fs::path dir_ = tmp_ / "home" / "identity";
  base::FakeClock clock_{kDeviceNow};
  std::shared_ptr<sealer::FakeSealer> sealer_ = std::make_shared<sealer::FakeSealer>();
  std::shared_ptr<keystore::Store> ks_;
  TestCA pki_ = MakeCA();
  net::CertPool pool_;
  std::vector<crypto::Bytes> chain_;
};

TEST_F(DeviceTest, OpenRefusesBadArgumentsBeforeCreatingAnything) {
  auto noStore = Device::openWith(dir_.string(), nullptr, clock_, pool_);
  ASSERT_FALSE(noStore);
  EXPECT_EQ(noStore.error().Text(), "identity: open: nil keystore");

  for (const char* dir : {"", "relative/identity", "./identity"}) {
    auto d = Device::openWith(dir, ks_, clock_, pool_);
    ASSERT_FALSE(d) << dir;
    EXPECT_EQ(d.error().Text(),
              base::Sprintf("identity: open: directory must be an absolute path, got %q", dir));
  }
  EXPECT_FALSE(fs::exists("relative"));
  EXPECT_FALSE(fs::exists(tmp_ / "home"));
  EXPECT_FALSE(fs::exists(tmp_ / "ks" / "device.key"));
}

TEST_F(DeviceTest, FirstOpenCreatesKeysAndIsNotEnrolled) {
  fs::create_directories(dir_);
  WriteDeviceText(dir_ / kCertFile, "left over from an older key");

  auto dev = Device::openWith((dir_.string() + "/./"), ks_, clock_, pool_);
  ASSERT_TRUE(dev) << dev.error().Text();
  Device& d = **dev;
  EXPECT_EQ(internal::deviceAccess::dir(d), dir_.string());
  EXPECT_FALSE(fs::exists(dir_ / kCertFile));
  EXPECT_FALSE(fs::exists(dir_ / kLockFile));  // released

  const std::vector<uint8_t> seed = Secret(kDeviceKeyName);
  ASSERT_EQ(seed.size(), 32u);
  EXPECT_EQ(Secret(kDataKeyName).size(), 32u);
  auto key = crypto::Ed25519Key::FromSeed(seed);
  ASSERT_TRUE(key);
  EXPECT_EQ(d.PublicKey(), key->Public());
  EXPECT_EQ(d.Fingerprint(), *kep::Fingerprint(key->Public()));

  EXPECT_FALSE(d.Enrolled());
  EXPECT_EQ(d.ID(), "");
  EXPECT_FALSE(d.Ephemeral());
  EXPECT_TRUE(d.Chain().empty());
  EXPECT_EQ(d.NotAfter(), Time());
  EXPECT_EQ(d.RenewAfter(), Time());
  auto tls = d.TLSCertificate();
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error(), ErrNotEnrolled);  // unwrapped

  const std::string msg = "sign exactly these bytes";
  auto sig = d.Sign(crypto::AsBytes(msg));
  EXPECT_TRUE(crypto::Ed25519Verify(d.PublicKey(), crypto::AsBytes(msg), sig));

  // Missing folders are made private to the user.
  ASSERT_TRUE(Device::openWith((tmp_ / "fresh" / "id").string(), ks_, clock_, pool_));
  for (const fs::path& p : {tmp_ / "fresh", tmp_ / "fresh" / "id"}) {
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }

  // The keys persist.
  auto again = MustOpen();
  EXPECT_EQ(again->PublicKey(), d.PublicKey());
  EXPECT_EQ(Vec(internal::deviceAccess::subkey(*again, "pins")),
            Vec(internal::deviceAccess::subkey(d, "pins")));
}

TEST_F(DeviceTest, GoodCertificateIsHeld) {
  const Time nb = kDeviceNow - kDeviceDay;
  auto d = Enrolled(nb, nb + 30 * kDeviceDay);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->Enrolled());
  EXPECT_EQ(d->ID(), kID);
  EXPECT_FALSE(d->Ephemeral());
  EXPECT_EQ(d->Chain(), chain_);
  EXPECT_EQ(d->NotAfter(), nb + 30 * kDeviceDay);
  EXPECT_EQ(d->RenewAfter(), nb + 20 * kDeviceDay);

  auto a = d->TLSCertificate();
  auto b = d->TLSCertificate();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->chain, chain_);
  EXPECT_EQ(a->key.Public(), d->PublicKey());
  EXPECT_EQ(a->leaf.DER(), chain_[0]);
  a->chain[0][10] ^= 0xFF;
  EXPECT_EQ(b->chain, chain_);
  EXPECT_EQ(d->Chain(), chain_);
  net::TlsCertificate forTLS = b->ForTLS();
  EXPECT_EQ(forTLS.chain, chain_);
  EXPECT_TRUE(forTLS.key);
}

TEST_F(DeviceTest, CertificateOutsideItsValidityIsStillHeld) {
  struct Case {
    const char* name;
    Time notBefore;
  };
  for (const Case& c : {Case{"expired a week ago", kDeviceNow - 37 * kDeviceDay},
                        Case{"not yet valid", kDeviceNow + 2 * kDeviceDay}}) {
    SCOPED_TRACE(c.name);
    auto d = Enrolled(c.notBefore, c.notBefore + 30 * kDeviceDay);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->Enrolled());
    EXPECT_EQ(d->ID(), kID);
    EXPECT_EQ(d->NotAfter(), c.notBefore + 30 * kDeviceDay);
  }
}

TEST_F(DeviceTest, CertificateForAnotherKeyIsRemoved) {
  auto first = MustOpen();
  MintedCert leaf = MintLeaf(pki_, crypto::Ed25519Key::Generate().Public(), kID,
                             kDeviceNow - kDeviceDay, kDeviceNow + 29 * kDeviceDay);
  WriteDeviceText(dir_ / kCertFile, CertJSON(kID, {leaf.der, pki_.ca.der}));

  auto d = MustOpen();
  EXPECT_FALSE(d->Enrolled());
  EXPECT_EQ(d->ID(), "");
  EXPECT_FALSE(fs::exists(dir_ / kCertFile));
  EXPECT_EQ(d->PublicKey(), first->PublicKey());
}

TEST_F(DeviceTest, ChainThatDoesNotVerifyLeavesFileButNotEnrolled) {
  auto first = MustOpen();
  TestCA stranger = MakeCA("Some Other Root");
  MintedCert leaf = MintLeaf(stranger, first->PublicKey(), kID, kDeviceNow - kDeviceDay,
                             kDeviceNow + 29 * kDeviceDay);
  const std::string text = CertJSON(kID, {leaf.der, stranger.ca.der});
  WriteDeviceText(dir_ / kCertFile, text);

  auto d = MustOpen();
  EXPECT_FALSE(d->Enrolled());
  EXPECT_EQ(ReadDeviceText(dir_ / kCertFile), text);
}

TEST_F(DeviceTest, ChainOfFourLoadsAndKeepsTwo) {
  auto first = MustOpen();
  MintedCert leaf = MintLeaf(pki_, first->PublicKey(), kID, kDeviceNow - kDeviceDay,
                             kDeviceNow + 29 * kDeviceDay);
  chain_ = {leaf.der, pki_.ca.der};
  WriteDeviceText(dir_ / kCertFile,
                  CertJSON(kID, {leaf.der, pki_.ca.der, pki_.root.der, pki_.root.der}, 0, true));

  auto d = MustOpen();
  ASSERT_TRUE(d->Enrolled());
  EXPECT_TRUE(d->Ephemeral());
  EXPECT_EQ(d->Chain(), chain_);

  // Written back: two certificates, the clamped renewal time, the flag.
  ASSERT_FALSE(internal::deviceAccess::saveCert(*d, *internal::deviceAccess::heldCert(*d)));
  const Time renewAt = kDeviceNow - kDeviceDay + 20 * kDeviceDay;
  EXPECT_EQ(ReadDeviceText(dir_ / kCertFile),
            base::Sprintf(
                R"({"v":1,"id":"%s","chain":["%s","%s"],"renew_after":%d,"ephemeral":true})", kID,
                kep::EncodeB64u(chain_[0]), kep::EncodeB64u(chain_[1]), base::UnixMilli(renewAt)));
  struct stat st;
  ASSERT_EQ(::stat((dir_ / kCertFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto reread = MustOpen();
  EXPECT_EQ(reread->RenewAfter(), renewAt);
  EXPECT_EQ(reread->Chain(), chain_);
  EXPECT_TRUE(reread->Ephemeral());
}

TEST_F(DeviceTest, SaveCertWritesFalseFlagByOmissionAndRefusesBadStates) {
  auto d = Enrolled(kDeviceNow - kDeviceDay, kDeviceNow + 29 * kDeviceDay,
                    base::UnixMilli(kDeviceNow + 5 * kDeviceDay));
  ASSERT_TRUE(d && d->Enrolled());
  ASSERT_FALSE(internal::deviceAccess::saveCert(*d, *internal::deviceAccess::heldCert(*d)));
  EXPECT_EQ(ReadDeviceText(dir_ / kCertFile),
            base::Sprintf(R"({"v":1,"id":"%s","chain":["%s","%s"],"renew_after":%d})", kID,
                          kep::EncodeB64u(chain_[0]), kep::EncodeB64u(chain_[1]),
                          base::UnixMilli(kDeviceNow + 5 * kDeviceDay)));

  certState bad{.id = "12345", .chain = chain_};
  base::Error err = internal::deviceAccess::saveCert(*d, bad);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("encode cert.json: ")) << err.Text();
  certState three{.id = kID, .chain = {chain_[0], chain_[1], chain_[1]}};
  EXPECT_TRUE(internal::deviceAccess::saveCert(*d, three));
  EXPECT_TRUE(MustOpen()->Enrolled());  // the file was left as it was
}

TEST_F(DeviceTest, DamagedCertFileFailsOpen) {
  auto first = MustOpen();
  MintedCert leaf = MintLeaf(pki_, first->PublicKey(), kID, kDeviceNow - kDeviceDay,
                             kDeviceNow + 29 * kDeviceDay);
  MintedCert otherLeaf = MintLeaf(pki_, first->PublicKey(), kOtherID, kDeviceNow - kDeviceDay,
                                  kDeviceNow + 29 * kDeviceDay);
  const std::vector<crypto::Bytes> good = {leaf.der, pki_.ca.der};
  const std::string malformed =
      "identity: open: cert.json: unsupported version or malformed fields: ";
  struct Case {
    const char* name;
    std::string text;
    std::string prefix;  // the error begins with this
  };
  const Case cases[] = {
      {"version 2", CertJSON(kID, good, 0, false, 2), malformed},
      {"version 0 by absence", R"({"id":"123456786","chain":["AA","AA"]})", malformed},
      {"invalid ID", CertJSON("123456789", good), malformed},
      {"one certificate", CertJSON(kID, {leaf.der}), malformed},
      {"five certificates", CertJSON(kID, {leaf.der, leaf.der, leaf.der, leaf.der, leaf.der}),
       malformed},
      {"not JSON", "{\"v\":1,", "identity: open: cert.json: json at offset"},
      {"version as text", R"({"v":"1","id":"123456786","chain":[]})",
       "identity: open: cert.json: member \"v\": cannot read string as integer: "},
      {"not an object", "[1]", "identity: open: cert.json: cannot read array as an object: "},
      {"padded base64", R"({"v":1,"id":"123456786","chain":["AAAA","AA=="]})",
       "identity: open: cert.json: certificate 1: "},
      {"leaf not a certificate", CertJSON(kID, {{1, 2, 3}, pki_.ca.der}),
       "identity: open: cert.json: leaf: "},
      {"leaf names another ID", CertJSON(kID, {otherLeaf.der, pki_.ca.der}),
       "identity: open: cert.json: leaf does not name 123456786: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteDeviceText(dir_ / kCertFile, c.text);
    auto d = OpenDevice();
    ASSERT_FALSE(d);
    EXPECT_THAT(d, testing::IsError(ErrCorrupt));
    EXPECT_TRUE(d.error().Text().starts_with(c.prefix)) << d.error().Text();
    EXPECT_TRUE(d.error().Text().ends_with(kCorruptText)) << d.error().Text();
    EXPECT_EQ(ReadDeviceText(dir_ / kCertFile), c.text);  // never removed
  }

  // A file that cannot be read at all is not called corrupt.
  fs::remove(dir_ / kCertFile);
  fs::create_directory(dir_ / kCertFile);
  auto d = OpenDevice();
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Text().starts_with("identity: open: read cert.json: ")) << d.error().Text();
  EXPECT_FALSE(base::Is(d.error(), ErrCorrupt));
}

TEST_F(DeviceTest, SecretOfWrongLengthFailsOpen) {
  struct Case {
    std::string_view name;
    size_t size;
    const char* want;
  };
  for (const Case& c :
       {Case{kDeviceKeyName, 31, "identity: open: device key: device.key is 31 bytes, want 32: "},
        Case{kDataKeyName, 33, "identity: open: data key: data.key is 33 bytes, want 32: "}}) {
    SCOPED_TRACE(c.name);
    TempDir other;
    auto store = keystore::NewSealed(other.path().string(), sealer_);
    ASSERT_TRUE(store);
    ASSERT_FALSE((*store)->Save(c.name, std::vector<uint8_t>(c.size, 7)));
    auto d = Device::openWith((other / "id").string(), *store, clock_, pool_);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Text(), std::string(c.want) + kCorruptText);
    EXPECT_THAT(d, testing::IsError(ErrCorrupt));
  }

  // A secret the store cannot open is reported, never replaced.
  auto first = MustOpen();
  const std::vector<uint8_t> seed = Secret(kDeviceKeyName);
  sealer_->FailUnseal(sealer::ErrNotAuthentic);
  auto d = OpenDevice();
  sealer_->FailUnseal({});
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Text().starts_with("identity: open: device key: load device.key: "))
      << d.error().Text();
  EXPECT_EQ(Secret(kDeviceKeyName), seed);
}

TEST_F(DeviceTest, MissingDataKeyNextToPinsFails) {
  auto first = MustOpen();
  const auto pinsKey = Vec(internal::deviceAccess::subkey(*first, "pins"));
  ASSERT_FALSE(ks_->Delete(kDataKeyName));
  WriteDeviceText(dir_ / kPinsFile, "sealed pins");

  auto d = OpenDevice();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(),
            "identity: open: data key is missing but pins.bin exists and cannot be decrypted "
            "(delete it to start with no pins): identity: stored identity is corrupt");
  EXPECT_THAT(d, testing::IsError(ErrCorrupt));
  EXPECT_THAT(ks_->Load(kDataKeyName), testing::IsError(keystore::ErrNotFound));
  EXPECT_EQ(ReadDeviceText(dir_ / kPinsFile), "sealed pins");

  // Without pins a new data key is made.
  fs::remove(dir_ / kPinsFile);
  auto fresh = MustOpen();
  EXPECT_EQ(Secret(kDataKeyName).size(), 32u);
  EXPECT_NE(Vec(internal::deviceAccess::subkey(*fresh, "pins")), pinsKey);
  EXPECT_EQ(fresh->PublicKey(), first->PublicKey());
}

TEST_F(DeviceTest, RenewTimeIsClampedIntoTheFirstTwoThirds) {
  const Time nb = kDeviceNow - kDeviceDay;
  MintedCert leaf =
      MintLeaf(pki_, crypto::Ed25519Key::Generate().Public(), kID, nb, nb + 30 * kDeviceDay);
  struct Case {
    const char* name;
    int64_t renewAfter;
    Time want;
  };
  const Case cases[] = {
      {"none", 0, nb + 20 * kDeviceDay},
      {"negative", -1, nb + 20 * kDeviceDay},
      {"before NotBefore", base::UnixMilli(nb) - 1, nb},
      {"after two thirds", base::UnixMilli(nb + 25 * kDeviceDay), nb + 20 * kDeviceDay},
      {"at two thirds", base::UnixMilli(nb + 20 * kDeviceDay), nb + 20 * kDeviceDay},
      {"inside", base::UnixMilli(nb + 10 * kDeviceDay) + 7,
       nb + 10 * kDeviceDay + base::milliseconds(7)},
      {"far future", int64_t{1} << 53, nb + 20 * kDeviceDay},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(renewTime(leaf.cert, c.renewAfter), c.want) << c.name;
  }

  // Two thirds of an odd lifetime truncate toward zero.
  MintedCert shortLeaf =
      MintLeaf(pki_, crypto::Ed25519Key::Generate().Public(), kID, nb, nb + base::seconds(10));
  EXPECT_EQ(renewTime(shortLeaf.cert, 0), nb + base::nanoseconds(6'666'666'666));
}

TEST_F(DeviceTest, ResetMakesNewKeyAndKeepsDataKeyAndStores) {
  auto d = Enrolled(kDeviceNow - kDeviceDay, kDeviceNow + 29 * kDeviceDay);
  ASSERT_TRUE(d && d->Enrolled());
  WriteDeviceText(dir_ / kPinsFile, "pins");
  WriteDeviceText(dir_ / kTrustFile, "trust");
  WriteDeviceText(dir_ / kHeadsFile, "{}");
  const auto oldPub = d->PublicKey();
  const crypto::Ed25519Key oldTLSKey = d->TLSKey();
  EXPECT_EQ(oldTLSKey.Public(), oldPub);
  const auto dataKey = Secret(kDataKeyName);
  const auto pinsKey = Vec(internal::deviceAccess::subkey(*d, "pins"));

  ASSERT_FALSE(d->Reset());
  EXPECT_FALSE(d->Enrolled());
  EXPECT_EQ(d->ID(), "");
  EXPECT_FALSE(fs::exists(dir_ / kCertFile));
  EXPECT_NE(d->PublicKey(), oldPub);
  EXPECT_EQ(crypto::Ed25519Key::FromSeed(Secret(kDeviceKeyName))->Public(), d->PublicKey());
  EXPECT_EQ(Secret(kDataKeyName), dataKey);
  EXPECT_EQ(Vec(internal::deviceAccess::subkey(*d, "pins")), pinsKey);
  EXPECT_EQ(ReadDeviceText(dir_ / kPinsFile), "pins");
  EXPECT_EQ(ReadDeviceText(dir_ / kTrustFile), "trust");
  EXPECT_EQ(ReadDeviceText(dir_ / kHeadsFile), "{}");
  const std::string msg = "after reset";
  EXPECT_TRUE(
      crypto::Ed25519Verify(d->PublicKey(), crypto::AsBytes(msg), d->Sign(crypto::AsBytes(msg))));
  // The TLS key follows the new key; one handed out before stays the old one.
  EXPECT_EQ(d->TLSKey().Public(), d->PublicKey());
  EXPECT_TRUE(crypto::Ed25519Verify(d->PublicKey(), crypto::AsBytes(msg),
                                    d->TLSKey().Sign(crypto::AsBytes(msg))));
  EXPECT_EQ(oldTLSKey.Public(), oldPub);

  // The file was read before in this process, so a reopen looks for it a moment longer.
  auto reopened = testing::RunDriven(clock_, base::milliseconds(100), [&] { return OpenDevice(); });
  ASSERT_TRUE(reopened) << reopened.error().Text();
  EXPECT_EQ((*reopened)->PublicKey(), d->PublicKey());
  EXPECT_FALSE((*reopened)->Enrolled());
}

TEST_F(DeviceTest, ResetThatCannotStoreTheKeyKeepsTheOldKeyWithoutCertificate) {
  auto d = Enrolled(kDeviceNow - kDeviceDay, kDeviceNow + 29 * kDeviceDay);
  ASSERT_TRUE(d && d->Enrolled());
  const auto oldPub = d->PublicKey();
  const auto oldSeed = Secret(kDeviceKeyName);

  sealer_->FailSeal(base::Error::New("sealing refused"));
  base::Error err = d->Reset();
  sealer_->FailSeal({});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("identity: reset: store key: ")) << err.Text();
  EXPECT_FALSE(d->Enrolled());
  EXPECT_FALSE(fs::exists(dir_ / kCertFile));
  EXPECT_EQ(d->PublicKey(), oldPub);
  EXPECT_EQ(Secret(kDeviceKeyName), oldSeed);

  ASSERT_FALSE(d->Reset());
  EXPECT_NE(d->PublicKey(), oldPub);
}

TEST_F(DeviceTest, SubkeysAreIndependentAndFrozen) {
  auto d = MustOpen();
  const std::vector<uint8_t> pins = Vec(internal::deviceAccess::subkey(*d, "pins"));
  EXPECT_EQ(pins.size(), 32u);
  EXPECT_NE(pins, Vec(internal::deviceAccess::subkey(*d, "trust")));
  EXPECT_EQ(pins, Vec(internal::deviceAccess::subkey(*d, "pins")));

  // The derivation is part of the stored format: HKDF-SHA256, no salt, these exact info bytes.
  const std::vector<uint8_t> dataKey = Secret(kDataKeyName);
  const std::string info = std::string("KEP-STORE-KEY-DERIVE1\0", 22) + "pins";
  auto want = crypto::HkdfSha256(dataKey, {}, crypto::AsBytes(info), 32);
  EXPECT_EQ(pins, Vec(want));
}

TEST_F(DeviceTest, StoredEphemeralExpired) {
  // Missing.
  auto none = StoredEphemeralExpired(dir_, kDeviceNow);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  fs::create_directories(dir_);
  const Time notAfter = kDeviceNow + kDeviceDay;
  MintedCert leaf = MintLeaf(pki_, crypto::Ed25519Key::Generate().Public(), kID,
                             kDeviceNow - kDeviceDay, notAfter);
  const std::vector<crypto::Bytes> chain = {leaf.der, pki_.ca.der};

  WriteDeviceText(dir_ / kCertFile, CertJSON(kID, chain, 0, false));
  EXPECT_FALSE(*StoredEphemeralExpired(dir_, notAfter + kDeviceDay));

  WriteDeviceText(dir_ / kCertFile, CertJSON(kID, chain, 0, true));
  EXPECT_FALSE(*StoredEphemeralExpired(dir_, notAfter - base::seconds(61)));
  EXPECT_TRUE(*StoredEphemeralExpired(dir_, notAfter - base::seconds(60)));
  EXPECT_TRUE(*StoredEphemeralExpired(dir_, notAfter + kDeviceDay));

  struct Case {
    const char* text;
    const char* want;
  };
  for (const Case& c : {
           Case{"garbage", "identity: cert.json: identity: stored identity is corrupt"},
           Case{R"({"ephemeral":true,"chain":[]})",
                "identity: cert.json: identity: stored identity is corrupt"},
           Case{R"({"ephemeral":true,"chain":["!"]})",
                "identity: cert.json: leaf: identity: stored identity is corrupt"},
           Case{R"({"ephemeral":true,"chain":["AAAA"]})",
                "identity: cert.json: leaf: identity: stored identity is corrupt"},
       }) {
    WriteDeviceText(dir_ / kCertFile, c.text);
    auto r = StoredEphemeralExpired(dir_, kDeviceNow);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_THAT(r, testing::IsError(ErrCorrupt));
  }
  // Not ephemeral: the leaf is not looked at.
  WriteDeviceText(dir_ / kCertFile, R"({"chain":["!"]})");
  EXPECT_FALSE(*StoredEphemeralExpired(dir_, kDeviceNow));

  UseEphemeralEnrollment();
  EXPECT_TRUE(ephemeralEnrollment());
}

// ---- The directory lock

KESTROVA_TEST_CHILD(hold_identity_lock) {
  const fs::path dir = ChildArgs().at(0);
  const long long holdMs = std::stoll(ChildArgs().at(1));
  auto release = lockSecrets(dir);
  if (!release) {
    std::printf("error %s\n", release.error().Text().c_str());
    return 1;
  }
  std::printf("locked\n");
  std::fflush(stdout);
  if (holdMs < 0) {
    for (;;) pause();
  }
  usleep(static_cast<useconds_t>(holdMs * 1000));
  // Written while the lock is still held: whoever gets the lock next must see it.
  WriteDeviceText(dir / "child-done", "done");
  base::Error err = (*release)();
  return err ? 2 : 0;
}

TEST_F(DeviceTest, TwoProcessesSerialiseOnTheDirectoryLock) {
  fs::create_directories(dir_);
  auto child = ChildProcess::Start("hold_identity_lock", {dir_.string(), "300"});
  ASSERT_EQ(child.ReadLine(), "locked");

  // Opened on the real clock: this waits for the other process, not for a timer.
  auto d = Device::Open(dir_.string(), ks_);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_TRUE(fs::exists(dir_ / "child-done"));
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_FALSE(fs::exists(dir_ / kLockFile));
}

TEST_F(DeviceTest, OpenTimesOutWhileAnotherProcessHoldsTheLock) {
  fs::create_directories(dir_);
  auto child = ChildProcess::Start("hold_identity_lock", {dir_.string(), "-1"});
  ASSERT_EQ(child.ReadLine(), "locked");

  // The fake clock starts at the real time so the holder's heartbeat counts as fresh at first.
  base::FakeClock clock(testing::RealNow());
  base::Duration waited{};
  auto d = testing::RunDriven(
      clock, base::seconds(1), [&] { return Device::openWith(dir_.string(), ks_, clock, pool_); },
      &waited);
  child.Kill();
  ASSERT_FALSE(d);
  EXPECT_THAT(d, testing::IsError(fsutil::ErrLockTimeout));
  EXPECT_TRUE(d.error().Text().starts_with("identity: open: identity: ")) << d.error().Text();
  EXPECT_GE(waited, base::seconds(20));
  EXPECT_LE(waited, base::seconds(22));
  // The lock comes before the secrets: nothing was created.
  EXPECT_THAT(ks_->Load(kDeviceKeyName), testing::IsError(keystore::ErrNotFound));
}

TEST_F(DeviceTest, StaleLockFileWithoutHolderIsBroken) {
  fs::create_directories(dir_);
  WriteDeviceText(dir_ / kLockFile, "0123456789abcdef");
  const base::Time old = testing::RealNow() - base::minutes(1);
  const struct timespec ts = {static_cast<time_t>(base::UnixSeconds(old)), 0};
  const struct timespec times[2] = {ts, ts};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir_ / kLockFile).c_str(), times, 0), 0);

  auto d = Device::Open(dir_.string(), ks_);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_FALSE(fs::exists(dir_ / kLockFile));
}

TEST(LockSecretsTest, OneProcessWideMutexWhateverTheDirectory) {
  TempDir a, b;
  auto first = lockSecrets(a.path());
  ASSERT_TRUE(first) << first.error().Text();

  auto second = std::async(std::launch::async, [&] { return lockSecrets(b.path()); });
  // The second waits for the mutex, not for a lock file of its own directory.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_FALSE(fs::exists(b / ".keys.lock"));

  // The release may run on another thread than the one that locked.
  std::thread([&] { EXPECT_FALSE((*first)()); }).join();
  EXPECT_FALSE((*first)());  // a second call does nothing
  auto got = second.get();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(fs::exists(b / ".keys.lock"));

  {
    // Dropping the release function uncalled releases too.
    ReleaseFunc dropped = std::move(*got);
  }
  EXPECT_FALSE(fs::exists(b / ".keys.lock"));
  auto third = lockSecrets(b.path());
  ASSERT_TRUE(third);
  EXPECT_FALSE((*third)());
}

TEST(LockSecretsTest, FailureReleasesTheMutex) {
  TempDir a;
  auto bad = lockSecrets(a / "missing" / "dir");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("identity: ")) << bad.error().Text();
  auto good = lockSecrets(a.path());  // would block forever if the mutex were still held
  ASSERT_TRUE(good) << good.error().Text();
  EXPECT_FALSE((*good)());
}

}  // namespace
}  // namespace kestrova::identity
