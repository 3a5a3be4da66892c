// The bound calls from the page's JSON arguments to the operations and back.
#include "base/json.h"
#include "desktop/bridge/bridge_test_util.h"

namespace kestrova::bridge {
namespace {

using ::kestrova::testing::IsError;
using testutil::GoodSDP;

class CallsTest : public testutil::BridgeFixture {};

std::string Quote(std::string_view s) {
  base::JSONWriter w;
  w.String(s);
  return w.Take();
}

TEST_F(CallsTest, ArgumentsOfTheWrongShapeAreRefused) {
  struct Case {
    std::string method;
    std::string args;
  };
  const std::vector<Case> cases = {
      {"Connect", "[]"},
      {"Connect", R"(["123456786", ["screen.view"]])"},
      {"Connect", R"(["123456786", "screen.view", "Ana"])"},
      {"Connect", R"(["123456786", [1], "Ana"])"},
      {"Connect", R"([123456786, ["screen.view"], "Ana"])"},
      {"Connect", R"({"peer": "123456786"})"},
      {"Connect", "[\"123456786\", [\"screen.view\"], \"Ana\""},
      {"SendIce", R"(["sid", "candidate"])"},
      {"SendIce", R"(["sid", {"candidate": 5}])"},
      {"SendIce", R"(["sid", {"candidate": "c", "sdp_mline_index": 1.5}])"},
      {"SendIce", R"(["sid", {"candidate": "c", "sdp_mline_index": "1"}])"},
      {"IceServers", R"([1])"},
      {"Shutdown", "[]"},
  };
  for (const Case& c : cases) {
    auto r = Call(*svc, c.method, c.args);
    ASSERT_FALSE(r) << c.method << " " << c.args;
    EXPECT_THAT(r.error(), IsError(ErrBadArgument)) << r.error().Text();
    EXPECT_EQ(MarshalError(r.error()), R"({"code":"bad_request"})");
  }
  std::lock_guard lock(signaling->mu_);
  EXPECT_TRUE(signaling->calls.empty());
}

TEST_F(CallsTest, ASessionThroughCalls) {
  turn = {kep::TURNInfo{{"turn:a"}, "u", "c", 60}, true};
  auto sid = Call(*svc, "Connect", R"(["123 456 786", ["screen.view"], "Ana"])");
  ASSERT_TRUE(sid) << sid.error().Text();
  auto s = signaling->last;
  EXPECT_EQ(*sid, Quote(s->sid()));
  EXPECT_EQ(*Call(*svc, "IceServers", "[]"),
            R"([{"urls":["turn:a"],"username":"u","credential":"c"}])");
  s->Accept();
  s->Offer(GoodSDP());
  ASSERT_TRUE(emitter->WaitFor(kEventOffer));
  const std::string id = Quote(s->sid());
  EXPECT_EQ(*Call(*svc, "SendAnswer", "[" + id + "," + Quote(GoodSDP()) + "]"), "null");
  auto ice = Call(*svc, "SendIce",
                  "[" + id +
                      R"(,{"candidate":"candidate:1 1 udp 1 10.0.0.1 9 typ host","sdp_mid":"0",)"
                      R"("sdp_mline_index":null,"ufrag":"x"}])");
  ASSERT_TRUE(ice) << ice.error().Text();
  EXPECT_TRUE(Call(*svc, "SendIceDone", "[" + id + "]"));
  EXPECT_TRUE(Call(*svc, "ReportTransport", "[" + id + R"(,"relay","host"])"));
  EXPECT_TRUE(Call(*svc, "Activate", "[" + id + "]"));
  auto sent = s->sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].type, "ice.candidate");
  EXPECT_NE(sent[1].body.find(R"("sdp_mline_index":0)"), std::string::npos) << sent[1].body;
  auto bad = Call(*svc, "End", "[" + id + R"(,"bored"])");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "bridge: end: reason \"bored\": bridge: bad argument");
  EXPECT_EQ(*Call(*svc, "End", "[" + id + R"(,"user"])"), "null");
  EXPECT_THAT(Call(*svc, "Cancel", "[" + id + "]").error(), IsError(ErrNoSession));
}

}  // namespace
}  // namespace kestrova::bridge
