#include "kep/session.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "kep/b64u.h"
#include "kep/control.h"
#include "testing/error_matchers.h"

namespace kestrova::kep {
namespace {

using Changes = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A JSON object from raw member texts; a change with no value removes the member.
std::string SessionObj(std::map<std::string, std::string> members, const Changes& changes) {
  for (const auto& [k, v] : changes) {
    if (v) {
      members[k] = *v;
    } else {
      members.erase(k);
    }
  }
  std::string out = "{";
  for (const auto& [k, v] : members) {
    if (out.size() > 1) out += ',';
    out += '"' + k + "\":" + v;
  }
  return out + "}";
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

std::string StrList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const std::string& s : items) {
    if (out.size() > 1) out += ',';
    out += Quoted(s);
  }
  return out + "]";
}

std::string SessionRepeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

const std::map<std::string, std::string> kRequest = {
    {"viewer_name", R"("Alice")"},
    {"caps", R"(["screen.view","input.control"])"},
    {"client", R"({"app":"kestrova","version":"1.2.3","platform":"linux"})"},
    {"protos", R"(["kep/1"])"},
    {"features", R"(["chat.v1"])"},
    {"chain", R"(["AQID","BAU"])"},
    {"reason", R"("printer setup")"},
};

const std::map<std::string, std::string> kAccept = {
    {"proto", R"("kep/1")"},        {"granted", R"(["screen.view","input.control"])"},
    {"host_name", R"("Bob's PC")"}, {"features", R"([])"},
    {"chain", R"(["AQID"])"},
};

const std::map<std::string, std::string> kCandidate = {
    {"candidate", R"("candidate:1 1 udp 2122260223 192.0.2.1 54321 typ host")"},
    {"sdp_mid", R"("0")"},
    {"sdp_mline_index", "0"},
    {"ufrag", R"("abcd")"},
};

struct ParseCase {
  std::string name;
  std::string type;
  std::string body;
  // Empty: the body is accepted. Otherwise the exact error text.
  std::string want;
};

void RunParseCases(const std::vector<ParseCase>& cases) {
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseSessionBody(c.type, c.body);
    if (c.want.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ((*got)->SessionType(), c.type);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
    EXPECT_THAT(got.error(), testing::IsError(ErrBadMessage));
    EXPECT_EQ(ErrorCode(got.error()), "bad_request");
  }
}

TEST(SessionBodyTest, RequestLimits) {
  const std::string t = "session.request";
  const std::string chain8192 = Quoted(EncodeB64u(crypto::Bytes(8192, 7)));
  const std::string chain8193 = Quoted(EncodeB64u(crypto::Bytes(8193, 7)));
  std::vector<std::string> caps33(33, "screen.view");
  RunParseCases({
      {"valid", t, SessionObj(kRequest, {}), ""},
      {"features missing", t, SessionObj(kRequest, {{"features", std::nullopt}}),
       R"(session.request: field "features": missing: kep: bad message)"},
      {"features empty", t, SessionObj(kRequest, {{"features", "[]"}}), ""},
      {"reason absent", t, SessionObj(kRequest, {{"reason", std::nullopt}}), ""},
      {"reason empty", t, SessionObj(kRequest, {{"reason", R"("")"}}), ""},
      {"viewer_name not a string", t, SessionObj(kRequest, {{"viewer_name", "1"}, {"caps", "[]"}}),
       R"(session.request: field "viewer_name": must be a string: kep: bad message)"},
      {"viewer_name 64 code points", t,
       SessionObj(kRequest, {{"viewer_name", Quoted(SessionRepeat("é", 64))}}), ""},
      {"viewer_name 65 code points", t,
       SessionObj(kRequest, {{"viewer_name", Quoted(SessionRepeat("é", 65))}}),
       "session.request: viewer_name must be 1..64 code points without control characters: "
       "kep: bad message"},
      {"viewer_name with tab", t, SessionObj(kRequest, {{"viewer_name", R"("A\tB")"}}),
       "session.request: viewer_name must be 1..64 code points without control characters: "
       "kep: bad message"},
      {"caps 33", t, SessionObj(kRequest, {{"caps", StrList(caps33)}}),
       R"(session.request: field "caps": 33 items, limit 32: kep: bad message)"},
      {"caps empty", t, SessionObj(kRequest, {{"caps", "[]"}}),
       "session.request: caps is empty: kep: bad message"},
      {"caps unknown", t, SessionObj(kRequest, {{"caps", R"(["screen.view","screen.edit"])"}}),
       R"(session.request: caps: unknown capability "screen.edit": kep: bad message)"},
      {"caps duplicate", t, SessionObj(kRequest, {{"caps", R"(["fs.browse","fs.browse"])"}}),
       R"(session.request: caps: duplicate "fs.browse": kep: bad message)"},
      {"caps item not a string", t, SessionObj(kRequest, {{"caps", R"(["screen.view",3])"}}),
       R"(session.request: field "caps": item 1 must be a string: kep: bad message)"},
      {"client not an object", t, SessionObj(kRequest, {{"client", R"("kestrova")"}}),
       R"(session.request: field "client": must be an object: kep: bad message)"},
      {"client app missing", t,
       SessionObj(kRequest, {{"client", R"({"version":"1","platform":"x"})"}}),
       R"(session.request: field "app": missing: kep: bad message)"},
      {"client app with space", t,
       SessionObj(kRequest, {{"client", R"({"app":"a b","version":"1","platform":"x"})"}}),
       R"(session.request: app name "a b": kep: bad message)"},
      {"client version 65 bytes", t,
       SessionObj(kRequest, {{"client", R"({"app":"a","version":")" + std::string(65, 'v') +
                                            R"(","platform":"x"})"}}),
       R"(session.request: app version ")" + std::string(65, 'v') + R"(": kep: bad message)"},
      {"client platform capital", t,
       SessionObj(kRequest, {{"client", R"({"app":"a","version":"1","platform":"Linux"})"}}),
       R"(session.request: app platform "Linux": kep: bad message)"},
      {"client platform starts with separator", t,
       SessionObj(kRequest, {{"client", R"({"app":"a","version":"1","platform":"_x"})"}}),
       R"(session.request: app platform "_x": kep: bad message)"},
      {"protos empty", t, SessionObj(kRequest, {{"protos", "[]"}}),
       "session.request: protos has 0 items, want 1..32: kep: bad message"},
      {"protos leading zero", t, SessionObj(kRequest, {{"protos", R"(["kep/01"])"}}),
       R"(session.request: protos: "kep/01" is not kep/N: kep: bad message)"},
      {"protos zero", t, SessionObj(kRequest, {{"protos", R"(["kep/0"])"}}),
       R"(session.request: protos: "kep/0" is not kep/N: kep: bad message)"},
      {"protos ten digits", t, SessionObj(kRequest, {{"protos", R"(["kep/1234567890"])"}}),
       R"(session.request: protos: "kep/1234567890" is not kep/N: kep: bad message)"},
      {"protos nine digits", t, SessionObj(kRequest, {{"protos", R"(["kep/1","kep/123456789"])"}}),
       ""},
      {"protos duplicate", t, SessionObj(kRequest, {{"protos", R"(["kep/2","kep/2"])"}}),
       R"(session.request: protos: duplicate "kep/2": kep: bad message)"},
      {"feature starts with dot", t, SessionObj(kRequest, {{"features", R"([".x"])"}}),
       R"(session.request: features: invalid ".x": kep: bad message)"},
      {"feature starts with dash", t, SessionObj(kRequest, {{"features", R"(["-x"])"}}),
       R"(session.request: features: invalid "-x": kep: bad message)"},
      {"feature ends with separators", t,
       SessionObj(kRequest, {{"features", R"(["x.","y-","z_"])"}}), ""},
      {"feature duplicate", t, SessionObj(kRequest, {{"features", R"(["a","a"])"}}),
       R"(session.request: features: duplicate "a": kep: bad message)"},
      {"reason 140 code points", t,
       SessionObj(kRequest, {{"reason", Quoted(SessionRepeat("ж", 140))}}), ""},
      {"reason 141 code points", t,
       SessionObj(kRequest, {{"reason", Quoted(SessionRepeat("ж", 141))}}),
       "session.request: reason must be at most 140 code points without control or "
       "bidirectional formatting characters: kep: bad message"},
      {"reason with override", t, SessionObj(kRequest, {{"reason", R"("a\u202eb")"}}),
       "session.request: reason must be at most 140 code points without control or "
       "bidirectional formatting characters: kep: bad message"},
      {"reason not a string", t, SessionObj(kRequest, {{"reason", "null"}}),
       R"(session.request: field "reason": must be a string: kep: bad message)"},
      {"chain empty", t, SessionObj(kRequest, {{"chain", "[]"}}),
       R"(session.request: field "chain": must not be empty: kep: bad message)"},
      {"chain five", t, SessionObj(kRequest, {{"chain", StrList({"AQ", "AQ", "AQ", "AQ", "AQ"})}}),
       R"(session.request: field "chain": 5 items, limit 4: kep: bad message)"},
      {"chain four", t, SessionObj(kRequest, {{"chain", StrList({"AQ", "AQ", "AQ", "AQ"})}}), ""},
      {"chain item 8192 bytes", t, SessionObj(kRequest, {{"chain", "[" + chain8192 + "]"}}), ""},
      {"chain item 8193 bytes", t, SessionObj(kRequest, {{"chain", R"(["AQ",)" + chain8193 + "]"}}),
       R"(session.request: field "chain": item 1 is 8193 bytes, want 1..8192: kep: bad message)"},
      {"chain item empty", t, SessionObj(kRequest, {{"chain", R"([""])"}}),
       R"(session.request: field "chain": item 0 is 0 bytes, want 1..8192: kep: bad message)"},
      // Decoding errors win over validation errors, and the first member in decoding order
      // wins over later ones.
      {"decoding before validation", t,
       SessionObj(kRequest, {{"caps", "[]"}, {"chain", std::nullopt}}),
       R"(session.request: field "chain": missing: kep: bad message)"},
      {"first member first", t, SessionObj(kRequest, {{"protos", "7"}, {"client", "[]"}}),
       R"(session.request: field "client": must be an object: kep: bad message)"},
      {"unknown members ignored", t, SessionObj(kRequest, {{"extra", R"({"x":[1,2]})"}}), ""},
  });
}

TEST(SessionBodyTest, PaddedChainItemIsRefused) {
  // The table above cannot say it in one line: strict base64url refuses padding, and the
  // decoder names the item.
  auto got = ParseSessionBody("session.request", SessionObj(kRequest, {{"chain", R"(["AQ=="])"}}));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Text().starts_with(R"(session.request: field "chain": item 0: )"))
      << got.error().Text();
  EXPECT_THAT(got.error(), testing::IsError(ErrBadMessage));
}

TEST(SessionBodyTest, AcceptLimits) {
  const std::string t = "session.accept";
  RunParseCases({
      {"valid", t, SessionObj(kAccept, {}), ""},
      {"proto missing", t, SessionObj(kAccept, {{"proto", std::nullopt}}),
       R"(session.accept: field "proto": missing: kep: bad message)"},
      {"proto invalid", t, SessionObj(kAccept, {{"proto", R"("kep/0")"}}),
       R"(session.accept: proto "kep/0": kep: bad message)"},
      {"granted 33", t,
       SessionObj(kAccept, {{"granted", StrList(std::vector<std::string>(33, "x"))}}),
       R"(session.accept: field "granted": 33 items, limit 32: kep: bad message)"},
      {"granted unknown", t, SessionObj(kAccept, {{"granted", R"(["screen.view","x"])"}}),
       R"(session.accept: granted: unknown capability "x": kep: bad message)"},
      {"granted duplicate", t,
       SessionObj(kAccept, {{"granted", R"(["screen.view","screen.view"])"}}),
       R"(session.accept: granted: duplicate "screen.view": kep: bad message)"},
      {"per-item with view", t,
       SessionObj(kAccept, {{"granted", R"(["screen.view","fs.browse"])"}}),
       R"(session.accept: granted: per-item capability "fs.browse": kep: bad message)"},
      {"per-item download", t, SessionObj(kAccept, {{"granted", R"(["file.download"])"}}),
       R"(session.accept: granted: per-item capability "file.download": kep: bad message)"},
      {"per-item upload", t, SessionObj(kAccept, {{"granted", R"(["file.upload","screen.view"])"}}),
       R"(session.accept: granted: per-item capability "file.upload": kep: bad message)"},
      {"no view", t, SessionObj(kAccept, {{"granted", R"(["input.control"])"}}),
       R"(session.accept: granted lacks "screen.view": kep: bad message)"},
      {"granted empty", t, SessionObj(kAccept, {{"granted", "[]"}}),
       R"(session.accept: granted lacks "screen.view": kep: bad message)"},
      {"all non-item caps", t,
       SessionObj(kAccept, {{"granted", StrList({"audio.speak", "screen.view", "input.control",
                                                 "clipboard.read", "clipboard.write",
                                                 "audio.listen", "session.record"})}}),
       ""},
      {"host_name empty", t, SessionObj(kAccept, {{"host_name", R"("")"}}),
       "session.accept: host_name must be 1..64 code points without control characters: kep: "
       "bad message"},
      {"features missing", t, SessionObj(kAccept, {{"features", std::nullopt}}),
       R"(session.accept: field "features": missing: kep: bad message)"},
      {"features 33", t,
       SessionObj(kAccept, {{"features", StrList(std::vector<std::string>(33, "a"))}}),
       R"(session.accept: field "features": 33 items, limit 32: kep: bad message)"},
      {"chain missing", t, SessionObj(kAccept, {{"chain", std::nullopt}}),
       R"(session.accept: field "chain": missing: kep: bad message)"},
  });
}

TEST(SessionBodyTest, AcceptWithoutViewHasItsOwnSentinel) {
  auto got =
      ParseSessionBody("session.accept", SessionObj(kAccept, {{"granted", R"(["audio.listen"])"}}));
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error(), testing::IsError(ErrGrantLacksScreenView));
  EXPECT_THAT(got.error(), testing::IsError(ErrBadMessage));
  EXPECT_NE(got.error().Text().find(base::Sprintf("granted lacks %q", "screen.view")),
            std::string::npos);
  EXPECT_EQ(ErrorCode(got.error()), "bad_request");

  // Through further wrapping, as a caller sees it.
  SessionAccept a;
  a.Proto = "kep/1";
  a.Granted = {CapInputControl};
  a.HostName = "PC";
  a.Chain = {{1}};
  auto m = MarshalSessionBody(a);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(
      m.error().Text(),
      R"(marshal session body: session.accept: granted lacks "screen.view": kep: bad message)");
  const base::Error outer = base::Errorf("signalclient: accept: %w", m.error());
  EXPECT_THAT(outer, testing::IsError(ErrGrantLacksScreenView));

  // Other refusals of an accept do not carry it.
  auto other = ParseSessionBody("session.accept", SessionObj(kAccept, {{"host_name", R"("")"}}));
  ASSERT_FALSE(other.has_value());
  EXPECT_FALSE(base::Is(other.error(), ErrGrantLacksScreenView));
  auto perItem =
      ParseSessionBody("session.accept", SessionObj(kAccept, {{"granted", R"(["fs.browse"])"}}));
  ASSERT_FALSE(perItem.has_value());
  EXPECT_FALSE(base::Is(perItem.error(), ErrGrantLacksScreenView));
}

TEST(SessionBodyTest, ReasonCodes) {
  std::vector<ParseCase> cases;
  for (const char* r :
       {"busy", "denied", "paused", "blocked", "timeout", "view_only", "key_changed",
        "cert_invalid", "cert_revoked", "rate_limited", "unsupported_version"}) {
    cases.push_back({std::string("reject ") + r, "session.reject",
                     SessionObj({{"reason", Quoted(r)}}, {}), ""});
  }
  for (const char* r : {"user", "timeout"}) {
    cases.push_back({std::string("cancel ") + r, "session.cancel",
                     SessionObj({{"reason", Quoted(r)}}, {}), ""});
  }
  for (const char* r : {"user", "error", "revoked", "timeout", "host_closed"}) {
    cases.push_back(
        {std::string("end ") + r, "session.end", SessionObj({{"reason", Quoted(r)}}, {}), ""});
  }
  cases.push_back({"reject unknown", "session.reject", R"({"reason":"error"})",
                   R"(session.reject: reason "error": kep: bad message)"});
  cases.push_back({"cancel unknown", "session.cancel", R"({"reason":"busy"})",
                   R"(session.cancel: reason "busy": kep: bad message)"});
  cases.push_back({"end unknown", "session.end", R"({"reason":"USER"})",
                   R"(session.end: reason "USER": kep: bad message)"});
  cases.push_back({"end missing", "session.end", R"({})",
                   R"(session.end: field "reason": missing: kep: bad message)"});
  cases.push_back({"cancel not a string", "session.cancel", R"({"reason":1})",
                   R"(session.cancel: field "reason": must be a string: kep: bad message)"});
  RunParseCases(cases);
}

TEST(SessionBodyTest, SDPAndICELimits) {
  const std::string sdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n";
  const std::string ic = "ice.candidate";
  const std::string sdpErr =
      ": sdp must be a non-empty UTF-8 string within the envelope limit: "
      "kep: bad message";
  RunParseCases({
      {"offer", "sdp.offer", R"({"sdp":"v=0\r\n","ice_restart":true})", ""},
      {"offer without ice_restart", "sdp.offer", R"({"sdp":"v=0"})",
       R"(sdp.offer: field "ice_restart": missing: kep: bad message)"},
      {"offer ice_restart not bool", "sdp.offer", R"({"sdp":"v=0","ice_restart":0})",
       R"(sdp.offer: field "ice_restart": must be a boolean: kep: bad message)"},
      {"offer empty sdp", "sdp.offer", R"({"sdp":"","ice_restart":false})", "sdp.offer" + sdpErr},
      {"answer", "sdp.answer", R"({"sdp":"v=0 ü"})", ""},
      {"answer empty sdp", "sdp.answer", R"({"sdp":""})", "sdp.answer" + sdpErr},
      {"answer sdp missing", "sdp.answer", R"({})",
       R"(sdp.answer: field "sdp": missing: kep: bad message)"},
      {"candidate", ic, SessionObj(kCandidate, {}), ""},
      {"mline -1", ic, SessionObj(kCandidate, {{"sdp_mline_index", "-1"}}),
       R"(ice.candidate: field "sdp_mline_index": -1 outside [0, 65535]: kep: bad message)"},
      {"mline 65536", ic, SessionObj(kCandidate, {{"sdp_mline_index", "65536"}}),
       R"(ice.candidate: field "sdp_mline_index": 65536 outside [0, 65535]: kep: bad message)"},
      {"mline 65535", ic, SessionObj(kCandidate, {{"sdp_mline_index", "65535"}}), ""},
      {"mline string", ic, SessionObj(kCandidate, {{"sdp_mline_index", R"("1")"}}),
       R"(ice.candidate: field "sdp_mline_index": must be an integer: kep: bad message)"},
      {"sdp_mid empty", ic, SessionObj(kCandidate, {{"sdp_mid", R"("")"}}), ""},
      {"sdp_mid 64", ic, SessionObj(kCandidate, {{"sdp_mid", Quoted(std::string(64, 'm'))}}), ""},
      {"sdp_mid 65", ic, SessionObj(kCandidate, {{"sdp_mid", Quoted(std::string(65, 'm'))}}),
       "ice.candidate: sdp_mid: kep: bad message"},
      {"sdp_mid missing", ic, SessionObj(kCandidate, {{"sdp_mid", std::nullopt}}),
       R"(ice.candidate: field "sdp_mid": missing: kep: bad message)"},
      {"ufrag empty", ic, SessionObj(kCandidate, {{"ufrag", R"("")"}}),
       "ice.candidate: ufrag: kep: bad message"},
      {"ufrag 2049", ic, SessionObj(kCandidate, {{"ufrag", Quoted(std::string(2049, 'u'))}}),
       "ice.candidate: ufrag: kep: bad message"},
      {"candidate 2048", ic,
       SessionObj(kCandidate, {{"candidate", Quoted(std::string(2048, 'c'))}}), ""},
      {"candidate 2049", ic,
       SessionObj(kCandidate, {{"candidate", Quoted(std::string(2049, 'c'))}}),
       "ice.candidate: candidate: kep: bad message"},
      {"candidate empty", ic, SessionObj(kCandidate, {{"candidate", R"("")"}}),
       "ice.candidate: candidate: kep: bad message"},
      {"candidate DEL", ic, SessionObj(kCandidate, {{"candidate", R"("a\u007fb")"}}),
       "ice.candidate: candidate: kep: bad message"},
      {"candidate non-ASCII", ic, SessionObj(kCandidate, {{"candidate", R"("caf\u00e9")"}}),
       "ice.candidate: candidate: kep: bad message"},
      {"candidate tab", ic, SessionObj(kCandidate, {{"candidate", R"("a\tb")"}}),
       "ice.candidate: candidate: kep: bad message"},
      {"candidate checked before sdp_mid", ic,
       SessionObj(kCandidate, {{"candidate", R"("")"}, {"sdp_mid", Quoted(std::string(65, 'm'))}}),
       "ice.candidate: candidate: kep: bad message"},
      {"done", "ice.done", R"({})", ""},
      {"done with members", "ice.done", R"({"a":1,"b":[true]})", ""},
  });
}

TEST(SessionBodyTest, EnvelopeLevelFailures) {
  // Size, syntax and shape are judged before the type.
  const std::string big = R"({"x":")" + std::string(65536, 'a') + R"("})";
  auto r = ParseSessionBody("no.such.type", big);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(
      r.error().Text(),
      base::Sprintf("session body: %d bytes, limit 65536: kep: message too large", big.size()));
  EXPECT_THAT(r.error(), testing::IsError(ErrMessageTooLarge));
  EXPECT_EQ(ErrorCode(r.error()), "too_large");

  const std::string exact = R"({"x":")" + std::string(65536 - 8, 'a') + R"("})";
  ASSERT_EQ(exact.size(), 65536u);
  r = ParseSessionBody("ice.done", exact);
  EXPECT_TRUE(r.has_value());

  r = ParseSessionBody("no.such.type", "[]");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "session body: not a JSON object: kep: bad message");

  r = ParseSessionBody("no.such.type", R"({"a":1.5})");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("session body: kep: bad message: json at offset"));
  EXPECT_THAT(r.error(), testing::IsError(ErrBadMessage));
  EXPECT_THAT(r.error(), testing::IsError(ErrInvalidJSON));
  EXPECT_FALSE(base::Is(r.error(), ErrUnknownType));

  for (const char* type : {"no.such.type", "Session.Request", "session.request ", ""}) {
    r = ParseSessionBody(type, "{}");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(),
              base::Sprintf("session body: type %q: kep: unknown message type", type));
    EXPECT_THAT(r.error(), testing::IsError(ErrUnknownType));
    EXPECT_FALSE(base::Is(r.error(), ErrBadMessage));
    EXPECT_EQ(ErrorCode(r.error()), "unsupported");
  }
}

SessionRequest ValidRequest() {
  SessionRequest r;
  r.ViewerName = "Alice";
  r.Caps = {CapScreenView, CapInputControl};
  r.Client = {.App = "kestrova", .Version = "1.2.3", .Platform = "linux"};
  r.Protos = {"kep/1"};
  r.Chain = {{1, 2, 3}, {0xFB, 0xFF}};
  return r;
}

TEST(SessionBodyTest, MarshalWritesCanonicalJSONAndReadsBack) {
  SessionRequest req = ValidRequest();
  auto out = MarshalSessionBody(req);
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  // Empty features are written, an empty reason is left out.
  EXPECT_EQ(*out,
            R"({"caps":["screen.view","input.control"],"chain":["AQID","-_8"],)"
            R"("client":{"app":"kestrova","platform":"linux","version":"1.2.3"},"features":[],)"
            R"("protos":["kep/1"],"viewer_name":"Alice"})");
  auto back = ParseSessionBody("session.request", *out);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  const auto* got = dynamic_cast<const SessionRequest*>(back->get());
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->ViewerName, req.ViewerName);
  EXPECT_EQ(got->Caps, req.Caps);
  EXPECT_EQ(got->Client, req.Client);
  EXPECT_EQ(got->Protos, req.Protos);
  EXPECT_TRUE(got->Features.empty());
  EXPECT_EQ(got->Chain, req.Chain);
  EXPECT_EQ(got->Reason, "");

  req.Reason = "line\u2028sep";  // an unsafe character: refused, never written
  out = MarshalSessionBody(req);
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().Text().starts_with("marshal session body: session.request: reason "));
  req.Reason = "needs help";
  req.Features = {Feature("chat.v1")};
  out = MarshalSessionBody(req);
  ASSERT_TRUE(out.has_value());
  EXPECT_NE(out->find(R"("features":["chat.v1"],"protos":["kep/1"],"reason":"needs help",)"),
            std::string::npos);

  struct Case {
    std::unique_ptr<SessionBody> body;
    std::string want;
  };
  auto accept = std::make_unique<SessionAccept>();
  accept->Proto = "kep/1";
  accept->Granted = {CapInputControl, CapScreenView};
  accept->HostName = "Büro <PC> & \"Mac\"";
  accept->Chain = {{1, 2, 3}};
  auto reject = std::make_unique<SessionReject>();
  reject->Reason = RejectViewOnly;
  auto cancel = std::make_unique<SessionCancel>();
  cancel->Reason = CancelTimeout;
  auto end = std::make_unique<SessionEnd>();
  end->Reason = EndHostClosed;
  auto offer = std::make_unique<SDPOffer>();
  offer->SDP = "v=0\r\n";
  auto answer = std::make_unique<SDPAnswer>();
  answer->SDP = "v=0\r\na=x\r\n";
  auto cand = std::make_unique<ICECandidate>();
  cand->Candidate = "candidate:1 1 udp 1 192.0.2.1 9 typ host";
  cand->SDPMLineIndex = 3;
  cand->Ufrag = "uf";
  std::vector<Case> cases;
  cases.push_back({std::move(accept),
                   R"({"chain":["AQID"],"features":[],"granted":["input.control","screen.view"],)"
                   R"("host_name":"Büro <PC> & \"Mac\"","proto":"kep/1"})"});
  cases.push_back({std::move(reject), R"({"reason":"view_only"})"});
  cases.push_back({std::move(cancel), R"({"reason":"timeout"})"});
  cases.push_back({std::move(end), R"({"reason":"host_closed"})"});
  cases.push_back({std::move(offer), R"({"ice_restart":false,"sdp":"v=0\r\n"})"});
  cases.push_back({std::move(answer), R"({"sdp":"v=0\r\na=x\r\n"})"});
  cases.push_back({std::move(cand),
                   R"({"candidate":"candidate:1 1 udp 1 192.0.2.1 9 typ host","sdp_mid":"",)"
                   R"("sdp_mline_index":3,"ufrag":"uf"})"});
  cases.push_back({std::make_unique<ICEDone>(), "{}"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body->SessionType());
    auto m = MarshalSessionBody(c.body.get());
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    EXPECT_EQ(*m, c.want);
    // Reading the text back and writing it again gives the same bytes.
    auto p = ParseSessionBody(c.body->SessionType(), *m);
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    auto again = MarshalSessionBody(p->get());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *m);
  }

  // An ice.done with members reads and writes back as {}.
  auto done = ParseSessionBody("ice.done", R"({"z":{"q":[1]}})");
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(*MarshalSessionBody(done->get()), "{}");
}

TEST(SessionBodyTest, MarshalRefusesInvalidBodies) {
  auto nil = MarshalSessionBody(nullptr);
  ASSERT_FALSE(nil.has_value());
  EXPECT_EQ(nil.error().Text(), "marshal session body: nil: kep: bad message");
  EXPECT_THAT(nil.error(), testing::IsError(ErrBadMessage));

  SDPAnswer bad;
  bad.SDP = "v=0\xff";  // not UTF-8: cannot arrive in JSON, but can be built in memory
  auto m = MarshalSessionBody(bad);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Text(),
            "marshal session body: sdp.answer: sdp must be a non-empty UTF-8 string within the "
            "envelope limit: kep: bad message");
  bad.SDP = std::string(65537, 'a');
  EXPECT_FALSE(MarshalSessionBody(bad).has_value());
  bad.SDP = std::string(65536, 'a');
  EXPECT_TRUE(MarshalSessionBody(bad).has_value());

  ICECandidate c;
  c.Candidate = "c";
  c.Ufrag = "u";
  c.SDPMLineIndex = 65536;
  m = MarshalSessionBody(c);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Text(),
            "marshal session body: ice.candidate: sdp_mline_index 65536: kep: bad message");
  c.SDPMLineIndex = -1;
  EXPECT_FALSE(MarshalSessionBody(c).has_value());

  SessionRequest r = ValidRequest();
  r.Chain.clear();
  m = MarshalSessionBody(r);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Text(),
            "marshal session body: session.request: chain has 0 items: kep: bad message");
  r = ValidRequest();
  r.Chain.push_back(crypto::Bytes(8193, 1));
  m = MarshalSessionBody(r);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Text(),
            "marshal session body: session.request: chain item 2 is 8193 bytes, want 1..8192: "
            "kep: bad message");
  r = ValidRequest();
  r.Client.App = "";
  m = MarshalSessionBody(r);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Text(),
            R"(marshal session body: session.request: app name "": kep: bad message)");

  SessionEnd e;  // an empty reason is not a code word
  m = MarshalSessionBody(e);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Text(), R"(marshal session body: session.end: reason "": kep: bad message)");
}

TEST(SessionBodyTest, CheckGranted) {
  const std::vector<Cap> asked = {CapScreenView, CapInputControl, CapClipboardRead};
  EXPECT_FALSE(CheckGranted(asked, std::vector<Cap>{CapScreenView}));
  EXPECT_FALSE(CheckGranted(asked, std::vector<Cap>{CapClipboardRead, CapScreenView}));
  EXPECT_FALSE(CheckGranted(asked, {}));  // emptiness is validation's concern
  EXPECT_FALSE(CheckGranted(asked, std::vector<Cap>{CapScreenView, CapScreenView}));
  const base::Error err =
      CheckGranted(asked, std::vector<Cap>{CapScreenView, CapAudioListen, CapAudioSpeak});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            R"(session.accept: granted "audio.listen" was not requested: kep: bad message)");
  EXPECT_THAT(err, testing::IsError(ErrBadMessage));
  EXPECT_TRUE(CheckGranted({}, std::vector<Cap>{CapScreenView}));

  // A grant that passes validation can still fail the check.
  auto a = ParseSessionBody(
      "session.accept", SessionObj(kAccept, {{"granted", R"(["screen.view","audio.listen"])"}}));
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(CheckGranted(asked, dynamic_cast<const SessionAccept&>(**a).Granted));
}

TEST(SessionBodyTest, CleanReason) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  const std::string letters200(200, 'r');
  const std::vector<Case> cases = {
      {"override and line break dropped", "please \u202Ehelp\nme", "please helpme"},
      {"200 letters cut to 140", letters200, std::string(140, 'r')},
      {"only space and controls", " \t\r\n\x01\x7F \u0085 ", ""},
      {"invalid bytes dropped",
       "a\xff"
       "b\xc3"
       "c\xe2\x82"
       "d\xed\xa0\x80"
       "e",
       "abcde"},
      {"invalid prefix joins nothing",
       "\xe2"
       "A\x80\xae",
       "A"},
      {"unicode spaces trimmed", "\u00A0\u3000 hi there\u2003\u202F", "hi there"},
      {"inner spaces kept", "a  b", "a  b"},
      {"isolates and marks dropped", "\u2066a\u2069\u200Eb\u200F\u061Cc", "abc"},
      {"controls dropped before trimming", "\x02 x \x03", "x"},
      {"141 wide characters", SessionRepeat("界", 141), SessionRepeat("界", 140)},
      {"no trimming after the cut", std::string(139, 'a') + " bc", std::string(139, 'a') + " "},
      {"emoji kept", "ok 👍", "ok 👍"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = CleanReason(c.in);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(validUserText(got, kMaxRequestReason));
  }

  // Whatever goes in, the result passes the reason rule of a request.
  uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return static_cast<char>((state >> 16) & 0xFF);
  };
  SessionRequest r = ValidRequest();
  for (int i = 0; i < 500; ++i) {
    std::string in;
    const int n = i % 300;
    for (int j = 0; j < n; ++j) in += next();
    r.Reason = CleanReason(in);
    ASSERT_FALSE(r.validate()) << r.validate().Text();
    ASSERT_TRUE(base::ValidUTF8(r.Reason));
  }
}

}  // namespace
}  // namespace kestrova::kep
