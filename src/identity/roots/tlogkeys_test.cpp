#include "identity/roots/tlogkeys.h"

#include <gtest/gtest.h>

#include <map>

#include "kep/codes.h"
#include "testing/error_matchers.h"

namespace kestrova::roots {
namespace {

class MapTree final : public FileTree {
 public:
  std::map<std::string, std::string> files;
  base::Error dirErr;
  std::map<std::string, base::Error> fileErr;
  mutable int reads = 0;

  base::Result<std::vector<DirEntry>> ReadDir(std::string_view dir) const override {
    ++reads;
    if (dirErr) return base::Fail(dirErr);
    std::vector<DirEntry> out;
    for (const auto& [path, _] : files) {
      const std::string prefix = std::string(dir) + "/";
      if (path.starts_with(prefix)) out.push_back({path.substr(prefix.size()), false});
    }
    return out;
  }
  base::Result<std::string> ReadFile(std::string_view path) const override {
    ++reads;
    if (auto it = fileErr.find(std::string(path)); it != fileErr.end()) {
      return base::Fail(it->second);
    }
    return files.at(std::string(path));
  }
};

std::string KeyPEM(const LogKey& key) {
  crypto::Bytes der = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  der.insert(der.end(), key.begin(), key.end());
  return crypto::EncodePEM("PUBLIC KEY", der);
}

TEST(LogKeysTest, LoadsEveryPubFileInNameOrder) {
  const LogKey k1 = crypto::Ed25519Key::Generate().Public();
  const LogKey k2 = crypto::Ed25519Key::Generate().Public();
  MapTree tree;
  tree.files["production/log-2.pub"] = KeyPEM(k2);
  tree.files["production/Log-1.pub"] = KeyPEM(k1);
  tree.files["production/log.PUB"] = "not read";
  tree.files["production/root.pem"] = "not read";
  auto keys = loadLogKeys(tree, "production");
  ASSERT_OK(keys);
  EXPECT_EQ(*keys, (std::vector<LogKey>{k1, k2}));

  MapTree none;
  none.files["production/README.md"] = "";
  keys = loadLogKeys(none, "production");
  ASSERT_OK(keys);
  EXPECT_TRUE(keys->empty());
}

TEST(LogKeysTest, FailuresAndTheirMemory) {
  const LogKey k = crypto::Ed25519Key::Generate().Public();
  const base::Error ioErr = base::Error::New("disk on fire");
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    bool dirFails = false;
    bool fileFails = false;
    std::string want;
  };
  const Case cases[] = {
      {"two blocks",
       {{"production/a.pub", KeyPEM(k) + KeyPEM(k)}},
       false,
       false,
       "roots: embedded log key a.pub: log key: trailing data after the key: kep: invalid key"},
      {"no block",
       {{"production/a.pub", "key goes here"}},
       false,
       false,
       "roots: embedded log key a.pub: log key: want one PUBLIC KEY PEM block: kep: invalid key"},
      {"folder unreadable", {}, true, false, "roots: read embedded log keys: disk on fire"},
      {"file unreadable",
       {{"production/a.pub", KeyPEM(k)}},
       false,
       true,
       "roots: read embedded log key a.pub: disk on fire"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MapTree tree;
    tree.files = c.files;
    if (c.dirFails) tree.dirErr = ioErr;
    if (c.fileFails) tree.fileErr["production/a.pub"] = ioErr;
    TrustSet set(tree, "production");
    auto first = set.TransparencyKeys();
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().Text(), c.want);
    EXPECT_THAT(first, testing::IsError(c.dirFails || c.fileFails ? ioErr : kep::ErrInvalidKey));
    const int reads = tree.reads;
    tree.dirErr = {};
    tree.fileErr.clear();
    tree.files = {{"production/a.pub", KeyPEM(k)}};
    auto again = set.TransparencyKeys();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().Text(), c.want);
    EXPECT_EQ(tree.reads, reads);
  }
}

TEST(LogKeysTest, ListsAreCopies) {
  const LogKey k = crypto::Ed25519Key::Generate().Public();
  MapTree tree;
  tree.files["production/log.pub"] = KeyPEM(k);
  TrustSet set(tree, "production");
  auto a = set.TransparencyKeys();
  ASSERT_OK(a);
  a->clear();
  auto b = set.TransparencyKeys();
  ASSERT_OK(b);
  EXPECT_EQ(*b, std::vector<LogKey>{k});
  EXPECT_EQ(tree.reads, 2);
}

}  // namespace
}  // namespace kestrova::roots
