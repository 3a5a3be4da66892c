// Pooled captured pictures and their dirty rectangles.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "agent/capture/cursor.h"
#include "agent/capture/rect.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace kestrova::capture {

class Pool;

// Dirty-list capacity of pool frames when none is given.
inline constexpr int kDefaultMaxDirty = 32;

// Frame is one captured picture of one monitor: top-down BGRA pixels, the regions that changed
// since the capturer's previous frame, and the cursor it was composed with. Its storage is made
// once; nothing in a frame's reuse allocates.
class Frame {
 public:
  // An empty frame (0×0) with no dirty capacity.
  Frame() = default;
  // A frame outside any pool: w×h zeroed pixels, Stride 4·w, room for max_dirty rectangles.
  // Sizes below zero count as zero.
  Frame(int w, int h, int max_dirty);
  ~Frame();
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  int W = 0;
  int H = 0;
  // Bytes per row; 4·W for every frame made here.
  int Stride = 0;
  // Stride·H bytes, blue, green, red, alpha per pixel. Owned by the frame.
  std::span<uint8_t> Pix;
  // Changed regions in frame coordinates (half-open). Empty means the whole frame is new. Add
  // through AddDirty, which keeps the list within DirtyCapacity() and never reallocates it.
  std::vector<Rect> Dirty;
  // The cursor the capturer painted into the frame (set by SetCursor), or null when the
  // cursor goes to a sink. Points into the frame's own storage.
  const CursorState* Cursor = nullptr;
  // When the pixels were taken.
  base::Time CapturedAt{};

  Rect Bounds() const { return Rect{0, 0, W, H}; }
  bool IsFull() const { return Dirty.empty(); }
  int DirtyCapacity() const { return dirty_cap_; }

  // Copies state into the frame and points Cursor at the copy.
  void SetCursor(const CursorState& state);

  // Adds a changed region: clipped to the frame, merged with a listed rectangle it lies in,
  // covers or lines up with, appended when nothing matches, and the whole list collapsed to
  // its bounding rectangle when it is full.
  void AddDirty(Rect r);

 private:
  friend class Pool;
  friend class FramePtr;
  friend base::Result<std::shared_ptr<Pool>> NewPool(int w, int h, int n, int max_dirty);

  struct FreeDeleter {
    void operator()(uint8_t* p) const;
  };

  bool Allocate(int w, int h, int max_dirty);
  void CompactDirty(size_t j);
  // Gives a pool frame back; only the first release after an acquire takes effect.
  void Release();
  void ResetForUse();

  std::unique_ptr<uint8_t, FreeDeleter> pix_store_;
  CursorState cursor_store_;
  int dirty_cap_ = 0;
  Pool* pool_ = nullptr;
  std::atomic<bool> in_use_{false};
};

// FramePtr is the holder's handle to a frame. A pool frame keeps its pool alive while held and
// goes back to the pool on Release or when the handle is destroyed; releasing an empty or
// already released handle does nothing. Move-only, so a frame has exactly one holder.
class FramePtr {
 public:
  FramePtr() = default;
  // Takes ownership of a frame made outside any pool.
  explicit FramePtr(std::unique_ptr<Frame> frame);
  FramePtr(FramePtr&& o) noexcept = default;
  FramePtr& operator=(FramePtr&& o) noexcept;
  FramePtr(const FramePtr&) = delete;
  FramePtr& operator=(const FramePtr&) = delete;
  ~FramePtr() { Release(); }

  // Gives the frame back to its pool (a frame outside a pool is freed) and empties the handle.
  void Release();

  Frame* get() const { return f_.get(); }
  Frame& operator*() const { return *f_; }
  Frame* operator->() const { return f_.get(); }
  explicit operator bool() const { return f_ != nullptr; }

 private:
  friend class Pool;
  explicit FramePtr(std::shared_ptr<Frame> f) : f_(std::move(f)) {}
  std::shared_ptr<Frame> f_;
};

// Pool is a fixed set of equally sized frames, made once and reused. Safe for any number of
// tasks; a frame's contents belong to its one holder.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Makes n (2..8) frames of w×h pixels with room for max_dirty dirty rectangles each (32 when
  // max_dirty ≤ 0).
  friend base::Result<std::shared_ptr<Pool>> NewPool(int w, int h, int n, int max_dirty);

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  std::pair<int, int> Size() const { return {w_, h_}; }
  int Available() const;

  // A free frame at once, or an empty handle when all are in use.
  FramePtr TryAcquire();
  // Waits for a free frame or for ctx to end; then the frame, or ctx's error.
  base::Result<FramePtr> Acquire(const base::Context& ctx);

 private:
  friend class Frame;
  Pool(int w, int h) : w_(w), h_(h) {}

  Frame* TakeLocked();
  FramePtr Hand(Frame* f);
  void Put(Frame* f);

  const int w_;
  const int h_;
  std::vector<std::unique_ptr<Frame>> frames_;

  // The free frames, a ring with room for every frame of the pool, so putting one back never
  // waits or allocates.
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::vector<Frame*> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
};

base::Result<std::shared_ptr<Pool>> NewPool(int w, int h, int n, int max_dirty);

// DiffTiles compares two pixel buffers of the same layout (rows of stride bytes, 4 bytes a
// pixel, w×h pixels) in 64×64 tiles and adds one dirty rectangle per run of changed tiles in
// each band of 64 rows to frame. Returns whether it added any. Buffers too short for the
// layout cannot be compared; the whole w×h area is then reported changed.
bool DiffTiles(std::span<const uint8_t> prev, std::span<const uint8_t> cur, int w, int h,
               int stride, Frame& frame);

}  // namespace kestrova::capture
