#include "identity/roots/embedded.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "identity/roots/testdata/fixture_files.h"
#include "testing/error_matchers.h"

namespace kestrova::roots {
namespace {

std::vector<std::string> Names(const std::vector<DirEntry>& entries) {
  std::vector<std::string> out;
  for (const DirEntry& e : entries) out.push_back(e.name + (e.dir ? "/" : ""));
  return out;
}

// The build step compiles testdata/tree: every file but those whose names begin with "." or
// "_", with its exact bytes, sorted by name in byte order.
TEST(EmbedFilesTest, GeneratedTable) {
  std::vector<std::string> names;
  for (const EmbeddedFile& f : testdata::fixtureFiles()) names.emplace_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"fixture/B.txt", "fixture/b.txt", "fixture/empty",
                                             "fixture/sub/bytes.bin", "fixture/sub/deeper/z.txt"}));
  const EmbeddedTree tree(testdata::fixtureFiles(), "fixture");
  auto bin = tree.ReadFile("fixture/sub/bytes.bin");
  ASSERT_OK(bin);
  EXPECT_EQ(*bin, std::string("\x00\xff\x10"
                              "binary",
                              9));
  auto empty = tree.ReadFile("fixture/empty");
  ASSERT_OK(empty);
  EXPECT_EQ(*empty, "");
  EXPECT_EQ(*tree.ReadFile("fixture/b.txt"), "second\n");
}

TEST(EmbedFilesTest, TreeListing) {
  const EmbeddedTree tree(testdata::fixtureFiles(), "fixture");
  auto top = tree.ReadDir("fixture");
  ASSERT_OK(top);
  EXPECT_EQ(Names(*top), (std::vector<std::string>{"B.txt", "b.txt", "empty", "sub/"}));
  auto sub = tree.ReadDir("fixture/sub");
  ASSERT_OK(sub);
  EXPECT_EQ(Names(*sub), (std::vector<std::string>{"bytes.bin", "deeper/"}));

  for (const char* missing : {"fixture/none", "fixture/b.txt", "fixtur", "other"}) {
    auto r = tree.ReadDir(missing);
    ASSERT_FALSE(r.has_value()) << missing;
    EXPECT_TRUE(base::IsNotExist(r.error())) << r.error().Text();
  }
  for (const char* missing :
       {"fixture/sub", "fixture/none", "b.txt", ".hidden", "fixture/.hidden"}) {
    auto r = tree.ReadFile(missing);
    ASSERT_FALSE(r.has_value()) << missing;
    EXPECT_TRUE(base::IsNotExist(r.error())) << r.error().Text();
  }

  // The root folder of a tree exists even when nothing was compiled into it.
  const EmbeddedTree none({}, "production");
  auto listing = none.ReadDir("production");
  ASSERT_OK(listing);
  EXPECT_TRUE(listing->empty());
}

}  // namespace
}  // namespace kestrova::roots
