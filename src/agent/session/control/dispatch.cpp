// What the handler does with each message of the viewer.
#include <algorithm>
#include <chrono>

#include "agent/session/control/control.h"
#include "agent/session/control/control_internal.h"
#include "kep/control_cursor.h"
#include "kep/control_overlay.h"

namespace kestrova::control {

namespace {

constexpr double kOverlayBurst = 240;
constexpr double kOverlayPerSecond = 120;
constexpr size_t kChatBurst = 20;
constexpr base::Duration kChatWindow = std::chrono::seconds(10);

template <class T>
const T* as(const kep::ControlMessage& m) {
  return dynamic_cast<const T*>(&m);
}

bool shown(const std::vector<kep::ScreenMonitor>& list, int64_t index) {
  return std::ranges::any_of(list, [&](const kep::ScreenMonitor& m) { return m.index == index; });
}

}  // namespace

void Handler::inbound(internal::inboundItem item) {
  if (ended_) return;
  if (item.channelClosed) {
    {
      std::lock_guard lock(mu_);
      endedByClose_ = true;
    }
    finish(kep::EndError);
    return;
  }
  if (item.tooLarge) {
    // Before the hello the viewer is not yet someone to answer.
    if (peerHello_) strikeWith(AuditTooLarge, "", std::nullopt, kep::CodeTooLarge, true);
    return;
  }
  auto parsed = kep::ParseControl(item.data);
  if (!parsed) {
    if (!peerHello_) return;
    const base::Error& err = parsed.error();
    const kep::ControlError* ce = base::As<kep::ControlError>(err);
    if (!ce || ce->type.empty()) {
      strikeWith(AuditBadRequest, "", std::nullopt, kep::CodeBadRequest, true);
    } else if (base::Is(err, kep::ErrUnknownType)) {
      note(AuditUnknownType, ce->type, ce->rid, kep::CodeUnsupported);
      if (ce->rid) replyError(ce->rid, kep::CodeUnsupported);
    } else if (base::Is(err, kep::ErrMessageTooLarge)) {
      strikeWith(AuditTooLarge, ce->type, ce->rid, kep::CodeTooLarge, true);
    } else {
      strikeWith(AuditBadRequest, ce->type, ce->rid, kep::CodeBadRequest, true);
    }
    return;
  }
  const kep::ControlMessage& m = **parsed;
  if (!peerHello_) {
    if (const auto* h = as<kep::CtlHello>(m)) onHello(*h);
    return;
  }
  dispatch(m);
}

void Handler::onHello(const kep::CtlHello& h) {
  if (h.proto != cfg_.Proto) {
    record({.Kind = AuditHelloRejected, .Type = "hello", .Code = kep::CodeUnsupportedVersion});
    replyError(std::nullopt, kep::CodeUnsupportedVersion);
    end(kep::EndError);
    return;
  }
  if (h.role != kep::RoleViewer) {
    record({.Kind = AuditHelloRejected, .Type = "hello", .Code = kep::CodeBadRequest});
    replyError(std::nullopt, kep::CodeBadRequest);
    end(kep::EndError);
    return;
  }
  viewerFeatures_ = h.features;
  std::vector<kep::Feature> adv = advertised();
  std::set<std::string> eff;
  for (const kep::Feature& f : viewerFeatures_) {
    if (std::ranges::find(adv, f) != adv.end()) eff.insert(f.String());
  }
  setEffective(std::move(eff));
  peerHello_ = true;
  if (helloTimer_) helloTimer_->Stop();
  lastPong_ = clock_->Monotonic();
  if (cfg_.OnViewerHello) {
    // The session's hook may fail by fault; the hello proceeds regardless.
    base::IgnoreError(base::CatchPanicVoid(cfg_.OnViewerHello), "the hello proceeds regardless");
  }
  sendInitial();
}

void Handler::sendInitial() {
  sendScreenInfo();
  if (!sendPermState(false) || ended_) return;
  if (inForce("overlay.v1") && cfg_.overlay) {
    kep::CtlOverlayState m;
    base::IgnoreError(base::CatchPanicVoid([&] { m.enabled = cfg_.overlay->Enabled(); }),
                      "a faulting overlay reads as disabled");
    base::IgnoreError(sendErr(m), "a failed send finished the handler");
  }
  consent::SuspendState s = cfg_.policy->Suspension();
  if (s.Suspended) {
    sendSuspend(s);
  } else {
    sentSusp_ = s;
  }
}

void Handler::sendScreenInfo() {
  auto g = cfg_.policy->Check(cfg_.SID, consent::Action{.cap = kep::CapScreenView});
  if (!g || !g->Allows(kep::CapScreenView)) return;
  base::Result<kep::CtlScreenInfo> info = base::Fail(ErrClosed);
  base::Error fault = base::CatchPanicVoid([&] { info = cfg_.screens->Info(calloutCtx_); });
  if (!fault && info) {
    if (!sendErr(*info)) {
      shownMonitors_ = info->monitors;
      screenShown_ = true;
      return;
    }
  }
  if (!ended_) replyError(std::nullopt, kep::CodeInternal);
}

std::optional<consent::Grant> Handler::grant(const kep::Cap& cap, std::string_view type,
                                             std::optional<int64_t> rid) {
  auto g = cfg_.policy->Check(cfg_.SID, consent::Action{.cap = cap});
  if (g && g->Allows(cap)) return *g;
  note(AuditPermissionDenied, type, rid, kep::CodePermissionDenied);
  replyError(rid, kep::CodePermissionDenied);
  return std::nullopt;
}

void Handler::dispatch(const kep::ControlMessage& m) {
  std::string_view t = m.ControlType();
  if (t == "hello") {
    strikeWith(AuditDuplicateHello, "hello", std::nullopt, kep::CodeBadRequest, true);
  } else if (t == "screen.info" || t == "perm.state" || t == "perm.revoked" ||
             t == "input.suspended" || t == "cursor.shape" || t == "cursor.pos" ||
             t == "overlay.state") {
    strikeWith(AuditWrongDirection, t, std::nullopt, kep::CodeBadRequest, true);
  } else if (const auto* r = as<kep::CtlPermResult>(m)) {
    strikeWith(AuditWrongDirection, t, r->rid, kep::CodeBadRequest, true);
  } else if (const auto* r = as<kep::CtlFSRootsResult>(m)) {
    strikeWith(AuditWrongDirection, t, r->rid, kep::CodeBadRequest, true);
  } else if (const auto* r = as<kep::CtlFSListResult>(m)) {
    strikeWith(AuditWrongDirection, t, r->rid, kep::CodeBadRequest, true);
  } else if (const auto* r = as<kep::CtlFileDecision>(m)) {
    strikeWith(AuditWrongDirection, t, r->rid, kep::CodeBadRequest, true);
  } else if (const auto* s = as<kep::CtlScreenSelect>(m)) {
    onScreenSelect(*s);
  } else if (const auto* v = as<kep::CtlVideoSettings>(m)) {
    onVideoSettings(*v);
  } else if (t == "video.keyframe") {
    if (auto g = grant(kep::CapScreenView, t, std::nullopt)) {
      base::IgnoreError(base::CatchPanicVoid([&] { cfg_.video->RequestKeyframe(calloutCtx_, *g); }),
                        "a lost keyframe request is asked again");
    }
  } else if (const auto* p = as<kep::CtlPermRequest>(m)) {
    onPermRequest(*p);
  } else if (const auto* f = as<kep::CtlFSRoots>(m)) {
    onFiles(m, f->rid);
  } else if (const auto* f = as<kep::CtlFSList>(m)) {
    onFiles(m, f->rid);
  } else if (const auto* f = as<kep::CtlFileOffer>(m)) {
    onFiles(m, f->rid);
  } else if (const auto* f = as<kep::CtlFileRequest>(m)) {
    onFiles(m, f->rid);
  } else if (t == "file.done" || t == "file.cancel" || t == "file.error") {
    onFiles(m, std::nullopt);
  } else if (const auto* c = as<kep::CtlChatMsg>(m)) {
    onChat(*c);
  } else if (t == "overlay.pointer" || t == "overlay.draw" || t == "overlay.clear" ||
             t == "overlay.snapshot") {
    onOverlay(m);
  } else if (const auto* p = as<kep::CtlPing>(m)) {
    kep::CtlPong pong;
    pong.ts = p->ts;
    base::IgnoreError(sendErr(pong), "a failed send finished the handler");
  } else if (t == "pong") {
    lastPong_ = clock_->Monotonic();
  } else if (const auto* e = as<kep::CtlSessionEnd>(m)) {
    finish(e->reason);
  }
  // "error" from the viewer is ignored.
}

void Handler::onScreenSelect(const kep::CtlScreenSelect& m) {
  if (screenShown_ && !shown(shownMonitors_, m.index)) {
    replyError(m.rid, kep::CodeNotFound);
    return;
  }
  auto g = grant(kep::CapScreenView, kep::CtlScreenSelect::kType, m.rid);
  if (!g) return;
  base::Result<kep::CtlScreenInfo> info = base::Fail(ErrClosed);
  if (base::CatchPanicVoid([&] { info = cfg_.screens->Info(calloutCtx_); }) || !info) {
    replyError(m.rid, kep::CodeInternal);
    return;
  }
  if (!shown(info->monitors, m.index)) {
    replyError(m.rid, kep::CodeNotFound);
    return;
  }
  base::Error err =
      base::CatchPanic([&] { return cfg_.screens->Select(calloutCtx_, *g, m.index); });
  if (base::Is(err, ErrNoSuchMonitor)) {
    replyError(m.rid, kep::CodeNotFound);
  } else if (err) {
    replyError(m.rid, kep::CodeInternal);
  } else {
    sendScreenInfo();
  }
}

void Handler::onVideoSettings(const kep::CtlVideoSettings& m) {
  auto g = grant(kep::CapScreenView, kep::CtlVideoSettings::kType, std::nullopt);
  if (!g) return;
  VideoSettings s{.Preset = m.quality.String(),
                  .MaxFPS = m.max_fps,
                  .MaxWidth = m.max_width.value_or(0),
                  .ClearText = m.clear_text.value_or(false)};
  if (base::CatchPanic([&] { return cfg_.video->SetSettings(calloutCtx_, *g, s); })) {
    replyError(std::nullopt, kep::CodeInternal);
  }
}

void Handler::onFiles(const kep::ControlMessage& m, std::optional<int64_t> rid) {
  std::string_view t = m.ControlType();
  std::string_view feature = t.starts_with("fs.") ? "fs.v1" : "file.v1";
  if (cfg_.files && inForce(feature)) {
    // A fault inside the file service loses this message only.
    base::IgnoreError(base::CatchPanicVoid([&] { cfg_.files->Handle(m); }),
                      "loses this message only");
    return;
  }
  note(AuditUnsupported, t, rid, kep::CodeUnsupported);
  if (rid) replyError(rid, kep::CodeUnsupported);
}

bool Handler::takeOverlayToken(base::Duration now) {
  if (!overlayAt_) {
    overlayTokens_ = kOverlayBurst;
    overlayAt_ = now;
  } else if (now > *overlayAt_) {
    double elapsed = std::chrono::duration<double>(now - *overlayAt_).count();
    overlayTokens_ = std::min(kOverlayBurst, overlayTokens_ + elapsed * kOverlayPerSecond);
    overlayAt_ = now;
  }
  if (overlayTokens_ < 1) return false;
  overlayTokens_ -= 1;
  return true;
}

void Handler::onOverlay(const kep::ControlMessage& m) {
  if (!inForce("overlay.v1") || !cfg_.overlay) return;
  if (!takeOverlayToken(clock_->Monotonic())) {
    note(AuditRateLimited, m.ControlType(), std::nullopt, kep::CodeRateLimited);
    return;
  }
  if (cfg_.policy->Suspension().Suspended) return;
  if (const auto* d = as<kep::CtlOverlayDraw>(m); d && !shown(shownMonitors_, d->monitor)) return;
  if (const auto* p = as<kep::CtlOverlayPointer>(m); p && !shown(shownMonitors_, p->monitor)) {
    return;
  }
  base::IgnoreError(base::CatchPanicVoid([&] { cfg_.overlay->OnOverlay(calloutCtx_, m); }),
                    "loses this message only");
}

void Handler::onChat(const kep::CtlChatMsg& m) {
  if (!inForce("chat.v1")) {
    note(AuditUnsupported, kep::CtlChatMsg::kType, std::nullopt, kep::CodeUnsupported);
    return;
  }
  base::Duration now = clock_->Monotonic();
  if (chatTimes_.size() >= kChatBurst) {
    if (now - chatTimes_.front() < kChatWindow) {
      note(AuditRateLimited, kep::CtlChatMsg::kType, std::nullopt, kep::CodeRateLimited);
      replyError(std::nullopt, kep::CodeRateLimited);
      return;
    }
    chatTimes_.pop_front();
  }
  chatTimes_.push_back(now);
  ChatMessage c{.ID = m.id, .Text = m.text, .TS = m.ts};
  base::IgnoreError(base::CatchPanicVoid([&] { cfg_.chat->OnChat(calloutCtx_, c); }),
                    "loses this message only");
}

}  // namespace kestrova::control
