#include "kep/control.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kep/codes.h"
#include "kep/control_msgs.h"
#include "testing/error_matchers.h"

namespace kestrova::kep {
namespace {

struct CtlRefusal {
  const char* name;
  std::string msg;
  std::string type;
  std::optional<int64_t> rid;
  std::string_view code;
  std::string text;  // the refusal's text begins with this
};

void ExpectCtlRefusals(const std::vector<CtlRefusal>& cases) {
  for (const CtlRefusal& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseControl(c.msg);
    ASSERT_FALSE(got.has_value());
    const ControlError* ce = base::As<ControlError>(got.error());
    ASSERT_NE(ce, nullptr) << got.error().Text();
    EXPECT_EQ(ce->type, c.type);
    EXPECT_EQ(ce->rid, c.rid);
    EXPECT_EQ(ce->Code(), c.code);
    EXPECT_EQ(ErrorCode(got.error()), c.code);
    EXPECT_TRUE(got.error().Text().starts_with(c.text))
        << got.error().Text() << "\n  want prefix: " << c.text;
    EXPECT_EQ(got.error().Text(), ce->Text());
  }
}

// A ping of exactly n bytes, padded by an ignored member.
std::string PingOfSize(size_t n) {
  const std::string head = R"({"t":"ping","rid":4,"ts":1,"pad":")";
  const std::string tail = R"("})";
  return head + std::string(n - head.size() - tail.size(), 'a') + tail;
}

TEST(ParseControl, FrameRefusals) {
  ExpectCtlRefusals({
      {"oversized, even with a valid type and rid", PingOfSize(65537), "", std::nullopt,
       "too_large",
       "ke.control \"\": ke.control message: 65537 bytes, limit 65536: kep: message too large"},
      {"not JSON", R"({"t":"ping",})", "", std::nullopt, "bad_request",
       "ke.control \"\": ke.control message: kep: bad message: json at offset"},
      {"duplicate member", R"({"t":"ping","ts":1,"ts":2})", "", std::nullopt, "bad_request",
       "ke.control \"\": ke.control message: kep: bad message: "},
      {"trailing data", R"({"t":"ping","ts":1} {})", "", std::nullopt, "bad_request",
       "ke.control \"\": ke.control message: kep: bad message: "},
      {"not an object", R"(["ping"])", "", std::nullopt, "bad_request",
       "ke.control \"\": ke.control message: not a JSON object: kep: bad message"},
      {"no type", R"({"rid":3})", "", std::nullopt, "bad_request",
       "ke.control \"\": field \"t\" must be a string: kep: bad message"},
      {"numeric type", R"({"t":5,"rid":3})", "", std::nullopt, "bad_request",
       "ke.control \"\": field \"t\" must be a string: kep: bad message"},
      {"unknown type with rid", R"({"t":"nope","rid":7})", "nope", 7, "unsupported",
       "ke.control \"nope\" rid 7: unknown type: kep: unknown message type"},
      {"unknown type, negative rid", R"({"t":"nope","rid":-7})", "nope", std::nullopt,
       "unsupported", "ke.control \"nope\": unknown type: kep: unknown message type"},
      {"unknown type, fractional rid", R"({"t":"nope","rid":7.5})", "nope", std::nullopt,
       "unsupported", "ke.control \"nope\": unknown type: kep: unknown message type"},
      {"unknown type, rid with exponent", R"({"t":"nope","rid":7e0})", "nope", std::nullopt,
       "unsupported", "ke.control \"nope\": unknown type: kep: unknown message type"},
      {"unknown type, string rid", R"({"t":"nope","rid":"7"})", "nope", std::nullopt, "unsupported",
       "ke.control \"nope\": unknown type: kep: unknown message type"},
      {"type compared by case", R"({"t":"Hello"})", "Hello", std::nullopt, "unsupported",
       "ke.control \"Hello\": unknown type: kep: unknown message type"},
      {"type quoted with escapes", "{\"t\":\"a\\n\\\"b\"}", "a\n\"b", std::nullopt, "unsupported",
       "ke.control \"a\\n\\\"b\": unknown type: kep: unknown message type"},
      {"integer member with a fraction", R"({"t":"ping","ts":1.0})", "ping", std::nullopt,
       "bad_request",
       "ke.control \"ping\": ping: field \"ts\": must be an integer: kep: bad message"},
      {"integer member with an exponent", R"({"t":"ping","ts":1e3})", "ping", std::nullopt,
       "bad_request",
       "ke.control \"ping\": ping: field \"ts\": must be an integer: kep: bad message"},
      {"integer member beyond 2^53-1", R"({"t":"ping","ts":9007199254740992})", "", std::nullopt,
       "bad_request", "ke.control \"\": ke.control message: kep: bad message: "},
      {"missing member keeps the rid", R"({"t":"perm.request","rid":7})", "perm.request", 7,
       "bad_request",
       "ke.control \"perm.request\" rid 7: perm.request: field \"cap\": missing: kep: bad "
       "message"},
      {"fractional rid refused by the type's decoder",
       R"({"t":"screen.select","rid":1.5,"index":0})", "screen.select", std::nullopt, "bad_request",
       "ke.control \"screen.select\": screen.select: field \"rid\": must be an integer: kep: bad "
       "message"},
      {"first decoder failure wins", R"({"t":"chat.msg","id":1,"text":2,"ts":"x"})", "chat.msg",
       std::nullopt, "bad_request",
       "ke.control \"chat.msg\": chat.msg: field \"id\": must be a string: kep: bad message"},
  });
}

TEST(ParseControl, ExactLimitAndIgnoredMembers) {
  auto got = ParseControl(PingOfSize(65536));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  const auto* ping = dynamic_cast<const CtlPing*>(got->get());
  ASSERT_NE(ping, nullptr);
  EXPECT_EQ(ping->ts, 1);

  got = ParseControl(R"({"x":1,"t":"video.keyframe"})");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_NE(dynamic_cast<const CtlVideoKeyframe*>(got->get()), nullptr);
  EXPECT_EQ((*got)->ControlType(), "video.keyframe");

  // A real number where the type wants an integer is refused, but whitespace around the
  // object and members in any order are fine.
  got = ParseControl(" \n{\"ts\":0,\"t\":\"pong\"}\t");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(dynamic_cast<const CtlPong*>(got->get())->ts, 0);
}

TEST(ParseControl, RefusalsCarrySentinels) {
  struct Case {
    std::string msg;
    const base::Error* sentinel;
    const base::Error* absent;
  };
  const Case cases[] = {
      {PingOfSize(65537), &ErrMessageTooLarge, &ErrBadMessage},
      {R"({"t":"nope"})", &ErrUnknownType, &ErrBadMessage},
      {R"({"t":"ping"})", &ErrBadMessage, &ErrUnknownType},
      {R"({"t":)", &ErrInvalidJSON, &ErrUnknownType},
  };
  for (const Case& c : cases) {
    auto got = ParseControl(c.msg);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error(), testing::IsError(*c.sentinel)) << got.error().Text();
    EXPECT_FALSE(base::Is(got.error(), *c.absent)) << got.error().Text();
  }
}

TEST(ParseControl, EveryListedTypeIsKnown) {
  ASSERT_EQ(kControlTypes.size(), 32u);
  EXPECT_EQ(kControlTypes.front(), "hello");
  EXPECT_EQ(kControlTypes.back(), "error");
  std::set<std::string_view> seen;
  for (std::string_view t : kControlTypes) {
    EXPECT_TRUE(seen.insert(t).second) << t;
    // A bare frame of a known type fails (if at all) in its decoder or rules, never as
    // unknown, and a decoded record reports its own type.
    auto got = ParseControl(R"({"t":")" + std::string(t) + R"("})");
    if (got.has_value()) {
      EXPECT_EQ((*got)->ControlType(), t);
    } else {
      EXPECT_FALSE(base::Is(got.error(), ErrUnknownType)) << got.error().Text();
      EXPECT_EQ(base::As<ControlError>(got.error())->type, t);
    }
  }
}

TEST(MarshalControl, Refusals) {
  auto got = MarshalControl(nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "marshal ke.control: nil message: kep: bad message");

  CtlPing bad;
  bad.ts = -1;
  got = MarshalControl(bad);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "marshal ke.control: ping: ts -1 outside [0, 2^53-1]: kep: bad message");
  EXPECT_THAT(got.error(), testing::IsError(ErrBadMessage));
  EXPECT_EQ(base::As<ControlError>(got.error()), nullptr);

  // 64 grants with 4096-byte paths make a valid record whose frame is far too large.
  CtlPermState big;
  for (int i = 0; i < 64; ++i) {
    big.granted.push_back({CapFsBrowse, Scope{.path = std::string(4096, 'p')}, PermModeSession});
  }
  ASSERT_FALSE(big.validate());
  got = MarshalControl(big);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error(), testing::IsError(ErrMessageTooLarge));
  EXPECT_TRUE(got.error().Text().starts_with("marshal ke.control perm.state: "));
  EXPECT_TRUE(got.error().Text().ends_with(" bytes, limit 65536: kep: message too large"));
  EXPECT_EQ(base::As<ControlError>(got.error()), nullptr);
}

TEST(ControlError, TextAndCode) {
  const ControlError ce{"fs.list", 42, base::Errorf("boom: %w", ErrBadMessage)};
  EXPECT_EQ(ce.Text(), "ke.control \"fs.list\" rid 42: boom: kep: bad message");
  EXPECT_EQ(ce.Code(), CodeBadRequest);
  EXPECT_THAT(ce.Unwrap(), testing::IsError(ErrBadMessage));
  base::Error err = NewControlError(ce);
  EXPECT_EQ(err.Text(), ce.Text());
  EXPECT_THAT(err, testing::IsError(ErrBadMessage));
  ASSERT_NE(base::As<ControlError>(err), nullptr);
  EXPECT_EQ(base::As<ControlError>(err)->rid, 42);

  const ControlError bare{"", std::nullopt, base::Errorf("x: %w", ErrMessageTooLarge)};
  EXPECT_EQ(bare.Text(), "ke.control \"\": x: kep: message too large");
  EXPECT_EQ(bare.Code(), CodeTooLarge);
  EXPECT_EQ((ControlError{"x", 0, base::Errorf("u: %w", ErrUnknownType)}.Code()), CodeUnsupported);
  EXPECT_EQ((ControlError{"x", 0, base::Errorf("u: %w", ErrUnknownType)}.Text()),
            "ke.control \"x\" rid 0: u: kep: unknown message type");
}

template <class E>
void ExpectEnum(std::initializer_list<const char*> valid) {
  for (const char* v : valid) {
    EXPECT_TRUE(E(v).Valid()) << v;
    std::string upper = v;
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    EXPECT_FALSE(E(upper).Valid()) << upper;
    EXPECT_FALSE(E(std::string(v) + " ").Valid()) << v;
  }
  EXPECT_FALSE(E("").Valid());
}

TEST(ControlEnums, Valid) {
  ExpectEnum<Role>({"host", "viewer"});
  ExpectEnum<Decision>({"allow_once", "allow_session", "deny", "timeout"});
  ExpectEnum<PermResultReason>({"user", "revoked", "timeout", "queue_full", "rate_limited"});
  ExpectEnum<PermMode>({"session", "once"});
  ExpectEnum<SuspendReason>(
      {"host_paused", "sensitive_app", "consent_prompt", "secure_desktop", "secure_approval"});
  ExpectEnum<VideoQuality>({"speed", "balanced", "quality"});
  ExpectEnum<FileCancelReason>({"user", "session_end", "revoked", "timeout"});
  ExpectEnum<FSEntryType>({"dir", "file", "other", "symlink"});
  ExpectEnum<RootKind>({"home", "fixed", "network", "optical", "removable"});
  EXPECT_FALSE(Decision("allow").Valid());
  EXPECT_FALSE(Role("Host").Valid());
}

TEST(ControlEnums, DecisionAllowed) {
  EXPECT_TRUE(DecisionAllowOnce.Allowed());
  EXPECT_TRUE(DecisionAllowSession.Allowed());
  EXPECT_FALSE(DecisionDeny.Allowed());
  EXPECT_FALSE(DecisionTimeout.Allowed());
  EXPECT_FALSE(Decision("").Allowed());
  EXPECT_FALSE(Decision("Allow_once").Allowed());
}

TEST(ControlValidators, Texts) {
  EXPECT_TRUE(validPlain("", 0));
  EXPECT_TRUE(validPlain("C:\\Users\\\xD0\xB6", 11));
  EXPECT_FALSE(validPlain("C:\\Users\\\xD0\xB6", 10));
  EXPECT_FALSE(validPlain(std::string("a\0b", 3), 10));
  EXPECT_FALSE(validPlain("\xC3", 10));          // truncated UTF-8
  EXPECT_TRUE(validPlain("tab\there\x01", 20));  // controls other than NUL are plain text

  EXPECT_TRUE(validUserText("", 0));
  EXPECT_TRUE(validUserText("\xD0\xB6\xD0\xB6", 2));  // counts code points, not bytes
  EXPECT_FALSE(validUserText("\xD0\xB6\xD0\xB6", 1));
  EXPECT_FALSE(validUserText("a\tb", 10));
  EXPECT_FALSE(
      validUserText("a\xE2\x80\xAE"
                    "b",
                    10));  // U+202E
  EXPECT_FALSE(validUserText("\xFF", 10));

  EXPECT_FALSE(validChatText(""));
  EXPECT_TRUE(validChatText("line one\nline\ttwo \xE2\x80\x8E\xE2\x80\x8F\xD8\x9C"));
  EXPECT_FALSE(validChatText("carriage\rreturn"));
  EXPECT_FALSE(validChatText("override \xE2\x80\xAE"));
  std::string s4000;
  for (int i = 0; i < 4000; ++i) s4000 += "\xE4\xB8\xAD";
  EXPECT_TRUE(validChatText(s4000));
  EXPECT_FALSE(validChatText(s4000 + "a"));
}

TEST(ControlValidators, Checks) {
  EXPECT_FALSE(checkXferID("file.done", "0123456789abcdef"));
  for (const char* id :
       {"0123456789ABCDEF", "0123456789abcde", "0123456789abcdef0", "0123456789abcdeg", ""}) {
    base::Error err = checkXferID("file.done", id);
    ASSERT_TRUE(err) << id;
    EXPECT_EQ(err.Text(), "file.done: xfer_id must be 16 lowercase hex digits: kep: bad message");
  }

  const std::string sha(64, 'a');
  EXPECT_FALSE(checkSHA256("file.offer", "sha256", sha));
  for (const std::string& h : {std::string(64, 'A'), std::string(63, 'a'), sha + "0"}) {
    base::Error err = checkSHA256("file.offer", "sha256", h);
    ASSERT_TRUE(err) << h;
    EXPECT_EQ(err.Text(), "file.offer: sha256 must be 64 lowercase hex digits: kep: bad message");
  }

  EXPECT_FALSE(checkSize("fs.list.result", "size", 0));
  EXPECT_FALSE(checkSize("fs.list.result", "size", 9007199254740991));
  EXPECT_EQ(checkSize("fs.list.result", "mtime", -1).Text(),
            "fs.list.result: mtime -1 outside [0, 2^53-1]: kep: bad message");
  EXPECT_EQ(checkSize("fs.list.result", "size", 9007199254740992).Text(),
            "fs.list.result: size 9007199254740992 outside [0, 2^53-1]: kep: bad message");

  for (const Cap& c : kAllCaps) EXPECT_FALSE(checkCapValid("perm.request", c)) << c.String();
  EXPECT_EQ(checkCapValid("perm.request", Cap("Screen.view")).Text(),
            "perm.request: unknown capability \"Screen.view\": kep: bad message");
  EXPECT_THAT(checkCapValid("perm.request", Cap("")), testing::IsError(ErrBadMessage));
}

}  // namespace
}  // namespace kestrova::kep
