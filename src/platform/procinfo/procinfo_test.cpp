#include "platform/procinfo/procinfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "testing/error_matchers.h"

namespace kestrova::procinfo {
namespace {

std::string statLine(const std::string& name, const std::string& start) {
  // pid (name) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime
  // stime cutime cstime priority nice threads itrealvalue starttime vsize ...
  return "4242 (" + name + ") S 1 4242 4242 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 " + start +
         " 1000 20 18446744073709551615\n";
}

TEST(ParseStartTicks, CountsFieldsAfterTheLastParenthesis) {
  EXPECT_THAT(ParseStartTicks(statLine("kestrova", "123456")), testing::HoldsValue(123456u));
  EXPECT_THAT(
      ParseStartTicks(statLine("a) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 99", "77")),
      testing::HoldsValue(77u));
  EXPECT_THAT(ParseStartTicks(statLine("", "5")), testing::HoldsValue(5u));
  for (std::string bad :
       {std::string(""), std::string("4242 kestrova S 1"), statLine("x", "12a"),
        statLine("x", "-5"), std::string("1 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18")}) {
    auto r = ParseStartTicks(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Text(), "procinfo: malformed stat line");
  }
}

TEST(Started, IsOnTheBootClockBeforeNow) {
  auto started = Started(::getpid());
  ASSERT_OK(started);
  EXPECT_GT(*started, base::Time{});
  EXPECT_LE(*started, BootNow());
  EXPECT_TRUE(base::IsNotExist(Started(999999999).error()) || !Started(999999999).has_value());

  auto exe = Exe(::getpid());
  ASSERT_OK(exe);
  EXPECT_EQ(*exe, std::filesystem::read_symlink("/proc/self/exe").string());
  auto a = ExeKey(::getpid());
  auto b = PathKey(*exe);
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_EQ(a->dev, b->dev);
  EXPECT_EQ(a->ino, b->ino);
}

}  // namespace
}  // namespace kestrova::procinfo
