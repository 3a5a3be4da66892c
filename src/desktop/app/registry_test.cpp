#include "desktop/app/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/error_matchers.h"

namespace kestrova::app {
namespace {

TEST(RegistryTest, RegisterChecksNamePageAndSize) {
  struct Case {
    WindowSpec spec;
    const char* err;  // null: accepted
  };
  const Case cases[] = {
      {{"main", "main.html", 200, 8192}, nullptr},
      {{"a", "a.html", 8192, 200}, nullptr},
      {{"x-1", "page-2.html", 960, 640, true, 720, 480}, nullptr},
      {{std::string(32, 'a'), std::string(32, 'b') + ".html", 300, 300}, nullptr},
      {{std::string(33, 'a'), "a.html", 300, 300},
       "window kind name \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\": want lower-case letters, digits "
       "and "
       "'-'"},
      {{"Main", "main.html", 300, 300},
       "window kind name \"Main\": want lower-case letters, digits and '-'"},
      {{"main.html", "main.html", 300, 300},
       "window kind name \"main.html\": want lower-case letters, digits and '-'"},
      {{"1st", "main.html", 300, 300},
       "window kind name \"1st\": want lower-case letters, digits and '-'"},
      {{"", "main.html", 300, 300},
       "window kind name \"\": want lower-case letters, digits and '-'"},
      {{"main", "main.htm", 300, 300},
       "window main: page \"main.htm\" must be a plain .html file name"},
      {{"main", "pages/main.html", 300, 300},
       "window main: page \"pages/main.html\" must be a plain .html file name"},
      {{"main", "../main.html", 300, 300},
       "window main: page \"../main.html\" must be a plain .html file name"},
      {{"main", ".html", 300, 300}, "window main: page \".html\" must be a plain .html file name"},
      {{"main", "main.html", 199, 300}, "window main: size 199x300 outside 200..8192"},
      {{"main", "main.html", 300, 8193}, "window main: size 300x8193 outside 200..8192"},
  };
  for (const auto& c : cases) {
    Registry r;
    auto err = r.Register(c.spec);
    if (c.err == nullptr) {
      EXPECT_OK(err) << c.spec.Name;
      EXPECT_THAT(r.Lookup(c.spec.Name), ::testing::Optional(c.spec));
    } else {
      ASSERT_TRUE(err) << c.spec.Name;
      EXPECT_EQ(err.Text(), c.err);
      EXPECT_TRUE(r.Specs().empty());
    }
  }
}

TEST(RegistryTest, NamesAreUniqueAndKeepTheirOrder) {
  Registry r;
  ASSERT_OK(r.Register({"main", "main.html", 960, 640}));
  ASSERT_OK(r.Register({"about", "about.html", 400, 300}));
  auto err = r.Register({"main", "other.html", 400, 300});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "window kind main is already registered");
  ASSERT_EQ(r.Specs().size(), 2u);
  EXPECT_EQ(r.Specs()[0].Name, "main");
  EXPECT_EQ(r.Specs()[1].Name, "about");
  EXPECT_EQ(r.Lookup("main")->Page, "main.html");
  EXPECT_EQ(r.Lookup("nope"), std::nullopt);
}

TEST(RegistryTest, TheFixedRegistries) {
  auto full = DefaultRegistry();
  ASSERT_OK(full);
  EXPECT_THAT(full->Specs(),
              ::testing::ElementsAre(WindowSpec{"main", "main.html", 960, 640, true, 720, 480}));
  auto support = SupportRegistry();
  ASSERT_OK(support);
  EXPECT_THAT(support->Specs(),
              ::testing::ElementsAre(WindowSpec{"main", "main.html", 480, 600, true, 0, 0}));
}

}  // namespace
}  // namespace kestrova::app
