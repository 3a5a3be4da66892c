// The viewer bridge as the session page reaches it: through the shell's bindings, one window's
// calls made back to back without waiting for their replies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "desktop/app/hostwiring_internal.h"
#include "desktop/bridge/bridge_test_util.h"
#include "platform/webview/fake.h"
#include "testing/error_matchers.h"

namespace kestrova::app::internal {
namespace {

using bridge::testutil::GoodSDP;

class ViewerBindingTest : public bridge::testutil::BridgeFixture {
 protected:
  void SetUp() override {
    BridgeFixture::SetUp();
    ASSERT_OK(app.Bind(viewerBinding(bridge::AsAppViewer(svc))));
    webview::WindowOptions o;
    o.name = "session";
    ASSERT_OK(app.NewWindow(o));
    page = app.Find("session");
    ASSERT_NE(page, nullptr);
  }

  // Starts the page's call of method without waiting for its reply.
  std::future<std::string> call(std::string_view method, std::string_view args) {
    base::JSONWriter w;
    w.BeginObject().Key("t").String("call").Key("name").String(std::string(webview::kModulePath) +
                                                               std::string(bridge::kBoundName) +
                                                               "." + std::string(method));
    w.Key("args").Raw(args).EndObject();
    return page->PageSendAsync(w.str());
  }

  webview::FakeApp app;
  std::shared_ptr<webview::FakeWindow> page;
};

std::string jsonString(std::string_view s) {
  base::JSONWriter w;
  w.String(s);
  return w.Take();
}

// A host's ICE restart puts the bridge back to waiting for an answer; the page then sends its
// answer and, without waiting for that call to finish, the first candidate of the new
// gathering. Both must reach the bridge in that order, restart after restart.
TEST_F(ViewerBindingTest, AnAnswerAndTheCandidateAfterItArriveInThePagesOrderOnEveryRestart) {
  auto s = Reach(bridge::internal::phaseAnswered);
  ASSERT_NE(s, nullptr);
  const std::string sid = jsonString(s->sid());
  const std::string answerArgs = "[" + sid + "," + jsonString(GoodSDP()) + "]";
  const std::string iceArgs =
      "[" + sid +
      R"(,{"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host","sdp_mid":"0","sdp_mline_index":0,"ufrag":"g"}])";
  // Fewer than the candidate burst the bridge allows, so the rate limit plays no part.
  constexpr int kRestarts = 40;
  for (int i = 0; i < kRestarts; ++i) {
    SCOPED_TRACE(i);
    s->Offer(GoodSDP(), /*restart=*/true);
    ASSERT_TRUE(emitter->WaitCount(static_cast<size_t>(3 + i + 1)));
    ASSERT_EQ(CountOf(bridge::kEventOffer), static_cast<size_t>(i + 2));
    auto answer = call("SendAnswer", answerArgs);
    auto candidate = call("SendIce", iceArgs);
    EXPECT_EQ(answer.get(), R"({"ok":true,"result":null})");
    EXPECT_EQ(candidate.get(), R"({"ok":true,"result":null})");
    if (CountOf(bridge::kEventEnded) != 0) break;
  }
  EXPECT_EQ(CountOf(bridge::kEventEnded), 0u);
  std::vector<std::string> types;
  for (const auto& m : s->sent()) types.push_back(m.type);
  std::vector<std::string> want{"sdp.answer"};
  for (int i = 0; i < kRestarts; ++i) {
    want.emplace_back("sdp.answer");
    want.emplace_back("ice.candidate");
  }
  EXPECT_EQ(types, want);
}

}  // namespace
}  // namespace kestrova::app::internal
