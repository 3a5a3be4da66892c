#include "desktop/service/securecap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "desktop/service/client_internal.h"
#include "desktop/service/testutil_test.h"
#include "testing/error_matchers.h"
#include "testing/test_clock.h"

namespace kestrova::service {
namespace {

using internal::ClientCore;
using kestrova::testing::IsError;
using ::testing::ElementsAre;
using testutil::Bytes;
using testutil::PipePair;

// A connected client and the scripted service at the other end of its socket pair.
class SecureCapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [app, svc] = PipePair();
    service = std::move(svc);
    sr = std::make_unique<Reader>(*service, Role::kApp);
    sw = std::make_unique<Writer>(*service);
    // The answer waits in the socket until the client reads it.
    ASSERT_OK(sw->Write(Hello{kProtocolVersion, Role::kService}));
    auto c = NewClient(base::Context::Background(), std::move(app), base::Logger(), clock);
    ASSERT_OK(c);
    client = std::shared_ptr<Client>(std::move(*c));
    auto hello = Recv();
    ASSERT_TRUE(std::holds_alternative<Hello>(hello));
  }
  void TearDown() override {
    cap.reset();
    inj.reset();
    client.reset();
    base::IgnoreError(service->Close(), "the test's end");
  }

  ClientCore& core() { return internal::CoreOf(*client); }

  Message Recv() {
    auto m = sr->Read();
    EXPECT_OK(m);
    if (!m) return Message{Stop{}};
    return std::move(*m);
  }
  template <class M>
  M Expect() {
    Message m = Recv();
    EXPECT_TRUE(std::holds_alternative<M>(m)) << "got type " << static_cast<int>(Type(m));
    if (!std::holds_alternative<M>(m)) return M{};
    return std::get<M>(std::move(m));
  }
  void Send(const Message& m) { ASSERT_OK(sw->Write(m)); }

  // Waits until pred holds under the client's lock; false after 10 s of real time (a hang,
  // never a timer the code under test waits for).
  template <class P>
  bool WaitFor(P pred) {
    auto [ctx, cancel] =
        base::WithTimeout(base::Context::Background(), base::SystemClock(), base::seconds(10));
    for (;;) {
      uint64_t seen;
      {
        std::lock_guard lock(core().mu);
        if (pred(core())) return true;
        seen = core().changes;
      }
      if (!core().WaitChange(ctx, seen)) return false;
    }
  }

  void MakeCapturer(RectOfFunc rectOf = {}) {
    cap = SecureCapturer(
        client, [this] { return allowed.load(); }, std::move(rectOf), kSecureStartTimeout, clock);
    inj = SecureInjector(client);
  }

  // Starts the capturer on monitor i; the service answers active. Returns the request ID.
  uint32_t StartActive(int i = 0) {
    auto fut = std::async(std::launch::async, [&] { return cap->Start(i); });
    EXPECT_TRUE(std::holds_alternative<Arm>(Recv()));
    Message m = Recv();
    if (std::holds_alternative<Select>(m)) m = Recv();
    const uint32_t id = std::get<SecureRequest>(m).ID;
    Send(SecureState{SecureStateValue::kSecureActive, id, LeaveReason::kNone});
    EXPECT_OK(fut.get());
    return id;
  }

  // One picture of w x h with a single tile of colour v at (x, y) of tw x th.
  void Picture(uint16_t w, uint16_t h, uint16_t x, uint16_t y, uint16_t tw, uint16_t th,
               uint8_t v) {
    uint64_t before;
    {
      std::lock_guard lock(core().mu);
      before = core().frameSeq;
    }
    Bytes pix(size_t{4} * tw * th, v);
    Send(FrameBegin{0, w, h, false});
    Send(Tile{x, y, tw, th, pix});
    Send(FrameEnd{});
    ASSERT_TRUE(WaitFor([before](ClientCore& c) { return c.frameSeq > before; }));
  }

  void Approve(uint32_t id, ApprovalState s = ApprovalState::kApprove) {
    Send(Approval{s, id});
    ASSERT_TRUE(
        WaitFor([s](ClientCore& c) { return c.approved == (s == ApprovalState::kApprove); }));
  }

  // Nothing was sent since the last read: a marker sent now is the next message.
  void ExpectNothingSent() {
    ASSERT_OK(inj->Wheel(7, -7));
    auto in = Expect<Input>();
    EXPECT_EQ(in.Kind, InputKind::kWheel);
    EXPECT_EQ(in.DX, 7);
  }

  base::FakeClock clock;
  std::atomic<bool> allowed{true};
  std::unique_ptr<Pipe> service;
  std::unique_ptr<Reader> sr;
  std::unique_ptr<Writer> sw;
  std::shared_ptr<Client> client;
  std::unique_ptr<capture::Capturer> cap;
  std::unique_ptr<input::Injector> inj;
};

TEST_F(SecureCapTest, StartAnsweredOtherThanActiveDisarmsAndReportsTheSwitch) {
  for (SecureStateValue answer : {SecureStateValue::kSecureRefused, SecureStateValue::kSecureFailed,
                                  SecureStateValue::kSecureInactive}) {
    SCOPED_TRACE(static_cast<int>(answer));
    MakeCapturer();
    const base::Duration t0 = clock.Monotonic();
    auto fut = std::async(std::launch::async, [&] { return cap->Start(0); });
    auto arm = Expect<Arm>();
    EXPECT_TRUE(arm.Input);
    const uint32_t id = Expect<SecureRequest>().ID;
    // An answer about another request changes nothing.
    Send(SecureState{SecureStateValue::kSecureActive, id + 1, LeaveReason::kNone});
    Send(SecureState{answer, id, LeaveReason::kNone});
    EXPECT_THAT(fut.get(), IsError(capture::ErrDesktopSwitched));
    Expect<Disarm>();
    EXPECT_EQ(clock.Monotonic(), t0) << "answered without waiting out the limit";
    EXPECT_THAT(cap->Next(base::Context::Background(), base::seconds(0)),
                IsError(capture::ErrUnavailable));
  }
}

TEST_F(SecureCapTest, SilentServiceDisarmsAfterFiveSeconds) {
  MakeCapturer();
  base::Duration elapsed{};
  base::Error err = kestrova::testing::RunDriven(
      clock, base::milliseconds(500), [&] { return cap->Start(0); }, &elapsed);
  EXPECT_THAT(err, IsError(capture::ErrDesktopSwitched));
  EXPECT_EQ(elapsed, base::seconds(5));
  Expect<Arm>();
  Expect<SecureRequest>();
  Expect<Disarm>();
}

TEST_F(SecureCapTest, StartNotAllowedSendsNothing) {
  allowed = false;
  MakeCapturer();
  EXPECT_THAT(cap->Start(0), IsError(capture::ErrDesktopSwitched));
  ExpectNothingSent();
}

TEST_F(SecureCapTest, RequestIDsWrapToOne) {
  MakeCapturer();
  {
    std::lock_guard lock(core().mu);
    core().reqID = std::numeric_limits<uint32_t>::max();
  }
  EXPECT_EQ(StartActive(), 1u);
  ASSERT_OK(cap->Stop());
  Expect<Disarm>();
  EXPECT_EQ(StartActive(), 2u);
}

TEST_F(SecureCapTest, PlaceholderUntilApprovalThenWholePictureThenDirtyTiles) {
  // The session's monitor is 640 x 480 at (100, 0); the helper's list matches it second.
  MakeCapturer([](int i) -> std::optional<capture::Rect> {
    if (i == 0) return capture::Rect{100, 0, 740, 480};
    return std::nullopt;
  });
  Send(Monitors{{Monitor{0, 0, 100, 100, true}, Monitor{100, 0, 640, 480, false}}});
  ASSERT_TRUE(WaitFor([](ClientCore& c) { return c.monitors.size() == 2; }));

  auto fut = std::async(std::launch::async, [&] { return cap->Start(0); });
  Expect<Arm>();
  EXPECT_EQ(Expect<Select>().Monitor, 1);
  const uint32_t id = Expect<SecureRequest>().ID;
  Send(SecureState{SecureStateValue::kSecureActive, id, LeaveReason::kNone});
  ASSERT_OK(fut.get());
  EXPECT_EQ(Expect<Select>().Monitor, 1) << "chosen again once on the secure desktop";

  const auto bg = base::Context::Background();
  auto ph = cap->Next(bg, base::seconds(0));
  ASSERT_OK(ph);
  EXPECT_EQ((*ph)->W, 640);
  EXPECT_EQ((*ph)->H, 480);
  EXPECT_TRUE((*ph)->Dirty.empty());
  EXPECT_THAT(std::vector<uint8_t>((*ph)->Pix.begin(), (*ph)->Pix.begin() + 8),
              ElementsAre(58, 47, 42, 255, 58, 47, 42, 255));
  EXPECT_EQ((*ph)->Pix[(*ph)->Pix.size() - 2], 42);
  ph->Release();

  // A picture streamed before approval never shows.
  Send(FrameBegin{0, 640, 480, true});
  Send(FrameEnd{});
  for (int k = 0; k < 2; ++k) {
    EXPECT_THAT(cap->Next(bg, base::seconds(0)), IsError(capture::ErrNoChange));
  }
  base::Duration waited{};
  auto timed = kestrova::testing::RunDriven(
      clock, base::milliseconds(100), [&] { return cap->Next(bg, base::seconds(1)); }, &waited);
  EXPECT_THAT(timed, IsError(capture::ErrNoChange));
  EXPECT_EQ(waited, base::seconds(1));

  // Same size as the placeholder, and still a wholly new picture.
  Approve(id);
  Picture(640, 480, 10, 20, 4, 2, 9);
  auto f1 = cap->Next(bg, base::seconds(0));
  ASSERT_OK(f1);
  EXPECT_EQ((*f1)->W, 640);
  EXPECT_TRUE((*f1)->Dirty.empty());
  EXPECT_EQ((*f1)->Pix[(20 * 640 + 10) * 4], 9);
  EXPECT_EQ((*f1)->Pix[0], 0);
  f1->Release();
  EXPECT_THAT(cap->Next(bg, base::seconds(0)), IsError(capture::ErrNoChange));

  Picture(640, 480, 32, 64, 16, 8, 5);
  auto f2 = cap->Next(bg, base::seconds(0));
  ASSERT_OK(f2);
  EXPECT_THAT((*f2)->Dirty, ElementsAre(capture::Rect{32, 64, 48, 72}));
  EXPECT_EQ((*f2)->Pix[(20 * 640 + 10) * 4], 9) << "the whole buffer is copied";
  f2->Release();

  // An expired approval brings back exactly one placeholder.
  Approve(id, ApprovalState::kExpire);
  auto again = cap->Next(bg, base::seconds(0));
  ASSERT_OK(again);
  EXPECT_EQ((*again)->Pix[0], 58);
  EXPECT_TRUE((*again)->Dirty.empty());
  again->Release();
  EXPECT_THAT(cap->Next(bg, base::seconds(0)), IsError(capture::ErrNoChange));

  // The helper leaves the secure desktop: the pipeline is told to switch back.
  Send(SecureState{SecureStateValue::kSecureInactive, id, LeaveReason::kDesktopSwitch});
  ASSERT_TRUE(WaitFor([](ClientCore& c) { return c.state != SecureStateValue::kSecureActive; }));
  EXPECT_THAT(cap->Next(bg, base::seconds(0)), IsError(capture::ErrDesktopSwitched));
}

TEST_F(SecureCapTest, UnmatchedMonitorSendsNoSelectAndDefaultPlaceholderSize) {
  MakeCapturer([](int) -> std::optional<capture::Rect> { return capture::Rect{0, 0, 0, 0}; });
  Send(Monitors{{Monitor{0, 0, 1920, 1080, true}}});
  ASSERT_TRUE(WaitFor([](ClientCore& c) { return !c.monitors.empty(); }));
  auto fut = std::async(std::launch::async, [&] { return cap->Start(0); });
  Expect<Arm>();
  const uint32_t id = Expect<SecureRequest>().ID;
  Send(SecureState{SecureStateValue::kSecureActive, id, LeaveReason::kNone});
  ASSERT_OK(fut.get());
  ExpectNothingSent();

  auto ph = cap->Next(base::Context::Background(), base::seconds(0));
  ASSERT_OK(ph);
  EXPECT_EQ((*ph)->W, kPlaceholderW);
  EXPECT_EQ((*ph)->H, kPlaceholderH);

  auto list = cap->Monitors();
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, "secure-0");
  EXPECT_EQ((*list)[0].Name, "Secure desktop");
  EXPECT_EQ((*list)[0].W, 1920);
  EXPECT_TRUE((*list)[0].Primary);
}

TEST_F(SecureCapTest, MonitorListArrivingLateIsChosenOnceApproved) {
  MakeCapturer([](int) -> std::optional<capture::Rect> { return capture::Rect{0, 0, 800, 600}; });
  const uint32_t id = StartActive();
  Approve(id);
  Send(Monitors{{Monitor{-800, 0, 800, 600, false}, Monitor{0, 0, 800, 600, true}}});
  ASSERT_TRUE(WaitFor([](ClientCore& c) { return !c.monitors.empty(); }));
  EXPECT_THAT(cap->Next(base::Context::Background(), base::seconds(0)),
              IsError(capture::ErrNoChange));
  EXPECT_EQ(Expect<Select>().Monitor, 1);
  EXPECT_THAT(cap->Next(base::Context::Background(), base::seconds(0)),
              IsError(capture::ErrNoChange));
  ExpectNothingSent();
}

TEST_F(SecureCapTest, ConsumerHoldingEveryFrameGetsNoChange) {
  MakeCapturer();
  const uint32_t id = StartActive();
  Approve(id);
  const auto bg = base::Context::Background();
  std::vector<capture::FramePtr> held;
  for (uint8_t v = 1; v <= 3; ++v) {
    Picture(8, 8, 0, 0, 8, 8, v);
    auto f = cap->Next(bg, base::seconds(0));
    ASSERT_OK(f);
    held.push_back(std::move(*f));
  }
  Picture(8, 8, 0, 0, 2, 2, 4);
  EXPECT_THAT(cap->Next(bg, base::seconds(0)), IsError(capture::ErrNoChange));
  held[0].Release();
  auto f = cap->Next(bg, base::seconds(0));
  ASSERT_OK(f) << "the pending picture is delivered once a frame is free";
  EXPECT_EQ((*f)->Pix[0], 4);
  EXPECT_THAT((*f)->Dirty, ElementsAre(capture::Rect{0, 0, 2, 2}));
}

TEST_F(SecureCapTest, NextAfterTheCheckFailsEndsTheEpisode) {
  MakeCapturer();
  StartActive();
  allowed = false;
  EXPECT_THAT(cap->Next(base::Context::Background(), base::seconds(0)),
              IsError(capture::ErrDesktopSwitched));
  Expect<Disarm>();
  EXPECT_THAT(cap->Next(base::Context::Background(), base::seconds(0)),
              IsError(capture::ErrUnavailable));
  ASSERT_OK(cap->Stop());
  ExpectNothingSent();
}

TEST_F(SecureCapTest, NextEndsWithItsContext) {
  MakeCapturer();
  const uint32_t id = StartActive();
  Approve(id);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_THAT(cap->Next(ctx, base::seconds(5)), IsError(base::Canceled));
}

TEST_F(SecureCapTest, InjectorChecksBeforeSending) {
  MakeCapturer();
  EXPECT_OK(inj->Text(""));
  EXPECT_THAT(inj->Text(std::string(513, 'a')), IsError(input::ErrTextTooLong));
  EXPECT_THAT(inj->Text("\xff"), IsError(input::ErrTextEncoding));
  input::Monitor flat;
  flat.W = 0;
  flat.H = 600;
  EXPECT_THAT(inj->MouseMove(flat, 1, 1), IsError(input::ErrBadGeometry));
  flat.W = 8193;
  EXPECT_THAT(inj->MouseMove(flat, 1, 1), IsError(input::ErrBadGeometry));
  EXPECT_THAT(inj->MouseButton(5, true), IsError(input::ErrUnknownButton));
  ExpectNothingSent();

  input::Monitor m;
  m.X = -1920;
  m.Y = 10;
  m.W = 1920;
  m.H = 1080;
  ASSERT_OK(inj->MouseMove(m, 65535, 3));
  auto mv = Expect<Input>();
  EXPECT_EQ(mv.Kind, InputKind::kMove);
  EXPECT_EQ(mv.MonX, -1920);
  EXPECT_EQ(mv.MonY, 10);
  EXPECT_EQ(mv.MonW, 1920u);
  EXPECT_EQ(mv.MonH, 1080u);
  EXPECT_EQ(mv.PX, 65535);
  EXPECT_EQ(mv.PY, 3);

  ASSERT_OK(inj->Text(std::string(512, 'b')));
  EXPECT_EQ(Expect<Input>().Text.size(), 512u);
  ASSERT_OK(inj->Key(0x04, true, true));
  auto key = Expect<Input>();
  EXPECT_EQ(key.Kind, InputKind::kKey);
  EXPECT_EQ(key.Usage, 0x04);
  EXPECT_TRUE(key.Repeat);
  ASSERT_OK(inj->MouseButton(4, true));
  EXPECT_EQ(Expect<Input>().Button, 4);
  ASSERT_OK(inj->ReleaseAll());
  EXPECT_EQ(Expect<Input>().Kind, InputKind::kReleaseAll);

  client->Close();
  EXPECT_THAT(inj->ReleaseAll(), IsError(ErrClosed));
}

TEST_F(SecureCapTest, ClientEndingDuringStartReportsTheSwitch) {
  MakeCapturer();
  auto fut = std::async(std::launch::async, [&] { return cap->Start(0); });
  Expect<Arm>();
  Expect<SecureRequest>();
  base::IgnoreError(service->Close(), "the service goes away");
  EXPECT_THAT(fut.get(), IsError(capture::ErrDesktopSwitched));
}

}  // namespace
}  // namespace kestrova::service
