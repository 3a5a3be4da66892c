// Admitting an account to a display that only takes its cookie's holders: checked with a real
// client of that account, on a server of the test's own.
#include "platform/x11/hostaccess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/confined/confined.h"
#include "platform/x11/securexserver.h"
#include "testing/child_process.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"

namespace kestrova::x11 {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

// Tries to connect to the display in DISPLAY without any cookie; says "open" or "refused".
KESTROVA_TEST_CHILD(try_display) {
  auto d = Display::Open();
  std::printf("%s\n", d ? "open" : "refused");
  std::fflush(stdout);
  return 0;
}

class HostAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "admitting another account's client needs root";
    const passwd* pw = ::getpwnam("nobody");
    if (pw == nullptr || pw->pw_uid == 0) GTEST_SKIP() << "no unprivileged account \"nobody\"";
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    auto s = SecureXServer::Start(320, 200);
    ASSERT_OK(s);
    server_ = std::move(*s);
    // A copy of the test program the other account can run, wherever the build tree is.
    fs::permissions(dir_.path(), fs::perms(0755));
    fs::copy_file(fs::read_symlink("/proc/self/exe"), exe_);
    fs::permissions(exe_, fs::perms(0755));
  }

  DisplayAuth Owner() const { return {server_->display(), server_->authFile()}; }

  // What a client of the account sees when it connects without a cookie.
  std::string TryAsAccount() {
    confined::Spec spec;
    spec.path = exe_.string();
    spec.args = {"--kestrova-test-child=try_display"};
    spec.env = {"DISPLAY=" + server_->display()};
    spec.uid = uid_;
    spec.gid = gid_;
    auto p = confined::Start(spec);
    EXPECT_OK(p);
    if (!p) return "";
    std::string line;
    uint8_t c = 0;
    for (;;) {
      auto n = (*p)->Read(std::span(&c, 1));
      if (!n || *n == 0 || c == '\n') break;
      line.push_back(static_cast<char>(c));
    }
    (*p)->Close(base::seconds(2));
    return line;
  }

  testing::TempDir dir_;
  const fs::path exe_ = dir_ / "prog";
  std::unique_ptr<SecureXServer> server_;
  uint32_t uid_ = 0, gid_ = 0;
};

TEST_F(HostAccessTest, AdmitsTheAccountOnlyWhileGranted) {
  EXPECT_EQ(TryAsAccount(), "refused");
  EXPECT_THAT(LocalUsers(Owner()), testing::HoldsValue(IsEmpty()));

  ASSERT_OK(AllowLocalUser(Owner(), "nobody"));
  ASSERT_OK(AllowLocalUser(Owner(), "nobody"));  // repeating is harmless
  EXPECT_THAT(LocalUsers(Owner()), testing::HoldsValue(ElementsAre("nobody")));
  EXPECT_EQ(TryAsAccount(), "open");

  ASSERT_OK(DenyLocalUser(Owner(), "nobody"));
  EXPECT_THAT(LocalUsers(Owner()), testing::HoldsValue(IsEmpty()));
  EXPECT_EQ(TryAsAccount(), "refused");
  EXPECT_OK(DenyLocalUser(Owner(), "nobody"));  // taking back nothing is harmless
}

TEST_F(HostAccessTest, RefusesWithoutTheCookieOrForUnknownAccounts) {
  const std::string display = server_->display();
  // An authority file for some other display holds no cookie for this one.
  const fs::path other = dir_ / "other";
  { std::ofstream(other) << ""; }
  base::Error err = AllowLocalUser({display, other}, "nobody");
  EXPECT_EQ(err.Text(), "x11: no cookie for display \"" + display + "\" in " + other.string());
  err = AllowLocalUser({display, dir_ / "missing"}, "nobody");
  EXPECT_THAT(err.Text(), HasSubstr("x11: read " + (dir_ / "missing").string() + ": "));

  // The server does not know the account.
  err = AllowLocalUser(Owner(), "kestrova-no-such-account");
  EXPECT_EQ(err.Text(),
            "x11: allow \"kestrova-no-such-account\" on display \"" + display + "\": BadValue");
  for (const char* bad : {"", "a\0b"}) {
    EXPECT_THAT(AllowLocalUser(Owner(), std::string_view(bad, bad[0] ? 3 : 0)).Text(),
                HasSubstr("is not an account name"));
  }
  EXPECT_THAT(LocalUsers(Owner()), testing::HoldsValue(IsEmpty()));
  // Nothing was granted on the way: the account is still refused.
  EXPECT_EQ(TryAsAccount(), "refused");
}

}  // namespace
}  // namespace kestrova::x11
