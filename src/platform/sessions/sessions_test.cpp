#include <gtest/gtest.h>

#include <fstream>

#include "platform/sessions/fake.h"
#include "platform/sessions/file.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"

namespace kestrova::sessions {
namespace {

TEST(FileSource, ReadsTheFileAtEveryQuery) {
  testing::TempDir dir;
  auto path = dir / "sessions.json";
  FileSource src(path);
  EXPECT_FALSE(src.ActiveConsole().has_value());

  std::ofstream(path) << R"({"active": "2",
    "sessions": [{"id": "2", "uid": 1000, "class": "user"},
                 {"id": "c1", "uid": 990, "class": "greeter"}],
    "pids": [{"pid": 4242, "session": "2"}]})";
  EXPECT_THAT(src.ActiveConsole(), testing::HoldsValue(std::optional<std::string>("2")));
  EXPECT_THAT(src.Lookup("c1"), testing::HoldsValue(Session{"c1", 990, "greeter"}));
  EXPECT_TRUE(base::IsNotExist(src.Lookup("3").error()));
  EXPECT_THAT(src.SessionOf(4242), testing::HoldsValue(std::string("2")));
  EXPECT_THAT(src.SessionOf(1), testing::HoldsValue(std::string()));

  std::ofstream(path, std::ios::trunc) << R"({"active": null})";
  EXPECT_THAT(src.ActiveConsole(), testing::HoldsValue(std::optional<std::string>()));

  for (std::string bad : {R"([])", R"({"active": 2})", R"({"sessions": [{"id": "2"}]})",
                          R"({"pids": [{"pid": -1, "session": "2"}]})", "{"}) {
    std::ofstream(path, std::ios::trunc) << bad;
    auto r = src.ActiveConsole();
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Text().rfind("sessions: " + path.string() + ": ", 0), 0u) << bad;
  }
}

TEST(FakeSource, AnswersWhatItWasGiven) {
  FakeSource src;
  src.AddSession({"2", 1000, "user"});
  src.SetActive("2");
  src.SetSessionOf(7, "2");
  EXPECT_THAT(src.ActiveConsole(), testing::HoldsValue(std::optional<std::string>("2")));
  EXPECT_THAT(src.SessionOf(7), testing::HoldsValue(std::string("2")));
  src.Fail(base::Error::New("down"));
  EXPECT_FALSE(src.Lookup("2").has_value());
}

}  // namespace
}  // namespace kestrova::sessions
