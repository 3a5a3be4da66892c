#include "desktop/host/securewire.h"

#include <atomic>
#include <utility>
#include <vector>

#include "agent/capture/capture.h"
#include "base/error.h"

namespace kestrova::host {

namespace {

class attachment final : public SecureAttachment {
 public:
  explicit attachment(SecureAttachConfig cfg) : cfg_(std::move(cfg)) {}

  void SetPanel(SecureIndicator* panel) override { w->SetPanel(panel); }

  bool Allowed() const override {
    const promptCounter* p = prompts.load();
    if (p == nullptr) return false;
    auto host = cfg_.SessionHost;
    std::function<consent::Engine*()> engine = [host]() -> consent::Engine* {
      session::Host* h = host ? host() : nullptr;
      return h != nullptr ? &h->Engine() : nullptr;
    };
    return secureAllowed(secureAllowedSources(std::move(engine), cfg_.InputPaused, *p));
  }

  session::Host* host() const { return cfg_.SessionHost ? cfg_.SessionHost() : nullptr; }

  // The desktop capture factory, given by the controller before any capturer is made.
  base::Result<std::unique_ptr<capture::Capturer>> openDesktop() const {
    if (!desktop) return base::Fail(capture::ErrUnavailable);
    return desktop();
  }

  SecureAttachConfig cfg_;
  std::atomic<const promptCounter*> prompts{nullptr};
  SecureCaptureFactory desktop;  // set once, before the session host exists
  std::unique_ptr<secureWiring> w;
};

}  // namespace

std::shared_ptr<SecureAttachment> AttachSecure(Attach& at, SecureAttachConfig cfg) {
  if (cfg.Src == nullptr || cfg.Injector == nullptr) return nullptr;
  if (cfg.Clock == nullptr) cfg.Clock = &base::SystemClock();
  auto a = std::make_shared<attachment>(cfg);
  // The wiring's callbacks use a plain pointer: the hooks below own a, and the controller
  // drops its session host (and with it every capturer and the injector's users) before them.
  attachment* ap = a.get();

  SecureWiringConfig wc;
  wc.Src = cfg.Src;
  wc.Injector = cfg.Injector;
  wc.Capture = [ap] { return ap->openDesktop(); };
  wc.Allowed = [ap] { return ap->Allowed(); };
  wc.SetSecureApproval = [ap](bool v) {
    if (session::Host* h = ap->host()) h->Engine().SetSecureApproval(v);
  };
  wc.Audit = cfg.Audit;
  wc.EndSession = [ap](const kep::SessionID& sid) {
    if (session::Host* h = ap->host()) {
      base::IgnoreError(h->Disconnect(sid, "error"), "a session that is gone needs no ending");
    }
  };
  wc.Sessions = [ap]() -> std::vector<session::Info> {
    session::Host* h = ap->host();
    return h != nullptr ? h->Sessions() : std::vector<session::Info>{};
  };
  wc.Log = cfg.Log;
  wc.Clock = cfg.Clock;
  a->w = secureWiring::New(std::move(wc));

  at.SecurePrompts = [a](const promptCounter& p) { a->prompts.store(&p); };
  at.SecureCapture = [a](SecureCaptureFactory desktop) {
    a->desktop = std::move(desktop);
    return a->w->Capture();
  };
  at.SecureInjector = &a->w->Injector();
  // Ctrl+Alt+Del is offered to viewers only where the path can send it at all, and then while
  // the service is reachable: without a switch the sessions leave input.sas out altogether.
  auto* sas = dynamic_cast<SecureSASSupport*>(cfg.Src);
  auto* probe = dynamic_cast<SecureAvailable*>(cfg.Src);
  if (sas != nullptr && probe != nullptr && sas->SASSupported()) {
    at.SASAvailable = [a, probe] { return probe->Available(); };
  }
  at.SecureInput = secureInput(cfg.Src);
  at.SecureEpisodeEvent = [a](const session::Event& ev) { a->w->OnSessionEvent(ev); };
  // The controller watches this queue itself and runs its emergency handling for it.
  at.SecureEmergency = &cfg.Src->Emergency();
  at.SecureStart = [a](base::TaskGroup& g) { a->w->Start(g, nullptr); };
  return a;
}

}  // namespace kestrova::host
