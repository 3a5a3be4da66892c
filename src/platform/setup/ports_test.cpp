#include "platform/setup/ports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/setup/fake.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"

namespace kestrova::setup {
namespace {

namespace fs = std::filesystem;

TEST(TreeRemoverTest, RefusesUnsafeFolders) {
  TreeRemover r;
  for (const char* dir : {"", "rel/dir", "/", "/ab", "/opt/kestrova/", "/opt//kestrova",
                          "/opt/./kestrova", "/opt/x/../kestrova", "/opt/a&b", "/opt/100%",
                          "/opt/a\"b", "/opt/a|b", "/opt/a\nb", "/opt/(x)"}) {
    base::Error err = r.RemoveAfterExit(dir);
    ASSERT_TRUE(err) << dir;
    EXPECT_THAT(err.Text(),
                ::testing::StartsWith("install: refusing to schedule the removal of \""));
  }
}

TEST(TreeRemoverTest, RemovesTheTreeButNotWhatLinksPointTo) {
  testing::TempDir tmp;
  fs::path root = fs::canonical(tmp.path());
  fs::create_directories(root / "outside");
  std::ofstream(root / "outside" / "keep") << "x";
  fs::path dir = root / "program";
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "kestrova") << "exe";
  std::ofstream(dir / "sub" / "f") << "f";
  fs::create_directory_symlink(root / "outside", dir / "sub" / "link");
  fs::create_symlink(root / "outside" / "keep", dir / "filelink");

  TreeRemover r;
  ASSERT_OK(r.RemoveAfterExit(dir.string()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
  EXPECT_TRUE(fs::exists(root / "outside" / "keep"));
  // Gone already: nothing to do.
  EXPECT_OK(r.RemoveAfterExit(dir.string()));

  // A folder that is itself a link loses only the link.
  fs::create_directory_symlink(root / "outside", root / "linked");
  ASSERT_OK(r.RemoveAfterExit((root / "linked").string()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "linked")));
  EXPECT_TRUE(fs::exists(root / "outside" / "keep"));
}

TEST(NoFirewallTest, SucceedsWithoutARule) {
  NoFirewall fw;
  EXPECT_OK(fw.DeleteRule("Kestrova (inbound UDP)", "/opt/kestrova/kestrova"));
  EXPECT_OK(fw.AddRule("Kestrova (inbound UDP)", "/opt/kestrova/kestrova"));
}

TEST(SetupFakesTest, RecordCallsAndAnswerFromTheScript) {
  base::Error boom = base::Error::New("boom");
  FakeFirewall fw;
  fw.Script({base::Error(), boom});
  EXPECT_OK(fw.DeleteRule("n", "/p"));
  EXPECT_EQ(fw.AddRule("n", "/p"), boom);
  EXPECT_EQ(fw.Calls(),
            (std::vector<FakeFirewall::Call>{{"delete", "n", "/p"}, {"add", "n", "/p"}}));
  FakeRemover rm;
  rm.Script({boom});
  EXPECT_EQ(rm.RemoveAfterExit("/opt/kestrova"), boom);
  EXPECT_THAT(rm.Calls(), ::testing::ElementsAre("/opt/kestrova"));
}

}  // namespace
}  // namespace kestrova::setup
