#include "agent/consent/reply.h"

#include <gtest/gtest.h>

namespace kestrova::consent {
namespace {

TEST(ParsePromptReplyTest, ReadsEveryMember) {
  auto r = ParsePromptReply(
      R"({"prompt_id":"00ff","decision":"allow_once","scope_choice":{"caps":["screen.view"],)"
      R"("roots":false,"path":"/srv","recursive":true,"name":"a","size":5,"mtime":-3,)"
      R"("sha256":"ab","dest":"/in"}})");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->promptID, "00ff");
  EXPECT_EQ(r->decision, kep::DecisionAllowOnce);
  ASSERT_TRUE(r->choice.has_value());
  EXPECT_EQ(r->choice->Caps, std::vector<std::string>{"screen.view"});
  EXPECT_EQ(
      r->choice->scope,
      (Scope{
          .Path = "/srv", .Recursive = true, .Name = "a", .Size = 5, .MTime = -3, .SHA256 = "ab"}));
  EXPECT_EQ(r->choice->Dest, "/in");

  auto nul = ParsePromptReply(R"({"decision":"deny","scope_choice":null})");
  ASSERT_TRUE(nul.has_value());
  EXPECT_FALSE(nul->choice.has_value());
  EXPECT_TRUE(nul->promptID.empty());  // Reply rejects it as an unknown prompt
}

TEST(ParsePromptReplyTest, SizeLimit) {
  const std::string head = R"({"prompt_id":")";
  const std::string tail = R"(","decision":"deny"})";
  const std::string exact = head + std::string(4096 - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(exact.size(), 4096u);
  EXPECT_TRUE(ParsePromptReply(exact).has_value());
  const std::string over = head + std::string(4097 - head.size() - tail.size(), 'a') + tail;
  auto r = ParsePromptReply(over);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "prompt reply larger than 4096 bytes: consent: bad prompt reply");
}

TEST(ParsePromptReplyTest, Refusals) {
  const char* cases[] = {
      R"({"decision":"deny","decision":"allow_once"})",  // duplicate member
      R"({"decision":"deny","extra":1})",                // unknown member
      R"({"decision":"deny"} {})",                       // a second JSON value
      R"({"decision":"deny"}x)",
      R"(["decision"])",
      R"("deny")",
      R"({"decision":7})",
      R"({"prompt_id":null})",
      R"({"decision":"deny")",
      R"({"scope_choice":[]})",
      R"({"scope_choice":{"caps":"screen.view"}})",
      R"({"scope_choice":{"caps":[1]}})",
      R"({"scope_choice":{"size":1.5}})",
      R"({"scope_choice":{"size":"1"}})",
      R"({"scope_choice":{"roots":1}})",
      R"({"scope_choice":{"dest":true}})",
      R"({"scope_choice":{"other":true}})",
      R"({"scope_choice":{"path":"a","path":"b"}})",
      "",
      "{\"decision\":\"\xff\"}",
  };
  for (const char* c : cases) {
    auto r = ParsePromptReply(c);
    ASSERT_FALSE(r.has_value()) << c;
    EXPECT_TRUE(base::Is(r.error(), ErrBadPromptReply)) << c;
    EXPECT_TRUE(r.error().Text().starts_with("prompt reply: consent: bad prompt reply: ")) << c;
  }
  EXPECT_EQ(ParsePromptReply(R"({"decision":"deny","extra":1})").error().Text(),
            "prompt reply: consent: bad prompt reply: unknown key \"extra\"");
  EXPECT_EQ(ParsePromptReply(R"({"scope_choice":{"caps":[1]}})").error().Text(),
            "prompt reply: consent: bad prompt reply: scope_choice.caps: expected string, found "
            "number");
}

TEST(PromptIDTest, ThirtyTwoLowerHexDigits) {
  const PromptID a = newPromptID(), b = newPromptID();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 32u);
  for (char c : a) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << a;
}

}  // namespace
}  // namespace kestrova::consent
