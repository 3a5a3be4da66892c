// The consent window's protection end to end on an X server of the test's own: the real window
// guard over the real hook engine, its rectangles written into a redaction registry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/format.h"
#include "desktop/consentwin/consentwin.h"
#include "desktop/consentwin/fake.h"
#include "platform/x11/plainwindow.h"
#include "platform/x11/testwindow.h"
#include "platform/x11/workarea.h"
#include "testing/error_matchers.h"

namespace kestrova::consentwin {
namespace {

// Plain X windows, created unmapped; bounds are applied to the X window before it is mapped.
class x11Window final : public Window {
 public:
  explicit x11Window(std::unique_ptr<x11::PlainWindow> w) : w_(std::move(w)) {}
  void Beep() override {}
  void Close() override { w_->Destroy(); }
  void Flash() override { EXPECT_OK(FlashWindow(HWND())); }
  void Focus() override {}
  Handle HWND() const override { return w_->id(); }
  void SetBounds(Rect r) override {
    w_->Move(static_cast<int>(r.MinX), static_cast<int>(r.MinY));
    w_->Resize(static_cast<int>(r.MaxX - r.MinX), static_cast<int>(r.MaxY - r.MinY));
  }
  void Show() override { w_->Map(); }
  x11::PlainWindow& plain() { return *w_; }

 private:
  std::unique_ptr<x11::PlainWindow> w_;
};

class x11Factory final : public WindowFactory {
 public:
  base::Result<std::shared_ptr<Window>> New(const WindowSpec& spec, Events) override {
    auto w = x11::PlainWindow::Create(0, 0, spec.Width, spec.Height, false);
    if (!w) return base::Fail(w.error());
    last = std::make_shared<x11Window>(std::move(*w));
    return last;
  }
  base::Result<Rect> WorkArea() override { return ActiveWorkArea(); }
  std::shared_ptr<x11Window> last;
};

template <class F>
bool eventually(F&& f) {
  for (int i = 0; i < 500; i++) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(ConsentX11Test, TheRegistryFollowsAPromptWindowUntilItCloses) {
  auto server = x11::PrivateXServer::Start();
  ASSERT_OK(server);
  auto hook = winhook::Start(base::Context::Background());
  ASSERT_OK(hook);
  auto reg = redact::NewRegistry();
  auto sink = NewRedactSink(reg);
  ASSERT_OK(sink);
  base::FakeClock clock;  // the guard's polls never run: only location changes wake it
  guard::Config gc;
  gc.Hooks = hook->get();
  gc.Sink = sink->get();
  gc.Clock = &clock;
  auto g = guard::Guard::New(base::Context::Background(), gc);
  ASSERT_OK(g);
  auto shield = NewGuardShield(g->get());
  ASSERT_OK(shield);

  x11Factory windows;
  Config cfg;
  cfg.Windows = &windows;
  cfg.Shield = shield->get();
  cfg.Clock = &clock;
  cfg.Flash = [] { return true; };
  auto p = Prompter::New(std::move(cfg));
  ASSERT_OK(p);
  auto engine = std::make_shared<FakeEngine>();
  ASSERT_OK((*p)->Bind(engine));

  ASSERT_OK((*p)->Open(consent::Prompt{.ID = "x1", .Kind = consent::PromptSession}));
  ASSERT_NE(windows.last, nullptr);
  const Handle xid = windows.last->HWND();
  const std::string name = base::Sprintf("consent:%#x", xid);
  auto area = ActiveWorkArea();
  ASSERT_OK(area);
  const Rect want = Rect{(area->MaxX - 520) / 2, (area->MaxY - 720) / 2, 0, 0};
  auto entries = reg->Snapshot().Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].ID, name);
  EXPECT_EQ(entries[0].Source, redact::kSourceConsent);
  EXPECT_EQ(entries[0].Rect,
            (capture::Rect{static_cast<int>(want.MinX), static_cast<int>(want.MinY),
                           static_cast<int>(want.MinX) + 520, static_cast<int>(want.MinY) + 720}));
  EXPECT_THAT(x11::Urgent(xid), testing::HoldsValue(true));

  windows.last->plain().Move(7, 9);
  ASSERT_TRUE(eventually([&] {
    auto e = reg->Snapshot().Entries();
    return e.size() == 1 && e[0].Rect == capture::Rect{7, 9, 527, 729};
  }));

  (*p)->Close("x1");
  EXPECT_EQ(reg->Snapshot().Len(), 0u);
  p->reset();
  (*g)->Close();
  EXPECT_OK((*hook)->Close());
  EXPECT_TRUE(engine->Calls().empty());
}

}  // namespace
}  // namespace kestrova::consentwin
