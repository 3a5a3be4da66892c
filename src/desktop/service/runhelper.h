// The secure-desktop helper process: what the service starts with "--secure-helper" on the
// secure display, as the helper account, for one episode. It checks that it really was started
// on the secure display, then runs the Helper with the X11 screen capturer, the XTest
// injector and the real guard, speaking to the service over its standard input and output.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "desktop/service/helper.h"
#include "desktop/service/protocol.h"
#include "platform/daemon/daemon.h"

namespace kestrova::service {

// The helper process's body: reads the service configuration (for the name of the secure
// display) and runs the helper over standard input and output until the episode ends, the
// service closes the pipe or ctx ends (the process entry cancels it on SIGTERM or SIGINT).
// Failures: "secure helper: %w" (the configuration, the streams, the injector), "secure
// helper: started on desktop %q, not Winlogon", and Helper::Run's own results.
base::Error RunHelper(const base::Context& ctx);

namespace internal {

// A descriptor pair as the helper's pipe toward the service (or, in tests, the service's
// pipe toward a helper process). Close makes a blocked Read or Write return at once.
class StdioPipe final : public Pipe {
 public:
  explicit StdioPipe(std::unique_ptr<daemon::StdioStream> s) : s_(std::move(s)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return s_->Read(buf); }
  base::Error Write(std::span<const uint8_t> data) override { return s_->Write(data); }
  base::Error Close() override {
    s_->Close();
    return {};
  }

 private:
  std::unique_ptr<daemon::StdioStream> s_;
};

// What RunHelper takes from the system, replaceable by tests.
struct helperProcess {
  // The configured secure display; the process must run on it.
  std::string secureDisplay;
  // Empty: startSecureGuard.
  Helper::StartGuardFunc startGuard;
  // Empty: winsec::InputDesktopName.
  std::function<base::Result<std::string>()> inputDesktop;
  base::Logger log = base::StderrLogger();
  // The service's end: the helper reads in and writes out.
  int in = 0;
  int out = 1;
};

// RunHelper once the configuration is read.
base::Error runHelper(const base::Context& ctx, const helperProcess& p);

}  // namespace internal
}  // namespace kestrova::service
