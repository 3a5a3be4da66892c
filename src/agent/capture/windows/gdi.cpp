#include "agent/capture/windows/gdi.h"

#include <cstring>

#include "agent/capture/windows/dxgi/capturer.h"
#include "agent/capture/windows/dxgi/fallback.h"
#include "base/format.h"
#include "platform/x11/display.h"

namespace kestrova::windows {

namespace {
constexpr base::Duration kDefaultPoll = std::chrono::milliseconds(16);
constexpr base::Duration kDefaultLayoutCheck = std::chrono::seconds(2);
}  // namespace

base::Result<std::unique_ptr<GDI>> NewGDI(Options opts) {
  if (opts.PollInterval < base::Duration::zero() ||
      opts.LayoutCheckInterval < base::Duration::zero()) {
    return base::Fail(base::Error::New("gdi: negative interval in options"));
  }
  if (opts.PollInterval == base::Duration::zero()) opts.PollInterval = kDefaultPoll;
  if (opts.LayoutCheckInterval == base::Duration::zero())
    opts.LayoutCheckInterval = kDefaultLayoutCheck;
  if (opts.Clock == nullptr) opts.Clock = &base::SystemClock();
  return std::unique_ptr<GDI>(new GDI(opts));
}

GDI::GDI(Options opts) : opts_(opts) {}
GDI::~GDI() { base::IgnoreError(Stop(), "Stop always succeeds"); }

base::Result<std::vector<capture::Monitor>> GDI::Monitors() { return EnumMonitors(); }

capture::Capabilities GDI::Capabilities() { return capture::Capabilities{.DirtyRects = true}; }

void GDI::SetCursorSink(capture::CursorSink sink) {
  std::lock_guard lock(mu_);
  comp_.SetSink(std::move(sink));
}

base::Error GDI::Stop() {
  std::lock_guard lock(mu_);
  stopLocked();
  return {};
}

void GDI::stopLocked() {
  started_ = false;
  bufs_[0] = {};
  bufs_[1] = {};
  pool_.reset();
  scratch_.reset();
  reader_.reset();
}

base::Error GDI::Start(int i) {
  std::lock_guard lock(mu_);
  stopLocked();
  if (!IsPerMonitorV2())
    return base::Errorf("gdi: %w: %w", capture::ErrUnavailable, ErrNotPerMonitorV2);
  auto list = EnumMonitors();
  if (!list) return list.error();
  const int n = static_cast<int>(list->size());
  if (i < 0 || i >= n)
    return base::Errorf("gdi: monitor %d of %d: %w", i, n, capture::ErrUnavailable);
  const capture::Monitor& m = (*list)[static_cast<size_t>(i)];
  auto pool = capture::NewPool(m.W, m.H, 3, 0);
  if (!pool) return base::Errorf("gdi: %w", pool.error());
  const size_t bytes = static_cast<size_t>(m.W) * m.H * 4;
  try {
    bufs_[0].assign(bytes, 0);
    bufs_[1].assign(bytes, 0);
  } catch (const std::bad_alloc&) {
    bufs_[0] = {};
    bufs_[1] = {};
    return base::Errorf("gdi: create capture buffer: %w", base::Error::New("out of memory"));
  }
  mon_ = m;
  layout_ = *list;
  pool_ = std::move(*pool);
  scratch_ = std::make_unique<capture::Frame>(0, 0, capture::kDefaultMaxDirty);
  comp_.Reset();
  cursor_.Reset();
  cur_ = 0;
  have_ = false;
  checked_ = opts_.Clock->Now();
  started_ = true;
  return {};
}

base::Error GDI::checkEnvironment() {
  if (inputDesktopCapturable()) return capture::ErrDesktopSwitched;
  const base::Time now = opts_.Clock->Now();
  if (now - checked_ < opts_.LayoutCheckInterval) return {};
  checked_ = now;
  auto list = EnumMonitors();
  if (!list) return {};  // a failed check reports nothing; the next one tries again
  if (!capture::SameLayout(*list, layout_)) {
    return base::Errorf("gdi: monitor configuration changed: %w", capture::ErrUnavailable);
  }
  return {};
}

base::Error GDI::blit() {
  if (!reader_ || reader_->display().Lost()) {
    reader_.reset();
    auto r = x11::ImageReader::Open();
    if (!r) return base::Errorf("gdi: get screen DC: %w", r.error());
    reader_ = std::move(*r);
  }
  if (auto err = reader_->Read(mon_.X, mon_.Y, mon_.W, mon_.H, bufs_[cur_])) {
    if (inputDesktopCapturable()) {
      have_ = false;
      return capture::ErrDesktopSwitched;
    }
    return base::Errorf("gdi: BitBlt: %w: %w", capture::ErrUnavailable, err);
  }
  return {};
}

bool GDI::diff() {
  scratch_->Dirty.clear();
  // The scratch frame has no pixels of its own; its size bounds the tiles' rectangles.
  scratch_->W = mon_.W;
  scratch_->H = mon_.H;
  return capture::DiffTiles(bufs_[1 - cur_], bufs_[cur_], mon_.W, mon_.H, 4 * mon_.W, *scratch_);
}

void GDI::fillFrame(capture::Frame& f, base::Time t, const capture::CursorState& state,
                    const capture::Rect& mon, bool incremental) {
  const size_t n = std::min(f.Pix.size(), bufs_[cur_].size());
  if (f.Pix.data() != bufs_[cur_].data()) std::memcpy(f.Pix.data(), bufs_[cur_].data(), n);
  f.CapturedAt = t;
  if (incremental) {
    for (const auto& r : scratch_->Dirty) f.AddDirty(r);
  }
  comp_.Apply(f, mon, state, incremental);
}

base::Result<capture::FramePtr> GDI::Next(const base::Context& ctx, base::Duration timeout) {
  std::lock_guard lock(mu_);
  if (!started_) return base::Fail(base::Errorf("gdi: not started: %w", capture::ErrUnavailable));
  base::Clock& clock = *opts_.Clock;
  const bool has_deadline = timeout > base::Duration::zero();
  const base::Time deadline = has_deadline ? clock.Now() + timeout : base::Time{};
  const capture::Rect monRect = mon_.Rect();
  for (;;) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (auto err = checkEnvironment()) {
      if (err == capture::ErrDesktopSwitched) have_ = false;
      return base::Fail(err);
    }
    if (auto err = blit()) return base::Fail(err);
    const base::Time t = clock.Now();
    const bool changed = have_ && diff();
    const auto reading = cursor_.read();
    const capture::CursorState state{reading.visible, reading.x, reading.y, reading.shape};
    const bool cursor_changed = comp_.Changed(state, monRect);
    if (!have_ || changed || cursor_changed) {
      capture::FramePtr f = pool_->TryAcquire();
      if (f) {
        fillFrame(*f, t, state, monRect, have_);
        cur_ = 1 - cur_;
        have_ = true;
        return f;
      }
      // Every frame is held: the next poll overwrites the same buffer and is compared with the
      // same previous picture, so no change is lost.
    }
    if (!has_deadline || clock.Now() >= deadline) return base::Fail(capture::ErrNoChange);
    const base::Duration left = deadline - clock.Now();
    if (auto err = clock.Sleep(ctx, std::min(left, opts_.PollInterval))) return base::Fail(err);
  }
}

// ---- backend list ----

namespace {

base::Result<std::unique_ptr<capture::Capturer>> openGDI(Options opts) {
  auto g = NewGDI(opts);
  if (!g) return base::Fail(g.error());
  auto list = EnumMonitors();
  if (!list) return base::Fail(list.error());
  if (list->empty()) return base::Fail(base::Errorf("no monitors: %w", capture::ErrUnavailable));
  return std::unique_ptr<capture::Capturer>(std::move(*g));
}

base::Result<std::unique_ptr<capture::Capturer>> openDXGI(Options opts) {
  if (auto g = NewGDI(opts); !g) {
    return base::Fail(base::Errorf("dxgi: %w: %w", capture::ErrUnavailable, g.error()));
  }
  auto outs = dxgi::X11Outputs();
  auto list = outs->ListOutputs();
  if (!list) {
    return base::Fail(
        base::Errorf("dxgi: list outputs: %w: %w", capture::ErrUnavailable, list.error()));
  }
  bool attached = false;
  for (const auto& o : *list) attached = attached || o.Attached;
  if (!attached)
    return base::Fail(base::Errorf("dxgi: no attached output: %w", capture::ErrUnavailable));
  auto primary =
      dxgi::New(dxgi::Options{.Monitors = [] { return EnumMonitors(); }, .Outputs = outs});
  return std::unique_ptr<capture::Capturer>(
      dxgi::NewFallback(std::move(primary), [opts] { return openGDI(opts); }));
}

}  // namespace

std::function<base::Result<std::unique_ptr<capture::Capturer>>()> DXGICandidate(Options opts) {
  return [opts] { return openDXGI(opts); };
}

std::vector<capture::Candidate> Backends(Options opts) {
  return {capture::Candidate{"dxgi", DXGICandidate(opts)},
          capture::Candidate{"gdi", [opts] { return openGDI(opts); }}};
}

}  // namespace kestrova::windows
