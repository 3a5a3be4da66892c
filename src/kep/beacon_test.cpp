#include "kep/beacon.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kep/messages.h"
#include "testing/error_matchers.h"

namespace kestrova::kep {
namespace {

SessionBeacon Beacon() {
  SessionBeacon b;
  b.SID.bytes.resize(16);
  for (size_t i = 0; i < 16; ++i) b.SID.bytes[i] = static_cast<uint8_t>(i);
  b.Role = BeaconRoleHost;
  b.Phase = BeaconPhaseAlive;
  b.Mode = BeaconModeScreen;
  b.Route = BeaconRouteP2P;
  b.Client = {"1.4.2", "linux"};
  return b;
}

constexpr std::string_view kBeaconText =
    R"({"t":"session.beacon","sid":"AAECAwQFBgcICQoLDA0ODw","role":"host","phase":"alive",)"
    R"("mode":"screen","route":"p2p","client":{"version":"1.4.2","platform":"linux"}})";

TEST(SessionBeaconTest, WriteAndReadBack) {
  auto text = MarshalMessage(Beacon());
  ASSERT_OK(text);
  EXPECT_EQ(*text, kBeaconText);

  for (const BeaconRole& role : {BeaconRoleHost, BeaconRoleViewer}) {
    for (const BeaconPhase& phase : {BeaconPhaseStart, BeaconPhaseAlive, BeaconPhaseEnd}) {
      for (const BeaconMode& mode : {BeaconModeScreen, BeaconModeFiles}) {
        for (const BeaconRoute& route : {BeaconRouteP2P, BeaconRouteRelay}) {
          SessionBeacon b = Beacon();
          b.Role = role;
          b.Phase = phase;
          b.Mode = mode;
          b.Route = route;
          b.Client = {"9999.0.1", "win_64.x-y"};
          auto out = MarshalMessage(b);
          ASSERT_OK(out);
          auto got = parseMessage(*out, MessageSide::kClient);
          ASSERT_OK(got);
          auto* rec = dynamic_cast<SessionBeacon*>(got->get());
          ASSERT_NE(rec, nullptr);
          EXPECT_TRUE(*rec == b) << *out;
        }
      }
    }
  }
}

TEST(SessionBeaconTest, ServiceSideRefusesIt) {
  auto got = ParseServerMessage(kBeaconText);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "signaling message: \"session.beacon\" is not sent by the server: kep: bad message");
}

TEST(SessionBeaconTest, ValidationRefusals) {
  struct Case {
    SessionBeacon b;
    std::string text;
  };
  std::vector<Case> cases;
  auto add = [&](auto mutate, std::string text) {
    SessionBeacon b = Beacon();
    mutate(b);
    cases.push_back({std::move(b), std::move(text)});
  };
  add(
      [](SessionBeacon& b) {
        b.SID.bytes.resize(15);
        b.Role = BeaconRole("admin");  // sid is checked first
      },
      "session.beacon: sid is 15 bytes, want 16: kep: bad message");
  add([](SessionBeacon& b) { b.Role = BeaconRole("Host"); },
      "session.beacon: role: kep: bad message");
  add([](SessionBeacon& b) { b.Phase = BeaconPhase("paused"); },
      "session.beacon: phase: kep: bad message");
  add([](SessionBeacon& b) { b.Phase = BeaconPhase(); }, "session.beacon: phase: kep: bad message");
  add([](SessionBeacon& b) { b.Mode = BeaconMode("audio"); },
      "session.beacon: mode: kep: bad message");
  add([](SessionBeacon& b) { b.Route = BeaconRoute("turn"); },
      "session.beacon: path: kep: bad message");
  add(
      [](SessionBeacon& b) {
        b.Client.Platform = "Linux";
        b.Client.Version = "x";  // the platform is checked first
      },
      "session.beacon: client platform \"Linux\": kep: bad message");
  add([](SessionBeacon& b) { b.Client.Version = "1.2"; },
      "session.beacon: client: beacon version: want major.minor.patch: kep: bad message");
  add([](SessionBeacon& b) { b.Client.Version = "1.02.3"; },
      "session.beacon: client: beacon version: part 1: kep: bad message");

  for (const Case& c : cases) {
    base::Error err = c.b.validate();
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_THAT(err, testing::IsError(ErrBadMessage));
    auto out = MarshalMessage(c.b);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Text(), "marshal message: " + c.text);

    // The reader refuses the same beacon with the same text.
    jsonWriter w;
    w.begin();
    w.str("t", SessionBeacon::kType);
    c.b.appendFields(w);
    w.end();
    auto got = parseMessage(w.buf, MessageSide::kClient);
    ASSERT_FALSE(got) << w.buf;
    if (c.b.SID.bytes.size() == 16) {
      EXPECT_EQ(got.error().Text(), c.text);
    }
  }
}

TEST(SessionBeaconTest, StrictKeysAndReadingOrder) {
  struct Case {
    std::string in;
    std::string text;
  };
  const std::string client = R"("client":{"version":"1.0.0","platform":"linux"})";
  const std::string rest = R"("role":"host","phase":"start","mode":"files","route":"relay",)";
  const Case cases[] = {
      // An unknown member is reported before anything else, even a missing "sid".
      {R"({"t":"session.beacon","extra":1,)" + rest + client + "}",
       "session.beacon: field \"*\": unknown member: kep: bad message"},
      {R"({"t":"session.beacon","sid":"AAECAwQFBgcICQoLDA0ODw","peer":"123456786",)" + rest +
           client + "}",
       "session.beacon: field \"*\": unknown member: kep: bad message"},
      {R"({"t":"session.beacon","Sid":"AAECAwQFBgcICQoLDA0ODw","sid":"AAECAwQFBgcICQoLDA0ODw",)" +
           rest + client + "}",
       "session.beacon: field \"*\": unknown member: kep: bad message"},
      // Inside "client" too, before its missing "platform".
      {R"({"t":"session.beacon","sid":"AAECAwQFBgcICQoLDA0ODw",)" + rest +
           R"("client":{"version":"1.0.0","os":"x"}})",
       "session.beacon: field \"*\": unknown member: kep: bad message"},
      {R"({"t":"session.beacon","sid":"AAECAwQFBgcICQoLDA0ODw",)" + rest +
           R"("client":{"version":"1.0.0","platform":"linux","arch":"x64"}})",
       "session.beacon: field \"*\": unknown member: kep: bad message"},
      {R"({"t":"session.beacon","sid":"AAECAwQFBgcICQoLDA0ODw",)" + rest +
           R"("client":{"version":"1.0.0"}})",
       "session.beacon: field \"platform\": missing: kep: bad message"},
      {R"({"t":"session.beacon",)" + rest + client + "}",
       "session.beacon: field \"sid\": missing: kep: bad message"},
      {R"({"t":"session.beacon","sid":"AAECAwQFBgcICQoLDA0O",)" + rest + client + "}",
       "session.beacon: field \"sid\": decode base64url: got 15 bytes, want 16: "
       "kep: invalid base64url: kep: bad message"},
      {R"({"t":"session.beacon","sid":"AAECAwQFBgcICQoLDA0ODw","role":1,"phase":"start",)"
       R"("mode":"files","route":"relay",)" +
           client + "}",
       "session.beacon: field \"role\": must be a string: kep: bad message"},
      {R"({"t":"session.beacon","sid":"AAECAwQFBgcICQoLDA0ODw",)" + rest + "\"client\":[]}",
       "session.beacon: field \"client\": must be an object: kep: bad message"},
      {R"({"t":"session.beacon","sid":"AAECAwQFBgcICQoLDA0ODw",)" +
           rest.substr(0, rest.size() - 1) + "}",
       "session.beacon: field \"client\": missing: kep: bad message"},
  };
  for (const Case& c : cases) {
    auto got = parseMessage(c.in, MessageSide::kClient);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().Text(), c.text) << c.in;
    EXPECT_THAT(got.error(), testing::IsError(ErrBadMessage));
  }
}

TEST(SessionBeaconTest, OnlyKeysKeepsAnEarlierFailure) {
  fieldDecoder d("x");
  d.fail("first", "boom");
  jsonValue obj;
  obj.kind = jsonKind::kObject;
  obj.obj.push_back({"zzz", jsonValue{}});
  onlyKeys(d, obj, kBeaconKeys);
  EXPECT_EQ(d.err().Text(), "x: field \"first\": boom: kep: bad message");
}

TEST(ParseBeaconVersionTest, Accepts) {
  struct Case {
    const char* in;
    BeaconVersion want;
  };
  for (const Case& c : {Case{"1.1.0", {1, 1, 0}}, Case{"0.0.0", {0, 0, 0}},
                        Case{"9999.0.1", {9999, 0, 1}}, Case{"10.200.3000", {10, 200, 3000}}}) {
    auto got = ParseBeaconVersion(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(ParseBeaconVersionTest, Refuses) {
  struct Case {
    const char* in;
    const char* text;
  };
  const char* kParts = "beacon version: want major.minor.patch: kep: bad message";
  const Case cases[] = {
      {"1.2", kParts},
      {"1.2.3.4", kParts},
      {"", kParts},
      {"123", kParts},
      {"01.2.3", "beacon version: part 0: kep: bad message"},
      {"1.00.3", "beacon version: part 1: kep: bad message"},
      {"1.2.10000", "beacon version: part 2: kep: bad message"},
      {"1.2a.3", "beacon version: part 1: kep: bad message"},
      {"1..3", "beacon version: part 1: kep: bad message"},
      {".1.2", "beacon version: part 0: kep: bad message"},
      {"1.2.", "beacon version: part 2: kep: bad message"},
      {"1.2.3-rc1", "beacon version: part 2: kep: bad message"},
      {"1.2.3 ", "beacon version: part 2: kep: bad message"},
      {"+1.2.3", "beacon version: part 0: kep: bad message"},
      {"-1.2.3", "beacon version: part 0: kep: bad message"},
      // Too long: refused before the digits could overflow.
      {"1.2.9223372036854775808", "beacon version: part 2: kep: bad message"},
      {"99999999999999999999999.0.0", "beacon version: part 0: kep: bad message"},
  };
  for (const Case& c : cases) {
    auto got = ParseBeaconVersion(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().Text(), c.text) << c.in;
    EXPECT_THAT(got.error(), testing::IsError(ErrBadMessage));
  }
}

}  // namespace
}  // namespace kestrova::kep
