#include "desktop/service/service_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testing/error_matchers.h"
#include "testing/temp_dir.h"

namespace kestrova::service {
namespace {

TEST(ServiceSettings, ParsesAndRefuses) {
  struct Case {
    const char* text;
    const char* err;  // null: accepted
    serviceSettings want;
  };
  const std::vector<Case> cases = {
      {"{}", nullptr, {"", "kestrova-helper"}},
      {R"({"secure_display": ":7", "other": 1})", nullptr, {":7", "kestrova-helper"}},
      {R"({"secure_display": ":12.1", "helper_account": "kh"})", nullptr, {":12.1", "kh"}},
      {R"({"secure_display": ":7", "secure_display_auth": "/run/x/a b"})",
       nullptr,
       {":7", "kestrova-helper", "/run/x/a b"}},
      {"[]", "service config: not an object", {}},
      {R"({"secure_display_auth": "auth"})",
       R"(service config: secure_display_auth "auth" is not an absolute path)",
       {}},
      {R"({"secure_display_auth": "/a\nb"})",
       R"(service config: secure_display_auth "/a\nb" is not an absolute path)",
       {}},
      {R"({"secure_display_auth": ""})",
       R"(service config: secure_display_auth "" is not an absolute path)",
       {}},
      {R"({"secure_display": "host:0"})",
       R"(service config: secure_display "host:0" is not a display name)",
       {}},
      {R"({"secure_display": ":0."})",
       R"(service config: secure_display ":0." is not a display name)",
       {}},
      {R"({"secure_display": 7})",
       R"(service config: secure_display "" is not a display name)",
       {}},
      {R"({"helper_account": "root"})",
       R"(service config: helper_account "root" is not an account name)",
       {}},
      {R"({"helper_account": "-o"})",
       R"(service config: helper_account "-o" is not an account name)",
       {}},
  };
  for (const Case& c : cases) {
    auto got = parseServiceSettings(c.text);
    if (c.err == nullptr) {
      EXPECT_THAT(got, testing::HoldsValue(c.want)) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
  auto bad = parseServiceSettings("{");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text().rfind("service config: ", 0), 0u);
}

TEST(ServiceSettings, LoadsOnlyARootOnlyFile) {
  testing::TempDir dir;
  EXPECT_THAT(loadServiceSettings(dir.path()), testing::HoldsValue(serviceSettings{}));
  const auto file = dir / "config.json";
  std::ofstream(file) << R"({"secure_display": ":7"})";
  std::filesystem::permissions(file, std::filesystem::perms(0644));
  EXPECT_THAT(loadServiceSettings(dir.path()),
              testing::HoldsValue(serviceSettings{":7", "kestrova-helper"}));
  std::filesystem::permissions(file, std::filesystem::perms(0666));
  auto got = loadServiceSettings(dir.path());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "service config " + file.string() + ": " + file.string() +
                                    " must be owned and writable only by root");
  std::filesystem::permissions(file, std::filesystem::perms(0644));
  ASSERT_EQ(::chown(file.c_str(), 1000, 0), 0);
  EXPECT_FALSE(loadServiceSettings(dir.path()).has_value());
  std::filesystem::remove(file);
  std::filesystem::create_symlink("/etc/hostname", file);
  EXPECT_FALSE(loadServiceSettings(dir.path()).has_value());
}

}  // namespace
}  // namespace kestrova::service
