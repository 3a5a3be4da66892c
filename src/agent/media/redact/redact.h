// Keeps the program's own sensitive windows (consent prompts, the in-session control panel) out
// of the video a viewer receives.
//
// The Registry holds named rectangles in virtual-desktop pixels, written by the desktop host as
// protected windows appear, move and close, and publishes them as immutable versioned
// snapshots that readers take with one atomic load. Each video pipeline owns a Redactor that
// paints every rectangle falling on its monitor with an opaque fill and a padlock, in place,
// before the frame is converted, and extends the frame's dirty list where a rectangle appeared
// or disappeared. There is no way to turn redaction off.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/capture/rect.h"
#include "base/error.h"

namespace kestrova::redact {

inline const base::Error ErrInvalidFrame = base::Error::New("redact: invalid frame");
inline const base::Error ErrInvalidMonitor = base::Error::New("redact: invalid monitor");
inline const base::Error ErrFrameSizeDiffers =
    base::Error::New("redact: frame size differs from monitor size");
inline const base::Error ErrEmptyID = base::Error::New("redact: empty rectangle id");
inline const base::Error ErrUnknownSource = base::Error::New("redact: unknown rectangle source");
inline const base::Error ErrEmptyRect = base::Error::New("redact: empty rectangle");

// Colours of a redacted area, as the bytes of one BGRA pixel.
inline constexpr uint8_t kFillBGRA[4] = {0x24, 0x1F, 0x1E, 0xFF};
inline constexpr uint8_t kGlyphBGRA[4] = {0xD3, 0xCB, 0xC8, 0xFF};
// How far a registered rectangle is grown on every side before painting.
inline constexpr int64_t kGrow = 8;

// Where a rectangle comes from: "consent" or "panel".
class Source {
 public:
  Source() = default;
  explicit Source(std::string_view name) : name_(name) {}
  bool Valid() const { return name_ == "consent" || name_ == "panel"; }
  const std::string& String() const { return name_; }
  bool operator==(const Source&) const = default;

 private:
  std::string name_;
};

inline const Source kSourceConsent{"consent"};
inline const Source kSourcePanel{"panel"};

// One protected rectangle: half-open, non-empty, canonical, in virtual-desktop pixels.
struct Entry {
  std::string ID;
  redact::Source Source;
  capture::Rect Rect;

  bool operator==(const Entry&) const = default;
};

// One published state of a registry. Never modified once published.
struct State {
  uint64_t version = 0;
  std::vector<Entry> entries;  // sorted by ID, byte-wise
};

// A reference to one published state, possibly null. Cheap to copy.
class Snapshot {
 public:
  Snapshot() = default;
  explicit Snapshot(std::shared_ptr<const State> state) : state_(std::move(state)) {}

  uint64_t Version() const { return state_ ? state_->version : 0; }
  size_t Len() const { return state_ ? state_->entries.size() : 0; }
  // A fresh copy of the entries (empty for a null snapshot).
  std::vector<Entry> Entries() const;
  // The entries without copying, read-only; valid while this snapshot lives.
  std::span<const Entry> View() const;
  // The state this snapshot refers to (identity for caching); null for a null snapshot.
  const std::shared_ptr<const State>& state() const { return state_; }

 private:
  std::shared_ptr<const State> state_;
};

// The named rectangles of the program's protected windows. Writers serialise on a mutex;
// readers never lock.
class Registry {
 public:
  Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds or replaces the named rectangle. Reversed corners are put right. Publishes a new
  // version unless an identical entry is already registered.
  base::Error Set(std::string_view id, capture::Rect rect, const redact::Source& source);
  // Removes the named rectangle; false (and nothing published) when there is none.
  bool Remove(std::string_view id);
  // The current published state, with one atomic load.
  redact::Snapshot Snapshot() const;

 private:
  void publish();

  std::mutex mu_;
  uint64_t version_ = 0;
  std::map<std::string, Entry, std::less<>> by_id_;
  std::atomic<std::shared_ptr<const State>> cur_;
};

// A new registry, with an empty state of version 0 published.
std::shared_ptr<Registry> NewRegistry();

// An unpublished combination of two snapshots (version 0, never null): a's entries, then b's
// entries not already present unchanged; an entry of b whose ID is taken gets apostrophes
// appended until it is unique. Sorted by ID.
Snapshot Union(const Snapshot& a, const Snapshot& b);

// The captured monitor in virtual-desktop pixels.
struct Monitor {
  int64_t X = 0;
  int64_t Y = 0;
  int64_t W = 0;
  int64_t H = 0;

  bool operator==(const Monitor&) const = default;
};

// The frame handed in: top-down BGRA pixels and the regions that changed (empty: all of it).
struct Frame {
  int64_t W = 0;
  int64_t H = 0;
  int64_t Stride = 0;
  std::span<uint8_t> Pix;
  std::span<const capture::Rect> Dirty;
};

// The painted frame. Dirty lives in the Redactor's buffer and is valid until its next Apply.
class Redacted {
 public:
  Redacted() = default;
  int64_t Width() const { return width_; }
  int64_t Height() const { return height_; }
  int64_t Stride() const { return stride_; }
  std::span<uint8_t> Pix() const { return pix_; }
  std::span<const capture::Rect> Dirty() const { return dirty_; }
  uint64_t Version() const { return version_; }
  int64_t Rects() const { return rects_; }

 private:
  friend class Redactor;
  int64_t width_ = 0, height_ = 0, stride_ = 0;
  std::span<uint8_t> pix_;
  std::span<const capture::Rect> dirty_;
  uint64_t version_ = 0;
  int64_t rects_ = 0;
};

// Paints the protected rectangles into the frames of one pipeline. Consecutive frames with the
// same snapshot and monitor reuse the rectangles computed last time; no allocation per frame
// once the buffers have grown to their working size.
class Redactor {
 public:
  Redactor() = default;
  Redactor(const Redactor&) = delete;
  Redactor& operator=(const Redactor&) = delete;

  // Paints frame (in place) and returns it with the extended dirty list. Invalid input paints
  // nothing and leaves the cache as it was.
  base::Result<Redacted> Apply(const Frame& frame, const Monitor& monitor,
                               const redact::Snapshot& snapshot);

 private:
  std::mutex mu_;
  bool have_ = false;
  std::shared_ptr<const State> last_state_;  // held, so that its identity cannot be reused
  Monitor last_monitor_;
  std::vector<capture::Rect> cur_, next_, dirty_;
};

std::unique_ptr<Redactor> NewRedactor();

namespace internal {
// Fills r (frame-local, inside the frame) with the fill colour.
void fillRect(const Frame& f, const capture::Rect& r);
// Draws the padlock centred in r, when r is large enough.
void drawLock(const Frame& f, const capture::Rect& r);
// Whether the point (u, v) of the glyph's 0..1000 square lies on the padlock.
bool inLock(int64_t u, int64_t v);
}  // namespace internal

}  // namespace kestrova::redact
