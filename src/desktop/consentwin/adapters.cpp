#include <algorithm>
#include <limits>

#include "base/format.h"
#include "base/json.h"
#include "desktop/consentwin/consentwin.h"

namespace kestrova::consentwin {

namespace {

class guardProtection final : public Protection {
 public:
  explicit guardProtection(std::shared_ptr<guard::Protection> p) : p_(std::move(p)) {}
  void Close() override { p_->Close(); }
  const base::Context& Done() const override { return p_->Done(); }

 private:
  std::shared_ptr<guard::Protection> p_;
};

class guardShield final : public Shield {
 public:
  explicit guardShield(guard::Guard* g) : g_(g) {}
  base::Result<std::shared_ptr<Protection>> Protect(Handle hwnd, const guard::Kind& kind) override {
    auto p = g_->Protect(hwnd, kind);
    if (!p) return base::Fail(p.error());
    return std::make_shared<guardProtection>(std::move(*p));
  }

 private:
  guard::Guard* g_;
};

std::string rectName(std::string_view kind, Handle hwnd) {
  return base::Sprintf("%s:%#x", kind, hwnd);
}

int clampInt(int64_t v) {
  return static_cast<int>(
      std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

class redactSink final : public guard::RectSink {
 public:
  redactSink(std::shared_ptr<redact::Registry> reg, base::Logger log)
      : reg_(std::move(reg)), log_(std::move(log)) {}

  void SetRect(Handle hwnd, const guard::Kind& kind, const guard::Rect& r) override {
    const capture::Rect rect{clampInt(r.MinX), clampInt(r.MinY), clampInt(r.MaxX),
                             clampInt(r.MaxY)};
    if (auto err = reg_->Set(rectName(kind, hwnd), rect, redact::Source(kind)))
      log_.Error("consentwin: redaction rectangle not set", {{"kind", kind}, {"err", err}});
  }
  void RemoveRect(Handle hwnd) override {
    reg_->Remove(rectName(guard::kKindConsent, hwnd));
    reg_->Remove(rectName(guard::kKindPanel, hwnd));
  }

 private:
  std::shared_ptr<redact::Registry> reg_;
  base::Logger log_;
};

// Exactly these URL paths are pages; everything else is a file a page loads.
const std::string_view* policyFor(std::string_view path) {
  static constexpr std::string_view kPages[] = {"/",           "/index.html",   "/consent.html",
                                                "/panel.html", "/session.html", "/ai.html"};
  if (path == "/main.html") return &kMainPolicy;
  for (auto p : kPages)
    if (p == path) return &kPagePolicy;
  return nullptr;
}

}  // namespace

base::Result<std::unique_ptr<Shield>> NewGuardShield(guard::Guard* g) {
  if (g == nullptr) return base::Fail(ErrNilGuard);
  return std::make_unique<guardShield>(g);
}

base::Result<std::unique_ptr<guard::RectSink>> NewRedactSink(std::shared_ptr<redact::Registry> reg,
                                                             std::optional<base::Logger> log) {
  if (!reg) return base::Fail(ErrNilRegistry);
  return std::make_unique<redactSink>(std::move(reg), log ? *log : base::StderrLogger());
}

webview::AssetHandler CSPMiddleware(webview::AssetHandler next) {
  return [next = std::move(next)](const webview::AssetRequest& req) {
    webview::AssetResponse resp = next(req);
    if (const auto* policy = policyFor(req.path))
      resp.SetHeader("Content-Security-Policy", *policy);
    return resp;
  };
}

webview::Service Service::Binding() {
  webview::Service svc;
  svc.name = std::string(kServiceName);
  Prompter* p = p_;
  // The page always sends an array; anything else is refused before its items are read.
  auto stringArg = [](const base::JSONValue& args, size_t i) -> base::Result<std::string> {
    if (args.kind != base::JSONKind::kArray)
      return base::Fail(base::Error::New("consentwin: arguments are not an array"));
    if (i >= args.items.size()) return std::string();
    const auto& v = args.items[i];
    if (v.kind == base::JSONKind::kNull) return std::string();
    if (v.kind != base::JSONKind::kString)
      return base::Fail(base::Errorf("consentwin: argument %d is not a string", i + 1));
    return v.text;
  };
  svc.methods.emplace_back("GetPrompt",
                           [p, stringArg](const webview::CallContext&,
                                          std::string_view args) -> base::Result<std::string> {
                             auto v = base::ParseJSON(args);
                             if (!v) return base::Fail(v.error());
                             auto id = stringArg(*v, 0);
                             if (!id) return base::Fail(id.error());
                             auto view = p->GetPrompt(*id);
                             if (!view) return base::Fail(view.error());
                             return view->JSON();
                           });
  svc.methods.emplace_back("Decide",
                           [p, stringArg](const webview::CallContext&,
                                          std::string_view args) -> base::Result<std::string> {
                             auto v = base::ParseJSON(args);
                             if (!v) return base::Fail(v.error());
                             auto id = stringArg(*v, 0);
                             if (!id) return base::Fail(id.error());
                             auto decision = stringArg(*v, 1);
                             if (!decision) return base::Fail(decision.error());
                             std::string_view choice;
                             if (v->items.size() > 2) choice = v->items[2].raw;
                             if (auto err = p->Answer(*id, *decision, choice))
                               return base::Fail(err);
                             return std::string("null");
                           });
  return svc;
}

}  // namespace kestrova::consentwin
