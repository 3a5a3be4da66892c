#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "agent/clipboard/clipboard.h"
#include "testing/error_matchers.h"

namespace kestrova::clipboard {
namespace {

class FakeGrant : public Grant {
 public:
  FakeGrant(std::string cap, bool valid) : cap_(std::move(cap)), valid_(valid) {}
  bool Valid() const override { return valid_; }
  bool Allows(std::string_view cap) const override { return cap == cap_; }
  void Revoke() { valid_ = false; }

 private:
  std::string cap_;
  bool valid_;
};

class FakeOS : public OS {
 public:
  base::Result<uint32_t> Sequence() override {
    if (err) return base::Fail(err);
    return seq;
  }
  base::Result<Text> ReadText() override {
    reads++;
    if (during_read) during_read();
    if (err) return base::Fail(err);
    return content;
  }
  base::Error WriteText(std::string_view text) override {
    writes++;
    if (err) return err;
    content = Text{std::string(text), true};
    return {};
  }
  base::Error Close() override { return {}; }

  Text content{"hello", true};
  uint32_t seq = 7;
  base::Error err;
  int reads = 0, writes = 0;
  std::function<void()> during_read;
};

TEST(ExecutorTest, ReadNeedsAValidReadGrantAndRechecksAfterTheRead) {
  auto os = std::make_shared<FakeOS>();
  Executor ex(os);

  FakeGrant ok(std::string(kCapRead), true);
  auto got = ex.Read(ok);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->text, "hello");
  EXPECT_TRUE(got->present);

  struct Case {
    const char* name;
    FakeGrant grant;
  };
  for (Case c : {Case{"write grant", FakeGrant(std::string(kCapWrite), true)},
                 Case{"revoked", FakeGrant(std::string(kCapRead), false)},
                 Case{"prefix", FakeGrant("clipboard", true)}}) {
    const int before = os->reads;
    auto r = ex.Read(c.grant);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error() == ErrNoGrant) << c.name << ": " << r.error().Text();
    EXPECT_EQ(os->reads, before) << c.name << ": the clipboard was touched";
  }

  // Revoked while the clipboard was being read: the text never comes out.
  FakeGrant revoked_midway(std::string(kCapRead), true);
  os->during_read = [&] { revoked_midway.Revoke(); };
  auto r = ex.Read(revoked_midway);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == ErrNoGrant);
  EXPECT_EQ(os->reads, 2);
}

TEST(ExecutorTest, WriteChecksGrantSizeAndEncodingBeforeTouchingTheClipboard) {
  auto os = std::make_shared<FakeOS>();
  Executor ex(os);
  FakeGrant w(std::string(kCapWrite), true);

  struct Case {
    const char* name;
    FakeGrant grant;
    std::string text;
    base::Error want;
  };
  const Case cases[] = {
      {"read grant", FakeGrant(std::string(kCapRead), true), "x", ErrNoGrant},
      {"revoked", FakeGrant(std::string(kCapWrite), false), "x", ErrNoGrant},
      {"1 MiB + 1", w, std::string(kMaxText + 1, 'a'), ErrTooLarge},
      {"invalid UTF-8", w, "ab\xC3(", ErrNotUTF8},
      {"surrogate", w, "\xED\xA0\x80", ErrNotUTF8},
  };
  for (const Case& c : cases) {
    base::Error err = ex.Write(c.grant, c.text);
    EXPECT_TRUE(err == c.want) << c.name << ": " << err.Text();
  }
  EXPECT_EQ(os->writes, 0);

  // Exactly 1 MiB of multi-byte text passes.
  std::string big;
  while (big.size() + 3 <= kMaxText) big += "\xE2\x82\xAC";
  big.append(kMaxText - big.size(), 'e');
  ASSERT_EQ(big.size(), kMaxText);
  base::Error err = ex.Write(w, big);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(os->content.text, big);
}

TEST(ExecutorTest, OSErrorsAreWrappedAndSequenceNeedsNoGrant) {
  auto os = std::make_shared<FakeOS>();
  Executor ex(os);
  auto seq = ex.Sequence();
  ASSERT_TRUE(seq);
  EXPECT_EQ(*seq, 7u);

  os->err = ErrBusy;
  FakeGrant r(std::string(kCapRead), true), w(std::string(kCapWrite), true);
  auto got = ex.Read(r);
  ASSERT_FALSE(got);
  EXPECT_THAT(got, testing::IsError(ErrBusy));
  EXPECT_EQ(got.error().Text(), "clipboard read: clipboard: held by another application");
  base::Error err = ex.Write(w, "x");
  EXPECT_THAT(err, testing::IsError(ErrBusy));
  EXPECT_EQ(err.Text(), "clipboard write: clipboard: held by another application");
  auto s = ex.Sequence();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "clipboard sequence: clipboard: held by another application");
}

}  // namespace
}  // namespace kestrova::clipboard
