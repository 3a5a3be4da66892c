#include "fsutil/node.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>

#include "fsutil/file.h"
#include "fsutil/xattr.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"

namespace kestrova::fsutil {
namespace {

namespace fs = std::filesystem;

TEST(Node, FinalPathFollowsLinksAndStatReadsTheOpenObject) {
  testing::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  std::ofstream(root / "f") << "abc";
  fs::create_symlink(root / "f", root / "link");
  auto n = Node::OpenPath(root / "link");
  ASSERT_TRUE(n);
  EXPECT_THAT(n->FinalPath(), testing::HoldsValue((root / "f").string()));
  auto st = n->Stat();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->type, NodeType::kRegular);
  EXPECT_EQ(st->size, 3);
  EXPECT_THAT(n->OnNetworkFS(), testing::HoldsValue(false));
  auto l = Lstat(root / "link");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->type, NodeType::kSymlink);
  EXPECT_TRUE(base::IsNotExist(Node::OpenPath(root / "missing").error()));
}

TEST(Node, OpenReadNeverWaitsForAPipeWriter) {
  testing::TempDir tmp;
  const fs::path fifo = tmp.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto n = Node::OpenRead(fifo);
  ASSERT_TRUE(n);
  auto st = n->Stat();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->type, NodeType::kOther);
}

// A metadata-only handle opened again for reading reads the object it was opened on, even
// after its name was given to another file.
TEST(Node, ReopenReadReadsTheObjectOfTheHandle) {
  testing::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  std::ofstream(root / "f") << "old";
  auto handle = Node::OpenPath(root / "f");
  ASSERT_TRUE(handle);
  std::ofstream(root / "g") << "new";
  fs::rename(root / "g", root / "f");
  auto rd = handle->ReopenRead();
  ASSERT_TRUE(rd);
  std::array<uint8_t, 8> buf{};
  EXPECT_THAT(rd->Read(buf), testing::HoldsValue(3u));
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 3), "old");
  EXPECT_FALSE(Node().ReopenRead());
}

// Links resolved as far as the path exists; the missing rest kept as written.
TEST(RealPathBelow, ResolvesTheExistingPart) {
  testing::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  fs::create_directories(root / "srv" / "home" / "u" / ".config");
  fs::create_directory_symlink(root / "srv" / "home", root / "home");
  fs::create_symlink(root / "nowhere", root / "dangling");
  const fs::path real = root / "srv" / "home" / "u";
  EXPECT_THAT(RealPathBelow(root / "home" / "u" / ".config"),
              testing::HoldsValue(real / ".config"));
  EXPECT_THAT(RealPathBelow(root / "home" / "u" / ".config" / "Kestrova" / "keys"),
              testing::HoldsValue(real / ".config" / "Kestrova" / "keys"));
  EXPECT_FALSE(RealPathBelow(root / "dangling" / "x"));
}

TEST(DirReader, ReadsInChunksWithStatusFromTheFolder) {
  testing::TempDir tmp;
  for (int i = 0; i < 5; ++i) std::ofstream(tmp.path() / std::to_string(i)) << "x";
  fs::create_directory(tmp.path() / "d");
  fs::create_symlink("nowhere", tmp.path() / "dangling");
  auto dir = Node::OpenRead(tmp.path());
  ASSERT_TRUE(dir);
  auto r = DirReader::Open(std::move(*dir));
  ASSERT_TRUE(r);
  std::vector<DirEntry> all;
  int calls = 0;
  for (;;) {
    auto more = r->Next(3, all);
    ASSERT_TRUE(more);
    ++calls;
    if (!*more) break;
  }
  EXPECT_EQ(all.size(), 7u);
  EXPECT_GE(calls, 3);
  for (const auto& e : all) {
    EXPECT_TRUE(e.info_ok) << e.name;
    if (e.name == "d") {
      EXPECT_EQ(e.info.type, NodeType::kDir);
    }
    if (e.name == "dangling") {
      EXPECT_EQ(e.info.type, NodeType::kSymlink);
    }
  }
}

TEST(Xattr, UnsupportedIsRecognised) {
  EXPECT_TRUE(IsXattrUnsupported(base::Error::FromErrno(ENOTSUP, "setxattr")));
  EXPECT_FALSE(IsXattrUnsupported(base::Error::FromErrno(EIO, "setxattr")));
  testing::TempDir tmp;
  const fs::path f = tmp.path() / "f";
  std::ofstream(f) << "x";
  base::Error e = SetXattr(f, "user.test", "value");
  if (IsXattrUnsupported(e)) GTEST_SKIP() << "no user attributes here";
  ASSERT_OK(e);
  EXPECT_THAT(GetXattr(f, "user.test"), testing::HoldsValue(std::string("value")));
  EXPECT_FALSE(GetXattr(f, "user.other"));
}

TEST(StatVolume, RootHasSize) {
  auto v = StatVolume("/");
  ASSERT_TRUE(v);
  EXPECT_GT(v->total, 0u);
  EXPECT_TRUE(CanEnter("/"));
}

}  // namespace
}  // namespace kestrova::fsutil
