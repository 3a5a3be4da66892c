#include "desktop/service/runhelper.h"

#include <utility>

#include "agent/capture/capture.h"
#include "agent/capture/windows/gdi.h"
#include "agent/input/windows/native.h"
#include "base/format.h"
#include "desktop/service/guard.h"
#include "desktop/service/install.h"
#include "desktop/service/service_config.h"
#include "winsec/winsec.h"

namespace kestrova::service {
namespace internal {
namespace {

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

base::Error runHelper(const base::Context& ctx, const helperProcess& p) {
  // A helper on the user's own display would show the viewer, and let it drive, whatever is
  // there, under a prompt meant for the secure desktop: refuse before speaking at all.
  auto desktop = winsec::ThreadDesktopName(p.secureDisplay);
  if (!desktop) return base::Errorf("secure helper: %w", desktop.error());
  if (!sameIgnoringCase(*desktop, kSecureDesktopName)) {
    return base::Errorf("secure helper: started on desktop %q, not Winlogon", *desktop);
  }

  // The helper's one window on the secure display, the indicator bar, never takes the focus and
  // lets every click through to what lies under it: no window of the program there takes
  // input, so the shield has nothing to keep the viewer from. The owner's answer keys are safe
  // by themselves: the approval gate counts only the physical keyboard's.
  auto injector = windows::NewNative(windows::Shield{});
  if (!injector) return base::Errorf("secure helper: %w", injector.error());
  auto stdio = daemon::StdioStream::Open(p.in, p.out);
  if (!stdio) return base::Errorf("secure helper: %w", stdio.error());
  StdioPipe pipe(std::move(*stdio));

  Helper h;
  h.StartGuard = p.startGuard
                     ? p.startGuard
                     : [](const base::Context& c, Lang lang, std::shared_ptr<ApprovalGate> gate) {
                         return startSecureGuard(c, lang, std::move(gate));
                       };
  h.InputDesktop = p.inputDesktop ? p.inputDesktop : [] { return winsec::InputDesktopName(); };
  h.Capture = []() -> base::Result<std::unique_ptr<capture::Capturer>> {
    auto opened = capture::OpenFirst(windows::Backends());
    if (!opened) return base::Fail(opened.error());
    return std::move(opened->capturer);
  };
  h.Injector = std::shared_ptr<input::Injector>(std::move(*injector));
  h.Log = p.log;
  return h.Run(ctx, pipe);
}

}  // namespace internal

base::Error RunHelper(const base::Context& ctx) {
  auto settings = loadServiceSettings(InstallOptions{}.record_dir);
  if (!settings) return base::Errorf("secure helper: %w", settings.error());
  internal::helperProcess p;
  p.secureDisplay = settings->secureDisplay;
  return internal::runHelper(ctx, p);
}

}  // namespace kestrova::service
