#include "identity/roots/roots.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/time.h"
#include "identity/roots/tlogkeys.h"
#include "kep/cert.h"
#include "kep/codes.h"
#include "testing/error_matchers.h"
#include "testing/pki.h"

namespace kestrova::roots {
namespace {

using testing::CertSpec;
using testing::KeyType;
using testing::MintedCert;
using testing::MustMint;

const std::string kInvalid = ": roots: invalid root certificate";

MintedCert Root(const std::string& cn) {
  return MustMint({.common_name = cn, .is_ca = true}, nullptr);
}

// A tree held in memory that counts its reads and fails where told to.
class FakeTree final : public FileTree {
 public:
  std::map<std::string, std::string> files;  // full path -> content
  std::vector<std::string> dirs;             // extra folders (full paths)
  base::Error dirErr;
  std::map<std::string, base::Error> fileErr;
  mutable std::atomic<int> dirReads{0};
  mutable std::atomic<int> fileReads{0};

  base::Result<std::vector<DirEntry>> ReadDir(std::string_view dir) const override {
    ++dirReads;
    if (dirErr) return base::Fail(dirErr);
    const std::string prefix = std::string(dir) + "/";
    std::vector<DirEntry> out;
    auto add = [&](const std::string& path, bool isDir) {
      if (!path.starts_with(prefix)) return;
      std::string rest = path.substr(prefix.size());
      const size_t slash = rest.find('/');
      DirEntry e{rest.substr(0, slash), isDir || slash != std::string::npos};
      for (const DirEntry& seen : out) {
        if (seen.name == e.name) return;
      }
      out.push_back(std::move(e));
    };
    for (const auto& [path, _] : files) add(path, false);
    for (const std::string& d : dirs) add(d, true);
    // Against the tree's contract, to show that the loaders keep name order themselves.
    std::reverse(out.begin(), out.end());
    return out;
  }

  base::Result<std::string> ReadFile(std::string_view path) const override {
    ++fileReads;
    if (auto it = fileErr.find(std::string(path)); it != fileErr.end()) {
      return base::Fail(it->second);
    }
    auto it = files.find(std::string(path));
    if (it == files.end()) return base::Fail(base::Error::New("no such file"));
    return it->second;
  }
};

std::vector<std::string> CommonNames(const net::CertPool& pool) {
  std::vector<std::string> out;
  for (const auto& c : pool.certs()) out.push_back(c.CommonName());
  return out;
}

TEST(CheckRootTest, Profile) {
  const MintedCert root = Root("Root R1");
  const MintedCert other = Root("Other Root");
  struct Case {
    const char* name;
    MintedCert cert;
    std::string want;  // empty: fits; ending in "…": a prefix
  };
  const base::Time past = base::Time(std::chrono::hours(24 * 365 * 20));
  const Case cases[] = {
      {"good", Root("Root R1"), ""},
      {"expired long ago: dates are not looked at",
       MustMint({.common_name = "Old Root",
                 .not_before = past,
                 .not_after = past + std::chrono::hours(1),
                 .is_ca = true},
                nullptr),
       ""},
      {"ECDSA key",
       MustMint({.key = KeyType::kEcdsaP256, .common_name = "EC Root", .is_ca = true}, nullptr),
       "root \"EC Root\" is not Ed25519" + kInvalid},
      {"CA:FALSE",
       MustMint({.common_name = "Leaf Root", .key_usage = testing::kKuKeyCertSign}, nullptr),
       "root \"Leaf Root\" is not a CA" + kInvalid},
      {"no basic constraints",
       MustMint({.common_name = "Bare Root", .is_ca = true, .omit_basic_constraints = true},
                nullptr),
       "root \"Bare Root\" is not a CA" + kInvalid},
      {"key usage without keyCertSign",
       MustMint({.common_name = "CRL Root", .is_ca = true, .key_usage = testing::kKuCrlSign},
                nullptr),
       "root \"CRL Root\" lacks keyCertSign" + kInvalid},
      {"no key usage",
       MustMint({.common_name = "No KU Root", .is_ca = true, .omit_key_usage = true}, nullptr),
       "root \"No KU Root\" lacks keyCertSign" + kInvalid},
      {"CA signed by another CA", MustMint({.common_name = "Sub CA", .is_ca = true}, &root),
       "root \"Sub CA\" is not self-issued" + kInvalid},
      {"self-issued, signed with another key",
       MustMint({.common_name = "Forged Root", .is_ca = true, .signing_key_override = other.key},
                nullptr),
       "root \"Forged Root\" is not self-signed: …"},
  };
  for (const Case& c : cases) {
    const base::Error err = CheckRoot(c.cert.cert);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
      continue;
    }
    EXPECT_THAT(err, testing::IsError(ErrInvalidRoot)) << c.name;
    if (c.want.ends_with("…")) {
      const std::string prefix = c.want.substr(0, c.want.size() - std::string("…").size());
      EXPECT_TRUE(err.Text().starts_with(prefix)) << c.name << ": " << err.Text();
      EXPECT_TRUE(err.Text().ends_with(kInvalid)) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.want) << c.name;
    }
  }
}

TEST(ParsePEMTest, BlocksAndFailures) {
  const MintedCert r1 = Root("Root R1");
  const MintedCert r2 = Root("Root R2");
  const MintedCert sub = MustMint({.common_name = "Sub CA", .is_ca = true}, &r1);

  auto certs =
      ParsePEM("Root R1 of the test service\n" + r1.pem + "\nand R2:\n" + r2.pem + "end of file\n");
  ASSERT_OK(certs);
  ASSERT_EQ(certs->size(), 2u);
  EXPECT_EQ((*certs)[0].DER(), r1.der);
  EXPECT_EQ((*certs)[1].DER(), r2.der);

  std::string withHeaders = r1.pem;
  withHeaders.insert(withHeaders.find('\n') + 1, "Comment: root\n\n");
  std::string damaged = r2.pem;
  damaged[40] = '!';
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {r1.pem + crypto::EncodePEM("PUBLIC KEY", r1.PublicKeyDER()),
       "PEM block \"PUBLIC KEY\" is not a CERTIFICATE" + kInvalid},
      {"", "no CERTIFICATE block" + kInvalid},
      {"a file without any block\n", "no CERTIFICATE block" + kInvalid},
      {withHeaders, "PEM CERTIFICATE block has headers" + kInvalid},
      {r1.pem + r2.pem + sub.pem, "certificate 2: root \"Sub CA\" is not self-issued" + kInvalid},
      {r1.pem + crypto::EncodePEM("CERTIFICATE", crypto::Bytes{0x30, 0x03, 0x02, 0x01, 0x01}),
       "certificate 1: crypto: invalid certificate…"},
      {r1.pem + damaged,
       "certificate 1: malformed PEM block \"CERTIFICATE\": body is not padded standard base64" +
           kInvalid},
  };
  for (const Case& c : cases) {
    auto r = ParsePEM(c.text);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_THAT(r, testing::IsError(ErrInvalidRoot));
    if (c.want.ends_with("…")) {
      const std::string prefix = c.want.substr(0, c.want.size() - std::string("…").size());
      EXPECT_TRUE(r.error().Text().starts_with(prefix)) << r.error().Text();
    } else {
      EXPECT_EQ(r.error().Text(), c.want);
    }
  }
}

TEST(TrustSetTest, RootsInNameOrderBySuffix) {
  FakeTree tree;
  const MintedCert a = Root("a"), b = Root("b"), upper = Root("B"), b2 = Root("b second");
  tree.files["production/b.pem"] = b.pem + b2.pem;
  tree.files["production/a.pem"] = a.pem;
  tree.files["production/B.pem"] = upper.pem;
  // Not root files: another case, another suffix, a folder, a file elsewhere.
  tree.files["production/c.PEM"] = "not read";
  tree.files["production/d.pem.bak"] = "not read";
  tree.files["production/README.md"] = "# trust";
  tree.files["production/old.pem/x.pem"] = "not read";
  tree.files["elsewhere/e.pem"] = "not read";
  TrustSet set(tree, "production");
  auto pool = set.Pool();
  ASSERT_OK(pool);
  EXPECT_EQ(CommonNames(*pool), (std::vector<std::string>{"B", "a", "b", "b second"}));
  EXPECT_EQ(tree.fileReads, 3);
}

TEST(TrustSetTest, EmptyFolderGivesEmptyPoolThatTrustsNothing) {
  FakeTree tree;
  tree.files["production/README.md"] = "# no roots";
  tree.dirs.push_back("production/sub");
  TrustSet set(tree, "production");
  auto pool = set.Pool();
  ASSERT_OK(pool);
  EXPECT_EQ(pool->size(), 0u);
  auto keys = set.TransparencyKeys();
  ASSERT_OK(keys);
  EXPECT_TRUE(keys->empty());

  // Fails closed: a chain that a minted root would vouch for is untrusted with no roots.
  const MintedCert root = Root("Kestrova Root");
  const MintedCert ca = MustMint({.common_name = "Kestrova Service CA 1",
                                  .is_ca = true,
                                  .max_path_len = 0,
                                  .ext_key_usages = {"serverAuth"}},
                                 &root);
  const MintedCert leaf = MustMint({.common_name = "edge",
                                    .dns_names = {"edge.kestrova.test"},
                                    .ext_key_usages = {"serverAuth"}},
                                   &ca);
  const std::vector<crypto::Bytes> chain = {leaf.der, ca.der};
  const base::Time now = base::Time::clock::now();
  auto got = kep::VerifyServiceChain(chain, &pool->certs(), now, "edge.kestrova.test");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got, testing::IsError(kep::ErrCertUntrusted));

  FakeTree withRoot;
  withRoot.files["production/root.pem"] = root.pem;
  TrustSet trusted(withRoot, "production");
  auto pool2 = trusted.Pool();
  ASSERT_OK(pool2);
  got = kep::VerifyServiceChain(chain, &pool2->certs(), now, "edge.kestrova.test");
  EXPECT_OK(got);
}

TEST(TrustSetTest, PoolsAreFresh) {
  FakeTree tree;
  const MintedCert r1 = Root("R1"), extra = Root("Extra");
  tree.files["production/root-r1.pem"] = r1.pem;
  TrustSet set(tree, "production");
  auto p1 = set.Pool();
  auto p2 = set.Pool();
  ASSERT_TRUE(p1.has_value() && p2.has_value());
  EXPECT_NE(&p1->certs(), &p2->certs());
  p1->AddCert(extra.cert);
  EXPECT_EQ(CommonNames(*p1), (std::vector<std::string>{"R1", "Extra"}));
  EXPECT_EQ(CommonNames(*p2), (std::vector<std::string>{"R1"}));
  EXPECT_EQ(CommonNames(*set.Pool()), (std::vector<std::string>{"R1"}));
  EXPECT_EQ(tree.dirReads, 1);
  EXPECT_EQ(tree.fileReads, 1);
}

TEST(TrustSetTest, FailedLoadIsRememberedWithoutReadingAgain) {
  const MintedCert r1 = Root("R1");
  struct Case {
    const char* name;
    std::function<void(FakeTree&)> setup;
    std::string want;
  };
  const base::Error ioErr = base::Error::New("disk on fire");
  const Case cases[] = {
      {"root then public key",
       [&](FakeTree& t) {
         t.files["production/a.pem"] = r1.pem;
         t.files["production/bad.pem"] =
             r1.pem + crypto::EncodePEM("PUBLIC KEY", r1.PublicKeyDER());
       },
       "roots: embedded bad.pem: PEM block \"PUBLIC KEY\" is not a CERTIFICATE" + kInvalid},
      {"no block", [&](FakeTree& t) { t.files["production/empty.pem"] = "\n"; },
       "roots: embedded empty.pem: no CERTIFICATE block" + kInvalid},
      {"folder unreadable", [&](FakeTree& t) { t.dirErr = ioErr; },
       "roots: read embedded roots: disk on fire"},
      {"file unreadable",
       [&](FakeTree& t) {
         t.files["production/a.pem"] = r1.pem;
         t.fileErr["production/a.pem"] = ioErr;
       },
       "roots: read embedded root a.pem: disk on fire"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTree tree;
    c.setup(tree);
    TrustSet set(tree, "production");
    auto first = set.Pool();
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().Text(), c.want);
    if (c.want.ends_with(kInvalid)) {
      EXPECT_THAT(first, testing::IsError(ErrInvalidRoot));
    } else {
      EXPECT_THAT(first, testing::IsError(ioErr));
    }
    const int dirs = tree.dirReads, files = tree.fileReads;
    // Even once the tree is mended, the load is not repeated.
    tree.files.clear();
    tree.dirErr = {};
    tree.fileErr.clear();
    for (int i = 0; i < 3; ++i) {
      auto again = set.Pool();
      ASSERT_FALSE(again.has_value());
      EXPECT_EQ(again.error().Text(), c.want);
    }
    EXPECT_EQ(tree.dirReads, dirs);
    EXPECT_EQ(tree.fileReads, files);
  }
}

TEST(TrustSetTest, ConcurrentFirstCallsLoadOnce) {
  FakeTree tree;
  tree.files["production/root.pem"] = Root("R").pem;
  crypto::Bytes spki = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  const auto pub = crypto::Ed25519Key::Generate().Public();
  spki.insert(spki.end(), pub.begin(), pub.end());
  tree.files["production/log.pub"] = crypto::EncodePEM("PUBLIC KEY", spki);
  TrustSet set(tree, "production");
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        const bool good = i % 2 ? set.Pool().has_value() : set.TransparencyKeys().has_value();
        if (good) ++ok;
      });
    }
  }
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(tree.dirReads, 2);  // once for the roots, once for the keys
  EXPECT_EQ(tree.fileReads, 2);
}

// The folder compiled into this build: the development folder minted at configure time, or
// the shipped production folder, which holds no roots.
TEST(EmbeddedTest, TrustFolderLoads) {
  auto pool = Pool();
  ASSERT_OK(pool);
  auto keys = TransparencyKeys();
  ASSERT_OK(keys);
  for (const EmbeddedFile& f : embeddedTrustFiles()) {
    EXPECT_TRUE(f.name.starts_with("production/")) << f.name;
    EXPECT_FALSE(f.name.ends_with(".key")) << "a private key is embedded: " << f.name;
  }
  auto listing = EmbeddedTrust().ReadDir("production");
  ASSERT_OK(listing);
#ifdef KESTROVA_DEV_TRUST
  EXPECT_EQ(CommonNames(*pool), (std::vector<std::string>{"Kestrova Development Root R1",
                                                          "Kestrova Development Root R2"}));
  EXPECT_EQ(keys->size(), 1u);
  std::vector<std::string> names;
  for (const DirEntry& e : *listing) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"README.md", "root-r1.pem", "root-r2.pem", "tlog.pub",
                                             "update.keys"}));
#else
  EXPECT_EQ(pool->size(), 0u);
  EXPECT_TRUE(keys->empty());
#endif
}

}  // namespace
}  // namespace kestrova::roots
