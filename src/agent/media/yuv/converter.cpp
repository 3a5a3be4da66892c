#include <sched.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "agent/media/yuv/kernels.h"
#include "base/format.h"
#include "platform/threadprio/threadprio.h"

namespace kestrova::yuv {
namespace {

// Below this many marked macroblocks a job runs on the caller alone: waking worker tasks costs
// more than it saves.
constexpr int64_t kMinParallelCells = 48;

int64_t AvailableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

}  // namespace

int64_t ResolveWorkers(int64_t requested, int64_t cpus) {
  int64_t n = requested > 0 ? requested : cpus;
  return std::clamp<int64_t>(n, 1, kMaxWorkers);
}

std::unique_ptr<Converter> NewConverter(int64_t workers) {
  return NewConverterWith(workers, internal::Kernels::kBest);
}

std::unique_ptr<Converter> NewConverterWith(int64_t workers, internal::Kernels k) {
  if (!internal::Supported(k)) return nullptr;
  return std::unique_ptr<Converter>(
      new Converter(ResolveWorkers(workers, AvailableProcessors()), k));
}

Converter::Converter(int64_t workers, internal::Kernels k)
    : workers_(workers), k_(internal::KernelsFor(k)) {
  worker_tasks_ = workers_ - 1;
  for (int64_t i = 0; i < worker_tasks_; ++i) {
    tasks_.Go([this](const base::Context&) {
      // A frame someone watches waits for every worker's share: the workers run at the
      // standing of the loop that hands them the frame.
      threadprio::InteractiveScope interactive;
      Worker();
      return base::Error();
    });
  }
}

Converter::~Converter() { Close(); }

void Converter::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    {
      std::lock_guard wl(wake_mu_);
      wake_closed_ = true;
    }
    wake_cv_.notify_all();
  }
  base::IgnoreError(tasks_.Wait(), "the workers report no errors");
}

Converter::JobStats Converter::LastJob() const {
  std::lock_guard lock(mu_);
  return last_;
}

void Converter::Worker() {
  for (;;) {
    {
      std::unique_lock lock(wake_mu_);
      wake_cv_.wait(lock, [&] { return tokens_ > 0 || wake_closed_; });
      if (tokens_ == 0) return;  // closed
      --tokens_;
    }
    Run();
    if (busy_.fetch_sub(1, std::memory_order_acq_rel) == 1) busy_.notify_one();
  }
}

base::Error Converter::Convert(I420* dst, const BGRA& src, std::span<const capture::Rect> dirty) {
  if (base::Error err = Validate(dst)) return base::Errorf("convert destination: %w", err);
  if (base::Error err = src.Validate()) return base::Errorf("convert source: %w", err);
  if (src.W != dst->W || src.H != dst->H) {
    return base::Errorf("%w: convert %dx%d BGRA into %dx%d I420", ErrSizeMismatch, src.W, src.H,
                        dst->W, dst->H);
  }
  std::lock_guard lock(mu_);
  if (closed_) return ErrConverterClosed;
  const int64_t marked = MarkGrid(dst->W, dst->H, dirty, 0);
  kind_ = 0;
  i420_ = dst;
  bgra_ = View{src.W, src.H, src.Stride, src.Pix.data()};
  Exec(marked);
  i420_ = nullptr;
  bgra_ = View{};
  return {};
}

base::Error Converter::Scale(const BGRA& dst, const BGRA& src, double factor) {
  return ScaleDirty(dst, src, factor, {});
}

base::Error Converter::ScaleDirty(const BGRA& dst, const BGRA& src, double factor,
                                  std::span<const capture::Rect> dirty) {
  auto q = internal::quartersOf(factor);
  if (!q) return q.error();
  if (base::Error err = dst.Validate()) return base::Errorf("scale destination: %w", err);
  if (base::Error err = src.Validate()) return base::Errorf("scale source: %w", err);
  int64_t sw = internal::scaledSizeQ(src.W, *q), sh = internal::scaledSizeQ(src.H, *q);
  if (sw < 2 || sh < 2) {
    return base::Errorf("%w: scaled size of %dx%d by %v", ErrInvalidFrame, src.W, src.H, factor);
  }
  sw &= ~int64_t{1};
  sh &= ~int64_t{1};
  if (dst.W != sw || dst.H != sh) {
    return base::Errorf("%w: scale %dx%d by %v needs %dx%d, got %dx%d", ErrSizeMismatch, src.W,
                        src.H, factor, sw, sh, dst.W, dst.H);
  }
  std::lock_guard lock(mu_);
  if (closed_) return ErrConverterClosed;
  const int64_t marked = MarkGrid(sw, sh, dirty, *q);
  kind_ = 1;
  quart_ = *q;
  bgra_ = View{src.W, src.H, src.Stride, src.Pix.data()};
  sdst_ = View{dst.W, dst.H, dst.Stride, dst.Pix.data()};
  Exec(marked);
  bgra_ = View{};
  sdst_ = View{};
  return {};
}

int64_t Converter::MarkGrid(int64_t w, int64_t h, std::span<const capture::Rect> dirty, int64_t q) {
  mb_cols_ = (w + 15) / 16;
  mb_rows_ = (h + 15) / 16;
  dst_w_ = w;
  dst_h_ = h;
  const auto cells = static_cast<size_t>(mb_cols_ * mb_rows_);
  if (grid_.size() < cells) grid_.resize(cells);
  uint8_t* g = grid_.data();
  if (dirty.empty()) {
    std::memset(g, 1, cells);
    return static_cast<int64_t>(cells);
  }
  std::memset(g, 0, cells);
  const capture::Rect bounds{0, 0, static_cast<int>(w), static_cast<int>(h)};
  int64_t count = 0;
  for (const capture::Rect& r : dirty) {
    capture::Rect c;
    if (q == 0) {
      c = r.Intersect(bounds);
    } else if (auto m = internal::mapRect(r, q, w, h)) {
      c = *m;
    }
    if (c.Empty()) continue;
    const int64_t cx0 = c.min_x / 16, cx1 = (int64_t{c.max_x} + 15) / 16;
    for (int64_t cy = c.min_y / 16; cy < (int64_t{c.max_y} + 15) / 16; ++cy) {
      uint8_t* row = g + cy * mb_cols_;
      for (int64_t cx = cx0; cx < cx1; ++cx) {
        if (row[cx] == 0) {
          row[cx] = 1;
          ++count;
        }
      }
    }
  }
  return count;
}

void Converter::Exec(int64_t marked) {
  last_ = JobStats{marked, 0, 0};
  if (marked == 0) return;
  next_.store(0, std::memory_order_relaxed);
  int64_t helpers = 0;
  if (marked >= kMinParallelCells) {
    helpers = std::max<int64_t>(0, std::min(workers_ - 1, mb_rows_ - 1));
  }
  last_.helpers = helpers;
  if (helpers > 0) {
    busy_.store(static_cast<int>(helpers), std::memory_order_relaxed);
    {
      // The job fields above are published to the worker tasks by this lock.
      std::lock_guard wl(wake_mu_);
      tokens_ += helpers;
    }
    // One wake-up call for all of them: the caller pays for each call it makes.
    if (helpers == 1) {
      wake_cv_.notify_one();
    } else {
      wake_cv_.notify_all();
    }
  }
  Run();
  if (helpers > 0) {
    // Every row is claimed by now. Tokens that no worker task has taken yet are withdrawn, so
    // that on a busy machine the caller never waits for a task that has not been scheduled
    // just to find no work left; only the tasks that joined are waited for.
    int64_t withdrawn;
    {
      std::lock_guard wl(wake_mu_);
      withdrawn = tokens_;
      tokens_ = 0;
    }
    last_.joined = helpers - withdrawn;
    if (withdrawn > 0) busy_.fetch_sub(static_cast<int>(withdrawn), std::memory_order_acq_rel);
    for (int b = busy_.load(std::memory_order_acquire); b != 0;
         b = busy_.load(std::memory_order_acquire)) {
      busy_.wait(b, std::memory_order_acquire);
    }
  }
}

void Converter::Run() {
  for (;;) {
    const int64_t r = next_.fetch_add(1, std::memory_order_relaxed);
    if (r >= mb_rows_) return;
    DoRow(r);
  }
}

void Converter::DoRow(int64_t r) {
  const uint8_t* cells = grid_.data() + r * mb_cols_;
  const int64_t y0 = 16 * r, y1 = std::min(dst_h_, 16 * r + 16);
  int64_t i = 0;
  while (i < mb_cols_) {
    if (cells[i] == 0) {
      ++i;
      continue;
    }
    int64_t j = i + 1;
    while (j < mb_cols_ && cells[j] != 0) ++j;
    const int64_t x0 = 16 * i, x1 = std::min(dst_w_, 16 * j);
    if (kind_ == 0) {
      ConvertRegion(x0, y0, x1, y1);
    } else {
      ScaleRegion(x0, y0, x1, y1);
    }
    i = j;
  }
}

void Converter::ConvertRegion(int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
  const View& s = bgra_;
  I420& d = *i420_;
  for (int64_t y = y0; y < y1; y += 2) {
    const uint8_t* s0 = s.pix + y * s.stride + 4 * x0;
    uint8_t* dy = d.Y.data() + y * d.StrideY + x0;
    const int64_t c = (y / 2) * d.StrideC + x0 / 2;
    k_->convert_rows(s0, s0 + s.stride, dy, dy + d.StrideY, d.U.data() + c, d.V.data() + c,
                     x1 - x0);
  }
}

void Converter::ScaleRegion(int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
  if (x0 >= x1 || y0 >= y1) return;
  const View& s = bgra_;
  const View& d = sdst_;
  for (int64_t y = y0; y < y1; ++y) {
    uint8_t* drow = d.pix + y * d.stride;
    switch (quart_) {
      case 2: {
        const uint8_t* s0 = s.pix + 2 * y * s.stride + 8 * x0;
        k_->half_row(s0, s0 + s.stride, drow + 4 * x0, x1 - x0);
        break;
      }
      case 3: {
        const int64_t fy = y % 3;
        const uint8_t* s0 = s.pix + (4 * (y / 3) + fy) * s.stride;
        k_->three_quarter_row(s0, s0 + s.stride, static_cast<int32_t>(fy), drow, x0, x1);
        break;
      }
      default: {
        const uint8_t* srow = s.pix + y * s.stride + 4 * x0;
        if (srow != drow + 4 * x0) std::memmove(drow + 4 * x0, srow, 4 * (x1 - x0));
        break;
      }
    }
  }
}

}  // namespace kestrova::yuv
