// Joins the signalling client's transparency checks to the rest of the device: the checker's
// configuration from the pinned log keys, and a failed check turned into a "tlog.failed"
// audit record and the kind of notice the desktop shows. Holds no state and starts no task.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/audit/audit.h"
#include "agent/audit/events.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "identity/tloghead.h"
#include "platform/net/http.h"
#include "signalclient/transparency.h"

namespace kestrova::tlogwire {

// What a failure says about the partner.
using Kind = std::string;
// The partner's certificate is not shown to be in the log ("not_logged", "bad_proof").
inline constexpr std::string_view kKindMissing = "missing";
// The log itself misbehaved.
inline constexpr std::string_view kKindLog = "log";

// Where failure records go; the audit log is one (AuditWriter).
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Error Write(const base::Context& ctx, const audit::Subject& subject,
                            const audit::Event& event) = 0;
};

// Writes into an audit log that outlives it.
class AuditWriter final : public Writer {
 public:
  explicit AuditWriter(audit::Log& log) : log_(&log) {}
  base::Error Write(const base::Context& ctx, const audit::Subject& subject,
                    const audit::Event& event) override {
    return log_->Write(ctx, subject, event);
  }

 private:
  audit::Log* log_;
};

// The identity's head store for one log server as the checker's store.
class HeadStore final : public signalclient::STHStore {
 public:
  explicit HeadStore(identity::HeadStore store) : store_(std::move(store)) {}
  base::Result<std::optional<kep::STH>> LoadSTH() const override { return store_.LoadSTH(); }
  base::Error SaveSTH(const kep::STH& head) const override { return store_.SaveSTH(head); }

 private:
  identity::HeadStore store_;
};

// A failed check, ready to be recorded and shown.
struct Failure {
  std::string PeerID;
  audit::TLogReason Reason;
  tlogwire::Kind Kind;
  audit::TLogFailed Event;
};

// The checker's configuration over the log keys compiled into the program: none (and no
// error) when no key is pinned, so checks stay off. store may be null; grace is passed on
// unchanged (zero: the checker's default).
base::Result<std::optional<signalclient::TransparencyConfig>> Config(
    std::string baseURL, std::shared_ptr<net::Client> client,
    std::shared_ptr<signalclient::STHStore> store, base::Duration grace);

// The audit reason of a result: by its code when it has one ("other" for a code not known
// here), else by its error.
audit::TLogReason ReasonOf(const signalclient::TransparencyResult& r);

// The failure of a result whose outcome is failed; nothing for any other outcome. A head
// whose signature is not 64 bytes is left out of the record rather than written malformed.
std::optional<Failure> FailureOf(const signalclient::TransparencyResult& r);

// Writes f's record under its own 2-second deadline, whatever the caller's; no writer writes
// nothing.
base::Error Record(Writer* writer, const Failure& f, base::Clock& clock = base::SystemClock());

}  // namespace kestrova::tlogwire
