#include "desktop/service/securecap.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/capture/frame.h"
#include "base/context.h"
#include "base/format.h"
#include "desktop/service/client_internal.h"

namespace kestrova::service {
namespace {

using internal::ClientCore;

// Frames in the capturer's pool and room for the client's dirty list in each.
constexpr int kPoolFrames = 3;
constexpr int kPoolDirty = static_cast<int>(internal::kMaxDirty);

bool secureSideOK(int64_t v) { return v >= 1 && v <= int64_t{kMaxSide}; }

class SecureCapturerImpl final : public capture::Capturer {
 public:
  SecureCapturerImpl(std::shared_ptr<Client> c, AllowedFunc allowed, RectOfFunc rectOf,
                     base::Duration startTimeout, base::Clock& clock)
      : client_(std::move(c)),
        c_(internal::CoreOf(*client_)),
        allowed_(std::move(allowed)),
        rectOf_(std::move(rectOf)),
        startTimeout_(startTimeout),
        clock_(&clock) {}

  ~SecureCapturerImpl() override { base::IgnoreError(Stop(), "Stop always succeeds"); }

  base::Result<std::vector<capture::Monitor>> Monitors() override {
    std::vector<Monitor> list;
    {
      std::lock_guard lock(c_.mu);
      list = c_.monitors;
    }
    if (list.empty()) return base::Fail(capture::ErrUnavailable);
    std::vector<capture::Monitor> out;
    out.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      const Monitor& m = list[i];
      capture::Monitor cm;
      cm.Index = static_cast<int>(i);
      cm.ID = base::Sprintf("secure-%d", i);
      cm.Name = "Secure desktop";
      cm.X = m.X;
      cm.Y = m.Y;
      cm.W = static_cast<int>(m.W);
      cm.H = static_cast<int>(m.H);
      cm.Scale = 1.0;
      cm.Primary = m.Primary;
      out.push_back(std::move(cm));
    }
    return out;
  }

  base::Error Start(int i) override {
    if (started_) {
      // A restart is a new episode; the old one must not linger on the service.
      started_ = false;
      c_.endEpisode();
    }
    if (!Allowed()) return capture::ErrDesktopSwitched;
    uint32_t id;
    uint64_t stateSeq0, frameSeq0;
    {
      std::lock_guard lock(c_.mu);
      id = c_.reqID == std::numeric_limits<uint32_t>::max() ? 1 : c_.reqID + 1;
      c_.reqID = id;
      c_.state = SecureStateValue::kSecureInactive;
      c_.approved = false;
      stateSeq0 = c_.stateSeq;
      frameSeq0 = c_.frameSeq;
    }
    const std::optional<capture::Rect> rect = RectOf(i);
    base::Error sendErr;
    {
      std::lock_guard arm(c_.armMu);
      c_.episode = true;
      sendErr = c_.send(Arm{true, static_cast<Lang>(c_.lang.load())});
      if (!sendErr) sendErr = selectMonitor(rect).second;
      if (!sendErr) sendErr = c_.send(SecureRequest{id});
    }
    if (sendErr) {
      c_.endEpisode();
      return capture::ErrDesktopSwitched;
    }
    auto [limit, cancel] = base::WithTimeout(base::Context::Background(), *clock_, startTimeout_);
    for (;;) {
      uint64_t seen;
      {
        std::unique_lock lock(c_.mu);
        if (c_.closed) {
          cancel();
          return capture::ErrDesktopSwitched;
        }
        if (c_.stateSeq != stateSeq0) {
          const bool active = c_.state == SecureStateValue::kSecureActive;
          lock.unlock();
          cancel();
          if (!active) {
            c_.endEpisode();
            return capture::ErrDesktopSwitched;
          }
          std::lock_guard arm(c_.armMu);
          auto [settled, err] = selectMonitor(rect);
          base::IgnoreError(err, "a failed send ended the client; Next reports the switch");
          monSelected_ = settled;
          monitor_ = i;
          seenSeq_ = frameSeq0;
          started_ = true;
          placeholder_ = false;
          return {};
        }
        seen = c_.changes;
      }
      if (!c_.WaitChange(limit, seen)) {
        cancel();
        c_.endEpisode();
        return capture::ErrDesktopSwitched;
      }
    }
  }

  base::Result<capture::FramePtr> Next(const base::Context& ctx, base::Duration timeout) override {
    if (!started_) return base::Fail(base::Errorf("%w: not started", capture::ErrUnavailable));
    if (!Allowed()) {
      started_ = false;
      c_.endEpisode();
      return base::Fail(capture::ErrDesktopSwitched);
    }
    // One timer for the whole call; a non-positive timeout is a single look.
    auto [limit, cancel] = base::WithTimeout(ctx, *clock_, std::max(timeout, base::Duration{}));
    struct Cancel {
      base::CancelFunc f;
      ~Cancel() { f(); }
    } release{cancel};
    for (;;) {
      uint64_t seen;
      bool approved;
      size_t monitors;
      {
        std::unique_lock lock(c_.mu);
        if (c_.closed || c_.state != SecureStateValue::kSecureActive) {
          return base::Fail(capture::ErrDesktopSwitched);
        }
        approved = c_.approved;
        if (!approved && !placeholder_) {
          lock.unlock();
          auto f = placeholderFrame();
          if (f) placeholder_ = true;
          return f;
        }
        if (approved && c_.frameSeq != seenSeq_) {
          auto f = takePictureLocked();
          if (f) placeholder_ = false;
          return f;
        }
        seen = c_.changes;
        monitors = c_.monitors.size();
      }
      if (approved && !monSelected_ && monitors > 0) {
        const std::optional<capture::Rect> rect = RectOf(monitor_);
        std::lock_guard arm(c_.armMu);
        auto [settled, err] = selectMonitor(rect);
        base::IgnoreError(err, "a failed send ended the client; the next round reports it");
        monSelected_ = settled;
      }
      if (!c_.WaitChange(limit, seen)) {
        if (ctx.Done()) return base::Fail(ctx.Err());
        return base::Fail(capture::ErrNoChange);
      }
    }
  }

  base::Error Stop() override {
    if (started_) {
      started_ = false;
      c_.endEpisode();
    }
    return {};
  }

 private:
  bool Allowed() {
    if (!allowed_) return false;
    bool ok = false;
    // A check that throws says no: the secure path is left rather than used blindly.
    if (base::CatchPanicVoid([&] { ok = allowed_(); })) return false;
    return ok;
  }

  std::optional<capture::Rect> RectOf(int i) {
    if (!rectOf_) return std::nullopt;
    std::optional<capture::Rect> r;
    if (base::CatchPanicVoid([&] { r = rectOf_(i); })) return std::nullopt;
    return r;
  }

  // Tells the helper which of its monitors matches r, the session monitor's rectangle (looked
  // up before armMu is taken, so no caller's code runs under it). Settled when there is nothing
  // to choose or the list was looked at; not settled while the helper has sent no list. Called
  // under armMu.
  std::pair<bool, base::Error> selectMonitor(const std::optional<capture::Rect>& r) {
    if (!r) return {true, {}};
    std::optional<uint8_t> pick;
    {
      std::lock_guard lock(c_.mu);
      if (c_.monitors.empty()) return {false, {}};
      for (size_t k = 0; k < c_.monitors.size(); ++k) {
        const Monitor& m = c_.monitors[k];
        if (int64_t{m.X} == r->min_x && int64_t{m.Y} == r->min_y &&
            int64_t{m.X} + m.W == r->max_x && int64_t{m.Y} + m.H == r->max_y) {
          pick = static_cast<uint8_t>(k);
          break;
        }
      }
    }
    if (!pick) return {true, {}};
    return {true, c_.send(Select{*pick})};
  }

  base::Error ensurePool(int w, int h, bool* made) {
    *made = false;
    if (pool_ && pool_->Size() == std::pair{w, h}) return {};
    auto p = capture::NewPool(w, h, kPoolFrames, kPoolDirty);
    if (!p) return base::Errorf("secure frame pool: %w", p.error());
    pool_ = std::move(*p);
    *made = true;
    return {};
  }

  base::Result<capture::FramePtr> placeholderFrame() {
    int w = kPlaceholderW, h = kPlaceholderH;
    if (auto r = RectOf(monitor_); r && secureSideOK(int64_t{r->max_x} - r->min_x) &&
                                   secureSideOK(int64_t{r->max_y} - r->min_y)) {
      w = r->max_x - r->min_x;
      h = r->max_y - r->min_y;
    }
    bool made;
    if (auto err = ensurePool(w, h, &made)) return base::Fail(err);
    capture::FramePtr f = pool_->TryAcquire();
    if (!f) return base::Fail(capture::ErrNoChange);
    uint8_t* p = f->Pix.data();
    for (size_t k = 0; k + 4 <= f->Pix.size(); k += 4) {
      p[k] = kPlaceholderB;
      p[k + 1] = kPlaceholderG;
      p[k + 2] = kPlaceholderR;
      p[k + 3] = 255;
    }
    f->Dirty.clear();
    f->CapturedAt = clock_->Now();
    return f;
  }

  // Under the client's lock.
  base::Result<capture::FramePtr> takePictureLocked() {
    bool made;
    if (auto err = ensurePool(static_cast<int>(c_.fw), static_cast<int>(c_.fh), &made)) {
      return base::Fail(err);
    }
    const bool whole = made || placeholder_ || c_.full;
    capture::FramePtr f = pool_->TryAcquire();
    if (!f) return base::Fail(capture::ErrNoChange);
    const size_t n = std::min(f->Pix.size(), c_.pix.size());
    if (n > 0) std::memcpy(f->Pix.data(), c_.pix.data(), n);
    f->Dirty.clear();
    if (!whole) {
      for (const internal::Rect& r : c_.dirty) {
        // Within the frame's capacity (both hold kMaxDirty), so this never allocates.
        f->Dirty.push_back(capture::Rect{static_cast<int>(r.X0), static_cast<int>(r.Y0),
                                         static_cast<int>(r.X1), static_cast<int>(r.Y1)});
      }
    }
    f->CapturedAt = clock_->Now();
    c_.full = false;
    c_.dirty.clear();
    seenSeq_ = c_.frameSeq;
    return f;
  }

  std::shared_ptr<Client> client_;
  ClientCore& c_;
  AllowedFunc allowed_;
  RectOfFunc rectOf_;
  base::Duration startTimeout_;
  base::Clock* clock_;

  bool started_ = false;
  uint64_t seenSeq_ = 0;
  std::shared_ptr<capture::Pool> pool_;
  int monitor_ = 0;
  bool monSelected_ = false;
  bool placeholder_ = false;
};

class ClientInjector final : public input::Injector {
 public:
  explicit ClientInjector(std::shared_ptr<Client> c)
      : client_(std::move(c)), c_(internal::CoreOf(*client_)) {}

  base::Error Key(uint16_t usage, bool down, bool repeat) override {
    Input in;
    in.Kind = InputKind::kKey;
    in.Usage = usage;
    in.Down = down;
    in.Repeat = repeat;
    return c_.send(in);
  }
  base::Error MouseButton(uint8_t button, bool down) override {
    if (auto err = input::CheckButton(button)) return err;
    Input in;
    in.Kind = InputKind::kButton;
    in.Button = button;
    in.Down = down;
    return c_.send(in);
  }
  base::Error MouseMove(const input::Monitor& m, uint16_t x, uint16_t y) override {
    if (!secureSideOK(m.W) || !secureSideOK(m.H)) return input::ErrBadGeometry;
    Input in;
    in.Kind = InputKind::kMove;
    in.MonX = m.X;
    in.MonY = m.Y;
    in.MonW = static_cast<uint32_t>(m.W);
    in.MonH = static_cast<uint32_t>(m.H);
    in.PX = x;
    in.PY = y;
    return c_.send(in);
  }
  base::Error ReleaseAll() override {
    Input in;
    in.Kind = InputKind::kReleaseAll;
    return c_.send(in);
  }
  base::Error Text(std::string_view text) override {
    if (auto err = input::CheckText(text)) return err;
    if (text.empty()) return {};
    Input in;
    in.Kind = InputKind::kText;
    in.Text = std::string(text);
    return c_.send(in);
  }
  base::Error Wheel(int16_t dx, int16_t dy) override {
    Input in;
    in.Kind = InputKind::kWheel;
    in.DX = dx;
    in.DY = dy;
    return c_.send(in);
  }

 private:
  std::shared_ptr<Client> client_;
  ClientCore& c_;
};

}  // namespace

std::unique_ptr<capture::Capturer> SecureCapturer(std::shared_ptr<Client> c, AllowedFunc allowed,
                                                  RectOfFunc rectOf, base::Duration startTimeout,
                                                  base::Clock& clock) {
  return std::make_unique<SecureCapturerImpl>(std::move(c), std::move(allowed), std::move(rectOf),
                                              startTimeout, clock);
}

std::unique_ptr<input::Injector> SecureInjector(std::shared_ptr<Client> c) {
  return std::make_unique<ClientInjector>(std::move(c));
}

}  // namespace kestrova::service
