// The audit log as the host's controller and page services use it: writes, and every record
// read back in order.
#pragma once

#include <vector>

#include "agent/audit/audit.h"
#include "agent/session/config.h"
#include "base/context.h"
#include "base/error.h"

namespace kestrova::host {

class AuditLog : public session::AuditWriter {
 public:
  virtual base::Result<std::vector<audit::Entry>> Entries(const base::Context& ctx) = 0;
};

// An AuditLog over the program's audit log, which must outlive it.
class LogAudit final : public AuditLog {
 public:
  explicit LogAudit(audit::Log& log) : log_(&log) {}
  base::Error Write(const base::Context& ctx, const audit::Subject& subject,
                    const audit::Event& event) override {
    return log_->Write(ctx, subject, event);
  }
  base::Result<std::vector<audit::Entry>> Entries(const base::Context& ctx) override {
    return log_->Entries(ctx);
  }

 private:
  audit::Log* log_;
};

}  // namespace kestrova::host
