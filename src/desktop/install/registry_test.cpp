#include "desktop/install/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/error_matchers.h"
#include "testing/temp_dir.h"

namespace kestrova::install {
namespace {

using ::kestrova::testing::IsError;
namespace fs = std::filesystem;

const std::string kUninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kestrova";

class RegistryTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  FileRegistry reg_{tmp_.path() / "machine" / "registry.json",
                    tmp_.path() / "user" / "state" / "registry.json"};
};

TEST_F(RegistryTest, WritesReadsAndDeletesValues) {
  ASSERT_OK(reg_.SetValues(HiveUser, kUninstall,
                           {{"DisplayName", "Kestrova"}, {"EstimatedSize", "", 71680, true}}));
  EXPECT_THAT(reg_.GetString(HiveUser, kUninstall, "DisplayName"),
              ::kestrova::testing::HoldsValue(std::pair<std::string, bool>{"Kestrova", true}));
  EXPECT_EQ(*reg_.GetDWord(HiveUser, kUninstall, "estimatedsize"),
            (std::pair<uint32_t, bool>{71680, true}));
  // Keys and names ignore letter case; parents exist; the other hive is separate.
  EXPECT_TRUE(*reg_.KeyExists(HiveUser, "software\\MICROSOFT"));
  EXPECT_FALSE(*reg_.KeyExists(HiveMachine, kUninstall));
  EXPECT_EQ(*reg_.GetString(HiveUser, kUninstall, "Missing"),
            (std::pair<std::string, bool>{"", false}));
  EXPECT_EQ(*reg_.GetDWord(HiveUser, "No\\Key", "x"), (std::pair<uint32_t, bool>{0, false}));

  // Overwriting keeps one value of a name.
  ASSERT_OK(reg_.SetValues(HiveUser, kUninstall, {{"displayNAME", "Other"}}));
  EXPECT_EQ(reg_.GetString(HiveUser, kUninstall, "DisplayName")->first, "Other");

  // Type mismatches.
  auto wrong = reg_.GetDWord(HiveUser, kUninstall, "DisplayName");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_THAT(wrong.error(), IsError(ErrValueType));
  EXPECT_EQ(wrong.error().Text(),
            "read " + kUninstall + " value DisplayName: install: value of another type");
  EXPECT_THAT(reg_.GetString(HiveUser, kUninstall, "EstimatedSize").error(), IsError(ErrValueType));

  ASSERT_OK(reg_.DeleteValue(HiveUser, kUninstall, "DisplayName"));
  EXPECT_FALSE(reg_.GetString(HiveUser, kUninstall, "DisplayName")->second);
  EXPECT_OK(reg_.DeleteValue(HiveUser, kUninstall, "DisplayName"));
  EXPECT_OK(reg_.DeleteValue(HiveUser, "No\\Key", "x"));
}

TEST_F(RegistryTest, KeysWithSubkeysStay) {
  ASSERT_OK(reg_.SetValues(HiveMachine, "A\\B\\C", {{"v", "1"}}));
  base::Error err = reg_.DeleteKey(HiveMachine, "A\\B");
  EXPECT_THAT(err, IsError(ErrKeyHasSubkeys));
  EXPECT_EQ(err.Text(), "delete key A\\B: install: the key has subkeys");
  ASSERT_OK(reg_.DeleteKey(HiveMachine, "a\\b\\c"));
  EXPECT_FALSE(*reg_.KeyExists(HiveMachine, "A\\B\\C"));
  EXPECT_TRUE(*reg_.KeyExists(HiveMachine, "A\\B"));
  ASSERT_OK(reg_.DeleteKey(HiveMachine, "A\\B"));
  EXPECT_OK(reg_.DeleteKey(HiveMachine, "A\\B"));  // missing is success
  EXPECT_OK(reg_.DeleteKey(HiveUser, "Nothing"));  // no file at all
  // The machine file is readable by every user; the user's is private.
  auto perms = fs::status(tmp_.path() / "machine" / "registry.json").permissions();
  EXPECT_EQ(perms & fs::perms::all, fs::perms(0644));
}

TEST_F(RegistryTest, RefusesUnknownHivesAndNeverOverwritesABadFile) {
  for (Hive h : {0, 3, -1}) {
    EXPECT_EQ(reg_.SetValues(h, "K", {}).Text(), "install: unknown hive " + std::to_string(h));
    EXPECT_EQ(reg_.KeyExists(h, "K").error().Text(), "install: unknown hive " + std::to_string(h));
  }
  fs::create_directories(tmp_.path() / "machine");
  const std::string junk = "{\"keys\":[{\"name\":1}]}";
  std::ofstream(tmp_.path() / "machine" / "registry.json") << junk;
  EXPECT_THAT(reg_.KeyExists(HiveMachine, "K").error(), IsError(ErrBadRegistry));
  EXPECT_THAT(reg_.GetString(HiveMachine, "K", "v").error(), IsError(ErrBadRegistry));
  EXPECT_THAT(reg_.SetValues(HiveMachine, "K", {{"v", "1"}}), IsError(ErrBadRegistry));
  std::ifstream in(tmp_.path() / "machine" / "registry.json");
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, junk);
}

TEST_F(RegistryTest, ReadsQWordsAsPresentWithoutAValue) {
  fs::create_directories(tmp_.path() / "machine");
  std::ofstream(tmp_.path() / "machine" / "registry.json")
      << R"({"keys":[{"name":"K","values":[{"name":"q","type":"qword","data":5000000000}]}]})";
  EXPECT_EQ(*reg_.GetDWord(HiveMachine, "K", "q"), (std::pair<uint32_t, bool>{0, true}));
}

}  // namespace
}  // namespace kestrova::install
