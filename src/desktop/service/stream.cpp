#include "desktop/service/stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/format.h"
#include "base/task.h"

namespace kestrova::service {

ScreenStream::ScreenStream(StreamRun& run, Writer& w, CaptureFunc capture, const base::Logger& log,
                           base::Clock& clock)
    : run_(&run), w_(&w), capture_(std::move(capture)), log_(&log), clock_(&clock) {}

void ScreenStream::Select(uint8_t i) {
  monitor_.store(i);
  selected_.Notify();
}

std::optional<capture::Monitor> ScreenStream::MonitorAt(int32_t x, int32_t y, uint32_t w,
                                                        uint32_t h) const {
  std::lock_guard lock(monsMu_);
  for (const capture::Monitor& m : mons_) {
    if (m.X == x && m.Y == y && m.W >= 0 && m.H >= 0 && static_cast<uint32_t>(m.W) == w &&
        static_cast<uint32_t>(m.H) == h) {
      return m;
    }
  }
  return std::nullopt;
}

std::vector<capture::Monitor> ScreenStream::CurrentMonitors() const {
  std::lock_guard lock(monsMu_);
  return mons_;
}

int ScreenStream::resolve(const std::vector<capture::Monitor>& list) const {
  const uint32_t sel = monitor_.load();
  if (sel < list.size()) return static_cast<int>(sel);
  int primary = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].Primary) primary = static_cast<int>(i);
  }
  return primary;
}

int ScreenStream::resolveCurrent() const {
  std::lock_guard lock(monsMu_);
  return resolve(mons_);
}

bool ScreenStream::sleepCtx(const base::Context& ctx, base::Duration d) {
  if (d <= base::Duration::zero()) return !ctx.Done();
  return !clock_->Sleep(ctx, d);
}

bool ScreenStream::leftOnSwitch(const base::Error& err) {
  if (!base::Is(err, capture::ErrDesktopSwitched)) return false;
  const LeaveReason why = run_->onWinlogon();
  if (why == LeaveReason::kNone) return false;
  run_->leave(why == LeaveReason::kDesktopUnreadable ? LeaveReason::kDesktopUnreadable
                                                     : LeaveReason::kCaptureSwitch);
  return true;
}

bool ScreenStream::captureGranted(const base::Context& ctx, base::Duration interval) {
  const std::optional<uint64_t> epoch = run_->grantEpoch();
  if (!epoch) return true;
  int failures = 0;
  for (;;) {
    if (ctx.Done()) return false;
    if (!run_->capturingFor(*epoch)) return true;

    base::Result<Opened> opened = open();
    if (!opened) {
      if (leftOnSwitch(opened.error())) return false;
      if (failures < kCaptureFailuresTolerated) {
        ++failures;
        if (!sleepCtx(ctx, interval)) return false;
        continue;
      }
      log_->Warn("secure capture failed for good", {{"err", opened.error()}});
      run_->finish();
      return false;
    }

    const StreamResult res = stream(ctx, *opened->capturer, opened->index, interval, *epoch);
    base::IgnoreError(opened->capturer->Stop(),
                      "the capturer is dropped right here; a new one is opened if needed");
    opened->capturer.reset();
    switch (res) {
      case StreamResult::kStop:
        return false;
      case StreamResult::kSwitched: {
        const LeaveReason why = run_->onWinlogon();
        if (why != LeaveReason::kNone) {
          run_->leave(why == LeaveReason::kDesktopUnreadable ? LeaveReason::kDesktopUnreadable
                                                             : LeaveReason::kCaptureSwitch);
          return false;
        }
        ++failures;
        break;
      }
      case StreamResult::kReselect:
        continue;
      case StreamResult::kFailed:
        ++failures;
        break;
      case StreamResult::kGrantEnded:
        return true;
    }
    if (failures > kCaptureFailuresTolerated) {
      run_->finish();
      return false;
    }
  }
}

base::Result<ScreenStream::Opened> ScreenStream::open() {
  if (!capture_) return base::Fail(base::Errorf("open capture: %w", capture::ErrUnavailable));
  base::Result<std::unique_ptr<capture::Capturer>> made = base::Fail(capture::ErrUnavailable);
  if (base::Error err = base::CatchPanicVoid([&] { made = capture_(); })) made = base::Fail(err);
  if (!made) return base::Fail(base::Errorf("open capture: %w", made.error()));
  if (!*made) return base::Fail(base::Errorf("open capture: %w", capture::ErrUnavailable));
  std::unique_ptr<capture::Capturer> c = std::move(*made);
  auto fail = [&](base::Error err) -> base::Result<Opened> {
    base::IgnoreError(c->Stop(), "the capturer failed to open; its own error is returned");
    return base::Fail(std::move(err));
  };

  base::Result<std::vector<capture::Monitor>> listed = c->Monitors();
  if (listed && listed->empty()) listed = base::Fail(capture::ErrUnavailable);
  if (!listed) return fail(base::Errorf("list monitors: %w", listed.error()));
  std::vector<capture::Monitor> kept = std::move(*listed);
  if (kept.size() > kMaxMonitors) kept.resize(kMaxMonitors);
  for (const capture::Monitor& m : kept) {
    if (m.W < 1 || m.W > static_cast<int>(kMaxSide) || m.H < 1 ||
        m.H > static_cast<int>(kMaxSide)) {
      return fail(base::Errorf("monitor %dx%d: %w", m.W, m.H, capture::ErrUnavailable));
    }
  }

  report_.List.clear();
  for (const capture::Monitor& m : kept) {
    report_.List.push_back(Monitor{.X = m.X,
                                   .Y = m.Y,
                                   .W = static_cast<uint32_t>(m.W),
                                   .H = static_cast<uint32_t>(m.H),
                                   .Primary = m.Primary});
  }
  const int index = resolve(kept);
  const int start = kept[static_cast<size_t>(index)].Index;
  {
    std::lock_guard lock(monsMu_);
    mons_ = std::move(kept);
  }
  if (base::Error err = w_->Write(report_)) return fail(std::move(err));
  if (base::Error err = c->Start(start)) {
    return fail(base::Errorf("start monitor %d: %w", index, err));
  }
  return Opened{.capturer = std::move(c), .index = index};
}

StreamResult ScreenStream::stream(const base::Context& ctx, capture::Capturer& c, int index,
                                  base::Duration interval, uint64_t epoch) {
  int prevW = -1, prevH = -1;
  bool sentBefore = false;
  base::Duration noted{};
  for (;;) {
    if (!run_->capturingFor(epoch)) return StreamResult::kGrantEnded;
    if (resolveCurrent() != index) {
      selected_.TryTake();
      return StreamResult::kReselect;
    }
    base::Result<capture::FramePtr> next = c.Next(ctx, kFrameWait);
    if (ctx.Done()) return StreamResult::kStop;  // a frame goes back as `next` ends
    if (!next) {
      if (base::Is(next.error(), capture::ErrNoChange)) continue;
      if (base::Is(next.error(), capture::ErrDesktopSwitched)) return StreamResult::kSwitched;
      log_->Warn("secure capture failed", {{"err", next.error()}});
      return StreamResult::kFailed;
    }
    capture::FramePtr f = std::move(*next);
    if (!f) {
      log_->Warn("secure capture failed", {{"err", capture::ErrUnavailable}});
      return StreamResult::kFailed;
    }
    if (!run_->capturingFor(epoch)) return StreamResult::kGrantEnded;

    // A Refresh stays pending across a size change: the whole frame that change forces already
    // serves it only when its size holds, so the next frame of unchanged size consumes it.
    bool whole = true;
    if (f->W == prevW && f->H == prevH) whole = refresh_.exchange(false);
    const base::Error err = sendFrame(*f, index, whole);
    const int w = f->W, h = f->H;
    f.Release();
    if (err) return base::Is(err, ErrProtocol) ? StreamResult::kFailed : StreamResult::kStop;

    prevW = w;
    prevH = h;
    if (sentBefore) {
      const base::Duration since = clock_->Monotonic() - noted;
      if (since < interval && !sleepCtx(ctx, interval - since)) return StreamResult::kStop;
    }
    sentBefore = true;
    noted = clock_->Monotonic();
  }
}

base::Error ScreenStream::sendFrame(const capture::Frame& f, int index, bool whole) {
  const int64_t need = int64_t{f.W} * 4 + int64_t{f.Stride} * (int64_t{f.H} - 1);
  if (f.W < 1 || f.W > static_cast<int>(kMaxSide) || f.H < 1 || f.H > static_cast<int>(kMaxSide) ||
      int64_t{f.Stride} < int64_t{f.W} * 4 || static_cast<int64_t>(f.Pix.size()) < need) {
    return base::Errorf("%w: captured frame %dx%d stride %d", ErrProtocol, f.W, f.H, f.Stride);
  }
  if (f.Dirty.empty()) whole = true;
  if (base::Error err = w_->Write(FrameBegin{.Monitor = static_cast<uint8_t>(index),
                                             .W = static_cast<uint16_t>(f.W),
                                             .H = static_cast<uint16_t>(f.H),
                                             .Full = whole})) {
    return err;
  }
  if (whole) {
    if (base::Error err = sendRect(f, f.Bounds())) return err;
  } else {
    for (const capture::Rect& d : f.Dirty) {
      if (base::Error err = sendRect(f, d.Intersect(f.Bounds()))) return err;
    }
  }
  return w_->Write(FrameEnd{});
}

base::Error ScreenStream::sendRect(const capture::Frame& f, const capture::Rect& r) {
  if (r.Empty()) return {};
  const size_t rowBytes = static_cast<size_t>(r.Width()) * 4;
  const int rows = static_cast<int>(std::max<size_t>(1, kTileBytes / rowBytes));
  for (int y = r.min_y; y < r.max_y; y += rows) {
    const int n = std::min(rows, r.max_y - y);
    const size_t bytes = rowBytes * static_cast<size_t>(n);
    // A band never exceeds kTileBytes (a row is at most 32 KiB), so the buffer is sized once.
    if (tile_.size() < bytes) tile_.resize(std::max(bytes, kTileBytes));
    for (int i = 0; i < n; ++i) {
      const size_t from = static_cast<size_t>(y + i) * static_cast<size_t>(f.Stride) +
                          static_cast<size_t>(r.min_x) * 4;
      std::memcpy(tile_.data() + static_cast<size_t>(i) * rowBytes, f.Pix.data() + from, rowBytes);
    }
    if (base::Error err = w_->Write(Tile{.X = static_cast<uint16_t>(r.min_x),
                                         .Y = static_cast<uint16_t>(y),
                                         .W = static_cast<uint16_t>(r.Width()),
                                         .H = static_cast<uint16_t>(n),
                                         .Pix = std::span<const uint8_t>(tile_.data(), bytes)})) {
      return err;
    }
  }
  return {};
}

}  // namespace kestrova::service
