#include "desktop/host/aiservice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "testing/error_matchers.h"

namespace kestrova::host {
namespace {

// One line per method in binding order: the name, a blank, then the JSON answer or
// "error: " and the error's text.
std::string Answers(const webview::Service& svc, std::string_view args) {
  std::string out;
  for (const auto& [name, fn] : svc.methods) {
    auto r = fn(webview::CallContext{}, args);
    out += name + " " + (r ? *r : "error: " + r.error().Text()) + "\n";
  }
  return out;
}

const std::string kGolden =
#include "desktop/host/testdata/aiservice_answers.inc"
    ;

TEST(AIServiceTest, AnswersMatchTheGoldenFileWhateverThePageSends) {
  const AIService ai;
  const auto svc = ai.Binding();
  EXPECT_EQ(svc.name, "/internal/desktop/host.AIService");
  for (const char* args : {"[]", R"(["ctrl+alt+a",{"x":1}])", "not json"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(Answers(svc, args), kGolden);
  }
  // Every answer that is not an error is valid JSON.
  for (const auto& [name, fn] : svc.methods) {
    auto r = fn(webview::CallContext{}, "[]");
    if (r) {
      EXPECT_OK(base::ParseJSON(*r)) << name;
    }
  }
}

TEST(AIServiceTest, RefusedMethodsWrapTheSentinel) {
  const auto svc = AIService().Binding();
  int refused = 0;
  for (const auto& [name, fn] : svc.methods) {
    auto r = fn(webview::CallContext{}, "[]");
    if (!r) {
      EXPECT_THAT(r, testing::IsError(ErrNoAssistant)) << name;
      ++refused;
    }
  }
  EXPECT_EQ(refused, 10);
  EXPECT_OK(AIService().AIStop());
  EXPECT_FALSE(AIService().AIEnabled());
}

}  // namespace
}  // namespace kestrova::host
