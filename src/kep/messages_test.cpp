#include "kep/messages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kep/account.h"
#include "kep/beacon.h"
#include "kep/codes.h"
#include "kep/envelope.h"
#include "kep/messages_test_util.h"
#include "testing/error_matchers.h"

namespace kestrova::kep {
namespace {

constexpr std::string_view kMessagesID = "123456786";
constexpr std::string_view kMessagesPeer = "987654329";
constexpr int64_t kMessagesMax = 9007199254740991;

crypto::Bytes MessagesSeq(size_t n, uint8_t start = 0) {
  crypto::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
  return b;
}

TURNInfo Turn() {
  TURNInfo t;
  t.URLs = {"stun:stun.example.net:3478", "turns:relay.example.net:443?transport=tcp"};
  t.Username = "1700000000:dev-123456786";
  t.Credential = "c2VjcmV0LWNyZWQ";
  t.TTL = 86400;
  return t;
}

Hello FullHello() {
  Hello h;
  h.Protos = {"kep/1", "kep/2"};
  h.ID = kMessagesID;
  h.App = {"Kestrova", "1.4.2", "linux"};
  h.Label = "Büro PC";
  h.Features = {FeatureAccountV1, FeatureSessionBeaconV1};
  return h;
}

Welcome FullWelcome() {
  Welcome w;
  w.ID = kMessagesID;
  w.ServerTime = 1700000000123;
  w.TURN = Turn();
  w.Limits = {65536, 120, 60};
  w.Cert = CertInfo{1700086400000};
  w.Features = {FeatureAccountV1};
  return w;
}

using testutil::ExpectRoundTrip;
using testutil::RoundTrip;

TEST(MessagesTest, ClientTypesRoundTrip) {
  ExpectRoundTrip(FullHello(), MessageSide::kClient);
  Hello bare = FullHello();
  bare.Label.clear();
  bare.Features.clear();
  ExpectRoundTrip(bare, MessageSide::kClient);

  Auth a;
  a.Sig.bytes = MessagesSeq(64);
  ExpectRoundTrip(a, MessageSide::kClient);

  Lookup l;
  l.RID = kMessagesMax;
  l.ID = kMessagesPeer;
  ExpectRoundTrip(l, MessageSide::kClient);

  TurnRefresh tr;
  tr.RID = 0;
  ExpectRoundTrip(tr, MessageSide::kClient);

  RelaySend rs;
  rs.To = kMessagesPeer;
  rs.Env = R"({"z":null,"a":[1,{"b":"\u00e9"}]})";
  auto canonical = RoundTrip(rs, MessageSide::kClient);  // read back in canonical form
  ASSERT_TRUE(canonical);
  EXPECT_EQ(canonical->Env, "{\"a\":[1,{\"b\":\"\xC3\xA9\"}],\"z\":null}");
  rs.Env = R"({"a":[1,{"b":"x"}],"z":null})";  // canonical text reads back unchanged
  ExpectRoundTrip(rs, MessageSide::kClient);
}

TEST(MessagesTest, ServiceTypesRoundTrip) {
  Challenge c;
  c.Nonce.bytes = MessagesSeq(32, 7);
  c.ServerTime = 0;
  c.Proto = "kep/1";
  ExpectRoundTrip(c, MessageSide::kService);

  ExpectRoundTrip(FullWelcome(), MessageSide::kService);
  Welcome bare = FullWelcome();
  bare.Limits = {};
  bare.Cert.reset();
  bare.Features.clear();
  ExpectRoundTrip(bare, MessageSide::kService);
  bare.Cert = CertInfo{0};  // present with 0 stays present
  ExpectRoundTrip(bare, MessageSide::kService);

  LookupResult lr;
  lr.RID = 9;
  lr.ID = kMessagesPeer;
  lr.Online = true;
  lr.Revoked = false;
  lr.Chain = {MessagesSeq(300), MessagesSeq(1)};
  lr.Platform = "windows";
  lr.Label = "Front desk";
  ExpectRoundTrip(lr, MessageSide::kService);
  lr.Chain.clear();
  lr.Platform.clear();
  lr.Label.clear();
  lr.Revoked = true;
  ExpectRoundTrip(lr, MessageSide::kService);

  TurnCredentials tc;
  tc.RID = 4;
  tc.TURN = Turn();
  ExpectRoundTrip(tc, MessageSide::kService);

  RelayDeliver rd;
  rd.From = kMessagesPeer;
  rd.Env = R"({"v":1})";
  ExpectRoundTrip(rd, MessageSide::kService);

  RelayFail rf;
  rf.To = kMessagesPeer;
  rf.SID.bytes = MessagesSeq(16);
  rf.Code = CodeRateLimited;
  rf.Reason = RelayFailRateLimitedNewID;
  rf.RetryAfter = 30;
  ExpectRoundTrip(rf, MessageSide::kService);
  rf.Code = CodeOffline;
  rf.Reason = {};
  rf.RetryAfter = 0;
  ExpectRoundTrip(rf, MessageSide::kService);

  ErrorMessage e;
  e.RID = 12;
  e.Code = CodeUnauthorized;
  e.Message = "certificate expired";
  e.Fatal = true;
  ExpectRoundTrip(e, MessageSide::kService);
  e.RID.reset();
  e.Message.clear();
  e.Fatal = false;
  ExpectRoundTrip(e, MessageSide::kService);
}

TEST(MessagesTest, PingPongEitherSide) {
  for (MessageSide side : {MessageSide::kService, MessageSide::kClient}) {
    for (int64_t ts : {int64_t{0}, int64_t{-5}, kMessagesMax, -kMessagesMax}) {
      Ping p;
      p.TS = ts;
      ExpectRoundTrip(p, side);
      Pong q;
      q.TS = ts;
      ExpectRoundTrip(q, side);
    }
  }
}

TEST(MessagesTest, WireLayout) {
  TurnRefresh tr;
  tr.RID = 3;
  EXPECT_EQ(MarshalMessage(tr).value(), R"({"t":"turn.refresh","rid":3})");

  EXPECT_EQ(MarshalMessage(FullHello()).value(),
            R"({"t":"hello","protos":["kep/1","kep/2"],"id":"123456786",)"
            R"("app":{"name":"Kestrova","version":"1.4.2","platform":"linux"},)"
            R"("label":"Büro PC","features":["account.v1","session.beacon.v1"]})");

  EXPECT_EQ(MarshalMessage(FullWelcome()).value(),
            R"({"t":"welcome","id":"123456786","server_time":1700000000123,)"
            R"("turn":{"urls":["stun:stun.example.net:3478",)"
            R"("turns:relay.example.net:443?transport=tcp"],)"
            R"("username":"1700000000:dev-123456786","credential":"c2VjcmV0LWNyZWQ","ttl":86400},)"
            R"("limits":{"max_message":65536,"relay_per_min":120,"beacon_interval":60},)"
            R"("cert":{"renew_after":1700086400000},"features":["account.v1"]})");

  // Empty limits are written as {}, and an absent cert and an empty feature list not at all.
  Welcome bare = FullWelcome();
  bare.Limits = {};
  bare.Cert.reset();
  bare.Features.clear();
  const std::string text = MarshalMessage(bare).value();
  EXPECT_NE(text.find(R"("limits":{})"), std::string::npos) << text;
  EXPECT_EQ(text.find("cert"), std::string::npos) << text;
  EXPECT_EQ(text.find("features"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(text.substr(text.size() - 3), "{}}");  // limits is the last member

  Hello noFeatures = FullHello();
  noFeatures.Features.clear();
  noFeatures.Label.clear();
  EXPECT_EQ(MarshalMessage(noFeatures).value(),
            R"({"t":"hello","protos":["kep/1","kep/2"],"id":"123456786",)"
            R"("app":{"name":"Kestrova","version":"1.4.2","platform":"linux"}})");

  TurnCredentials tc;
  tc.RID = 4;
  tc.TURN = Turn();
  EXPECT_EQ(MarshalMessage(tc).value(),
            R"({"t":"turn.credentials","rid":4,"urls":["stun:stun.example.net:3478",)"
            R"("turns:relay.example.net:443?transport=tcp"],)"
            R"("username":"1700000000:dev-123456786","credential":"c2VjcmV0LWNyZWQ","ttl":86400})");

  LookupResult lr;
  lr.RID = 1;
  lr.ID = kMessagesPeer;
  EXPECT_EQ(MarshalMessage(lr).value(),
            R"({"t":"lookup.result","rid":1,"id":"987654329","online":false,"revoked":false,)"
            R"("chain":[]})");

  RelaySend rs;
  rs.To = kMessagesPeer;
  rs.Env = R"({"z":1,"a":2})";  // written as it stands, not canonicalised
  EXPECT_EQ(MarshalMessage(rs).value(), R"({"t":"relay","to":"987654329","env":{"z":1,"a":2}})");

  RelayFail rf;
  rf.To = kMessagesPeer;
  rf.SID.bytes = MessagesSeq(16);
  rf.Code = CodeTooLarge;
  EXPECT_EQ(
      MarshalMessage(rf).value(),
      R"({"t":"relay.fail","to":"987654329","sid":"AAECAwQFBgcICQoLDA0ODw","code":"too_large"})");
}

TEST(MessagesTest, ErrorRIDZeroDiffersFromNone) {
  ErrorMessage none;
  none.Code = CodeBadRequest;
  none.Message = "nope";
  ErrorMessage zero = none;
  zero.RID = 0;
  EXPECT_EQ(MarshalMessage(none).value(),
            R"({"t":"error","code":"bad_request","message":"nope","fatal":false})");
  EXPECT_EQ(MarshalMessage(zero).value(),
            R"({"t":"error","rid":0,"code":"bad_request","message":"nope","fatal":false})");
  EXPECT_FALSE(none == zero);

  auto readNone = RoundTrip(none, MessageSide::kService);
  auto readZero = RoundTrip(zero, MessageSide::kService);
  ASSERT_TRUE(readNone && readZero);
  EXPECT_FALSE(readNone->RID.has_value());
  ASSERT_TRUE(readZero->RID.has_value());
  EXPECT_EQ(*readZero->RID, 0);
}

TEST(MessagesTest, ReaderTakesAnyOrderAndIgnoresUnknownMembers) {
  const std::string in =
      R"({"features":["x.y"],"extra":{"deep":[1,2]},"limits":{"beacon_interval":30,"new":1},)"
      R"("turn":{"ttl":5,"credential":"c","username":"u","urls":["turn:h"],"more":true},)"
      R"("server_time":7,"id":"123456786","t":"welcome"})";
  auto got = ParseServerMessage(in);
  ASSERT_OK(got);
  auto* w = dynamic_cast<Welcome*>(got->get());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->ID, kMessagesID);
  EXPECT_EQ(w->ServerTime, 7);
  EXPECT_EQ(w->Limits, (Limits{0, 0, 30}));
  EXPECT_FALSE(w->Cert.has_value());
  EXPECT_EQ(w->TURN.URLs, std::vector<std::string>{"turn:h"});
  EXPECT_EQ(w->Features, std::vector<Feature>{Feature("x.y")});
  EXPECT_EQ(MarshalMessage(*w).value(),
            R"({"t":"welcome","id":"123456786","server_time":7,)"
            R"("turn":{"urls":["turn:h"],"username":"u","credential":"c","ttl":5},)"
            R"("limits":{"beacon_interval":30},"features":["x.y"]})");
}

TEST(MessagesTest, RelayEnvIsCanonicalOnceRead) {
  auto got = ParseServerMessage(
      R"({"t":"relay","from":"987654329","env":{ "b" : 1, "a" : "\u0041\/", "c":[ ] }})");
  ASSERT_OK(got);
  auto* rd = dynamic_cast<RelayDeliver*>(got->get());
  ASSERT_NE(rd, nullptr);
  EXPECT_EQ(rd->From, kMessagesPeer);
  EXPECT_EQ(rd->Env, R"({"a":"A/","b":1,"c":[]})");
}

TEST(MessagesTest, RelayEnvelopeAccessor) {
  Envelope e;
  e.V = 1;
  for (size_t i = 0; i < e.SID.size(); ++i) e.SID[i] = static_cast<uint8_t>(i);
  e.From = kMessagesPeer;
  e.To = kMessagesID;
  e.Seq = 1;
  e.TS = 1700000000000;
  e.Type = "session.request";
  e.Body = R"({"rid":7})";
  crypto::Ed25519Key key = crypto::Ed25519Key::Generate();
  const auto seed = key.Seed();
  crypto::Bytes priv(seed.span().begin(), seed.span().end());
  const auto pub = key.Public();
  priv.insert(priv.end(), pub.begin(), pub.end());
  ASSERT_FALSE(e.Sign(priv));
  const std::string env = e.Marshal().value();

  RelaySend rs;
  rs.To = kMessagesID;
  rs.Env = env;
  auto viaSend = rs.Envelope();
  ASSERT_OK(viaSend);
  EXPECT_TRUE(*viaSend == e);

  auto got = ParseServerMessage(R"({"t":"relay","from":"987654329","env":)" + env + "}");
  ASSERT_OK(got);
  auto* rd = dynamic_cast<RelayDeliver*>(got->get());
  ASSERT_NE(rd, nullptr);
  auto viaDeliver = rd->Envelope();
  ASSERT_OK(viaDeliver);
  EXPECT_TRUE(*viaDeliver == e);
  EXPECT_FALSE(viaDeliver->Verify());

  // A relay carries any object; only the accessor insists on an envelope.
  rd->Env = R"({"v":2})";
  EXPECT_FALSE(rd->Envelope().has_value());
}

// Every type is read on its own side only; ping and pong on both.
TEST(MessagesTest, SideDispatch) {
  struct Case {
    const char* type;
    const char* sample;  // a valid message of the type
    bool service;        // read on the service side
    bool client;         // read on the client side
  };
  const Case cases[] = {
      {"hello",
       R"({"t":"hello","protos":["kep/1"],"id":"123456786",)"
       R"("app":{"name":"K","version":"1","platform":"linux"}})",
       false, true},
      {"auth",
       R"({"t":"auth","sig":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA)"
       R"(AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})",
       false, true},
      {"lookup", R"({"t":"lookup","rid":1,"id":"987654329"})", false, true},
      {"turn.refresh", R"({"t":"turn.refresh","rid":1})", false, true},
      {"presence.sync", R"({"t":"presence.sync","rid":1})", false, true},
      {"session.beacon",
       R"({"t":"session.beacon","sid":"AAECAwQFBgcICQoLDA0ODw","role":"host","phase":"start",)"
       R"("mode":"screen","route":"p2p","client":{"version":"1.2.3","platform":"linux"}})",
       false, true},
      {"challenge",
       R"({"t":"challenge","nonce":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",)"
       R"("server_time":1,"proto":"kep/1"})",
       true, false},
      {"welcome",
       R"({"t":"welcome","id":"123456786","server_time":1,)"
       R"("turn":{"urls":["stun:a"],"username":"u","credential":"c","ttl":1},"limits":{}})",
       true, false},
      {"lookup.result",
       R"({"t":"lookup.result","rid":1,"id":"987654329","online":true,"revoked":false,"chain":[]})",
       true, false},
      {"turn.credentials",
       R"({"t":"turn.credentials","rid":1,"urls":["turn:a"],)"
       R"("username":"u","credential":"c","ttl":1})",
       true, false},
      {"relay.fail",
       R"({"t":"relay.fail","to":"987654329","sid":"AAECAwQFBgcICQoLDA0ODw","code":"offline"})",
       true, false},
      {"presence", R"({"t":"presence","full":true,"devices":[]})", true, false},
      {"account.state", R"({"t":"account.state","signed_in":false})", true, false},
      {"account.changed", R"({"t":"account.changed","scope":"book"})", true, false},
      {"error", R"({"t":"error","code":"internal","message":"","fatal":true})", true, false},
      {"ping", R"({"t":"ping","ts":-1})", true, true},
      {"pong", R"({"t":"pong","ts":1})", true, true},
  };
  for (const Case& c : cases) {
    for (MessageSide side : {MessageSide::kService, MessageSide::kClient}) {
      const bool reads = side == MessageSide::kService ? c.service : c.client;
      auto got = parseMessage(c.sample, side);
      if (reads) {
        ASSERT_TRUE(got) << c.type << ": " << got.error().Text();
        EXPECT_EQ((*got)->MessageType(), c.type);
        continue;
      }
      ASSERT_FALSE(got) << c.type;
      const std::string want =
          side == MessageSide::kService
              ? base::Sprintf("signaling message: %q is not sent by the server: kep: bad message",
                              c.type)
              : base::Sprintf("signaling message: %q is not sent by a client: kep: bad message",
                              c.type);
      EXPECT_EQ(got.error().Text(), want);
      EXPECT_THAT(got.error(), testing::IsError(ErrBadMessage));
      EXPECT_FALSE(base::Is(got.error(), ErrUnknownType));
    }
  }

  // The one wire name used in both directions reads into a different record per side.
  auto deliver =
      ParseServerMessage(R"({"t":"relay","from":"987654329","to":"123456786","env":{}})");
  ASSERT_OK(deliver);
  EXPECT_NE(dynamic_cast<RelayDeliver*>(deliver->get()), nullptr);
  auto send = parseMessage(R"({"t":"relay","from":"987654329","to":"123456786","env":{}})",
                           MessageSide::kClient);
  ASSERT_OK(send);
  EXPECT_NE(dynamic_cast<RelaySend*>(send->get()), nullptr);
  EXPECT_FALSE(ParseServerMessage(R"({"t":"relay","to":"123456786","env":{}})"));
}

TEST(MessagesTest, UnknownTypeWrapsOnlyErrUnknownType) {
  for (MessageSide side : {MessageSide::kService, MessageSide::kClient}) {
    for (const char* in : {R"({"t":"presence.v2","x":1})", R"({"t":""})", R"({"t":"Hello"})"}) {
      auto got = parseMessage(in, side);
      ASSERT_FALSE(got) << in;
      EXPECT_THAT(got.error(), testing::IsError(ErrUnknownType)) << in;
      EXPECT_FALSE(base::Is(got.error(), ErrBadMessage)) << in;
      EXPECT_EQ(ErrorCode(got.error()), CodeUnsupported);
    }
  }
  EXPECT_EQ(ParseServerMessage(R"({"t":"presence.v2"})").error().Text(),
            "signaling message: type \"presence.v2\": kep: unknown message type");
}

// The value of an "env" member exactly filling the message to size bytes.
std::string RelayOfSize(size_t size, std::string_view key) {
  const std::string head = R"({"t":"relay",")" + std::string(key) + R"(":"987654329","env":{"p":")";
  const std::string tail = R"("}})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(MessagesTest, SizeBoundary) {
  const std::string exact = RelayOfSize(65536, "from");
  ASSERT_EQ(exact.size(), 65536u);
  auto got = ParseServerMessage(exact);
  ASSERT_OK(got);

  // One byte more fails before any parsing: the input is not even valid JSON.
  std::string over = RelayOfSize(65537, "from");
  over.back() = ',';
  auto tooBig = ParseServerMessage(over);
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().Text(),
            "signaling message: 65537 bytes, limit 65536: kep: message too large");
  EXPECT_THAT(tooBig.error(), testing::IsError(ErrMessageTooLarge));
  EXPECT_FALSE(base::Is(tooBig.error(), ErrBadMessage));

  // The same bound on the writer.
  const std::string sendExact = RelayOfSize(65536, "to");
  const size_t envAt = sendExact.find(R"("env":)") + 6;
  RelaySend rs;
  rs.To = kMessagesPeer;
  rs.Env = sendExact.substr(envAt, sendExact.size() - envAt - 1);
  auto written = MarshalMessage(rs);
  ASSERT_OK(written);
  EXPECT_EQ(*written, sendExact);
  rs.Env.insert(rs.Env.begin() + 6, 'x');
  auto over2 = MarshalMessage(rs);
  ASSERT_FALSE(over2);
  EXPECT_EQ(over2.error().Text(),
            "marshal message relay: 65537 bytes, limit 65536: kep: message too large");
  EXPECT_THAT(over2.error(), testing::IsError(ErrMessageTooLarge));
}

TEST(MessagesTest, MarshalRefusesNilAndInvalid) {
  auto nil = MarshalMessage(static_cast<const Message*>(nullptr));
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().Text(), "marshal message: nil: kep: bad message");
  EXPECT_THAT(nil.error(), testing::IsError(ErrBadMessage));

  Lookup l;
  l.RID = 1;
  l.ID = "123456787";
  auto bad = MarshalMessage(l);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "marshal message: lookup: id \"123456787\": kep: bad message: kep: invalid device ID");
  EXPECT_THAT(bad.error(), testing::IsError(ErrBadMessage));
  EXPECT_THAT(bad.error(), testing::IsError(ErrInvalidID));
}

// The validation texts, in each type's order; the reader returns the same texts.
TEST(MessagesTest, ValidationRefusals) {
  testutil::RefusalTable table;
  auto add = [&](auto m, std::string text, bool invalidID = false) {
    table.Add(std::move(m), std::move(text), invalidID);
  };

  {
    Hello h = FullHello();
    h.Protos = {};
    add(h, "hello: protos has 0 items, want 1..32: kep: bad message");
    h = FullHello();
    h.Protos = {"kep/1", "kep/01"};
    add(h, "hello: protos: \"kep/01\" is not kep/N: kep: bad message");
    h = FullHello();
    h.ID = "12345678";
    h.Label = std::string("\xE2\x80\xAE", 3);  // the id is checked first
    add(h, "hello: id \"12345678\": kep: bad message: kep: invalid device ID", true);
    h = FullHello();
    h.Features = {Feature("a"), Feature("a")};
    add(h, "hello: features: duplicate \"a\": kep: bad message");
    h = FullHello();
    h.Label = "evil\xE2\x80\xAEtxt";
    h.App.name = "";  // the label is checked before the app
    add(h, "hello: label must be 1..64 code points without control characters: kep: bad message");
    h = FullHello();
    h.Label = std::string(65, 'a');
    add(h, "hello: label must be 1..64 code points without control characters: kep: bad message");
    h = FullHello();
    h.App.platform = "Linux";
    add(h, "hello: app platform \"Linux\": kep: bad message");
  }
  {
    Auth a;
    a.Sig.bytes = MessagesSeq(63);
    add(a, "auth: sig is 63 bytes, want 64: kep: bad message");
  }
  {
    Lookup l;
    l.RID = -1;
    l.ID = kMessagesPeer;
    add(l, "lookup: rid -1 outside [0, 2^53-1]: kep: bad message");
    l.RID = 1;
    l.ID = "987-654-329";
    add(l, "lookup: id \"987-654-329\": kep: bad message: kep: invalid device ID", true);
    TurnRefresh t;
    t.RID = kMessagesMax + 1;
    add(t, "turn.refresh: rid 9007199254740992 outside [0, 2^53-1]: kep: bad message");
    PresenceSync ps;
    ps.RID = -2;
    add(ps, "presence.sync: rid -2 outside [0, 2^53-1]: kep: bad message");
  }
  {
    RelaySend r;
    r.To = "1";
    r.Env = "{}";
    add(r, "relay: to \"1\": kep: bad message: kep: invalid device ID", true);
    r.To = kMessagesPeer;
    for (const char* env : {"[]", "5", "\"s\"", "null"}) {
      r.Env = env;
      add(r, "relay: env must be an object: kep: bad message");
    }
    r.Env = "{\"p\":\"" + std::string(65536 - 7, 'x') + "\"}";
    add(r, "relay: env is 65537 bytes, limit 65536: kep: envelope too large");
    r.Env = "{\"a\":1} {}";
    add(r, "relay: env: kep: bad message: json at offset 8: trailing data: kep: invalid JSON");
    r.Env = "{\"a\":1.5}";
    add(r, "relay: env: kep: bad message: json at offset 6: non-integer number: kep: invalid JSON");
    RelayDeliver d;
    d.From = "";
    d.Env = "{}";
    add(d, "relay: from \"\": kep: bad message: kep: invalid device ID", true);
  }
  {
    Ping p;
    p.TS = kMessagesMax + 1;
    add(p, "ping: ts 9007199254740992: kep: bad message");
    Pong q;
    q.TS = -kMessagesMax - 1;
    add(q, "pong: ts -9007199254740992: kep: bad message");
  }
  {
    Challenge c;
    c.Nonce.bytes = MessagesSeq(31);
    c.ServerTime = -1;
    c.Proto = "kep/0";
    add(c, "challenge: nonce is 31 bytes, want 32: kep: bad message");
    c.Nonce.bytes = MessagesSeq(32);
    add(c, "challenge: server_time -1: kep: bad message");
    c.ServerTime = 1;
    add(c, "challenge: proto \"kep/0\": kep: bad message");
  }
  {
    Welcome w = FullWelcome();
    w.ID = "000000000";
    add(w, "welcome: id \"000000000\": kep: bad message: kep: invalid device ID", true);
    w = FullWelcome();
    w.ServerTime = -1;
    add(w, "welcome: server_time -1: kep: bad message");
    for (Limits l : {Limits{-1, 0, 0}, Limits{0, -1, 0}, Limits{0, 0, -1}, Limits{0, 0, 3601},
                     Limits{kMessagesMax + 1, 0, 0}}) {
      w = FullWelcome();
      w.Limits = l;
      add(w, "welcome: limits out of range: kep: bad message");
    }
    w = FullWelcome();
    w.Cert = CertInfo{-1};
    add(w, "welcome: cert.renew_after -1: kep: bad message");
    w = FullWelcome();
    w.Features = {Feature("Account")};
    add(w, "welcome: features: invalid \"Account\": kep: bad message");
    w = FullWelcome();
    w.TURN.URLs.clear();
    add(w, "welcome: 0 TURN URLs, want 1..16: kep: bad message");
    w.TURN.URLs.assign(17, "stun:a");
    add(w, "welcome: 17 TURN URLs, want 1..16: kep: bad message");
    w.TURN.URLs = {"stun:a", "http://relay", "bad"};
    add(w, "welcome: TURN URL \"http://relay\": kep: bad message");
    w.TURN.URLs = {"turn:" + std::string(508, 'h')};
    add(w, "welcome: TURN URL \"turn:" + std::string(508, 'h') + "\": kep: bad message");
    w.TURN.URLs = {"turn:a b"};
    add(w, "welcome: TURN URL \"turn:a b\": kep: bad message");
    w.TURN.URLs = {"turns:" + std::string(506, 'h')};  // 512 bytes pass
    w.TURN.TTL = 0;
    add(w, "welcome: TURN ttl 0: kep: bad message");
  }
  {
    LookupResult l;
    l.RID = 1;
    l.ID = kMessagesPeer;
    l.Platform = "Windows";
    add(l, "lookup.result: platform \"Windows\": kep: bad message");
    l.Platform = "windows";
    l.Label = "a\nb";
    add(l,
        "lookup.result: label must be 1..64 code points without control characters: "
        "kep: bad message");
    l.Label = "";
    l.Chain.assign(5, MessagesSeq(3));
    add(l, "lookup.result: chain has 5 items: kep: bad message");
    l.Chain = {MessagesSeq(3), {}};
    add(l, "lookup.result: chain item 1 is 0 bytes, want 1..8192: kep: bad message");
    l.Chain = {MessagesSeq(8193)};
    add(l, "lookup.result: chain item 0 is 8193 bytes, want 1..8192: kep: bad message");
  }
  {
    TurnCredentials t;
    t.RID = -1;
    t.TURN = Turn();
    add(t, "turn.credentials: rid -1 outside [0, 2^53-1]: kep: bad message");
    t.RID = 1;
    t.TURN.Credential.clear();
    add(t, "turn.credentials: TURN credential: kep: bad message");
  }
  {
    RelayFail f;
    f.To = "12345678a";
    f.SID.bytes = MessagesSeq(15);
    f.Code = CodeBusy;
    add(f, "relay.fail: to \"12345678a\": kep: bad message: kep: invalid device ID", true);
    f.To = kMessagesPeer;
    add(f, "relay.fail: sid is 15 bytes, want 16: kep: bad message");
    f.SID.bytes = MessagesSeq(16);
    add(f, "relay.fail: code \"busy\": kep: bad message");
    f.Code = CodeBlocked;
    f.Reason = RelayFailReason("too_many");
    add(f, "relay.fail: reason \"too_many\": kep: bad message");
    f.Reason = RelayFailRateLimited;
    f.RetryAfter = -1;
    add(f, "relay.fail: retry_after -1: kep: bad message");
  }
  {
    ErrorMessage e;
    e.RID = -1;
    e.Code = Code("Bad");
    add(e, "error: rid -1 outside [0, 2^53-1]: kep: bad message");
    e.RID = 0;
    add(e, "error: code \"Bad\": kep: bad message");
    e.Code = Code("brand_new.code");  // any token passes
    e.Message = std::string(1025, 'm');
    add(e, "error: message too long or has control characters: kep: bad message");
    e.Message = "line\u2028break";
    add(e, "error: message too long or has control characters: kep: bad message");
  }

  table.Check({ErrBadMessage, ErrEnvelopeTooLarge});
}

TEST(MessagesTest, ValidBoundaryValuesPass) {
  Welcome w = FullWelcome();
  w.Limits = {kMessagesMax, kMessagesMax, 3600};
  w.Cert = CertInfo{kMessagesMax};
  w.ServerTime = kMessagesMax;
  w.TURN.URLs.assign(16, "turns:" + std::string(506, 'h'));
  w.TURN.Username = std::string(512, 'u');
  w.TURN.Credential = std::string(512, 'c');
  w.TURN.TTL = kMessagesMax;
  w.Features.clear();
  for (int i = 0; i < 32; ++i) w.Features.emplace_back("f" + std::to_string(i));
  ExpectRoundTrip(w, MessageSide::kService);

  ErrorMessage e;
  e.Code = Code("x-1");
  e.Message = std::string(1024, 'm');
  ExpectRoundTrip(e, MessageSide::kService);

  LookupResult l;
  l.RID = 1;
  l.ID = kMessagesPeer;
  l.Chain.assign(4, MessagesSeq(8192 - 100));
  l.Label = std::string(64, 'L');
  ExpectRoundTrip(l, MessageSide::kService);
}

// The TURN username and credential never appear in an error, whichever rule refuses them.
TEST(MessagesTest, TURNSecretsStayOutOfErrors) {
  const std::string user = "secret-user name";
  const std::string cred = "secret-cred\x01";
  for (int which = 0; which < 2; ++which) {
    TURNInfo t = Turn();
    (which == 0 ? t.Username : t.Credential) = which == 0 ? user : cred;
    Welcome w = FullWelcome();
    w.TURN = t;
    TurnCredentials c;
    c.RID = 1;
    c.TURN = t;
    for (const Message* m : {static_cast<const Message*>(&w), static_cast<const Message*>(&c)}) {
      auto out = MarshalMessage(m);
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().Text().find("secret"), std::string::npos) << out.error().Text();
    }
  }
  // The same through the reader.
  for (const char* in : {
           R"({"t":"turn.credentials","rid":1,"urls":["turn:a"],)"
           R"("username":"secret u","credential":"c","ttl":1})",
           R"({"t":"turn.credentials","rid":1,"urls":["turn:a"],)"
           R"("username":"u","credential":"secret\t","ttl":1})",
           R"({"t":"welcome","id":"123456786","server_time":1,"limits":{},)"
           R"("turn":{"urls":["turn:a"],"username":"secret\u0000",)"
           R"("credential":"secret c","ttl":1}})",
       }) {
    auto got = ParseServerMessage(in);
    ASSERT_FALSE(got) << in;
    EXPECT_EQ(got.error().Text().find("secret"), std::string::npos) << got.error().Text();
  }
}

// Failures of the reader before validation: framing, "t", members.
TEST(MessagesTest, ReadingRefusals) {
  struct Case {
    MessageSide side;
    std::string in;
    std::string text;  // exact, or a prefix when it ends in "..."
  };
  const MessageSide S = MessageSide::kService;
  const MessageSide C = MessageSide::kClient;
  const Case cases[] = {
      {S, "{}", "signaling message: field \"t\" must be a string: kep: bad message"},
      {C, R"({"t":5})", "signaling message: field \"t\" must be a string: kep: bad message"},
      {S, R"({"t":null})", "signaling message: field \"t\" must be a string: kep: bad message"},
      {S, "[]", "signaling message: not a JSON object: kep: bad message"},
      {S, "", "signaling message: kep: bad message: json at offset 0: ..."},
      {S, R"({"t":"ping","ts":9007199254740992})",
       "signaling message: kep: bad message: json at offset 33: integer outside ±(2^53-1): "
       "kep: invalid JSON"},
      {S, R"({"t":"ping","ts":1.0})",
       "signaling message: kep: bad message: json at offset 18: non-integer number: "
       "kep: invalid JSON"},
      {C, R"({"t":"pong","ts":"1"})", "pong: field \"ts\": must be an integer: kep: bad message"},
      {C, R"({"t":"pong"})", "pong: field \"ts\": missing: kep: bad message"},
      // A missing member is reported, not a later mistyped one.
      {S, R"({"t":"challenge","server_time":"x","proto":5})",
       "challenge: field \"nonce\": missing: kep: bad message"},
      {S, R"({"t":"challenge","nonce":"AAAA","server_time":1,"proto":"kep/1"})",
       "challenge: field \"nonce\": decode base64url: got 3 bytes, want 32: kep: invalid "
       "base64url: "
       "kep: bad message"},
      {C, R"({"t":"auth","sig":"AA=="})",
       "auth: field \"sig\": decode base64url: invalid character at offset 2: "
       "kep: invalid base64url: kep: bad message"},
      {C, R"({"t":"hello","id":"123456786","app":{"name":"K","version":"1","platform":"linux"}})",
       "hello: field \"protos\": missing: kep: bad message"},
      {C, R"({"t":"hello","protos":["kep/1"],"id":"123456786","app":{"name":"K","version":"1"}})",
       "hello: field \"platform\": missing: kep: bad message"},
      {C, R"({"t":"hello","protos":["kep/1"],"id":"123456786","app":"K"})",
       "hello: field \"app\": must be an object: kep: bad message"},
      {C,
       R"({"t":"hello","protos":["kep/1"],"id":"123456786",)"
       R"("app":{"name":"K","version":"1","platform":"linux"},"label":7})",
       "hello: field \"label\": must be a string: kep: bad message"},
      {S,
       R"({"t":"welcome","id":"123456786","server_time":1,)"
       R"("turn":{"urls":["stun:a"],"username":"u","credential":"c","ttl":1},)"
       R"("limits":{"beacon_interval":3601}})",
       "welcome: field \"beacon_interval\": 3601 outside [0, 3600]: kep: bad message"},
      {S,
       R"({"t":"welcome","id":"123456786","server_time":1,)"
       R"("turn":{"urls":["stun:a"],"username":"u","credential":"c","ttl":1}})",
       "welcome: field \"limits\": missing: kep: bad message"},
      {S,
       R"({"t":"welcome","id":"123456786","server_time":1,"limits":{},)"
       R"("turn":{"urls":["stun:a"],"username":"u","credential":"c","ttl":0}})",
       "welcome: field \"ttl\": 0 outside [1, 9007199254740991]: kep: bad message"},
      {S,
       R"({"t":"welcome","id":"123456786","server_time":1,"limits":{},)"
       R"("turn":{"urls":["stun:a","stun:b","stun:c","stun:d","stun:e","stun:f","stun:g","stun:h",)"
       R"("stun:i","stun:j","stun:k","stun:l","stun:m","stun:n","stun:o","stun:p","stun:q"],)"
       R"("username":"u","credential":"c","ttl":1}})",
       "welcome: field \"urls\": 17 items, limit 16: kep: bad message"},
      {S,
       R"({"t":"welcome","id":"123456786","server_time":1,"limits":{},)"
       R"("turn":{"urls":["stun:a"],"username":"u","credential":"c","ttl":1},"cert":{}})",
       "welcome: field \"renew_after\": missing: kep: bad message"},
      {S,
       R"({"t":"welcome","id":"123456786","server_time":1,"limits":{},)"
       R"("turn":{"urls":["ftp:a"],"username":"u","credential":"c","ttl":1}})",
       "welcome: TURN URL \"ftp:a\": kep: bad message"},
      {S, R"({"t":"lookup.result","rid":1,"id":"987654329","online":true,"revoked":false})",
       "lookup.result: field \"chain\": missing: kep: bad message"},
      {S,
       R"({"t":"lookup.result","rid":1,"id":"987654329","online":true,"revoked":false,)"
       R"("chain":["AQ","AQ","AQ","AQ","AQ"]})",
       "lookup.result: field \"chain\": 5 items, limit 4: kep: bad message"},
      {S, R"({"t":"lookup.result","rid":1,"id":"987654329","online":1,"revoked":false,"chain":[]})",
       "lookup.result: field \"online\": must be a boolean: kep: bad message"},
      {S, R"({"t":"relay","from":"987654329","env":[1]})",
       "relay: env must be an object: kep: bad message"},
      {C, R"({"t":"relay","to":"987654329","env":5})",
       "relay: env must be an object: kep: bad message"},
      {C, R"({"t":"relay","to":"987654329"})", "relay: field \"env\": missing: kep: bad message"},
      {S, R"({"t":"relay","from":"987654329","env":{"x":0.5}})",
       "signaling message: kep: bad message: json at offset 44: non-integer number: "
       "kep: invalid JSON"},
      {S, R"({"t":"relay.fail","to":"987654329","sid":"AAECAwQFBgcICQoLDA0ODw","code":"busy"})",
       "relay.fail: code \"busy\": kep: bad message"},
      {S,
       R"({"t":"relay.fail","to":"987654329","sid":"AAECAwQFBgcICQoLDA0ODw","code":"offline",)"
       R"("retry_after":-1})",
       "relay.fail: field \"retry_after\": -1 outside [0, 9007199254740991]: kep: bad message"},
      {S, R"({"t":"error","code":"Internal","message":"","fatal":true})",
       "error: code \"Internal\": kep: bad message"},
      {S, R"({"t":"error","code":"internal","message":""})",
       "error: field \"fatal\": missing: kep: bad message"},
      {S, R"({"t":"error","rid":-1,"code":"internal","message":"","fatal":true})",
       "error: field \"rid\": -1 outside [0, 9007199254740991]: kep: bad message"},
      {C, R"({"t":"lookup","rid":1,"id":"987654328"})",
       "lookup: id \"987654328\": kep: bad message: kep: invalid device ID"},
  };
  for (const Case& c : cases) {
    auto got = parseMessage(c.in, c.side);
    ASSERT_FALSE(got) << c.in;
    const std::string& text = got.error().Text();
    if (c.text.ends_with("...")) {
      EXPECT_TRUE(text.starts_with(c.text.substr(0, c.text.size() - 3))) << text;
      EXPECT_THAT(got.error(), testing::IsError(ErrInvalidJSON)) << text;
    } else {
      EXPECT_EQ(text, c.text) << c.in;
    }
    EXPECT_THAT(got.error(), testing::IsError(ErrBadMessage)) << c.in;
    EXPECT_FALSE(base::Is(got.error(), ErrUnknownType)) << c.in;
  }
}

TEST(MessagesTest, LenientReads) {
  // An unknown relay.fail reason is dropped, and the message still reads.
  auto rf = ParseServerMessage(
      R"({"t":"relay.fail","to":"987654329","sid":"AAECAwQFBgcICQoLDA0ODw","code":"rate_limited",)"
      R"("reason":"quota_exceeded","retry_after":0})");
  ASSERT_OK(rf);
  auto* f = dynamic_cast<RelayFail*>(rf->get());
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->Reason.empty());
  EXPECT_EQ(f->RetryAfter, 0);

  // Any error code of the token form is accepted, also one this version does not know.
  auto em = ParseServerMessage(R"({"t":"error","code":"new_code.v2","message":"m","fatal":false})");
  ASSERT_OK(em);
  EXPECT_EQ(dynamic_cast<ErrorMessage*>(em->get())->Code, Code("new_code.v2"));
}

TEST(MessagesTest, HasFeature) {
  const std::vector<Feature> list = {Feature("account.v1"), Feature("session.beacon.v1")};
  EXPECT_TRUE(HasFeature(list, FeatureAccountV1));
  EXPECT_TRUE(HasFeature(list, "session.beacon.v1"));
  EXPECT_FALSE(HasFeature(list, "account.v"));
  EXPECT_FALSE(HasFeature(list, "Account.v1"));
  EXPECT_FALSE(HasFeature(list, "account.v1 "));
  EXPECT_FALSE(HasFeature({}, FeatureAccountV1));
}

TEST(MessagesTest, CheckTS) {
  EXPECT_FALSE(checkTS("ping", kMessagesMax));
  EXPECT_FALSE(checkTS("ping", -kMessagesMax));
  EXPECT_FALSE(checkTS("ping", 0));
  base::Error err = checkTS("pong", INT64_MIN);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "pong: ts -9223372036854775808: kep: bad message");
}

}  // namespace
}  // namespace kestrova::kep
