// A scriptable duplication and output source for tests: acquisition results, pictures, dirty
// rectangles and pointer images are queued by the test; every call is recorded.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "agent/capture/windows/dxgi/duplication.h"

namespace kestrova::dxgi {

// What one scripted acquisition answers.
struct FakeAcquire {
  HRESULT result = S_OK;
  FrameInfo info;
  std::vector<RECT> dirty;
  std::vector<MoveRect> moves;
  HRESULT dirtyResult = S_OK;
  // With info.PointerShapeBufferSize set: the pointer image handed out.
  PointerShapeInfo shape;
  std::vector<uint8_t> shapeBytes;
};

// State shared by a fake output source and the duplications it makes, so a test can keep
// scripting after the capturer reopened.
struct FakeScript {
  std::mutex mu;
  DuplDesc desc{640, 480, 60, 1, 1};
  // Answers for acquireNextFrame, in order; when empty, DXGI_ERROR_WAIT_TIMEOUT.
  std::deque<FakeAcquire> acquires;
  // Results for releaseFrame, in order; when empty, S_OK.
  std::deque<HRESULT> releases;
  // Results for duplicate, in order; when empty, S_OK.
  std::deque<HRESULT> duplicates;
  std::vector<OutputInfo> outputs{{"fake adapter", 0, "FAKE-1", 0, 0, 640, 480, true, 1}};
  // The picture: rows of 4·desc.Width bytes.
  std::vector<uint8_t> picture;
  // Size of the picture handed out by mapFrame when not the mode's (0: the mode's).
  int mapWidth = 0, mapHeight = 0;
  // Recorded calls.
  int acquireCalls = 0, releaseCalls = 0, duplicateCalls = 0, dropped = 0;
  std::vector<uint32_t> timeouts;
  // Duplications that can be woken: with nothing queued, acquireNextFrame waits (real time)
  // for its time-out or a wake; wakes counts the wakes.
  bool wakeable = false;
  int wakes = 0;
  bool woken = false;
  std::condition_variable wakeCV;
};

class FakeDuplication : public duplication {
 public:
  explicit FakeDuplication(std::shared_ptr<FakeScript> s) : s_(std::move(s)) {}
  ~FakeDuplication() override;
  DuplDesc getDesc() override;
  HRESULT acquireNextFrame(uint32_t timeout_ms, FrameInfo& info) override;
  bool wakeable() const override;
  void wake() override;
  HRESULT releaseFrame() override;
  HRESULT getFrameMoveRects(std::span<MoveRect> buf, uint32_t& required) override;
  HRESULT getFrameDirtyRects(std::span<RECT> buf, uint32_t& required) override;
  HRESULT getFramePointerShape(std::span<uint8_t> buf, uint32_t& required,
                               PointerShapeInfo& info) override;
  HRESULT mapFrame(MappedFrame& out) override;

 private:
  std::shared_ptr<FakeScript> s_;
  FakeAcquire cur_;
};

class FakeOutputs : public outputs {
 public:
  explicit FakeOutputs(std::shared_ptr<FakeScript> s) : s_(std::move(s)) {}
  base::Result<std::vector<OutputInfo>> ListOutputs() override;
  std::pair<HRESULT, base::Result<std::unique_ptr<duplication>>> duplicate(
      const OutputInfo& out) override;

 private:
  std::shared_ptr<FakeScript> s_;
};

}  // namespace kestrova::dxgi
