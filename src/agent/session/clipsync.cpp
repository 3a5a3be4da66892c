#include <exception>

#include "agent/session/clipsync_internal.h"

namespace kestrova::session::internal {

bool clipSession::valid(const consent::Grant& g, const kep::Cap& cap) const {
  return g.cap() == cap && g.Valid();
}

std::optional<consent::Grant> clipSession::grant(const kep::Cap& cap) const {
  consent::Action a;
  a.cap = cap;
  auto g = d_.policy->Check(d_.sid, a);
  if (!g || !valid(*g, cap)) return std::nullopt;
  return *g;
}

void clipSession::warn(std::string_view detail, base::Error err) {
  if (!d_.emit) return;
  Event e;
  e.Kind = EventWarning;
  e.Detail = std::string(detail);
  e.Err = std::move(err);
  try {
    d_.emit(std::move(e));
  } catch (...) {
    // An emitter's fault must not stop the clipboard path.
  }
}

void clipSession::transfer(std::string_view direction, size_t size) {
  if (!d_.record) return;
  audit::ClipboardTransfer rec;
  rec.Direction = std::string(direction);
  rec.Size = size;
  try {
    d_.record(rec);
  } catch (...) {
    // A record writer's fault must not stop the clipboard path.
  }
}

void clipSession::handle(std::string_view data) {
  if (!d_.peer->Negotiated(kFeatureClipboard)) {
    d_.peer->Report(control::AuditUnsupported, "", kep::CodeUnsupported);
    return;
  }
  const auto g = grant(kep::CapClipboardWrite);
  if (!g) {
    // A text whose writing is no longer allowed is dropped, not finished later.
    asm_.Reset();
    d_.peer->Report(control::AuditPermissionDenied, "", kep::CodePermissionDenied);
    return;
  }
  auto part = kep::ParseClipboard(data);
  if (!part) {
    const base::Error& err = part.error();
    if (base::Is(err, kep::ErrUnknownType)) {
      d_.peer->Report(control::AuditUnknownType, "", kep::Code());
    } else if (base::Is(err, kep::ErrMessageTooLarge)) {
      d_.peer->AddStrike(control::AuditTooLarge, "", kep::CodeTooLarge);
    } else {
      d_.peer->AddStrike(control::AuditBadRequest, "", kep::CodeBadRequest);
    }
    return;
  }
  auto got = asm_.Add(*part);
  if (!got) {
    if (base::Is(got.error(), kep::ErrMessageTooLarge)) {
      d_.peer->AddStrike(control::AuditTooLarge, "", kep::CodeTooLarge);
    } else {
      d_.peer->AddStrike(control::AuditBadRequest, "", kep::CodeBadRequest);
    }
    return;
  }
  if (!*got) return;
  apply(**got, *g);
}

void clipSession::apply(const std::string& text, const consent::Grant& g) {
  base::Error err;
  {
    std::lock_guard lock(mu_);
    err = d_.ex->Write(clipGrant(g), text);
    if (!err) {
      // Taken right after our own write, so the next poll sees no change for this text.
      if (auto seq = d_.ex->Sequence()) seen_ = *seq;
    }
  }
  if (base::Is(err, clipboard::ErrNoGrant)) {
    d_.peer->Report(control::AuditPermissionDenied, "", kep::CodePermissionDenied);
    return;
  }
  if (err) {
    warn(DetailClipboardWriteFailed, err);
    d_.peer->SendError(std::nullopt, kep::CodeInternal);
    return;
  }
  transfer("viewer_to_host", text.size());
}

void clipSession::start() {
  std::lock_guard lock(mu_);
  if (auto seq = d_.ex->Sequence()) seen_ = *seq;
}

void clipSession::run(const base::Context& ctx) {
  start();
  while (!d_.clock->Sleep(ctx, kClipboardPoll)) pollOnce();
}

void clipSession::pollOnce() {
  {
    std::lock_guard lock(mu_);
    auto seq = d_.ex->Sequence();
    if (!seq || *seq == seen_) return;
    // The change is consumed here, whatever happens next: a text the viewer could not read
    // when it was copied is not sent later.
    seen_ = *seq;
  }
  if (!d_.peer->Negotiated(kFeatureClipboard)) return;
  const auto g = grant(kep::CapClipboardRead);
  if (!g) return;
  auto got = d_.ex->Read(clipGrant(*g));
  if (!got) {
    const base::Error& err = got.error();
    if (base::Is(err, clipboard::ErrTooLarge)) {
      warn(DetailClipboardTooLarge);
    } else if (!base::Is(err, clipboard::ErrNoGrant)) {
      warn(DetailClipboardReadFailed, err);
    }
    return;
  }
  if (!got->present || got->text.empty()) return;
  send(got->text, *g);
}

void clipSession::send(const std::string& text, const consent::Grant& g) {
  int64_t seq;
  {
    std::lock_guard lock(mu_);
    seq = ++seq_;
  }
  auto parts = kep::SplitClipboardText(seq, text);
  if (!parts) {
    warn(DetailClipboardNotSent);
    return;
  }
  for (const auto& part : *parts) {
    // A revocation stops the text before its next part.
    if (!g.Valid()) return;
    auto msg = kep::MarshalClipboard(part);
    if (!msg) {
      warn(DetailClipboardNotSent);
      return;
    }
    if (base::Error err = d_.out(*msg)) {
      warn(DetailClipboardNotSent, err);
      return;
    }
  }
  transfer("host_to_viewer", text.size());
}

}  // namespace kestrova::session::internal
