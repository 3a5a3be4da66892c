// What the session's clipboard and file paths need of the control handler, as an interface so
// that each path can be built and tested without a running control channel.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "agent/session/control/control.h"
#include "base/context.h"
#include "base/error.h"
#include "kep/codes.h"
#include "kep/control.h"

namespace kestrova::session::internal {

// Every call may come from any task. Reports, strikes and errors are posted to the handler's
// task and act only between the viewer's hello and the session's end.
class controlPort {
 public:
  virtual ~controlPort() = default;
  virtual bool Negotiated(const kep::Feature& f) = 0;
  // A violation note without a strike; the viewer gets an "error" only when code is not empty.
  virtual void Report(control::AuditKind kind, std::string_view type, const kep::Code& code) = 0;
  // A counted strike; the third ends the session.
  virtual void AddStrike(control::AuditKind kind, std::string_view type, const kep::Code& code) = 0;
  virtual void SendError(std::optional<int64_t> rid, const kep::Code& code) = 0;
  // Waits until the handler sent m (only after the viewer's hello).
  virtual base::Error SendMessage(const base::Context& ctx, const kep::ControlMessage& m) = 0;
};

// The control handler itself; it must outlive the port.
class handlerPort final : public controlPort {
 public:
  explicit handlerPort(control::Handler& h) : h_(&h) {}
  bool Negotiated(const kep::Feature& f) override { return h_->Negotiated(f); }
  void Report(control::AuditKind kind, std::string_view type, const kep::Code& code) override {
    h_->Report(kind, type, code);
  }
  void AddStrike(control::AuditKind kind, std::string_view type, const kep::Code& code) override {
    h_->AddStrike(kind, type, code);
  }
  void SendError(std::optional<int64_t> rid, const kep::Code& code) override {
    h_->SendError(rid, code);
  }
  base::Error SendMessage(const base::Context& ctx, const kep::ControlMessage& m) override {
    return h_->SendMessage(ctx, m);
  }

 private:
  control::Handler* h_;
};

}  // namespace kestrova::session::internal
