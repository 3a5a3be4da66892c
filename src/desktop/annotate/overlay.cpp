#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "base/format.h"
#include "base/task.h"
#include "desktop/annotate/annotate.h"
#include "desktop/annotate/annotate_internal.h"

namespace kestrova::annotate {

using overlaywin::Message;
using overlaywin::Point;

Colour PaletteColour(int64_t index) { return kPalette[index >= 0 && index < 4 ? index : 0]; }

std::vector<std::vector<Point>> SplitLong(std::span<const Point> points, double maxGap) {
  std::vector<std::vector<Point>> runs;
  for (size_t i = 0; i < points.size(); ++i) {
    if (i == 0 || std::hypot(static_cast<double>(points[i].X - points[i - 1].X),
                             static_cast<double>(points[i].Y - points[i - 1].Y)) > maxGap) {
      runs.emplace_back();
    }
    runs.back().push_back(points[i]);
  }
  return runs;
}

namespace internal {

Point MapPoint(const Rect& mon, int64_t x, int64_t y, Point org) {
  const int64_t w = mon.MaxX - mon.MinX, h = mon.MaxY - mon.MinY;
  return Point{mon.MinX + (w > 1 ? x * (w - 1) / 65535 : 0) - org.X,
               mon.MinY + (h > 1 ? y * (h - 1) / 65535 : 0) - org.Y};
}

base::Error CheckDesktop(int64_t w, int64_t h) {
  if (w <= 0 || h <= 0) return ErrEmptyDesktop;
  if (w > kMaxSide || h > kMaxSide || w * h > kMaxPixels) return ErrDesktopTooLarge;
  return base::Error();
}

}  // namespace internal

namespace {

constexpr int64_t kClamp = int64_t{1} << 30;
// What an own window whose rectangle cannot be read covers: everything.
constexpr int64_t kUnreadable = 1'048'576;

// Runs a function of another part; whatever it throws becomes fallback.
template <class F, class T>
auto guarded(const F& fn, T fallback) -> T {
  try {
    return fn();
  } catch (...) {
    return fallback;
  }
}

}  // namespace

struct Overlay::State {
  Config cfg;
  std::shared_ptr<overlaywin::Window> win;
  std::atomic<uintptr_t> hw{0};

  std::mutex mu;
  std::condition_variable cv;
  bool reported = false;  // creation finished, well or not
  bool ended = false;     // the overlay thread has ended
  base::Error startErr;
  uint64_t hidesAsked = 0, hidesDone = 0;
  base::TaskGroup tasks;

  // Overlay thread only.
  Point org;
  int64_t w = 0, h = 0;
  bool visible = false;
  bool broken = false;
  uint64_t idle = 0;

  void run();
  base::Error create();
  void loop();
  void tick();
  void draw(const std::vector<overlay::Stroke>& strokes, const std::vector<Rect>& clip);
  void onDisplayChange();
  void hide();
  bool excluded();
  DrawFacts facts();
};

namespace {

// The process's one overlay.
std::mutex g_mu;
Overlay::State* g_current = nullptr;

}  // namespace

bool Overlay::State::excluded() {
  auto [res, err] = guarded([&] { return cfg.Exclude(hw.load()); },
                            std::pair{guard::AffinityResult::kAffinityFailed,
                                      base::Error::New("capture exclusion failed")});
  return res == guard::AffinityResult::kAffinityExcluded && !err;
}

base::Error Overlay::State::create() {
  base::Result<overlaywin::Rect> r = win->VirtualDesktop();
  if (!r) return base::Errorf("annotate window: %w", r.error());
  if (base::Error e = internal::CheckDesktop(r->Width(), r->Height())) return e;
  if (base::Error e = win->Create(*r)) return base::Errorf("annotate window: %w", e);
  hw.store(win->Handle());
  auto [res, err] = guarded([&] { return cfg.Exclude(hw.load()); },
                            std::pair{guard::AffinityResult::kAffinityFailed,
                                      base::Error::New("capture exclusion failed")});
  if (res != guard::AffinityResult::kAffinityExcluded || err) {
    return base::Errorf("annotate: capture exclusion not verified (%v): %w", guard::String(res),
                        err ? err : base::Error::New("no verification"));
  }
  if (base::Error e = win->SetOpacity(kInkAlpha)) {
    return base::Errorf("annotate transparency: %w", e);
  }
  if (base::Error e = win->NewBitmap(r->Width(), r->Height())) return ErrGDIObjects;
  org = Point{r->MinX, r->MinY};
  w = r->Width();
  h = r->Height();
  if (base::Error e = win->StartTimer(kTickPeriod)) return base::Errorf("annotate timer: %w", e);
  return base::Error();
}

void Overlay::State::run() {
  base::Error err = create();
  {
    std::lock_guard lock(mu);
    startErr = err;
    reported = true;
  }
  cv.notify_all();
  if (!err) loop();
  hw.store(0);
  win->Destroy();
  {
    std::lock_guard lock(g_mu);
    if (g_current == this) g_current = nullptr;
  }
  {
    std::lock_guard lock(mu);
    ended = true;
  }
  cv.notify_all();
}

void Overlay::State::loop() {
  for (;;) {
    switch (win->Next()) {
      case Message::kTimer:
        tick();
        break;
      case Message::kDisplayChange:
        onDisplayChange();
        break;
      case Message::kHide: {
        hide();
        std::lock_guard lock(mu);
        // The window is hidden now: every hide asked so far is answered.
        hidesDone = hidesAsked;
        cv.notify_all();
        break;
      }
      case Message::kClose:
      case Message::kQuit:
        return;
    }
  }
}

void Overlay::State::hide() {
  if (!visible) return;
  win->Hide();
  visible = false;
}

DrawFacts Overlay::State::facts() {
  DrawFacts f;
  base::Result<std::vector<overlaywin::NativeWindow>> own = win->OwnWindows();
  f.OwnKnown = own.has_value();
  if (own) {
    const uintptr_t exempt =
        cfg.ExemptWindow ? guarded(cfg.ExemptWindow, uintptr_t{0}) : uintptr_t{0};
    const uintptr_t self = hw.load();
    for (const overlaywin::NativeWindow& nw : *own) {
      if (nw.Handle == self && self != 0) continue;
      OwnWindow o;
      if (!nw.BoundsKnown) {
        o.Rect = Rect{-kUnreadable, -kUnreadable, kUnreadable, kUnreadable};
      } else if (nw.Bounds.Empty()) {
        continue;
      } else {
        o.Rect = Rect{nw.Bounds.MinX, nw.Bounds.MinY, nw.Bounds.MaxX, nw.Bounds.MaxY};
        o.Exempt = exempt != 0 && nw.Handle == exempt;
      }
      f.OwnWindows.push_back(o);
    }
  }
  f.Protective = guarded(cfg.Protective, true);
  f.Enabled = cfg.Model->Enabled();
  f.Suspended = guarded(cfg.Suspended, true);
  const overlaywin::Foreground fg = win->ForegroundProcess();
  f.ForegroundKnown = fg.Known;
  f.OwnForeground = fg.Known && fg.Own;
  f.Image = fg.Known && !fg.Own ? fg.Image : std::string();
  f.ElevationKnown = fg.ElevationKnown;
  f.Elevated = fg.Elevated;
  return f;
}

void Overlay::State::tick() {
  if (broken) {
    cfg.Model->SetBlocked(true);
    hide();
    return;
  }
  const std::vector<overlay::Stroke> strokes = cfg.Model->Strokes();
  if (strokes.empty() && !visible) {
    ++idle;
    if (idle % 3 != 1) return;
  }
  const DrawVerdict v = Decide(facts());
  cfg.Model->SetBlocked(!v.Draw);
  if (v.Draw && !strokes.empty()) {
    if (!visible) {
      win->Show();
      visible = true;
    } else {
      win->Raise();
    }
    draw(strokes, v.Clip);
  } else {
    hide();
  }
}

void Overlay::State::draw(const std::vector<overlay::Stroke>& strokes,
                          const std::vector<Rect>& clip) {
  win->Clear();
  const std::vector<Rect> mons = guarded(cfg.Monitors, std::vector<Rect>{});
  const overlaywin::ColorRef c0 = overlaywin::RGB(kPalette[0].R, kPalette[0].G, kPalette[0].B);
  const overlaywin::ColorRef c3 = overlaywin::RGB(kPalette[3].R, kPalette[3].G, kPalette[3].B);
  for (const overlay::Stroke& st : strokes) {
    if (st.Monitor < 0 || st.Monitor >= static_cast<int64_t>(mons.size())) continue;
    const Rect& mon = mons[static_cast<size_t>(st.Monitor)];
    if (mon.Empty() || st.Points.empty()) continue;
    std::vector<Point> mapped;
    mapped.reserve(st.Points.size());
    for (const overlay::Point& p : st.Points)
      mapped.push_back(internal::MapPoint(mon, p.X, p.Y, org));
    const double gap =
        0.125 * static_cast<double>(std::min(mon.MaxX - mon.MinX, mon.MaxY - mon.MinY));
    const std::vector<std::vector<Point>> runs = SplitLong(mapped, gap);
    if (st.Pointer) {
      const std::vector<Point>& last = runs.back();
      if (last.size() > 1) win->Polyline(last, 2, c0);
      win->Disc(last.back(), 26, c0);
      win->Disc(last.back(), 18, c3);
      continue;
    }
    const Colour c = PaletteColour(st.Color);
    const overlaywin::ColorRef ref = overlaywin::RGB(c.R, c.G, c.B);
    for (const std::vector<Point>& run : runs) {
      if (run.size() == 1) {
        win->Disc(run.front(), 4, ref);
      } else {
        win->Polyline(run, 4, ref);
      }
    }
  }
  // A protected area that cannot be told keeps the whole frame free of ink.
  bool unknown = false;
  std::vector<Rect> keep = clip;
  if (cfg.Protected) {
    try {
      for (const Rect& r : cfg.Protected()) keep.push_back(r);
    } catch (...) {
      unknown = true;
    }
  }
  if (unknown) keep.assign(1, Rect{org.X, org.Y, org.X + w, org.Y + h});
  auto clamp = [](int64_t v) { return std::clamp(v, -kClamp, kClamp); };
  for (const Rect& r : keep) {
    win->Erase(overlaywin::Rect{clamp(r.MinX - org.X), clamp(r.MinY - org.Y), clamp(r.MaxX - org.X),
                                clamp(r.MaxY - org.Y)});
  }
  base::IgnoreError(win->Present(),
                    "a frame that cannot be shown is skipped; the next tick tries again");
}

void Overlay::State::onDisplayChange() {
  hide();
  base::Result<overlaywin::Rect> r = win->VirtualDesktop();
  if (!r || internal::CheckDesktop(r->Width(), r->Height())) {
    broken = true;
    return;
  }
  if (r->MinX == org.X && r->MinY == org.Y && r->Width() == w && r->Height() == h) {
    broken = false;
    return;
  }
  if (win->NewBitmap(r->Width(), r->Height())) {
    broken = true;
    return;
  }
  org = Point{r->MinX, r->MinY};
  w = r->Width();
  h = r->Height();
  if (win->Move(*r)) {
    broken = true;
    return;
  }
  broken = !excluded();
}

base::Result<std::unique_ptr<Overlay>> Overlay::Start(Config cfg) {
  if (cfg.Model == nullptr || !cfg.Monitors || !cfg.Suspended || !cfg.Protective) {
    return base::Fail(ErrConfig);
  }
  if (!cfg.NewWindow)
    cfg.NewWindow = []() -> base::Result<std::shared_ptr<overlaywin::Window>> {
      auto w = overlaywin::NewX11Window();
      if (!w) return base::Fail(w.error());
      return std::shared_ptr<overlaywin::Window>(std::move(*w));
    };
  if (!cfg.Exclude) cfg.Exclude = guard::ExcludeFromCapture;
  auto s = std::make_shared<State>();
  {
    std::lock_guard lock(g_mu);
    if (g_current != nullptr) return base::Fail(ErrRunning);
    g_current = s.get();
  }
  base::Result<std::shared_ptr<overlaywin::Window>> win =
      guarded(cfg.NewWindow, base::Result<std::shared_ptr<overlaywin::Window>>(
                                 base::Fail(base::Error::New("panic: window factory"))));
  if (!win || *win == nullptr) {
    std::lock_guard lock(g_mu);
    g_current = nullptr;
    return base::Fail(
        base::Errorf("annotate window: %w", win ? base::Error::New("no window") : win.error()));
  }
  s->win = std::move(*win);
  s->cfg = std::move(cfg);
  State* raw = s.get();
  s->tasks.Go([raw](const base::Context&) {
    raw->run();
    return base::Error();
  });
  base::Error err;
  {
    std::unique_lock lock(s->mu);
    s->cv.wait(lock, [&] { return s->reported; });
    err = s->startErr;
  }
  if (err) {
    base::IgnoreError(s->tasks.Wait(), "the overlay thread reports nothing but its start");
    return base::Fail(err);
  }
  return std::unique_ptr<Overlay>(new Overlay(std::move(s)));
}

Overlay::~Overlay() { Close(); }

void Overlay::Close() {
  {
    std::lock_guard lock(s_->mu);
    if (!s_->ended) {
      base::IgnoreError(s_->win->Post(Message::kClose),
                        "a window that takes no more messages has ended its thread already");
    }
  }
  base::IgnoreError(s_->tasks.Wait(), "the overlay thread reports nothing");
}

void Overlay::Suppress() {
  s_->cfg.Model->SetBlocked(true);
  if (s_->hw.load() == 0) return;
  std::unique_lock lock(s_->mu);
  if (s_->ended) return;
  const uint64_t seq = ++s_->hidesAsked;
  if (s_->win->Post(Message::kHide)) return;
  s_->cv.wait_for(lock, std::chrono::nanoseconds(kHideWait),
                  [&] { return s_->ended || s_->hidesDone >= seq; });
}

uintptr_t Overlay::Handle() const { return s_->hw.load(); }

}  // namespace kestrova::annotate
