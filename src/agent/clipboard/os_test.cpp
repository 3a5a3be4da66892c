#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/clipboard/clipboard.h"
#include "platform/x11/testwindow.h"
#include "testing/error_matchers.h"

namespace kestrova::clipboard {
namespace {

class Always : public Grant {
 public:
  explicit Always(std::string_view cap) : cap_(cap) {}
  bool Valid() const override { return true; }
  bool Allows(std::string_view cap) const override { return cap == cap_; }

 private:
  std::string_view cap_;
};

TEST(NewOS, WithoutADisplayTheClipboardIsUnsupported) {
  const char* saved = std::getenv("DISPLAY");
  std::string keep = saved != nullptr ? saved : "";
  unsetenv("DISPLAY");
  auto os = NewOS();
  ASSERT_FALSE(os);
  EXPECT_THAT(os, testing::IsError(ErrClipboardUnsupported));
  setenv("DISPLAY", ":9871", 1);  // nothing listens there
  os = NewOS();
  ASSERT_FALSE(os);
  EXPECT_THAT(os, testing::IsError(ErrClipboardUnsupported));
  if (saved != nullptr) setenv("DISPLAY", keep.c_str(), 1);
}

TEST(NewOS, ExecutorRoundTripsTextAndCloseEndsEveryCall) {
  auto server = x11::PrivateXServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  auto os = NewOS();
  ASSERT_TRUE(os) << os.error().Text();
  Executor ex(*os);
  auto before = ex.Sequence();
  ASSERT_TRUE(before);

  ASSERT_FALSE(ex.Write(Always(kCapWrite), "caf\xC3\xA9"));
  auto got = ex.Read(Always(kCapRead));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->present);
  EXPECT_EQ(got->text, "caf\xC3\xA9");
  auto after = ex.Sequence();
  ASSERT_TRUE(after);
  EXPECT_NE(*after, *before);

  EXPECT_FALSE(ex.Close());
  EXPECT_FALSE(ex.Close());
  auto r = ex.Read(Always(kCapRead));
  ASSERT_FALSE(r);
  EXPECT_THAT(r, testing::IsError(ErrClipboardClosed));
  EXPECT_THAT(ex.Write(Always(kCapWrite), "x"), testing::IsError(ErrClipboardClosed));
  auto s = ex.Sequence();
  ASSERT_FALSE(s);
  EXPECT_THAT(s, testing::IsError(ErrClipboardClosed));
}

}  // namespace
}  // namespace kestrova::clipboard
