#include "identity/tloghead.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/format.h"
#include "identity/device.h"
#include "identity/files.h"
#include "identity/keystore/keystore.h"
#include "platform/sealer/fake.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"

namespace kestrova::identity {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string ReadHeadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteHeadText(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

kep::STH Head(uint64_t size) {
  kep::STH h;
  h.tree_size = size;
  h.timestamp = 1700000000000 + size;
  h.root_hash.fill(static_cast<uint8_t>(size));
  h.signature.assign(64, static_cast<uint8_t>(size + 1));
  return h;
}

class HeadStoreTest : public ::testing::Test {
 protected:
  HeadStore Store(std::string server) {
    return HeadStore(path_, std::move(server), base::SystemClock());
  }
  std::optional<kep::STH> Load(const std::string& server) {
    auto h = Store(server).LoadSTH();
    EXPECT_TRUE(h) << h.error().Text();
    return h ? *h : std::nullopt;
  }
  std::vector<std::string> Servers() {
    auto file = decodeHeadsFile(ReadHeadText(path_));
    EXPECT_TRUE(file);
    std::vector<std::string> out;
    for (const auto& [k, v] : file->Heads) out.push_back(k);
    return out;
  }

  TempDir tmp_;
  fs::path path_ = tmp_ / "tlog-heads.json";
};

TEST_F(HeadStoreTest, SaveAndLoad) {
  EXPECT_EQ(Load("log.example"), std::nullopt);
  EXPECT_FALSE(fs::exists(path_));

  ASSERT_FALSE(Store("log.example").SaveSTH(Head(10)));
  EXPECT_EQ(Load("log.example"), Head(10));
  EXPECT_EQ(Load("other.example"), std::nullopt);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_FALSE(Store("a.example").SaveSTH(Head(3)));
  ASSERT_FALSE(Store("log.example").SaveSTH(Head(12)));
  EXPECT_EQ(Load("log.example"), Head(12));
  EXPECT_EQ(Load("a.example"), Head(3));

  // Compact, servers in sorted order, each head exactly as MarshalSTH writes it.
  EXPECT_EQ(ReadHeadText(path_), "{\"heads\":{\"a.example\":" + *kep::MarshalSTH(Head(3)) +
                                     ",\"log.example\":" + *kep::MarshalSTH(Head(12)) + "}}");
}

TEST_F(HeadStoreTest, EvictsTheServersThatSortFirst) {
  // s01 .. s32.
  for (int i = 1; i <= 32; ++i) {
    ASSERT_FALSE(Store(base::Sprintf("s%02d", i)).SaveSTH(Head(static_cast<uint64_t>(i))));
  }
  ASSERT_EQ(Servers().size(), 32u);

  // Saving for a server already present evicts nothing.
  ASSERT_FALSE(Store("s05").SaveSTH(Head(50)));
  EXPECT_EQ(Servers().size(), 32u);
  EXPECT_EQ(Servers().front(), "s01");

  // A 33rd server evicts the one whose key sorts first.
  ASSERT_FALSE(Store("s33").SaveSTH(Head(33)));
  auto servers = Servers();
  ASSERT_EQ(servers.size(), 32u);
  EXPECT_EQ(servers.front(), "s02");
  EXPECT_EQ(servers.back(), "s33");

  // A new server that sorts first of all stays; the second-smallest goes.
  ASSERT_FALSE(Store("a").SaveSTH(Head(1)));
  servers = Servers();
  ASSERT_EQ(servers.size(), 32u);
  EXPECT_EQ(servers[0], "a");
  EXPECT_EQ(servers[1], "s03");
  EXPECT_EQ(Load("a"), Head(1));
  EXPECT_EQ(Load("s02"), std::nullopt);
}

TEST(HeadsFileTest, EvictionKeepsTheGivenServer) {
  headsFile f;
  for (int i = 0; i < 40; ++i) f.Heads[base::Sprintf("k%02d", i)] = "{}";
  evictHeads(f, "k00");
  ASSERT_EQ(f.Heads.size(), 32u);
  EXPECT_EQ(f.Heads.begin()->first, "k00");
  EXPECT_EQ(std::next(f.Heads.begin())->first, "k09");
}

TEST_F(HeadStoreTest, EmptyForms) {
  for (const char* text : {"{}", "{\"heads\":null}", "{\"heads\":{}}", " {\"other\":[1,2]} "}) {
    SCOPED_TRACE(text);
    WriteHeadText(path_, text);
    EXPECT_EQ(Load("log"), std::nullopt);
  }
}

TEST_F(HeadStoreTest, CorruptFileFailsLoadAndIsReplacedBySave) {
  // (A key written twice is no corruption: DuplicateKeysAndLongEntriesNeverCostTheOtherHeads.)
  for (const char* text : {"[]", "{\"heads\":", "{\"heads\":[]}", "{\"heads\":\"x\"}", ""}) {
    SCOPED_TRACE(text);
    WriteHeadText(path_, text);
    auto h = Store("log").LoadSTH();
    ASSERT_FALSE(h);
    EXPECT_THAT(h, testing::IsError(ErrCorrupt));
    EXPECT_TRUE(
        h.error().Text().starts_with("identity: transparency heads: identity: stored identity "
                                     "is corrupt: "))
        << h.error().Text();

    ASSERT_FALSE(Store("log").SaveSTH(Head(7)));
    EXPECT_EQ(ReadHeadText(path_), "{\"heads\":{\"log\":" + *kep::MarshalSTH(Head(7)) + "}}");
  }
}

TEST_F(HeadStoreTest, DamagedEntriesReadAsAbsentAndOthersAreCarriedAlong) {
  const std::string head5 = *kep::MarshalSTH(Head(5));
  WriteHeadText(path_,
                "{ \"heads\" : { \"str\" : \"not a head\", \"bad\": {\"tree_size\": 1},\n"
                "  \"log\": " +
                    head5 +
                    ", \"we\\u0069rd\": [1, 2.5e3, {\"z\": null, \"a\": true}] },"
                    " \"version\": 3 }");
  EXPECT_EQ(Load("str"), std::nullopt);
  EXPECT_EQ(Load("bad"), std::nullopt);
  EXPECT_EQ(Load("log"), Head(5));

  ASSERT_FALSE(Store("new").SaveSTH(Head(9)));
  // Entries are kept as written (white space between tokens dropped); members other than
  // "heads" are not.
  EXPECT_EQ(ReadHeadText(path_), "{\"heads\":{\"bad\":{\"tree_size\":1},\"log\":" + head5 +
                                     ",\"new\":" + *kep::MarshalSTH(Head(9)) +
                                     ",\"str\":\"not a head\",\"weird\":[1,2.5e3,{\"z\":null,"
                                     "\"a\":true}]}}");

  // The damaged entry of this server is overwritten by its next save.
  ASSERT_FALSE(Store("bad").SaveSTH(Head(2)));
  EXPECT_EQ(Load("bad"), Head(2));
  EXPECT_EQ(Load("str"), std::nullopt);
}

TEST_F(HeadStoreTest, MalformedHeadIsRefusedWithoutTouchingTheFile) {
  ASSERT_FALSE(Store("log").SaveSTH(Head(1)));
  const std::string before = ReadHeadText(path_);
  kep::STH bad = Head(2);
  bad.signature.pop_back();
  base::Error err = Store("log").SaveSTH(bad);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("identity: transparency heads: ")) << err.Text();
  EXPECT_THAT(err, testing::IsError(kep::ErrBadMessage));
  bad = Head(2);
  bad.tree_size = uint64_t{1} << 53;
  EXPECT_TRUE(Store("log").SaveSTH(bad));
  EXPECT_EQ(ReadHeadText(path_), before);
}

TEST_F(HeadStoreTest, OversizedFileIsNeverOverwritten) {
  std::string big = "{\"heads\":{},\"pad\":\"";
  big += std::string(65537 - big.size() - 2, 'x');
  big += "\"}";
  ASSERT_EQ(big.size(), 65537u);
  WriteHeadText(path_, big);

  auto h = Store("log").LoadSTH();
  ASSERT_FALSE(h);
  EXPECT_FALSE(Is(h.error(), ErrCorrupt));
  EXPECT_TRUE(h.error().Text().starts_with("identity: transparency heads: ")) << h.error().Text();
  base::Error err = Store("log").SaveSTH(Head(1));
  ASSERT_TRUE(err);
  EXPECT_FALSE(Is(err, ErrCorrupt));
  EXPECT_EQ(err.Text(), h.error().Text());
  EXPECT_EQ(ReadHeadText(path_), big);

  // A file of exactly 65536 bytes is read.
  big.erase(20, 1);
  WriteHeadText(path_, big);
  EXPECT_EQ(Load("log"), std::nullopt);
}

// What is written must read back: a save that would make the file unreadable is refused.
TEST_F(HeadStoreTest, SaveNeverWritesAFileItCannotRead) {
  ASSERT_FALSE(Store("log").SaveSTH(Head(1)));
  const std::string before = ReadHeadText(path_);
  base::Error err = Store(std::string(70000, 'k')).SaveSTH(Head(2));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("identity: transparency heads: heads file of ")) << err.Text();
  err = Store("\xff").SaveSTH(Head(2));
  EXPECT_EQ(err.Text(), "identity: transparency heads: server key \"\\xff\" is not valid UTF-8");
  EXPECT_EQ(ReadHeadText(path_), before);
}

// Files this store never writes but other writers may: no save may drop the heads they hold.
TEST_F(HeadStoreTest, DuplicateKeysAndLongEntriesNeverCostTheOtherHeads) {
  const std::string h1 = *kep::MarshalSTH(Head(1)), h2 = *kep::MarshalSTH(Head(2)),
                    h5 = *kep::MarshalSTH(Head(5));
  // A server written twice: its last entry stands, as for other readers of the file.
  WriteHeadText(path_, R"({"heads":{"a.example":)" + h1 + R"(,"b.example":)" + h5 +
                           R"(,"a.example":)" + h2 + "}}");
  EXPECT_EQ(Load("a.example"), Head(2));
  ASSERT_FALSE(Store("c.example").SaveSTH(Head(7)));
  EXPECT_EQ(Load("a.example"), Head(2));
  EXPECT_EQ(Load("b.example"), Head(5));
  EXPECT_EQ(Load("c.example"), Head(7));

  // One long entry that is not a head brings the file near its limit: it makes way, and
  // saves keep working.
  const std::string junk = R"({"note":")" + std::string(65536 - 600, 'j') + R"("})";
  WriteHeadText(path_, R"({"heads":{"a.example":)" + h1 + R"(,"junk":)" + junk +
                           R"(,"z.example":)" + h5 + "}}");
  ASSERT_TRUE(Store("a.example").LoadSTH());
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(Store("new" + std::to_string(i) + ".example").SaveSTH(Head(9)));
  }
  EXPECT_EQ(Servers(), (std::vector<std::string>{"a.example", "new0.example", "new1.example",
                                                 "new2.example", "z.example"}));
  EXPECT_EQ(Load("a.example"), Head(1));
  EXPECT_EQ(Load("z.example"), Head(5));
}

TEST(HeadsFileTest, SizeEvictionDropsNonHeadsFirstAndKeepsTheGivenServer) {
  headsFile f;
  f.Heads["a"] = *kep::MarshalSTH(Head(1));
  f.Heads["big"] = R"(")" + std::string(40000, 'x') + R"(")";
  f.Heads["bigger"] = R"(")" + std::string(50000, 'y') + R"(")";
  f.Heads["keep"] = *kep::MarshalSTH(Head(2));
  evictHeads(f, "keep");
  EXPECT_EQ(f.Heads.size(), 3u);
  EXPECT_FALSE(f.Heads.contains("bigger"));
  EXPECT_TRUE(encodeHeadsFile(f));
  // Heads go too when nothing else is left, in key order; keep's entry never.
  f.Heads["keep"] = R"(")" + std::string(65400, 'k') + R"(")";
  evictHeads(f, "keep");
  EXPECT_EQ(f.Heads.size(), 1u);
  EXPECT_TRUE(f.Heads.contains("keep"));
}

TEST(HeadStoreDeviceTest, MadeForTheDevicesDirectory) {
  TempDir tmp;
  auto ks = keystore::NewSealed((tmp / "ks").string(), std::make_shared<sealer::FakeSealer>());
  ASSERT_TRUE(ks) << ks.error().Text();
  const fs::path dir = tmp / "id";
  auto dev = Device::openWith(dir.string(), *ks, base::SystemClock(), std::nullopt);
  ASSERT_TRUE(dev) << dev.error().Text();
  HeadStore store = openHeads(**dev, "api.example");
  EXPECT_EQ(store.path(), dir / kHeadsFile);
  EXPECT_EQ(store.server(), "api.example");
  EXPECT_FALSE(fs::exists(dir / kHeadsFile));
  ASSERT_FALSE(store.SaveSTH(Head(4)));
  auto h = openHeads(**dev, "api.example").LoadSTH();
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, Head(4));
}

}  // namespace
}  // namespace kestrova::identity
