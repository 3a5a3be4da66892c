#include "agent/session/cursor.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "agent/capture/windows/monitors.h"
#include "agent/session/control/control.h"
#include "agent/session/cursor_internal.h"
#include "base/format.h"
#include "platform/png/png.h"

namespace kestrova::session {

namespace internal {
namespace {

// The fastest zlib level: a pointer image is small and goes out while the user moves.
constexpr int kPNGLevel = 1;

constexpr std::array<std::string_view, 17> kArrowRows = {
    "X----------", "XX---------", "X.X--------", "X..X-------", "X...X------", "X....X-----",
    "X.....X----", "X......X---", "X.......X--", "X........X-", "X.....XXXXX", "X..X..X----",
    "X.X-X..X---", "XX--X..X---", "X----X..X--", "-----X..X--", "------XX---",
};

capture::CursorShape makeArrow() {
  capture::CursorShape s;
  s.W = static_cast<int>(kArrowRows[0].size());
  s.H = static_cast<int>(kArrowRows.size());
  s.Pix.reserve(static_cast<size_t>(s.W) * s.H * 4);
  for (std::string_view row : kArrowRows) {
    for (char c : row) {
      const uint8_t v = c == '.' ? 255 : 0;
      const uint8_t a = c == '-' ? 0 : 255;
      s.Pix.insert(s.Pix.end(), {v, v, v, a});
    }
  }
  return s;
}

bool masked(const capture::CursorShape& s, int x, int y) {
  return s.Invert[static_cast<size_t>(y) * s.W + x] != 0;
}

}  // namespace

const capture::CursorShape& fallbackArrow() {
  static const capture::CursorShape arrow = makeArrow();
  return arrow;
}

RenderedShape renderShape(const capture::CursorShape& s) {
  const size_t n = static_cast<size_t>(s.W) * static_cast<size_t>(s.H);
  const bool inverts = !s.Invert.empty();
  std::vector<uint8_t> px(n * 4);
  for (size_t i = 0; i < n; ++i) {
    uint8_t* o = &px[i * 4];
    if (inverts && s.Invert[i] != 0) {
      o[0] = o[1] = o[2] = 0;
      o[3] = 255;
      continue;
    }
    o[0] = s.Pix[i * 4 + 2];
    o[1] = s.Pix[i * 4 + 1];
    o[2] = s.Pix[i * 4 + 0];
    o[3] = s.Pix[i * 4 + 3];
  }
  if (inverts) {
    // Inverted pixels cannot be shown as such on the viewer's side: a white outline keeps the
    // black stand-in visible over dark content. Only the mask is consulted, so the outline is
    // one pixel wide whatever the visiting order.
    for (int y = 0; y < s.H; ++y) {
      for (int x = 0; x < s.W; ++x) {
        const size_t i = static_cast<size_t>(y) * s.W + x;
        if (masked(s, x, y) || px[i * 4 + 3] != 0) continue;
        const bool near = (x > 0 && masked(s, x - 1, y)) || (x + 1 < s.W && masked(s, x + 1, y)) ||
                          (y > 0 && masked(s, x, y - 1)) || (y + 1 < s.H && masked(s, x, y + 1));
        if (near) std::fill_n(&px[i * 4], 4, uint8_t{255});
      }
    }
  }
  const int c = (std::max(s.W, s.H) + 255) / 256;
  RenderedShape r;
  if (c < 2) {
    r.w = s.W;
    r.h = s.H;
    r.hotX = std::clamp(s.HotX, 0, s.W - 1);
    r.hotY = std::clamp(s.HotY, 0, s.H - 1);
    r.rgba = std::move(px);
    return r;
  }
  r.w = std::max(s.W / c, 1);
  r.h = std::max(s.H / c, 1);
  r.rgba.resize(static_cast<size_t>(r.w) * r.h * 4);
  for (int y = 0; y < r.h; ++y) {
    for (int x = 0; x < r.w; ++x) {
      const size_t from = (static_cast<size_t>(c / 2 + c * y) * s.W + (c / 2 + c * x)) * 4;
      std::copy_n(&px[from], 4, &r.rgba[(static_cast<size_t>(y) * r.w + x) * 4]);
    }
  }
  r.hotX = std::clamp(s.HotX / c, 0, r.w - 1);
  r.hotY = std::clamp(s.HotY / c, 0, r.h - 1);
  return r;
}

base::Result<kep::CtlCursorShape> encodeShape(const capture::CursorShape* shape) {
  if (capture::Validate(shape)) return base::Fail(ErrInvalidCursorShape);
  RenderedShape r = renderShape(*shape);
  auto png = png::EncodeRGBA(r.w, r.h, r.rgba, kPNGLevel);
  if (!png) return base::Fail(base::Errorf("session: encode cursor: %w", png.error()));
  if (png->size() > kCursorPNGLimit) {
    return base::Fail(
        base::Errorf("session: cursor png is %d bytes, limit %d", png->size(), kCursorPNGLimit));
  }
  kep::CtlCursorShape m;
  m.id = kep::CursorShapeID(*png, r.w, r.h, r.hotX, r.hotY);
  m.png = std::move(*png);
  m.w = r.w;
  m.h = r.h;
  m.hot_x = r.hotX;
  m.hot_y = r.hotY;
  return m;
}

kep::CtlCursorShape shapeMessage(const capture::CursorShape* shape) {
  auto m = encodeShape(shape);
  if (m) return std::move(*m);
  auto arrow = encodeShape(&fallbackArrow());
  return std::move(*arrow);  // the arrow is small and valid: encoding it cannot fail
}

}  // namespace internal

const kep::ControlMessage& cursorUpdate::message() const {
  return std::visit([](const auto& m) -> const kep::ControlMessage& { return m; }, msg);
}

cursorPump::cursorPump(Deps deps)
    : send_(std::move(deps.send)),
      hidden_(std::move(deps.hidden)),
      clock_(deps.clock != nullptr ? deps.clock : &base::SystemClock()),
      pointer_(std::move(deps.pointer)),
      pointerClose_(std::move(deps.pointerClose)) {}

// not an error: a full queue already holds one
void cursorPump::Wake() { (void)wake_.TrySend(true); }

void cursorPump::publishLocked(capture::CursorState cs) {
  latest_.store(std::make_shared<const cursorObs>(cursorObs{std::move(cs), mon_}));
  Wake();
}

void cursorPump::Observe(const capture::CursorState& cs, const capture::Rect& mon) {
  std::lock_guard lock(mu_);
  if (mon.Empty()) {
    capHidden_ = true;
    latest_.store(std::make_shared<const cursorObs>(cursorObs{capture::CursorState{}, mon}));
    Wake();
    return;
  }
  capHidden_ = false;
  if (cs.Shape) shape_ = cs.Shape;
  mon_ = mon;
  haveMon_ = true;
  if (polled_.valid) {
    capture::CursorState st;
    st.X = polled_.pos.x;
    st.Y = polled_.pos.y;
    st.Shape = polled_.visible ? shape_ : nullptr;
    st.Visible = polled_.visible && shape_ != nullptr;
    publishLocked(std::move(st));
    return;
  }
  publishLocked(cs);
}

bool cursorPump::pollOnce() {
  capture::PointerReading r;
  if (auto err = base::CatchPanicVoid([&] { r = pointer_(); }); err) r = {};
  if (!r.ok) r = {};
  std::lock_guard lock(mu_);
  if (polled_.valid == r.ok && polled_.pos.x == r.pt.x && polled_.pos.y == r.pt.y &&
      polled_.visible == r.visible) {
    return false;
  }
  polled_ = polledPointer{r.ok, r.pt, r.visible};
  if (!r.ok) return false;
  if (haveMon_ && !capHidden_) {
    capture::CursorState st;
    st.X = r.pt.x;
    st.Y = r.pt.y;
    st.Shape = r.visible ? shape_ : nullptr;
    st.Visible = r.visible && shape_ != nullptr;
    publishLocked(std::move(st));
  }
  return true;
}

bool cursorPump::sleep(const base::Context& ctx, base::Duration d) {
  return clock_->Sleep(ctx, d).IsNull();
}

void cursorPump::pollLoop(const base::Context& ctx) {
  if (!pointer_) return;
  base::Duration changed = now();
  base::Duration wait = kCursorFastPoll;
  while (sleep(ctx, wait)) {
    if (pollOnce()) changed = now();
    wait = now() - changed <= kCursorFastWindow ? kCursorFastPoll : kCursorSlowPoll;
  }
  if (pointerClose_)
    base::IgnoreError(base::CatchPanicVoid(pointerClose_), "closing is best effort");
}

void cursorPump::run(const base::Context& ctx) {
  base::Duration tick = now() + kCursorTick;
  while (!ctx.Done()) {
    const base::Duration left = tick - now();
    bool ticked = left <= base::Duration::zero();
    if (!ticked) {
      auto [tctx, cancel] = base::WithTimeout(ctx, *clock_, left);
      ticked = !wake_.Recv(tctx).has_value();
      cancel();
    }
    if (ctx.Done()) return;
    if (ticked) {
      // A ticker drops the ticks it could not deliver; so does this one.
      const base::Duration t = now();
      while (tick <= t) tick += kCursorTick;
    }
    flush(ctx);
  }
}

const kep::CtlCursorShape& cursorPump::shapeFor(const capture::CursorShapePtr& shape) {
  if (!encoded_ || encodedID_ != shape->ID) {
    encoded_ = internal::shapeMessage(shape.get());
    encodedID_ = shape->ID;
  }
  return *encoded_;
}

std::vector<cursorUpdate> cursorPump::pending() {
  std::vector<cursorUpdate> out;
  auto obs = latest_.load();
  if (!obs) return out;
  const capture::CursorState& cs = obs->cs;
  const capture::Rect& mon = obs->mon;
  bool hidden = !cs.Visible || !cs.Shape;
  if (!hidden && hidden_) hidden = hidden_(cs, mon);
  kep::CtlCursorPos pos;
  if (!hidden) {
    const int64_t x = int64_t{cs.X} - mon.min_x;
    const int64_t y = int64_t{cs.Y} - mon.min_y;
    if (x >= 0 && x < mon.Width() && y >= 0 && y < mon.Height()) {
      pos.x = x;
      pos.y = y;
      pos.visible = true;
    }
  }
  if (pos.visible && (!haveShape_ || sentShape_ != cs.Shape->ID)) {
    out.push_back(cursorUpdate{shapeFor(cs.Shape), cs.Shape->ID, true});
  }
  if (!sentPos_ || sentPos_->x != pos.x || sentPos_->y != pos.y ||
      sentPos_->visible != pos.visible) {
    out.push_back(cursorUpdate{pos, 0, false});
  }
  return out;
}

void cursorPump::flush(const base::Context& ctx) {
  auto updates = pending();
  if (updates.empty()) return;
  if (haveLast_) {
    const base::Duration since = now() - last_;
    if (since < kCursorFlushGap) {
      if (!sleep(ctx, kCursorFlushGap - since)) return;
      updates = pending();
      if (updates.empty()) return;
    }
  }
  for (const cursorUpdate& u : updates) {
    if (base::CatchPanic([&] { return send_(ctx, u.message()); })) return;
    if (u.isShape) {
      sentShape_ = u.shape;
      haveShape_ = true;
    } else {
      sentPos_ = std::get<kep::CtlCursorPos>(u.msg);
    }
  }
  last_ = now();
  haveLast_ = true;
}

void cursorPump::serve(const base::Context& ctx, base::TaskGroup& tasks,
                       const std::function<bool()>& negotiated,
                       const std::function<void()>& separate) {
  if (!negotiated || !negotiated()) return;
  if (separate) separate();
  tasks.Go([this](const base::Context& c) {
    pollLoop(c);
    return base::Error();
  });
  run(ctx);
}

std::unique_ptr<cursorPump> setupCursor(CursorSetup setup) {
  if (setup.features == nullptr) return nullptr;
  auto& features = *setup.features;
  auto it = std::find(features.begin(), features.end(), kep::Feature{"cursor.v1"});
  if (it == features.end()) return nullptr;
  if (dynamic_cast<capture::CursorSource*>(setup.capturer) == nullptr) {
    features.erase(it);
    return nullptr;
  }
  capture::PointerFunc pointer = std::move(setup.configPointer);
  if (!pointer) {
    if (auto* pp = dynamic_cast<capture::PointerPoller*>(setup.capturer)) {
      pointer = [pp] { return pp->PollPointer(); };
    } else if (setup.systemPointer) {
      pointer = setup.systemPointer();
    } else {
      std::shared_ptr<windows::PointerReader> reader = windows::NewPointerReader();
      pointer = [reader] { return reader->Poll(); };
    }
  }
  return std::make_unique<cursorPump>(cursorPump::Deps{
      .send = std::move(setup.send),
      .hidden = std::move(setup.hidden),
      .clock = setup.clock,
      .pointer = std::move(pointer),
      .pointerClose = {},
  });
}

void startCursor(cursorPump* pump, base::TaskGroup& tasks, std::function<bool()> negotiated,
                 std::function<void()> separate) {
  if (pump == nullptr) return;
  tasks.Go([pump, &tasks, negotiated = std::move(negotiated),
            separate = std::move(separate)](const base::Context& ctx) {
    pump->serve(ctx, tasks, negotiated, separate);
    return base::Error();
  });
}

CursorSend controlCursorSend(std::function<control::Handler*()> handler) {
  return [handler = std::move(handler)](const base::Context& ctx,
                                        const kep::ControlMessage& m) -> base::Error {
    control::Handler* h = handler ? handler() : nullptr;
    if (h == nullptr) return ErrNoControlHandler;
    return h->SendMessage(ctx, m);
  };
}

CursorHidden protectedArea(std::function<bool()> screenUnavailable,
                           std::shared_ptr<redact::Registry> registry) {
  return [screenUnavailable = std::move(screenUnavailable), registry = std::move(registry)](
             const capture::CursorState& cs, const capture::Rect&) {
    if (screenUnavailable && screenUnavailable()) return true;
    if (!registry) return false;
    const redact::Snapshot snap = registry->Snapshot();
    if (snap.Len() == 0) return false;
    const capture::Rect r = cs.Rect();
    if (r.Empty()) return false;
    const capture::Rect grown{r.min_x - kCursorProtectMargin, r.min_y - kCursorProtectMargin,
                              r.max_x + kCursorProtectMargin, r.max_y + kCursorProtectMargin};
    for (const redact::Entry& e : snap.View()) {
      if (grown.Overlaps(e.Rect)) return true;
    }
    return false;
  };
}

}  // namespace kestrova::session
