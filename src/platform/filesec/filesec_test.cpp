#include "platform/filesec/filesec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "testing/error_matchers.h"
#include "testing/temp_dir.h"

namespace kestrova::filesec {
namespace {

using Kind = Entry::Kind;

std::vector<uint8_t> acl(std::initializer_list<std::array<uint32_t, 3>> entries,
                         uint32_t version = 2) {
  std::vector<uint8_t> out;
  auto put = [&](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put(version, 4);
  for (const auto& e : entries) {
    put(e[0], 2);
    put(e[1], 2);
    put(e[2], 4);
  }
  return out;
}

TEST(ParseACL, ReadsTheKernelForm) {
  auto parsed = ParseACL(acl({{0x01, 7, 0xFFFFFFFF},
                              {0x02, 6, 1000},
                              {0x04, 5, 0xFFFFFFFF},
                              {0x08, 0x0F, 27},
                              {0x10, 7, 0xFFFFFFFF},
                              {0x20, 4, 0xFFFFFFFF}}));
  ASSERT_OK(parsed);
  EXPECT_THAT(*parsed,
              ::testing::ElementsAre(Entry{Kind::kOwner, 0, 7}, Entry{Kind::kUser, 1000, 6},
                                     Entry{Kind::kOwnerGroup, 0, 5}, Entry{Kind::kGroup, 27, 7},
                                     Entry{Kind::kMask, 0, 7}, Entry{Kind::kOther, 0, 4}));
  struct Case {
    std::vector<uint8_t> data;
    std::string want;
  } bad[] = {
      {{}, "filesec: access list of 0 bytes"},
      {{2, 0, 0, 0, 1}, "filesec: access list of 5 bytes"},
      {acl({}, 1), "filesec: access list version 1"},
      {acl({{0x40, 7, 0}}), "filesec: access list tag 0x40"},
  };
  for (const auto& c : bad) {
    auto r = ParseACL(c.data);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST(OnlyRootWrites, LooksAtEveryEntryButTheOwnerAndMask) {
  Info info;
  info.entries = {{Kind::kOwner, 0, 7}, {Kind::kOwnerGroup, 0, 5}, {Kind::kOther, 0, 5}};
  EXPECT_TRUE(OnlyRootWrites(info));
  info.uid = 1000;
  EXPECT_FALSE(OnlyRootWrites(info));
  info.uid = 0;
  for (Entry e : {Entry{Kind::kOwnerGroup, 0, 2}, Entry{Kind::kOther, 0, 2},
                  Entry{Kind::kUser, 1000, 2}, Entry{Kind::kGroup, 0, 2}}) {
    Info with = info;
    with.entries.push_back(e);
    EXPECT_FALSE(OnlyRootWrites(with));
  }
  info.entries.push_back({Kind::kUser, 0, 7});
  info.entries.push_back({Kind::kMask, 0, 7});
  EXPECT_TRUE(OnlyRootWrites(info));
}

TEST(Stat, ReportsOwnerModeAndLinks) {
  testing::TempDir dir;
  auto file = dir / "f";
  std::ofstream(file) << "data";
  ASSERT_EQ(::chmod(file.c_str(), 01764), 0);
  auto info = Stat(file);
  ASSERT_OK(info);
  EXPECT_EQ(info->uid, ::geteuid());
  EXPECT_EQ(info->mode, 01764u);
  EXPECT_TRUE(info->sticky());
  EXPECT_TRUE(info->regular);
  EXPECT_THAT(info->entries,
              ::testing::ElementsAre(Entry{Kind::kOwner, 0, 7}, Entry{Kind::kOwnerGroup, 0, 6},
                                     Entry{Kind::kOther, 0, 4}));
  std::filesystem::create_symlink(file, dir / "link");
  auto link = Stat(dir / "link", false);
  ASSERT_OK(link);
  EXPECT_TRUE(link->symlink);
  EXPECT_TRUE(link->entries.empty());
  EXPECT_TRUE(Stat(dir / "link", true)->regular);
  EXPECT_EQ(Stat(dir / "none").error().Text(),
            "stat " + (dir / "none").string() + ": No such file or directory");

  auto read = ReadNoFollow(file, 3);
  ASSERT_OK(read);
  EXPECT_EQ(read->data, "dat");
  EXPECT_FALSE(ReadNoFollow(dir / "link", 10).has_value());
  EXPECT_TRUE(base::IsNotExist(ReadNoFollow(dir / "none", 10).error()));
  EXPECT_EQ(ReadNoFollow(dir.path(), 10).error().Text(),
            dir.path().string() + " is not a regular file");
}

}  // namespace
}  // namespace kestrova::filesec
