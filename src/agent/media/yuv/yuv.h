// Picture buffers of the video road and their conversion: a captured, redacted BGRA picture is
// optionally downscaled (0.75 or 0.5) and converted to the planar BT.709 limited-range 4:2:0
// picture every H.264 encoder takes. Both jobs work on a grid of 16×16 macroblocks so that only
// what changed since the last frame is processed again.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "agent/capture/rect.h"
#include "base/error.h"
#include "base/task.h"

namespace kestrova::yuv {

inline const base::Error ErrInvalidFrame = base::Error::New("yuv: invalid frame");
inline const base::Error ErrSizeMismatch = base::Error::New("yuv: size mismatch");
inline const base::Error ErrUnsupportedScale = base::Error::New("yuv: unsupported scale factor");
inline const base::Error ErrConverterClosed = base::Error::New("yuv: converter closed");

// Limits shared by both picture records.
inline constexpr int64_t kMaxSide = int64_t{1} << 24;        // pixels per side
inline constexpr int64_t kMaxStride = int64_t{1} << 26;      // bytes per BGRA row
inline constexpr int64_t kMaxBGRAPixels = int64_t{1} << 28;  // NewBGRA (1 GiB)
inline constexpr int64_t kMaxI420Pixels = int64_t{1} << 29;  // NewI420
inline constexpr int64_t kMaxWorkers = 256;

// A top-down 32-bit picture view: pixel (x, y) is the 4 bytes at y·Stride + 4x, in the order
// blue, green, red, alpha. Copying it copies the view, not the pixels. A view of a buffer made
// elsewhere leaves `owner` null and relies on its maker to keep the buffer alive; NewBGRA sets
// it so that the view itself keeps its buffer.
struct BGRA {
  int64_t W = 0;
  int64_t H = 0;
  int64_t Stride = 0;
  std::span<uint8_t> Pix;
  std::shared_ptr<uint8_t[]> owner;

  base::Error Validate() const;
};

// A tightly packed zeroed picture (Stride = 4·w).
base::Result<BGRA> NewBGRA(int64_t w, int64_t h);

// The planar limited-range picture: luma 16..235, chroma 16..240 (128 = no colour). Chroma
// sample (x, y) belongs to the 2×2 block whose top-left pixel is (2x, 2y). The plane fields may
// view any buffer; a picture made by NewI420 owns one allocation holding Y, U and V back to
// back. Move-only, so that the planes of an owning picture never outlive its buffer.
class I420 {
 public:
  I420() = default;
  I420(I420&&) = default;
  I420& operator=(I420&&) = default;
  I420(const I420&) = delete;
  I420& operator=(const I420&) = delete;

  int64_t W = 0;
  int64_t H = 0;
  int64_t StrideY = 0;
  int64_t StrideC = 0;
  std::span<uint8_t> Y;
  std::span<uint8_t> U;
  std::span<uint8_t> V;

  base::Error Validate() const;

 private:
  friend base::Result<std::unique_ptr<I420>> NewI420(int64_t w, int64_t h);
  std::unique_ptr<uint8_t[]> buf_;
};

// StrideY = w, StrideC = w/2, all samples zero.
base::Result<std::unique_ptr<I420>> NewI420(int64_t w, int64_t h);
// Validate of a possibly null picture.
base::Error Validate(const I420* img);

// Size of a picture scaled by factor (0.5, 0.75 or 1.0), each side rounded down to even.
// ok is false for an unsupported factor (sizes 0) or when a scaled side is 1 or less.
struct ScaledDims {
  int64_t W = 0;
  int64_t H = 0;
  bool ok = false;
};
ScaledDims ScaledSize(int64_t w, int64_t h, double factor);

// Appends to dst every rectangle of rects (source pixels of a w × h picture) mapped into the
// picture scaled by factor, skipping those that come out empty. dst is unchanged on error.
base::Error MapDirty(std::vector<capture::Rect>& dst, std::span<const capture::Rect> rects,
                     int64_t w, int64_t h, double factor);

// The number of tasks a converter made with `requested` uses on a machine with `cpus` logical
// processors: requested ≤ 0 means cpus; capped at kMaxWorkers.
int64_t ResolveWorkers(int64_t requested, int64_t cpus);

namespace internal {
// Which implementation of the pixel loops a converter uses. All give identical bytes; the
// vector ones exist for speed and are checked against the scalar ones in tests.
enum class Kernels { kBest, kScalar, kSSE2, kAVX2, kAVX512 };
bool Supported(Kernels k);
struct KernelSet;
}  // namespace internal

// Converts and scales pictures, one job at a time, sharing each job among up to `workers`
// tasks (the caller included). The worker tasks are started once by the constructor and sleep
// between jobs, so a frame costs no thread creation; small jobs (fewer than 48 macroblocks, or
// a single macroblock row) run on the caller alone. Rows are claimed one at a time from a shared
// counter, so tasks that wake late simply find less work; a task still asleep when the caller has
// run out of rows is not waited for.
class Converter {
 public:
  // Statistics of the most recent job that ran, for tests and metrics.
  struct JobStats {
    int64_t marked = 0;   // macroblocks marked for processing
    int64_t helpers = 0;  // worker tasks sent into the job besides the caller
    int64_t joined = 0;   // of those, the ones that woke before the caller ran out of rows
  };

  ~Converter();
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Converts src into dst (same size), only the macroblocks the dirty rectangles touch, or all
  // of them when dirty is empty.
  base::Error Convert(I420* dst, const BGRA& src, std::span<const capture::Rect> dirty);
  // Scales src by factor (0.5, 0.75 or 1.0) into dst, which must have ScaledSize's size.
  base::Error Scale(const BGRA& dst, const BGRA& src, double factor);
  // The same, only where the dirty rectangles (source pixels) mapped into dst touch.
  base::Error ScaleDirty(const BGRA& dst, const BGRA& src, double factor,
                         std::span<const capture::Rect> dirty);
  // Ends the worker tasks; later jobs fail with ErrConverterClosed. Idempotent.
  void Close();

  int64_t workers() const { return workers_; }
  int64_t worker_tasks() const { return worker_tasks_; }
  JobStats LastJob() const;

 private:
  friend std::unique_ptr<Converter> NewConverter(int64_t workers);
  friend std::unique_ptr<Converter> NewConverterWith(int64_t workers, internal::Kernels k);

  struct View {
    int64_t w = 0, h = 0, stride = 0;
    uint8_t* pix = nullptr;
  };

  Converter(int64_t workers, internal::Kernels k);
  // Marks the macroblocks of a w × h destination to process; q is 0 for a convert job (dirty
  // rectangles clipped) and the scale quarters for a scale job (rectangles mapped). Returns the
  // number of marked cells.
  int64_t MarkGrid(int64_t w, int64_t h, std::span<const capture::Rect> dirty, int64_t q);
  void Exec(int64_t marked);
  void Run();
  void DoRow(int64_t r);
  void ConvertRegion(int64_t x0, int64_t y0, int64_t x1, int64_t y1);
  void ScaleRegion(int64_t x0, int64_t y0, int64_t x1, int64_t y1);
  void Worker();

  mutable std::mutex mu_;  // held for a whole job and by Close
  bool closed_ = false;
  int64_t workers_ = 1;
  int64_t worker_tasks_ = 0;

  // The wake queue: tokens handed to sleeping worker tasks, and its closed flag.
  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  int64_t tokens_ = 0;
  bool wake_closed_ = false;
  std::atomic<int> busy_{0};  // worker tasks still inside the current job
  std::atomic<int64_t> next_{0};

  // The job, written under mu_ before tokens are handed out.
  std::vector<uint8_t> grid_;
  int64_t mb_cols_ = 0, mb_rows_ = 0, dst_w_ = 0, dst_h_ = 0;
  uint8_t kind_ = 0;  // 0 convert, 1 scale
  I420* i420_ = nullptr;
  View bgra_, sdst_;
  int64_t quart_ = 4;
  JobStats last_;

  const internal::KernelSet* k_ = nullptr;  // the pixel loops in use

  base::TaskGroup tasks_;  // last: destroyed (joined) first
};

// A converter sharing each job among `workers` tasks (≤ 0: the logical processors available to
// the process), at most kMaxWorkers.
std::unique_ptr<Converter> NewConverter(int64_t workers);
// The same with a chosen implementation of the pixel loops (tests and benchmarks).
std::unique_ptr<Converter> NewConverterWith(int64_t workers, internal::Kernels k);

}  // namespace kestrova::yuv
