// Doubles shared by the tests of the network policy and of the page service.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/audit/events.h"
#include "agent/session/config.h"
#include "base/context.h"
#include "base/error.h"
#include "desktop/host/netpolicy.h"
#include "desktop/netprefs/netprefs.h"

namespace kestrova::host::testfakes {

// A network store in memory that validates as the real one does and can be made to fail.
class FakeNetworkStore final : public NetworkStore {
 public:
  explicit FakeNetworkStore(netprefs::Prefs p = netprefs::Default()) : cur_(std::move(p)) {}
  netprefs::Prefs Get() override {
    std::lock_guard lock(mu_);
    return cur_;
  }
  std::pair<netprefs::Prefs, base::Error> Update(const netprefs::Prefs& p) override {
    std::lock_guard lock(mu_);
    ++updates;
    if (fail) return {cur_, fail};
    if (auto err = p.Validate()) return {cur_, err};
    cur_ = p;
    return {cur_, {}};
  }
  int updates = 0;
  base::Error fail;  // when set, every Update fails with it

 private:
  std::mutex mu_;
  netprefs::Prefs cur_;
};

// Keeps "<event> <setting or peer> <by>" per record; can fail, or stall until the write's
// context ends.
class RecordingAudit : public session::AuditWriter {
 public:
  base::Error Write(const base::Context& ctx, const audit::Subject& subject,
                    const audit::Event& event) override {
    if (stall) {
      ctx.Wait();
      return ctx.Err();
    }
    if (fail) return fail;
    std::string line(event.EventName());
    if (const auto* c = dynamic_cast<const audit::SettingsChange*>(&event))
      line += " " + c->Setting.value + " " + c->By.value;
    else if (const auto* d = dynamic_cast<const audit::SettingsChangeDenied*>(&event))
      line += " " + d->Setting.value + " " + d->By.value;
    else if (const auto* b = dynamic_cast<const audit::PeerBlocked*>(&event))
      line += " " + subject.PeerID.value + " " + b->Reason.value + " " + b->By.value;
    std::lock_guard lock(mu_);
    lines_.push_back(line);
    return {};
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::atomic<bool> stall{false};
  base::Error fail;

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace kestrova::host::testfakes
