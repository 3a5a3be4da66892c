// The consent page's calls as the page service receives them: GetPrompt or Decide (chosen by
// the first byte) with arguments as JSON text. Every view is one valid JSON object, and an
// answer that reaches the engine is for the prompt and the decision the page named: nothing in
// the scope choice can add or replace members of the reply.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "desktop/consentwin/consentwin.h"
#include "desktop/consentwin/fake.h"
#include "fuzz/fuzz_util.h"

namespace {

using namespace kestrova;

class recording final : public consentwin::Engine {
 public:
  base::Error MarkShown(const consent::PromptID&) override { return {}; }
  base::Error MarkFocused(const consent::PromptID&) override { return {}; }
  base::Error MarkFocusLost(const consent::PromptID&) override { return {}; }
  base::Error Reply(const consent::PromptReply& r) override {
    last = r;
    return {};
  }
  std::optional<consent::PromptReply> last;
};

struct world {
  consentwin::FakeWindowFactory windows;
  consentwin::FakeShield shield;
  base::FakeClock clock;
  std::shared_ptr<recording> engine = std::make_shared<recording>();
  std::unique_ptr<consentwin::Prompter> prompter;
  std::unique_ptr<consentwin::Service> service;
  webview::Service binding;

  world() {
    consentwin::Config cfg;
    cfg.Windows = &windows;
    cfg.Shield = &shield;
    cfg.Clock = &clock;
    cfg.OnBlock = [](const std::string&) {};
    prompter = std::move(*consentwin::Prompter::New(std::move(cfg)));
    base::IgnoreError(prompter->Bind(engine), "fresh prompter");
    consent::Prompt p;
    p.ID = "p1";
    p.Kind = consent::PromptSession;
    p.Peer.PeerID = "123456789";
    p.Decisions = {consent::Decision("deny"), consent::Decision("allow_session")};
    p.Offered = {kep::Cap("screen.view")};
    base::IgnoreError(prompter->Open(p), "fake windows do not fail");
    service = std::make_unique<consentwin::Service>(*prompter);
    binding = service->Binding();
  }
};

world& w() {
  static world* x = new world();
  return *x;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  world& x = w();
  const bool decide = (data[0] & 1) != 0;
  const std::string_view args = fuzz::AsText(data + 1, size - 1);
  x.engine->last.reset();
  auto r = x.binding.methods[decide ? 1 : 0].second(webview::CallContext{}, args);
  if (!decide) {
    if (r) FUZZ_CHECK(base::ParseJSON(*r).has_value() && base::ParseJSON(*r)->IsObject(), *r);
    return 0;
  }
  if (!x.engine->last) return 0;
  FUZZ_CHECK(r.has_value(), r.error().Text());
  auto parsed = base::ParseJSON(args);
  FUZZ_CHECK(parsed.has_value() && parsed->kind == base::JSONKind::kArray, std::string(args));
  auto item = [&](size_t k) {
    return k < parsed->items.size() ? parsed->items[k].text : std::string();
  };
  const std::string want = item(1) == "deny_block" ? std::string("deny") : item(1);
  FUZZ_CHECK(x.engine->last->promptID == item(0), std::string(args));
  FUZZ_CHECK(x.engine->last->decision.String() == want, std::string(args));
  return 0;
}
