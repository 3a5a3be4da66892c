#include "agent/capture/windows/dxgi/capturer.h"

#include <algorithm>
#include <cstring>

#include "agent/capture/windows/dxgi/shape.h"
#include "base/format.h"
#include "platform/threadprio/threadprio.h"

namespace kestrova::dxgi {

namespace {

constexpr int kMaxRects = 32;
constexpr uint32_t kPointerBufferLen = 4'194'304;
constexpr int kMaxSide = 16384;
constexpr int64_t kMaxPixels = 35'389'440;  // 8192×4320

}  // namespace

base::Duration frameIntervalOf(uint32_t n, uint32_t d) {
  if (n == 0 || d == 0) return std::chrono::milliseconds(17);
  const uint64_t ns = static_cast<uint64_t>(d) * 1'000'000'000ull / n;
  return std::clamp<base::Duration>(base::Duration(static_cast<int64_t>(ns)),
                                    std::chrono::milliseconds(1), std::chrono::milliseconds(50));
}

bool modeFits(int w, int h) {
  return w >= 1 && w <= kMaxSide && h >= 1 && h <= kMaxSide &&
         static_cast<int64_t>(w) * h <= kMaxPixels;
}

uint32_t timeoutMillis(base::Duration wait) {
  if (wait <= base::Duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  if (ms >= 4'294'967'294LL) return 4'294'967'294u;
  return static_cast<uint32_t>(ms);
}

Capturer::Capturer(Options opts) : opts_(std::move(opts)) {
  if (opts_.Clock == nullptr) opts_.Clock = &base::SystemClock();
  outs_ = opts_.Outputs ? opts_.Outputs : X11Outputs();
  history_.resize(kHistory);
  for (auto& g : history_) g.rects.reserve(kMaxRects);
  dirty_.reserve(kMaxRects);
  moveBuf_.resize(kMaxRects);
  dirtyBuf_.resize(kMaxRects);
}

Capturer::~Capturer() { stopWorker(); }

std::unique_ptr<Capturer> New(Options opts) { return std::make_unique<Capturer>(std::move(opts)); }

// ---- caller side ----

Capturer::response Capturer::call(request req) {
  std::unique_lock lock(mu_);
  req_ = req;
  resp_.reset();
  cv_.notify_all();
  cv_.wait(lock, [&] { return resp_.has_value(); });
  response r = std::move(*resp_);
  resp_.reset();
  return r;
}

void Capturer::run() {
  // No scheduling class above normal is available to an unprivileged desktop process; the
  // worker still owns every duplication object for its whole life.
  for (;;) {
    request req;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return req_.has_value(); });
      req = *req_;
      req_.reset();
    }
    response resp;
    bool leave = false;
    switch (req.op) {
      case opcode::start:
        resp.err = start(req.monitor);
        break;
      case opcode::next: {
        auto r = next(*req.ctx, req.timeout);
        if (r) {
          resp.frame = std::move(*r);
        } else {
          resp.err = r.error();
        }
        break;
      }
      case opcode::stop:
        releaseAll();
        leave = true;
        break;
    }
    {
      std::lock_guard lock(mu_);
      resp_ = std::move(resp);
      cv_.notify_all();
    }
    if (leave) return;
  }
}

void Capturer::stopWorker() {
  if (!worker_) return;
  base::IgnoreError(call(request{opcode::stop}).err, "a stop always answers an empty response");
  base::IgnoreError(worker_->Wait(), "the worker returns no error of its own");
  worker_.reset();
  live_ = false;
}

base::Result<std::vector<capture::Monitor>> Capturer::Monitors() { return listMonitors(); }

base::Result<std::vector<capture::Monitor>> Capturer::listMonitors() {
  if (opts_.Monitors) return opts_.Monitors();
  auto list = outs_->ListOutputs();
  if (!list) return base::Fail(list.error());
  std::vector<capture::Monitor> mons;
  for (const auto& o : *list) {
    if (!o.Attached) continue;
    capture::Monitor m;
    m.ID = m.Name = o.DeviceName;
    m.X = o.MinX;
    m.Y = o.MinY;
    m.W = o.MaxX - o.MinX;
    m.H = o.MaxY - o.MinY;
    m.Primary = o.MinX == 0 && o.MinY == 0;
    mons.push_back(std::move(m));
  }
  capture::SortMonitors(mons);
  return mons;
}

base::Error Capturer::Start(int i) {
  if (live_ && worker_) stopWorker();
  if (!worker_) {
    worker_ = std::make_unique<base::TaskGroup>();
    worker_->Go([this](const base::Context&) {
      // The worker takes the frames the pipeline waits for: it runs at the pipeline's standing.
      threadprio::InteractiveScope interactive;
      run();
      return base::Error{};
    });
  }
  auto resp = call(request{opcode::start, i});
  if (!resp.err) {
    live_ = true;
    return {};
  }
  stopWorker();
  return resp.err;
}

base::Result<capture::FramePtr> Capturer::Next(const base::Context& ctx, base::Duration timeout) {
  if (!live_) return base::Fail(base::Errorf("dxgi: not started: %w", capture::ErrUnavailable));
  auto resp = call(request{opcode::next, 0, &ctx, timeout});
  if (resp.err) return base::Fail(resp.err);
  return std::move(resp.frame);
}

base::Error Capturer::Stop() {
  stopWorker();
  return {};
}

void Capturer::SetCursorSink(capture::CursorSink sink) {
  const bool set = static_cast<bool>(sink);
  comp_.SetSink(std::move(sink));
  // not an error: only records the change
  if (set && cursor_.shape) (void)comp_.Changed(cursorState(), mon_.Rect());
}

capture::Capabilities Capturer::Capabilities() { return capture::Capabilities{.DirtyRects = true}; }

// ---- worker side ----

base::Error Capturer::start(int i) {
  auto list = listMonitors();
  if (!list) return base::Errorf("dxgi: list monitors: %w", list.error());
  const int n = static_cast<int>(list->size());
  if (i < 0 || i >= n)
    return base::Errorf("dxgi: monitor %d of %d: %w", i, n, capture::ErrUnavailable);
  const capture::Monitor& m = (*list)[static_cast<size_t>(i)];
  if (m.W <= 0 || m.H <= 0) {
    return base::Errorf("dxgi: monitor %s has size %dx%d: %w", m.Name, m.W, m.H,
                        capture::ErrUnavailable);
  }
  releaseAll();
  mon_ = m;
  rec_ = std::make_unique<recoverer>(
      [this](const base::Context& ctx) { return openDuplication(ctx); }, *opts_.Clock);
  if (auto err = rec_->ensureOpen(base::Context::Background())) {
    releaseAll();
    return base::Errorf("dxgi: start %s: %w", mon_.Name, err);
  }
  sizeMismatch_ = 0;
  frameInterval_ = frameIntervalOf(dupDesc_.RefreshNumerator, dupDesc_.RefreshDenominator);
  comp_.Reset();
  cursor_ = cursorTracker{};
  haveImage_ = false;
  forgetFrames();
  return {};
}

base::Result<std::unique_ptr<duplication>> Capturer::openDuplication(const base::Context& ctx) {
  if (ctx.Done()) return base::Fail(ctx.Err());
  auto list = outs_->ListOutputs();
  if (!list) return base::Fail(list.error());
  const OutputInfo* out = nullptr;
  for (const auto& o : *list) {
    if (o.Attached && o.DeviceName == mon_.Name) {
      out = &o;
      break;
    }
  }
  if (out == nullptr) {
    return base::Fail(base::Errorf("dxgi: output %s not found or not attached: %w: %w: %w",
                                   mon_.Name, capture::ErrUnavailable, ErrRetryable,
                                   HRESULTError(DXGI_ERROR_NOT_FOUND)));
  }
  auto [r, d] = outs_->duplicate(*out);
  if (!d) {
    if (base::Is(d.error(), capture::ErrUnavailable)) return base::Fail(d.error());
    if (MatchesHRESULT(d.error(), r)) {
      return base::Fail(base::Errorf("dxgi: DuplicateOutput %s: %w", mon_.Name, d.error()));
    }
    return base::Fail(
        base::Errorf("dxgi: DuplicateOutput %s: %w: %w", mon_.Name, HRESULTError(r), d.error()));
  }
  return adopt(std::move(*d));
}

base::Result<std::unique_ptr<duplication>> Capturer::adopt(std::unique_ptr<duplication> d) {
  const DuplDesc desc = d->getDesc();
  if (desc.Rotation != 0 && desc.Rotation != 1) {
    return base::Fail(base::Errorf("dxgi: %s rotation %d is not supported: %w", mon_.Name,
                                   desc.Rotation, capture::ErrUnavailable));
  }
  if (auto err = applyMode(desc.Width, desc.Height)) return base::Fail(err);
  refreshPosition();
  dupDesc_ = desc;
  dup_ = d.get();
  freshDup_ = true;
  frameInterval_ = frameIntervalOf(desc.RefreshNumerator, desc.RefreshDenominator);
  return d;
}

base::Error Capturer::applyMode(int w, int h) {
  if (!modeFits(w, h)) {
    return base::Errorf("dxgi: %s mode %dx%d outside 1..%d per side or above %d pixels: %w",
                        mon_.Name, w, h, kMaxSide, kMaxPixels, capture::ErrUnavailable);
  }
  if (pool_ && pool_->Size() == std::make_pair(w, h)) {
    mon_.W = w;
    mon_.H = h;
    return {};
  }
  auto pool = capture::NewPool(w, h, 3, 0);
  if (!pool) {
    return base::Errorf("dxgi: %s mode %dx%d: %w: %w", mon_.Name, w, h, capture::ErrUnavailable,
                        pool.error());
  }
  haveImage_ = false;
  comp_.Reset();
  mon_.W = w;
  mon_.H = h;
  pool_ = std::move(*pool);
  forgetFrames();
  return {};
}

void Capturer::refreshPosition() {
  auto list = listMonitors();
  if (!list) return;
  for (const auto& m : *list) {
    if (m.Name == mon_.Name) {
      mon_.X = m.X;
      mon_.Y = m.Y;
      return;
    }
  }
}

base::Result<capture::FramePtr> Capturer::next(const base::Context& ctx, base::Duration timeout) {
  auto r = nextFrame(ctx, timeout);
  if (!r) {
    if (base::Is(r.error(), capture::ErrDeviceLost)) {
      onDeviceLost();
    } else if (base::Is(r.error(), capture::ErrDesktopSwitched)) {
      onDesktopSwitched();
    }
  }
  return r;
}

base::Result<capture::FramePtr> Capturer::nextFrame(const base::Context& ctx,
                                                    base::Duration timeout) {
  if (!pool_ || !rec_) {
    return base::Fail(base::Errorf("dxgi: not started: %w", capture::ErrUnavailable));
  }
  base::Clock& clock = *opts_.Clock;
  rec_->beginCall();
  const bool has_deadline = timeout > base::Duration::zero();
  const base::Time deadline = has_deadline ? clock.Now() + timeout : base::Time{};
  for (;;) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    base::Duration remaining{};
    if (has_deadline) remaining = std::max(base::Duration::zero(), deadline - clock.Now());
    if (pool_->Available() == 0) {
      if (remaining == base::Duration::zero()) break;
      if (auto err =
              clock.Sleep(ctx, std::min<base::Duration>(remaining, std::chrono::milliseconds(1)))) {
        return base::Fail(err);
      }
      continue;
    }
    // A duplication that cannot be woken is waited on in slices, so that the end of ctx is seen
    // within one; one that can wakes with it and is waited on at once for the whole time (no
    // wake-ups while the screen is still).
    const bool wakes = rec_->open() && rec_->dup->wakeable();
    const base::Duration wait =
        wakes ? remaining : std::min<base::Duration>(remaining, std::chrono::milliseconds(50));
    const base::Time rec_deadline = has_deadline ? deadline : clock.Now() + wait;
    base::Error err = rec_->acquireBy(ctx, timeoutMillis(wait), rec_deadline);
    if (!err) {
      outcome o = onAcquired();
      if (o.err) return base::Fail(o.err);
      if (o.frame) return std::move(o.frame);
      continue;
    }
    if (err != capture::ErrNoChange) return base::Fail(err);
    if (!has_deadline || clock.Now() >= deadline) break;
  }
  return base::Fail(capture::ErrNoChange);
}

Capturer::outcome Capturer::onAcquired() {
  dup_ = rec_->dup.get();
  const FrameInfo info = rec_->info;
  const base::Duration t0 = opts_.Clock->Monotonic();
  if (info.LastMouseUpdateTime != 0) {
    cursor_.x = info.PointerPosition.x;
    cursor_.y = info.PointerPosition.y;
    cursor_.visible = info.PointerPosition.Visible;
  }
  if (info.PointerShapeBufferSize != 0) {
    if (auto err = loadShape(info.PointerShapeBufferSize)) {
      base::IgnoreError(rec_->done(), "the shape's error is the one reported");
      return {{}, err};
    }
  }
  if (info.LastPresentTime != 0) {
    if (auto err = readDirty()) {
      base::IgnoreError(rec_->done(), "the rectangle query's error is the one reported");
      return {{}, err};
    }
  }
  const bool picture = !haveImage_ || freshDup_ || whole_ || !dirty_.empty();
  outcome o;
  if (picture) {
    o = emit(!haveImage_ || freshDup_ || whole_, opts_.Clock->Now(), t0);
  } else {
    o = emitCursorOnly();
  }
  if (auto err = rec_->done()) {
    return {{}, err};
  }
  if (o.err && base::Is(o.err, ErrTextureSizeDiffers)) {
    // The picture no longer has the mode's size: reopen within this call.
    rec_->drop();
    dup_ = nullptr;
    return {};
  }
  return o;
}

base::Error Capturer::readDirty() {
  uint32_t required = 0;
  HRESULT r = dup_->getFrameMoveRects(moveBuf_, required);
  if (r == DXGI_ERROR_MORE_DATA) {
    whole_ = true;
  } else if (Failed(r)) {
    return mapHRESULT("GetFrameMoveRects", r);
  } else if (required > kMaxRects) {
    whole_ = true;
  } else {
    for (uint32_t i = 0; i < required; i++) addDirty(moveBuf_[i].destination);
  }
  if (whole_) return {};
  r = dup_->getFrameDirtyRects(dirtyBuf_, required);
  if (r == DXGI_ERROR_MORE_DATA) {
    whole_ = true;
  } else if (Failed(r)) {
    return mapHRESULT("GetFrameDirtyRects", r);
  } else if (required > kMaxRects) {
    whole_ = true;
  } else {
    for (uint32_t i = 0; i < required; i++) addDirty(dirtyBuf_[i]);
  }
  return {};
}

void Capturer::addDirty(RECT r) {
  const capture::Rect c = capture::Rect{r.left, r.top, r.right, r.bottom}.Canon();
  if (c.Empty()) return;
  if (static_cast<int>(dirty_.size()) >= kMaxRects) {
    whole_ = true;
    return;
  }
  dirty_.push_back(c);
}

base::Error Capturer::loadShape(uint32_t n) {
  if (n < 1 || n > kPointerBufferLen) return {};
  if (shapeBuf_.size() < n) shapeBuf_.resize(n);
  uint32_t required = 0;
  PointerShapeInfo si;
  const HRESULT r =
      dup_->getFramePointerShape(std::span<uint8_t>(shapeBuf_.data(), n), required, si);
  if (deviceLost(r) || r == E_ACCESSDENIED) return mapHRESULT("GetFramePointerShape", r);
  if (r != S_OK || required > n) return {};
  auto shape = shapeFromPointer(si.Type, static_cast<int>(si.Width), static_cast<int>(si.Height),
                                static_cast<int>(si.Pitch), si.HotX, si.HotY,
                                std::span<const uint8_t>(shapeBuf_.data(), required));
  if (shape) cursor_.shape = *shape;  // an unusable shape keeps the previous one
  return {};
}

capture::CursorState Capturer::cursorState() const {
  if (!cursor_.visible || !cursor_.shape) return {};
  return capture::CursorState{true, cursor_.x + mon_.X + cursor_.shape->HotX,
                              cursor_.y + mon_.Y + cursor_.shape->HotY, cursor_.shape};
}

Capturer::outcome Capturer::emitCursorOnly() {
  if (!haveImage_) return {};
  if (!comp_.Changed(cursorState(), mon_.Rect())) return {};
  return emit(false, opts_.Clock->Now(), opts_.Clock->Monotonic());
}

void Capturer::copyRegion(const MappedFrame& m, capture::Frame& f, const capture::Rect& r0) {
  const capture::Rect r = r0.Intersect(f.Bounds());
  if (r.Empty()) return;
  const int w = r.Width();
  for (int y = r.min_y; y < r.max_y; y++) {
    const auto* src = reinterpret_cast<const uint8_t*>(m.data) + static_cast<size_t>(y) * m.pitch +
                      4 * static_cast<size_t>(r.min_x);
    uint8_t* dst =
        f.Pix.data() + static_cast<size_t>(y) * f.Stride + 4 * static_cast<size_t>(r.min_x);
    // The fourth byte of the display's pixels is undefined: force it opaque while copying.
    uint32_t tmp;
    for (int x = 0; x < w; x++) {
      std::memcpy(&tmp, src + 4 * x, 4);
      tmp |= 0xFF000000u;
      std::memcpy(dst + 4 * x, &tmp, 4);
    }
  }
}

Capturer::outcome Capturer::emit(bool whole, base::Time captured, base::Duration t0) {
  capture::FramePtr f = pool_->TryAcquire();
  if (!f) return {};  // changes stay collected for the next frame
  MappedFrame m;
  const HRESULT r = dup_->mapFrame(m);
  if (Failed(r)) return {{}, mapHRESULT("Map staging texture", r)};
  if (m.format != kFormatBGRA8) {
    return {{},
            base::Errorf(
                "dxgi: %w: desktop texture format %d (DuplicateOutput1 %t), want format %d: %w",
                ErrSurfaceNotBGRA8, m.format, false, kFormatBGRA8, capture::ErrUnavailable)};
  }
  if (m.width != mon_.W || m.height != mon_.H) {
    if (++sizeMismatch_ > 3) {
      return {
          {},
          base::Errorf("dxgi: %w: desktop texture %dx%d, mode %dx%d after %d new duplications: %w",
                       ErrSurfaceNotBGRA8, m.width, m.height, mon_.W, mon_.H, 3,
                       capture::ErrUnavailable)};
    }
    return {{},
            base::Errorf("dxgi: desktop texture %dx%d, mode %dx%d: %w", m.width, m.height, mon_.W,
                         mon_.H, ErrTextureSizeDiffers)};
  }
  sizeMismatch_ = 0;
  if (m.pitch < 4 * m.width || m.pitch > 4 * m.width + 65536) {
    return {{},
            base::Errorf("dxgi: staging RowPitch %d out of range for row of %d bytes: %w", m.pitch,
                         4 * m.width, capture::ErrDeviceLost)};
  }
  const base::Duration t1 = opts_.Clock->Monotonic();

  // Record this picture's changes, then bring the frame up to date with every change since it
  // was last filled, plus the cursor painted into it then.
  gen_++;
  generation& g = history_[gen_ % kHistory];
  g.gen = gen_;
  g.whole = whole;
  g.rects.assign(dirty_.begin(), dirty_.end());
  filledFrame* entry = nullptr;
  for (auto& e : filled_) {
    if (e.frame == f.get()) entry = &e;
  }
  bool full = entry == nullptr || entry->gen + kHistory < gen_;
  if (!full) {
    for (uint64_t k = entry->gen + 1; k <= gen_ && !full; k++) {
      const generation& h = history_[k % kHistory];
      full = h.gen != k || h.whole;
    }
  }
  if (full) {
    copyRegion(m, *f, f->Bounds());
  } else {
    for (uint64_t k = entry->gen + 1; k <= gen_; k++) {
      for (const auto& rc : history_[k % kHistory].rects) copyRegion(m, *f, rc);
    }
    copyRegion(m, *f, entry->cursor);
  }
  const base::Duration t2 = opts_.Clock->Monotonic();

  f->CapturedAt = captured;
  if (!whole) {
    for (const auto& rc : dirty_) f->AddDirty(rc);
  }
  comp_.Apply(*f, mon_.Rect(), cursorState(), !whole);
  capture::Rect painted;
  if (f->Cursor != nullptr && f->Cursor->Visible) {
    painted = f->Cursor->Rect().Offset(-mon_.X, -mon_.Y).Intersect(f->Bounds());
  }
  if (entry == nullptr) {
    filled_.push_back(filledFrame{f.get(), gen_, painted});
  } else {
    entry->gen = gen_;
    entry->cursor = painted;
  }
  dirty_.clear();
  whole_ = false;
  haveImage_ = true;
  freshDup_ = false;
  if (opts_.Timings) {
    base::IgnoreError(base::CatchPanicVoid([&] {
                        opts_.Timings(FrameTiming{t1 - t0, t2 - t1});
                      }),
                      "timings only inform");
  }
  return {std::move(f), {}};
}

void Capturer::forgetFrames() {
  filled_.clear();
  for (auto& g : history_) {
    g.gen = 0;
    g.rects.clear();
  }
  dirty_.clear();
  whole_ = true;
}

void Capturer::onDeviceLost() {
  if (rec_) rec_->drop();
  dup_ = nullptr;
  comp_.Reset();
}

void Capturer::onDesktopSwitched() {
  if (rec_) rec_->drop();
  dup_ = nullptr;
  haveImage_ = false;
  whole_ = true;
  comp_.Reset();
}

void Capturer::releaseAll() {
  rec_.reset();
  dup_ = nullptr;
  pool_.reset();
  haveImage_ = false;
  forgetFrames();
}

}  // namespace kestrova::dxgi
