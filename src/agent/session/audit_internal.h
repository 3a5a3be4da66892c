// The session host's writer for the audit log and the adapters that turn other components'
// events into audit records.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "agent/audit/audit.h"
#include "agent/consent/records.h"
#include "agent/session/config.h"
#include "agent/session/control/control.h"
#include "agent/session/inputgate/inputgate.h"
#include "agent/settings/settings.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"
#include "signalclient/peer.h"

namespace kestrova::session::internal {

// Cleans a code taken from outside input: lower case, only a-z, 0-9 and "-", "." and "_" after
// the first byte, at most 64 bytes, "unknown" when empty.
std::string sanitizeCode(std::string_view text);

// Writes one record at a time, each bounded by 2 s, and latches whether the log could last be
// written. The session host makes one only when it has an audit writer; every operation below
// taking a null hostAudit succeeds without writing.
//
// Only a failure to store raises the latch and calls onFail (which ends the sessions under
// input control); a record the log refuses for its content says nothing about the log, so it
// is reported through warn and returned, and the latch stays as it was.
class hostAudit final : public consent::AuditSink {
 public:
  using errFunc = std::function<void(const base::Error&)>;
  // w must outlive the writer.
  explicit hostAudit(AuditWriter* w, errFunc warn = {}, errFunc onFail = {},
                     base::Clock& clock = base::SystemClock())
      : w_(w), warn_(std::move(warn)), onFail_(std::move(onFail)), clock_(&clock) {}

  // Fails with "audit log: %w".
  base::Error tryWrite(const audit::Subject& subject, const audit::Event& ev);
  // The latch: the last storing write failed.
  bool unwritable() const { return failed_.load(); }
  // The consent engine's sink.
  void Record(const consent::AuditEvent& ev) override;

 private:
  AuditWriter* w_;
  errFunc warn_;
  errFunc onFail_;
  base::Clock* clock_;
  std::atomic<bool> failed_{false};
};

// tryWrite through a, or success without one.
base::Error tryWrite(hostAudit* a, const audit::Subject& subject, const audit::Event& ev);

// The audit side of one session: its subject, its start time and whether its start record was
// written. emit reports a session event; the session fills its SID and PeerID.
struct sessionAudit {
  hostAudit* audit = nullptr;
  audit::Subject subject;
  base::Clock* clock = &base::SystemClock();
  std::function<void(Event)> emit;
  base::Time start{};
  bool startWritten = false;

  // Writes "protocol.violation" {code, msg_type} under the session's subject.
  base::Error violation(std::string_view code, std::string_view msgType);
  // Remembers the start time and writes "session.start"; a failure is returned for the
  // session host to end the session with "error".
  base::Error auditStart(signalclient::PinState pin, bool extraTrust);
  // Writes "session.end" when the start was written; by is "host", "viewer" or empty.
  void auditEnd(std::string_view reason, std::string_view by);
};

// The session subject: the session ID as unpadded base64url, the device ID and the key's
// fingerprint.
audit::Subject subjectOf(const kep::SessionID& sid, const signalclient::Peer& peer);

// The control handler's sink.
class violationAudit final : public control::AuditSink {
 public:
  explicit violationAudit(sessionAudit* s) : s_(s) {}
  void Record(const control::AuditEvent& ev) override;

 private:
  sessionAudit* s_;
};

// The input gate's sink.
class dropAudit final : public inputgate::AuditSink {
 public:
  explicit dropAudit(sessionAudit* s) : s_(s) {}
  void InputDropped(const inputgate::Drop& d) override;

 private:
  sessionAudit* s_;
};

// The settings manager's sink, over a writer without warn and onFail.
class settingsAudit final : public settings::AuditSink {
 public:
  explicit settingsAudit(hostAudit* a) : a_(a) {}
  void Record(const settings::Event& ev) override;

 private:
  hostAudit* a_;
};

// "envelope.rejected" with the cleaned reason and an empty subject; the host's
// RecordEnvelopeRejected.
base::Error recordEnvelopeRejected(hostAudit* a, std::string_view reason);

}  // namespace kestrova::session::internal
