#include "desktop/host/annotations.h"

#include "base/format.h"
#include "desktop/protect/protect.h"

namespace kestrova::host {

namespace internal {

std::optional<overlay::MonitorSize> monitorSize(const std::vector<annotate::Rect>& monitors,
                                                int64_t index) {
  if (index < 0 || index >= static_cast<int64_t>(monitors.size())) return std::nullopt;
  const annotate::Rect& r = monitors[static_cast<size_t>(index)];
  if (r.Empty()) return std::nullopt;
  return overlay::MonitorSize{r.MaxX - r.MinX, r.MaxY - r.MinY};
}

std::vector<annotate::Rect> protectedRects(const std::optional<PanelView>& panel) {
  if (!panel || !panel->ProtectionRect || panel->ProtectionRect->Empty()) return {};
  return {*panel->ProtectionRect};
}

uintptr_t panelHWND(const std::optional<PanelView>& panel) {
  if (!panel) return 0;
  return panel->Window != 0 ? panel->Window : panel->ProtectionWindow;
}

}  // namespace internal

Annotations::Annotations(AnnotationHooks hooks) : h_(std::move(hooks)) {
  if (h_.Clock == nullptr) h_.Clock = &base::SystemClock();
  if (!h_.ProtectedOpen) h_.ProtectedOpen = protect::Open;
  if (!h_.SubscribeProtected) h_.SubscribeProtected = protect::Subscribe;
}

Annotations::~Annotations() { closeOverlay(); }

bool Annotations::running() const {
  std::lock_guard lock(mu_);
  return overlay_ != nullptr;
}

bool Annotations::inputSuspended() {
  consent::Engine* e = h_.Engine ? h_.Engine() : nullptr;
  return e == nullptr || e->InputSuspended();
}

void Annotations::startOverlay(base::TaskGroup& tasks,
                               std::function<std::vector<annotate::Rect>()> monitors) {
  if (!monitors) return;
  auto model = std::make_unique<overlay::Model>(*h_.Clock);
  model->SetBlocked(true);
  model->SetGeometry(
      [monitors](int64_t index) { return internal::monitorSize(monitors(), index); });
  model->SetEnabled(h_.SettingsGet && h_.SettingsGet().general.annotations_on);

  annotate::Config cfg;
  cfg.Model = model.get();
  cfg.Monitors = monitors;
  cfg.Suspended = [this] { return inputSuspended(); };
  cfg.Protected = [this] { return internal::protectedRects(h_.Panel ? h_.Panel() : std::nullopt); };
  cfg.Protective = h_.ProtectedOpen;
  cfg.ExemptWindow = [this] { return internal::panelHWND(h_.Panel ? h_.Panel() : std::nullopt); };
  cfg.NewWindow = h_.NewWindow;
  cfg.Exclude = h_.Exclude;
  auto ov = annotate::Overlay::Start(std::move(cfg));
  if (!ov) {
    h_.Logger.Info("annotations are not offered", {{"reason", ov.error().Text()}});
    return;
  }
  std::shared_ptr<annotate::Overlay> shared = std::move(*ov);
  model_ = std::move(model);
  std::function<void()> undo = h_.SubscribeProtected([shared] { shared->Suppress(); });
  {
    std::lock_guard lock(mu_);
    overlay_ = shared;
    if (undo) undo_.push_back(std::move(undo));
  }
  tasks.Go([this](const base::Context& ctx) {
    watchMarks(ctx);
    return base::Error();
  });
}

void Annotations::subscribeSuspension(
    const std::function<std::function<void()>(std::function<void()>)>& subscribe) {
  std::shared_ptr<annotate::Overlay> ov;
  {
    std::lock_guard lock(mu_);
    ov = overlay_;
  }
  if (!ov || !subscribe) return;
  std::function<void()> undo = subscribe([ov] { ov->Suppress(); });
  std::lock_guard lock(mu_);
  if (undo) undo_.push_back(std::move(undo));
}

void Annotations::watchMarks(const base::Context& ctx) {
  uint64_t count = 0;
  bool active = false;
  while (!h_.Clock->Sleep(ctx, kMarkWatchPeriod)) {
    const uint64_t c = model_->LastSnapshot().Count;
    const bool a = model_->Active();
    if (c == count && a == active) continue;
    count = c;
    active = a;
    if (h_.RefreshPanel) {
      base::IgnoreError(base::CatchPanicVoid(h_.RefreshPanel),
                        "a panel that cannot refresh shows the next state instead");
    }
  }
}

base::Error Annotations::persistAnnotations(bool on) {
  if (!h_.SettingsUpdate) return base::Error();
  settings::Settings before;
  auto [after, err] = h_.SettingsUpdate([&](settings::Settings& s) {
    before = s.Clone();
    s.general.annotations_on = on;
    return base::Error();
  });
  if (err) return base::Errorf("host: annotations switch: %w", err);
  if (h_.Audit != nullptr) {
    if (base::Error e = session::RecordSettingsChange(h_.Audit, before, after, *h_.Clock)) {
      h_.Logger.Warn("audit log: settings change not recorded", {{"err", e}});
    }
  }
  if (h_.EmitSettings) h_.EmitSettings(after);
  return base::Error();
}

void Annotations::applyAnnotations(bool on) {
  session::Host* host = h_.SessionHost ? h_.SessionHost() : nullptr;
  if (host != nullptr) {
    host->SetAnnotations(on);
  } else if (model_) {
    model_->SetEnabled(on);
  }
}

void Annotations::followAnnotationsSetting(bool on) {
  if (!model_ || model_->Enabled() == on) return;
  applyAnnotations(on);
  if (h_.RefreshPanel) h_.RefreshPanel();
}

void Annotations::closeOverlay() {
  std::vector<std::function<void()>> undo;
  std::shared_ptr<annotate::Overlay> ov;
  {
    std::lock_guard lock(mu_);
    undo.swap(undo_);
    ov = std::move(overlay_);
  }
  for (const auto& fn : undo) fn();
  if (ov) ov->Close();
}

}  // namespace kestrova::host
