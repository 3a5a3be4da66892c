#include "agent/capture/windows/dxgi/fake.h"

#include <algorithm>
#include <chrono>

namespace kestrova::dxgi {

FakeDuplication::~FakeDuplication() {
  std::lock_guard lock(s_->mu);
  s_->dropped++;
}

DuplDesc FakeDuplication::getDesc() {
  std::lock_guard lock(s_->mu);
  return s_->desc;
}

HRESULT FakeDuplication::acquireNextFrame(uint32_t timeout_ms, FrameInfo& info) {
  std::unique_lock lock(s_->mu);
  s_->acquireCalls++;
  s_->timeouts.push_back(timeout_ms);
  if (s_->acquires.empty() && s_->wakeable) {
    s_->wakeCV.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return s_->woken || !s_->acquires.empty(); });
    s_->woken = false;
  }
  if (s_->acquires.empty()) return DXGI_ERROR_WAIT_TIMEOUT;
  cur_ = std::move(s_->acquires.front());
  s_->acquires.pop_front();
  if (cur_.result == S_OK) info = cur_.info;
  return cur_.result;
}

bool FakeDuplication::wakeable() const {
  std::lock_guard lock(s_->mu);
  return s_->wakeable;
}

void FakeDuplication::wake() {
  {
    std::lock_guard lock(s_->mu);
    s_->wakes++;
    s_->woken = true;
  }
  s_->wakeCV.notify_all();
}

HRESULT FakeDuplication::releaseFrame() {
  std::lock_guard lock(s_->mu);
  s_->releaseCalls++;
  if (s_->releases.empty()) return S_OK;
  HRESULT r = s_->releases.front();
  s_->releases.pop_front();
  return r;
}

HRESULT FakeDuplication::getFrameMoveRects(std::span<MoveRect> buf, uint32_t& required) {
  required = static_cast<uint32_t>(cur_.moves.size());
  if (cur_.moves.size() > buf.size()) return DXGI_ERROR_MORE_DATA;
  std::copy(cur_.moves.begin(), cur_.moves.end(), buf.begin());
  return S_OK;
}

HRESULT FakeDuplication::getFrameDirtyRects(std::span<RECT> buf, uint32_t& required) {
  if (cur_.dirtyResult != S_OK) return cur_.dirtyResult;
  required = static_cast<uint32_t>(cur_.dirty.size());
  if (cur_.dirty.size() > buf.size()) return DXGI_ERROR_MORE_DATA;
  std::copy(cur_.dirty.begin(), cur_.dirty.end(), buf.begin());
  return S_OK;
}

HRESULT FakeDuplication::getFramePointerShape(std::span<uint8_t> buf, uint32_t& required,
                                              PointerShapeInfo& info) {
  required = static_cast<uint32_t>(cur_.shapeBytes.size());
  if (cur_.shapeBytes.size() > buf.size()) return DXGI_ERROR_MORE_DATA;
  std::copy(cur_.shapeBytes.begin(), cur_.shapeBytes.end(), buf.begin());
  info = cur_.shape;
  return S_OK;
}

HRESULT FakeDuplication::mapFrame(MappedFrame& out) {
  std::lock_guard lock(s_->mu);
  const int w = s_->mapWidth ? s_->mapWidth : s_->desc.Width;
  const int h = s_->mapHeight ? s_->mapHeight : s_->desc.Height;
  const size_t need = static_cast<size_t>(w) * h * 4;
  if (s_->picture.size() < need) s_->picture.resize(need);
  out = MappedFrame{s_->picture.data(), 4 * w, w, h, kFormatBGRA8};
  return S_OK;
}

base::Result<std::vector<OutputInfo>> FakeOutputs::ListOutputs() {
  std::lock_guard lock(s_->mu);
  return s_->outputs;
}

std::pair<HRESULT, base::Result<std::unique_ptr<duplication>>> FakeOutputs::duplicate(
    const OutputInfo&) {
  HRESULT r = S_OK;
  {
    std::lock_guard lock(s_->mu);
    s_->duplicateCalls++;
    if (!s_->duplicates.empty()) {
      r = s_->duplicates.front();
      s_->duplicates.pop_front();
    }
  }
  if (r != S_OK) return {r, base::Fail(HRESULTError(r))};
  return {S_OK, std::unique_ptr<duplication>(new FakeDuplication(s_))};
}

}  // namespace kestrova::dxgi
