#include "desktop/sessionwin/sessionwin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "base/json.h"
#include "kep/b64u.h"
#include "testing/error_matchers.h"

namespace kestrova::sessionwin {
namespace {

using ::kestrova::testing::IsError;

struct FakeWindow : Window {
  std::vector<std::string> calls;
  std::function<void()> on_closed;
  // Close reports the closing event at once, as the platform does for a window that goes.
  bool close_fires = true;
  void Show() override { calls.push_back("show"); }
  void Focus() override { calls.push_back("focus"); }
  void Close() override {
    calls.push_back("close");
    if (close_fires) FireClosed();
  }
  void FireClosed() {
    if (auto f = std::exchange(on_closed, nullptr)) f();
  }
};

struct FakeOpener : Opener {
  struct Opened {
    std::string url, title;
    std::shared_ptr<FakeWindow> win;
  };
  std::vector<Opened> opened;
  base::Error fail;
  bool close_inside_open = false;
  base::Result<std::shared_ptr<Window>> Open(const std::string& url, const std::string& title,
                                             std::function<void()> on_closed) override {
    if (fail) return base::Fail(fail);
    auto w = std::make_shared<FakeWindow>();
    w->on_closed = std::move(on_closed);
    opened.push_back({url, title, w});
    if (close_inside_open) w->FireClosed();
    return std::shared_ptr<Window>(w);
  }
};

struct FakeEnder : Ender {
  std::vector<std::string> cancelled;
  base::Error Cancel(std::string_view sid) override {
    cancelled.emplace_back(sid);
    return base::Error::New("bridge: no such session");
  }
};

std::string SID(uint8_t fill, size_t n = 16) {
  std::vector<uint8_t> b(n, fill);
  return kep::EncodeB64u(b);
}

class SessionWinTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeOpener> opener_ = std::make_shared<FakeOpener>();
  std::shared_ptr<FakeEnder> ender_ = std::make_shared<FakeEnder>();
  std::shared_ptr<Service> svc_ = Service::New(opener_, ender_);

  std::string OpenOne() {
    auto t = svc_->Open("Partner 123 456 789");
    EXPECT_TRUE(t.has_value());
    return t.value_or("");
  }
};

TEST_F(SessionWinTest, TitleLengthAndEncoding) {
  const std::string hundred = std::string(99, 'a') + "\xC3\xA9";  // 100 code points, 101 bytes
  const std::string hundred_wide(100 * 3 / 3, 'x');
  std::string wide;
  for (int i = 0; i < 100; i++) wide += "\xE2\x82\xAC";  // 100 euro signs, 300 bytes
  struct Case {
    std::string title;
    bool ok;
  } cases[] = {
      {"x", true},
      {hundred, true},
      {wide, true},
      {hundred + "b", false},
      {wide + "\xE2\x82\xAC", false},
      {"", false},
      {"bad \xC3", false},
      {"\xED\xA0\x80", false},  // an encoded surrogate
  };
  for (const auto& c : cases) {
    auto before = opener_->opened.size();
    auto t = svc_->Open(c.title);
    if (c.ok) {
      ASSERT_TRUE(t.has_value()) << c.title.size();
      EXPECT_EQ(opener_->opened.size(), before + 1);
      EXPECT_EQ(opener_->opened.back().title, c.title);
    } else {
      EXPECT_THAT(t.error(), IsError(ErrBadTitle)) << c.title.size();
      EXPECT_EQ(opener_->opened.size(), before);
    }
  }
}

TEST_F(SessionWinTest, OpenGivesDistinctTokensAndShowsEachWindowOnItsAddress) {
  const std::string a = OpenOne(), b = OpenOne();
  EXPECT_NE(a, b);
  for (const auto& t : {a, b}) {
    EXPECT_EQ(t.size(), 22u);
    auto raw = kep::DecodeB64uSize(t, 16);
    EXPECT_TRUE(raw.has_value()) << t;
  }
  ASSERT_EQ(opener_->opened.size(), 2u);
  EXPECT_EQ(opener_->opened[0].url, "/session.html?w=" + a);
  EXPECT_EQ(opener_->opened[1].url, "/session.html?w=" + b);
  EXPECT_THAT(opener_->opened[0].win->calls, ::testing::ElementsAre("show", "focus"));
  EXPECT_EQ(svc_->OpenWindows(), 2u);
}

TEST_F(SessionWinTest, FailuresOfRandomnessAndOpenerRememberNothing) {
  opener_->fail = base::Error::New("no browser");
  auto t = svc_->Open("x");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Text(), "sessionwin: open window: no browser");
  EXPECT_EQ(svc_->OpenWindows(), 0u);

  auto broken = base::Error::New("entropy gone");
  auto svc = Service::New(opener_, ender_, [&](std::span<uint8_t>) { return broken; });
  opener_->fail = {};
  t = svc->Open("x");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Text(), "sessionwin: window token: entropy gone");
  EXPECT_THAT(t.error(), IsError(broken));
  EXPECT_TRUE(opener_->opened.empty());
}

TEST_F(SessionWinTest, BindRefusesAnythingButSixteenBytesOfStrictBase64URL) {
  const std::string t = OpenOne();
  std::string std_alpha = SID(0xFB);  // "-" and "_" in the URL alphabet
  ASSERT_NE(std_alpha.find_first_of("-_"), std::string::npos);
  for (char& c : std_alpha) c = c == '-' ? '+' : c == '_' ? '/' : c;
  for (const std::string& bad :
       {SID(1, 15), SID(1, 17), SID(1) + "==", std_alpha, std::string(), SID(1) + " "}) {
    EXPECT_THAT(svc_->Bind(t, bad), IsError(ErrNotSessionID)) << bad;
  }
  EXPECT_THAT(svc_->Bind("unknown", SID(1)), IsError(ErrNoSuchWindow));
  EXPECT_OK(svc_->Bind(t, SID(1)));
  EXPECT_THAT(svc_->Bind(t, SID(1)), IsError(ErrAlreadyBound));
  EXPECT_THAT(svc_->Bind(t, SID(2)), IsError(ErrAlreadyBound));
}

TEST_F(SessionWinTest, ClosingEndsExactlyTheBoundSessionOnce) {
  const std::string bound = OpenOne(), unbound = OpenOne();
  ASSERT_OK(svc_->Bind(bound, SID(7)));
  auto& bw = *opener_->opened[0].win;
  bw.close_fires = false;
  ASSERT_OK(svc_->Close(bound));
  EXPECT_TRUE(ender_->cancelled.empty()) << "the entry stays until the closing event";
  EXPECT_OK(svc_->Close(bound));
  bw.FireClosed();
  EXPECT_THAT(ender_->cancelled, ::testing::ElementsAre(SID(7)));

  ASSERT_OK(svc_->Close(unbound));
  EXPECT_EQ(ender_->cancelled.size(), 1u);
  EXPECT_EQ(svc_->OpenWindows(), 0u);

  for (const auto& t : {bound, unbound}) {
    EXPECT_THAT(svc_->Close(t), IsError(ErrNoSuchWindow));
    EXPECT_THAT(svc_->Bind(t, SID(9)), IsError(ErrNoSuchWindow));
  }
  EXPECT_THAT(svc_->Close("unknown"), IsError(ErrNoSuchWindow));
}

TEST_F(SessionWinTest, WindowClosedBeforeOpenReturnedLeavesNoEntry) {
  opener_->close_inside_open = true;
  auto t = svc_->Open("x");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(svc_->OpenWindows(), 0u);
  EXPECT_TRUE(opener_->opened[0].win->calls.empty()) << "a closed window is not shown";
  EXPECT_THAT(svc_->Bind(*t, SID(1)), IsError(ErrNoSuchWindow));
}

TEST_F(SessionWinTest, PageServiceCallsThroughJSON) {
  webview::Service s = svc_->PageService();
  EXPECT_EQ(s.name, "/internal/desktop/sessionwin.Service");
  std::map<std::string, webview::Method> m(s.methods.begin(), s.methods.end());
  ASSERT_EQ(m.size(), 3u);
  webview::CallContext c;
  auto token = m["Open"](c, R"(["Session"])");
  ASSERT_TRUE(token.has_value());
  auto parsed = base::ParseJSON(*token);
  ASSERT_TRUE(parsed.has_value());
  const std::string t = parsed->text;
  EXPECT_EQ(t.size(), 22u);
  EXPECT_THAT(m["Bind"](c, "[\"" + t + "\",\"" + SID(3) + "\"]"),
              ::testing::Optional(std::string("null")));
  auto again = m["Bind"](c, "[\"" + t + "\",\"" + SID(3) + "\"]");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "sessionwin: the window already shows a session");
  EXPECT_FALSE(m["Open"](c, "[1]").has_value());
  EXPECT_FALSE(m["Close"](c, "[]").has_value());
  EXPECT_TRUE(m["Close"](c, "[\"" + t + "\"]").has_value());
  EXPECT_THAT(ender_->cancelled, ::testing::ElementsAre(SID(3)));
}

}  // namespace
}  // namespace kestrova::sessionwin
