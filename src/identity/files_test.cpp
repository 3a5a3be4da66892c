#include "identity/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/fsync_spy.h"
#include "testing/temp_dir.h"

namespace kestrova::identity {
namespace {

namespace fs = std::filesystem;

TEST(MkdirAllTest, NewFoldersAreMadeDurableInTheirParents) {
  kestrova::testing::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  (void)kestrova::testing::TakeFsyncedPaths();
  ASSERT_FALSE(mkdirAll(root / "id/sub", 0700));
  EXPECT_EQ(kestrova::testing::TakeFsyncedPaths(),
            (std::vector<std::string>{root.string(), (root / "id").string()}));
  ASSERT_FALSE(mkdirAll(root / "id/sub", 0700));
  EXPECT_TRUE(kestrova::testing::TakeFsyncedPaths().empty());
}

}  // namespace
}  // namespace kestrova::identity
