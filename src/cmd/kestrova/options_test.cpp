// The command line of both editions: the parser's conventions and messages, and the folders
// each edition decides.
#include "cmd/kestrova/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/kestrova/flags.h"
#include "desktop/app/runtime.h"
#include "desktop/app/support.h"
#include "testing/error_matchers.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kestrova::cmd {
namespace {

namespace fs = std::filesystem;
using ::kestrova::testing::IsError;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const Build kOptionsFull{"full", "1.2.3"};
const Build kOptionsSupport{"support", "1.2.3"};

class OptionsTest : public ::testing::Test {
 protected:
  OptionsTest()
      : env_({{"XDG_DATA_HOME", (dir_ / "data").string()},
              {"XDG_CONFIG_HOME", (dir_ / "config").string()},
              {"XDG_RUNTIME_DIR", std::nullopt},
              {"TMPDIR", (dir_ / "tmp").string()}}) {
    fs::create_directories(dir_ / "tmp");
  }
  base::Result<options> parse(std::vector<std::string> args, const Build& b = kOptionsFull) {
    err_.str("");
    return parseOptions(args, err_, b);
  }

  ::kestrova::testing::TempDir dir_;
  ::kestrova::testing::ScopedEnv env_;
  std::ostringstream err_;
};

TEST_F(OptionsTest, TheParserFollowsTheSingleDashConventions) {
  auto o = parse({"-server=https://a.example", "--connect", "h:1", "--data-dir", "/d"});
  ASSERT_OK(o);
  EXPECT_EQ(o->server, "https://a.example");
  EXPECT_EQ(o->connect, "h:1");
  EXPECT_EQ(o->dataDirAbs, "/d");
  EXPECT_EQ(err_.str(), "");

  auto keep = parse({"--keep-id=false"}, kOptionsSupport);
  ASSERT_OK(keep);
  EXPECT_FALSE(keep->sup.keepID);
}

TEST_F(OptionsTest, WrongCommandLinesAreRefusedWithTheParsersMessage) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Build build;
    std::string message;
    bool usage;  // the parser wrote its message and the usage
  };
  for (const Case& c : {
           Case{
               "unknown", {"--bogus"}, kOptionsFull, "flag provided but not defined: -bogus", true},
           Case{"service with more",
                {"--service", "x"},
                kOptionsFull,
                "flag provided but not defined: -service",
                true},
           Case{"keep-id in the full edition",
                {"--keep-id"},
                kOptionsFull,
                "flag provided but not defined: -keep-id",
                true},
           Case{"no value", {"--server"}, kOptionsFull, "flag needs an argument: -server", true},
           Case{"bad switch",
                {"--keep-id=maybe"},
                kOptionsSupport,
                R"(invalid boolean value "maybe" for -keep-id: parse error)",
                true},
           Case{"bad syntax", {"---x"}, kOptionsFull, "bad flag syntax: ---x", true},
           Case{"stray word",
                {"--server", "https://a", "stray", "--connect", "h:1"},
                kOptionsFull,
                R"(unexpected argument "stray")",
                false},
           Case{"after the end mark",
                {"--", "--server"},
                kOptionsFull,
                R"(unexpected argument "--server")",
                false},
           Case{"support data dir",
                {"--data-dir", "/x"},
                kOptionsSupport,
                "--data-dir is not available in Kestrova Support (use --keep-id to keep the ID)",
                false},
       }) {
    SCOPED_TRACE(c.name);
    auto o = parse(c.args, c.build);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().Text(), c.message);
    if (c.usage) {
      EXPECT_THAT(err_.str(), StartsWith(c.message + "\nUsage of kestrova:\n"));
    } else {
      EXPECT_EQ(err_.str(), "");
    }
  }
}

TEST_F(OptionsTest, HelpAndVersionDecideNoFolder) {
  for (const char* help : {"-h", "-help", "--help"}) {
    auto o = parse({help});
    ASSERT_FALSE(o);
    EXPECT_THAT(o.error(), IsError(ErrHelp));
    EXPECT_EQ(err_.str(), "");
  }
  auto v = parse({"--version"}, kOptionsSupport);
  ASSERT_OK(v);
  EXPECT_TRUE(v->version);
  EXPECT_EQ(v->dataDirAbs, "");
  EXPECT_FALSE(fs::exists(dir_ / "data"));
}

TEST_F(OptionsTest, UsageListsEveryOptionOfTheEdition) {
  std::ostringstream full;
  printUsage(full, kOptionsFull);
  EXPECT_EQ(full.str(),
            "Usage of kestrova:\n"
            "  -connect string\n"
            "    \thost:port to dial instead of the server host (tests and development stands)\n"
            "  -data-dir string\n"
            "    \tdirectory of the identity files and logs (default: the per-user local data "
            "directory)\n"
            "  -server string\n"
            "    \tedge base URL, https://host[:port] (default \"https://edge.kestrova.net\")\n"
            "  -version\n"
            "    \tprint the version and edition and exit\n");
  std::ostringstream support;
  printUsage(support, kOptionsSupport);
  EXPECT_THAT(support.str(), HasSubstr("  -keep-id\n    \tkeep this computer's ID for the next run "
                                       "(default: a new ID every run)\n"));
}

TEST_F(OptionsTest, TheFullEditionsFolders) {
  auto o = parse({});
  ASSERT_OK(o);
  EXPECT_EQ(o->defaultDir, (dir_ / "data" / "Kestrova").string());
  EXPECT_EQ(o->dataDirAbs, o->defaultDir);
  EXPECT_EQ(o->configDir, (dir_ / "config" / "Kestrova").string());
  EXPECT_EQ(o->keysDir(), (dir_ / "data" / "Kestrova" / "keys").string());
  EXPECT_EQ(o->auditDir(), "");
  EXPECT_EQ(o->instanceID(), app::InstanceID(o->dataDirAbs));
  EXPECT_FALSE(o->ephemeralEnrollment());
  EXPECT_FALSE(fs::exists(dir_ / "data")) << "nothing is made while parsing";

  // The default folder spelled with a trailing separator shares the default key store.
  auto same = parse({"--data-dir", o->defaultDir + "/"});
  ASSERT_OK(same);
  EXPECT_EQ(same->dataDirAbs, o->defaultDir);
  EXPECT_EQ(app::KeystoreName(same->dataDirAbs, same->defaultDir), "Kestrova");
  EXPECT_EQ(same->instanceID(), o->instanceID());

  // A relative folder is taken against the working directory; another folder is another
  // instance.
  auto rel = parse({"--data-dir", "other"});
  ASSERT_OK(rel);
  EXPECT_EQ(rel->dataDirAbs, (fs::current_path() / "other").string());
  EXPECT_NE(rel->instanceID(), o->instanceID());
}

TEST_F(OptionsTest, TheSupportEditionsFolders) {
  auto fresh = parse({}, kOptionsSupport);
  ASSERT_OK(fresh);
  EXPECT_FALSE(fresh->sup.keepID);
  EXPECT_EQ(fresh->dataDirAbs, "") << "the run directory is made at start";
  EXPECT_EQ(fresh->configDir, "");
  const fs::path local = dir_ / "data" / "Kestrova-Support";
  EXPECT_EQ(fresh->sup.supportLocal, local.string());
  EXPECT_THAT(fresh->sup.supportTemp, HasSubstr("Kestrova-Support"));
  EXPECT_EQ(fresh->auditDir(), (local / "audit").string());
  EXPECT_EQ(fresh->auditKeysDir(), (local / "audit-keys").string());
  EXPECT_EQ(fresh->instanceID(), kSupportInstanceID);

  auto kept = parse({"--keep-id"}, kOptionsSupport);
  ASSERT_OK(kept);
  EXPECT_TRUE(kept->sup.keepID);
  EXPECT_EQ(kept->dataDirAbs, (local / "identity").string());
  EXPECT_EQ(kept->sup.dataDirAbs, kept->dataDirAbs);

  // A remembered choice keeps the identity without the switch.
  fs::create_directories(local / "identity" / "keys");
  std::ofstream(local / "keep-id").close();
  auto remembered = parse({}, kOptionsSupport);
  ASSERT_OK(remembered);
  EXPECT_TRUE(remembered->sup.keepID);
}

// Without a private runtime folder from the session, a folder another local user made first
// under the shared temporary folder's predictable name stops neither the support edition's
// start nor is it used for its run directories.
TEST_F(OptionsTest, ASupportStartIsNotStoppedByAFolderAnotherUserPlanted) {
  if (::geteuid() != 0) GTEST_SKIP() << "not root: cannot make a folder of another user";
  const fs::path planted = dir_ / "tmp" / ("kestrova-" + std::to_string(::geteuid()));
  ASSERT_EQ(::mkdir(planted.c_str(), 0777), 0);
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);

  auto o = parse({}, kOptionsSupport);
  ASSERT_OK(o);
  EXPECT_THAT(o->sup.supportTemp, StartsWith((dir_ / "data").string() + "/"));
  const app::SupportKeep keep = app::NewSupportKeep(o->sup.supportLocal);
  ASSERT_OK(app::startSupportRun(o->sup, keep));
  EXPECT_TRUE(o->sup.wipe);
  EXPECT_TRUE(app::IsSupportRun(o->sup.supportTemp, o->sup.dataDirAbs)) << o->sup.dataDirAbs;
  for (fs::path p = o->sup.dataDirAbs; p != dir_ / "data"; p = p.parent_path()) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << p;
    EXPECT_EQ(st.st_uid, ::geteuid()) << p;
    EXPECT_EQ(st.st_mode & 077, 0u) << p;
  }
  EXPECT_TRUE(fs::is_empty(planted)) << "nothing goes into the planted folder";
}

}  // namespace
}  // namespace kestrova::cmd
