// The display server's monitors as outputs, duplicated through shared-memory grabs with damage
// tracking. Each duplication has its own display connection, used only on the capturer's
// worker.
#include <algorithm>

#include "agent/capture/windows/dxgi/duplication.h"
#include "agent/capture/windows/dxgi/shape.h"
#include "base/format.h"
#include "platform/x11/display.h"

namespace kestrova::dxgi {

namespace {

class X11Duplication final : public duplication {
 public:
  X11Duplication(std::unique_ptr<x11::ShmGrabber> g, const OutputInfo& out)
      : g_(std::move(g)), out_(out) {
    dirty_.reserve(x11::ShmGrabber::kMaxDamageRects);
  }

  DuplDesc getDesc() override { return DuplDesc{g_->W(), g_->H(), 0, 0, 1}; }

  HRESULT acquireNextFrame(uint32_t timeout_ms, FrameInfo& info) override {
    if (held_) return DXGI_ERROR_INVALID_CALL;
    switch (g_->Wait(timeout_ms)) {
      case x11::GrabEvent::kLost:
        return DXGI_ERROR_DEVICE_REMOVED;
      case x11::GrabEvent::kScreenChanged:
        return DXGI_ERROR_ACCESS_LOST;
      case x11::GrabEvent::kTimeout:
        return DXGI_ERROR_WAIT_TIMEOUT;
      case x11::GrabEvent::kChanged:
        break;
    }
    info = FrameInfo{};
    dirty_.clear();
    overflow_ = false;
    if (!g_->Damage().empty() || g_->DamageOverflow()) {
      if (g_->Grab()) {
        // A refused grab means the screen no longer holds the area (a mode change in flight).
        return g_->Lost() ? DXGI_ERROR_DEVICE_REMOVED : DXGI_ERROR_ACCESS_LOST;
      }
      info.LastPresentTime = ++counter_;
      for (const auto& d : g_->Damage())
        dirty_.push_back(RECT{d[0], d[1], d[0] + d[2], d[1] + d[3]});
      overflow_ = g_->DamageOverflow();
      g_->ClearDamage();
    }
    const bool shape_changed = g_->TakeCursorChanged();
    const bool moved = g_->TakePointerMoved();
    if (shape_changed) {
      auto img = g_->Cursor();
      // An unreadable image keeps the previous one: never fatal.
      if (img && img->w >= 1 && img->h >= 1 && img->w <= capture::kMaxCursorSide &&
          img->h <= capture::kMaxCursorSide) {
        shape_.resize(static_cast<size_t>(img->w) * img->h * 4);
        x11::PremultipliedToStraightBGRA(img->argb, shape_);
        shapeInfo_ = PointerShapeInfo{kPointerColor,
                                      static_cast<uint32_t>(img->w),
                                      static_cast<uint32_t>(img->h),
                                      static_cast<uint32_t>(4 * img->w),
                                      img->xhot,
                                      img->yhot};
        haveShape_ = true;
        info.PointerShapeBufferSize = static_cast<uint32_t>(shape_.size());
      }
    }
    if (shape_changed || moved) {
      const x11::PointerPos p = g_->LastPointer();
      info.LastMouseUpdateTime = ++counter_;
      info.PointerPosition.x = p.x - shapeInfo_.HotX - out_.MinX;
      info.PointerPosition.y = p.y - shapeInfo_.HotY - out_.MinY;
      info.PointerPosition.Visible =
          haveShape_ && p.x >= out_.MinX && p.x < out_.MaxX && p.y >= out_.MinY && p.y < out_.MaxY;
    }
    held_ = true;
    return S_OK;
  }

  bool wakeable() const override { return true; }
  void wake() override { g_->Interrupt(); }

  HRESULT releaseFrame() override {
    if (!held_) return DXGI_ERROR_INVALID_CALL;
    held_ = false;
    return S_OK;
  }

  HRESULT getFrameMoveRects(std::span<MoveRect>, uint32_t& required) override {
    required = 0;
    return held_ ? S_OK : DXGI_ERROR_INVALID_CALL;
  }

  HRESULT getFrameDirtyRects(std::span<RECT> buf, uint32_t& required) override {
    if (!held_) return DXGI_ERROR_INVALID_CALL;
    required = static_cast<uint32_t>(dirty_.size());
    if (overflow_ || dirty_.size() > buf.size()) {
      if (overflow_) required = static_cast<uint32_t>(buf.size() + 1);
      return DXGI_ERROR_MORE_DATA;
    }
    std::copy(dirty_.begin(), dirty_.end(), buf.begin());
    return S_OK;
  }

  HRESULT getFramePointerShape(std::span<uint8_t> buf, uint32_t& required,
                               PointerShapeInfo& info) override {
    if (!held_) return DXGI_ERROR_INVALID_CALL;
    required = static_cast<uint32_t>(shape_.size());
    if (!haveShape_) return DXGI_ERROR_NOT_FOUND;
    if (shape_.size() > buf.size()) return DXGI_ERROR_MORE_DATA;
    std::copy(shape_.begin(), shape_.end(), buf.begin());
    info = shapeInfo_;
    return S_OK;
  }

  HRESULT mapFrame(MappedFrame& out) override {
    if (g_->Lost()) return DXGI_ERROR_DEVICE_REMOVED;
    out = MappedFrame{g_->Pixels(), g_->Stride(), g_->W(), g_->H(), kFormatBGRA8};
    return S_OK;
  }

 private:
  std::unique_ptr<x11::ShmGrabber> g_;
  OutputInfo out_;
  bool held_ = false;
  int64_t counter_ = 0;
  std::vector<RECT> dirty_;
  bool overflow_ = false;
  std::vector<uint8_t> shape_;
  PointerShapeInfo shapeInfo_;
  bool haveShape_ = false;
};

class X11OutputSource final : public outputs {
 public:
  base::Result<std::vector<OutputInfo>> ListOutputs() override {
    auto d = x11::Display::Open();
    if (!d) return base::Fail(d.error());
    // Without shared-memory images there is nothing to duplicate with: like a system without
    // the duplication library, the outputs cannot be listed.
    if (!(*d)->HasShm()) {
      return base::Fail(base::Errorf("%w: %w", x11::ErrNoShm, capture::ErrUnavailable));
    }
    auto mons = (*d)->Monitors();
    if (!mons) return base::Fail(mons.error());
    std::vector<OutputInfo> out;
    for (const auto& m : *mons) {
      out.push_back(OutputInfo{"X11 display", 0, m.name, std::min(m.x, m.x + m.w),
                               std::min(m.y, m.y + m.h), std::max(m.x, m.x + m.w),
                               std::max(m.y, m.y + m.h), m.w > 0 && m.h > 0, 1});
    }
    return out;
  }

  std::pair<HRESULT, base::Result<std::unique_ptr<duplication>>> duplicate(
      const OutputInfo& out) override {
    auto g = x11::ShmGrabber::Open(out.MinX, out.MinY, out.MaxX - out.MinX, out.MaxY - out.MinY);
    if (!g) {
      if (base::Is(g.error(), x11::ErrNoShm)) {
        // No retry can make shared memory appear: let the fallback take over at once.
        return {DXGI_ERROR_UNSUPPORTED,
                base::Fail(base::Errorf("dxgi: DuplicateOutput %s: %w: %w", out.DeviceName,
                                        capture::ErrUnavailable, g.error()))};
      }
      return {DXGI_ERROR_NOT_CURRENTLY_AVAILABLE, base::Fail(g.error())};
    }
    return {S_OK, std::unique_ptr<duplication>(new X11Duplication(std::move(*g), out))};
  }
};

}  // namespace

std::shared_ptr<outputs> X11Outputs() { return std::make_shared<X11OutputSource>(); }

}  // namespace kestrova::dxgi
