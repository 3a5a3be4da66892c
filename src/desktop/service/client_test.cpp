#include "desktop/service/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/task.h"
#include "desktop/service/client_internal.h"
#include "desktop/service/testutil_test.h"
#include "platform/net/conn.h"
#include "testing/alloc_counter.h"
#include "testing/error_matchers.h"
#include "testing/test_clock.h"

KESTROVA_COUNT_ALLOCATIONS();

namespace kestrova::service {
namespace {

using internal::ClientCore;
using internal::Rect;
using kestrova::testing::IsError;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testutil::Bytes;
using testutil::PipePair;
using testutil::StreamPipe;

const std::string kViolation = "service: protocol violation: ";

// A pipe whose writes can be made to fail, around one end of a socket pair.
class FaultyPipe final : public Pipe {
 public:
  explicit FaultyPipe(std::unique_ptr<Pipe> inner) : inner_(std::move(inner)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  base::Error Write(std::span<const uint8_t> data) override {
    if (failWrites) return writeErr;
    return inner_->Write(data);
  }
  base::Error Close() override { return inner_->Close(); }

  std::atomic<bool> failWrites{false};
  const base::Error writeErr = base::Error::New("pipe is being closed");

 private:
  std::unique_ptr<Pipe> inner_;
};

// A connected client and the scripted service at the other end of its pipe.
class Harness {
 public:
  Harness() {
    auto [app, svc] = PipePair();
    service = std::move(svc);
    auto faulty = std::make_unique<FaultyPipe>(std::move(app));
    pipe = faulty.get();
    sr = std::make_unique<Reader>(*service, Role::kApp);
    sw = std::make_unique<Writer>(*service);
    // The answer waits in the socket until the client reads it.
    EXPECT_OK(sw->Write(Hello{kProtocolVersion, Role::kService}));
    auto c = NewClient(base::Context::Background(), std::move(faulty), base::Logger(logSink, clock),
                       clock);
    EXPECT_OK(c);
    if (!c) return;
    client = std::move(*c);
    auto hello = sr->Read();
    EXPECT_OK(hello);
    if (hello) {
      EXPECT_TRUE(std::holds_alternative<Hello>(*hello));
    }
    client->SetOnApproval([this](ApprovalState s) {
      std::lock_guard lock(cbMu);
      approvals.push_back(s);
    });
    client->SetOnEmergency([this] { ++emergencies; });
  }
  ~Harness() {
    client.reset();
    (void)service->Close();  // the test's end; nothing to report
  }

  ClientCore& core() { return internal::CoreOf(*client); }

  void Send(const Message& m) { ASSERT_OK(sw->Write(m)); }

  // Waits until pred(core) holds under the client's lock; false after 10 s of real time (a
  // hang, never a timer the code under test waits for).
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

  // Everything sent before has been applied once this returns: a marker list of monitors
  // comes back through the client's read task.
  void Sync() {
    const uint32_t marker = ++markers;
    Send(Monitors{{Monitor{0, 0, marker, 1, false}}});
    ASSERT_TRUE(WaitFor(
        [marker](ClientCore& c) { return !c.monitors.empty() && c.monitors[0].W == marker; }));
  }

  // What the secure capturer does when it starts: a new current request.
  void StartRequest(uint32_t id) {
    std::lock_guard lock(core().mu);
    core().reqID = id;
    core().state = SecureStateValue::kSecureInactive;
    core().approved = false;
  }

  // Request id is on the secure desktop and approved.
  void Activate(uint32_t id) {
    StartRequest(id);
    Send(SecureState{SecureStateValue::kSecureActive, id, LeaveReason::kNone});
    Send(Approval{ApprovalState::kApprove, id});
    ASSERT_TRUE(WaitFor([](ClientCore& c) { return c.approved; }));
    Sync();  // the approval callback has run
  }

  bool Ended() {
    return WaitFor([](ClientCore& c) { return c.closed; }) &&
           client->Done().WaitFor(base::seconds(10));
  }

  std::vector<ApprovalState> Approvals() {
    std::lock_guard lock(cbMu);
    return approvals;
  }

  std::vector<std::string> Warnings() {
    std::vector<std::string> out;
    for (const std::string& line : logSink->Lines()) {
      if (line.find("\"level\":\"warning\"") != std::string::npos) out.push_back(line);
    }
    return out;
  }

  base::FakeClock clock;
  std::shared_ptr<base::MemorySink> logSink = std::make_shared<base::MemorySink>();
  std::unique_ptr<Pipe> service;
  FaultyPipe* pipe = nullptr;
  std::unique_ptr<Reader> sr;
  std::unique_ptr<Writer> sw;
  std::unique_ptr<Client> client;
  uint32_t markers = 0;
  std::mutex cbMu;
  std::vector<ApprovalState> approvals;
  std::atomic<int> emergencies{0};
};

Bytes Solid(size_t pixels, uint8_t v) { return Bytes(pixels * 4, v); }

TEST(ClientTest, AnswersAboutOtherRequestsAreIgnored) {
  Harness h;
  ASSERT_TRUE(h.client);
  h.Activate(1);
  EXPECT_THAT(h.Approvals(), ElementsAre(ApprovalState::kApprove));

  h.StartRequest(2);
  h.Send(SecureState{SecureStateValue::kSecureRefused, 1, LeaveReason::kNone});
  h.Send(SecureState{SecureStateValue::kSecureActive, 1, LeaveReason::kNone});
  h.Send(Approval{ApprovalState::kApprove, 1});
  h.Send(Approval{ApprovalState::kDeny, 3});
  h.Sync();
  {
    std::lock_guard lock(h.core().mu);
    EXPECT_EQ(h.core().state, SecureStateValue::kSecureInactive);
    EXPECT_EQ(h.core().stateSeq, 1u);
    EXPECT_FALSE(h.core().approved);
  }
  EXPECT_THAT(h.Approvals(), ElementsAre(ApprovalState::kApprove)) << "no callback";

  h.Send(SecureState{SecureStateValue::kSecureRefused, 2, LeaveReason::kNone});
  ASSERT_TRUE(h.WaitFor([](ClientCore& c) { return c.stateSeq == 2; }));
  std::lock_guard lock(h.core().mu);
  EXPECT_EQ(h.core().state, SecureStateValue::kSecureRefused);
}

TEST(ClientTest, AssemblesApprovedPicturesAndSkipsThoseBegunBefore) {
  Harness h;
  ASSERT_TRUE(h.client);
  h.StartRequest(1);
  h.Send(SecureState{SecureStateValue::kSecureActive, 1, LeaveReason::kNone});
  ASSERT_TRUE(h.WaitFor([](ClientCore& c) { return c.stateSeq == 1; }));
  {
    std::lock_guard lock(h.core().mu);
    EXPECT_EQ(h.core().state, SecureStateValue::kSecureActive);
    EXPECT_TRUE(h.core().full);
    EXPECT_EQ(h.core().fw, 0u);
    EXPECT_TRUE(h.core().pix.empty());
  }

  // Begun before approval: skipped up to its end, even when approval arrives in between.
  h.Send(FrameBegin{0, 4, 3, true});
  h.Send(Tile{0, 0, 4, 3, Solid(12, 9)});
  h.Send(Approval{ApprovalState::kApprove, 1});
  h.Send(Tile{0, 0, 4, 3, Solid(12, 9)});
  h.Send(FrameEnd{});
  h.Sync();
  {
    std::lock_guard lock(h.core().mu);
    EXPECT_EQ(h.core().frameSeq, 0u);
    EXPECT_FALSE(h.core().closed);
    EXPECT_TRUE(h.core().pix.empty());
    EXPECT_TRUE(h.core().approved);
  }

  Bytes inner(2 * 4);
  for (size_t i = 0; i < inner.size(); ++i) inner[i] = static_cast<uint8_t>(100 + i);
  h.Send(FrameBegin{0, 4, 3, true});
  h.Send(Tile{0, 0, 4, 3, Solid(12, 1)});
  h.Send(Tile{1, 1, 2, 1, inner});
  h.Send(FrameEnd{});
  ASSERT_TRUE(h.WaitFor([](ClientCore& c) { return c.frameSeq == 1; }));
  const uint8_t* buffer = nullptr;
  {
    std::lock_guard lock(h.core().mu);
    ClientCore& c = h.core();
    EXPECT_EQ(c.fw, 4u);
    EXPECT_EQ(c.fh, 3u);
    Bytes want = Solid(12, 1);
    std::memcpy(want.data() + (1 * 4 + 1) * 4, inner.data(), inner.size());
    EXPECT_EQ(c.pix, want);
    EXPECT_TRUE(c.full);
    EXPECT_TRUE(c.dirty.empty()) << "a wholly changed picture keeps no rectangles";
    // The secure capturer takes the picture.
    c.full = false;
    buffer = c.pix.data();
  }

  h.Send(FrameBegin{0, 4, 3, false});
  h.Send(Tile{3, 2, 1, 1, Solid(1, 7)});
  h.Send(FrameEnd{});
  ASSERT_TRUE(h.WaitFor([](ClientCore& c) { return c.frameSeq == 2; }));
  {
    std::lock_guard lock(h.core().mu);
    ClientCore& c = h.core();
    EXPECT_EQ(c.pix.data(), buffer) << "same size, same buffer";
    EXPECT_THAT(c.dirty, ElementsAre(Rect{3, 2, 4, 3}));
    EXPECT_FALSE(c.full);
    EXPECT_EQ(c.pix[(2 * 4 + 3) * 4], 7);
  }

  h.Send(FrameBegin{0, 2, 2, false});
  h.Send(FrameEnd{});
  ASSERT_TRUE(h.WaitFor([](ClientCore& c) { return c.frameSeq == 3; }));
  std::lock_guard lock(h.core().mu);
  EXPECT_EQ(h.core().pix, Bytes(16, 0)) << "a new size starts from a zeroed picture";
  EXPECT_TRUE(h.core().full);
}

TEST(ClientTest, SixtyFifthTileMakesTheWholePictureChanged) {
  Harness h;
  ASSERT_TRUE(h.client);
  h.Activate(1);
  h.Send(FrameBegin{0, 8, 8, true});
  h.Send(FrameEnd{});
  ASSERT_TRUE(h.WaitFor([](ClientCore& c) { return c.frameSeq == 1; }));
  {
    std::lock_guard lock(h.core().mu);
    h.core().full = false;
  }
  h.Send(FrameBegin{0, 8, 8, false});
  std::vector<Rect> want;
  for (uint16_t i = 0; i < 64; ++i) {
    const uint16_t x = i % 8, y = i / 8;
    h.Send(Tile{x, y, 1, 1, Solid(1, 5)});
    want.push_back(Rect{x, y, uint32_t{x} + 1u, uint32_t{y} + 1u});
  }
  h.Send(FrameEnd{});
  ASSERT_TRUE(h.WaitFor([](ClientCore& c) { return c.frameSeq == 2; }));
  {
    std::lock_guard lock(h.core().mu);
    EXPECT_EQ(h.core().dirty, want);
    EXPECT_FALSE(h.core().full);
  }
  // The 65th rectangle since the last take, in the next picture.
  h.Send(FrameBegin{0, 8, 8, false});
  h.Send(Tile{0, 0, 1, 1, Solid(1, 6)});
  h.Send(FrameEnd{});
  ASSERT_TRUE(h.WaitFor([](ClientCore& c) { return c.frameSeq == 3; }));
  std::lock_guard lock(h.core().mu);
  EXPECT_TRUE(h.core().dirty.empty());
  EXPECT_TRUE(h.core().full);
}

TEST(ClientTest, ApprovalAnswersAndEmergenciesCallBack) {
  Harness h;
  ASSERT_TRUE(h.client);
  h.Activate(7);
  h.Send(Approval{ApprovalState::kDeny, 7});
  ASSERT_TRUE(h.WaitFor([](ClientCore& c) { return !c.approved; }));
  h.Send(Approval{ApprovalState::kApprove, 7});
  h.Send(Approval{ApprovalState::kExpire, 7});
  h.Send(Approval{ApprovalState::kTimeout, 7});
  h.Sync();
  EXPECT_THAT(h.Approvals(),
              ElementsAre(ApprovalState::kApprove, ApprovalState::kDeny, ApprovalState::kApprove,
                          ApprovalState::kExpire, ApprovalState::kTimeout));
  {
    std::lock_guard lock(h.core().mu);
    EXPECT_FALSE(h.core().approved);
    EXPECT_EQ(h.core().state, SecureStateValue::kSecureActive) << "answers leave the state";
  }

  h.Send(Emergency{});
  h.Sync();
  EXPECT_EQ(h.emergencies, 1);
  EXPECT_THAT(h.Warnings(),
              ElementsAre(HasSubstr("\"msg\":\"emergency hotkey pressed on the secure desktop\"")));

  // A callback that throws is caught; the client goes on.
  h.client->SetOnApproval([](ApprovalState) { throw std::runtime_error("boom"); });
  h.Send(Approval{ApprovalState::kApprove, 7});
  h.Sync();
  EXPECT_FALSE(h.core().done.Done());
  EXPECT_THAT(h.Warnings().back(), HasSubstr("approval callback failed"));
  h.client->SetOnApproval(nullptr);
  h.Send(Approval{ApprovalState::kDeny, 7});
  h.Sync();
}

TEST(ClientTest, BadMessagesEndTheClient) {
  struct Case {
    const char* name;
    bool begin;  // a 4x3 picture is under way
    Message msg;
    std::string want;
  };
  const Bytes two(8, 1), one(4, 1);
  const Case cases[] = {
      {"tile past the right edge", true, Tile{3, 0, 2, 1, two}, "tile 3,0 2x1 outside frame 4x3"},
      {"tile past the bottom", true, Tile{0, 2, 1, 2, two}, "tile 0,2 1x2 outside frame 4x3"},
      {"tile outside a picture", false, Tile{0, 0, 1, 1, one}, "tile 0,0 1x1 outside frame 0x0"},
      {"frame end without begin", false, FrameEnd{}, "frame end without begin"},
      {"second hello", false, Hello{kProtocolVersion, Role::kService}, "second hello"},
      {"stop", false, Stop{}, "unexpected type 12 from service"},
      {"select", false, Select{1}, "unexpected type 13 from service"},
      {"helper config", false, HelperConfig{Lang::kEnglish}, "unexpected type 15 from service"},
      {"refresh", false, Refresh{}, "unexpected type 17 from service"},
      {"input", false, Input{}, "unexpected type 10 from service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    ASSERT_TRUE(h.client);
    h.Activate(1);
    if (c.begin) h.Send(FrameBegin{0, 4, 3, true});
    h.Send(c.msg);
    ASSERT_TRUE(h.Ended());
    {
      std::lock_guard lock(h.core().mu);
      EXPECT_THAT(h.core().err, IsError(ErrProtocol));
      EXPECT_EQ(h.core().err.Text(), kViolation + c.want);
      EXPECT_EQ(h.core().state, SecureStateValue::kSecureInactive);
    }
    ASSERT_EQ(h.Warnings().size(), 1u);
    EXPECT_THAT(h.Warnings()[0], HasSubstr("\"msg\":\"service sent a bad message\""));
    EXPECT_THAT(h.Warnings()[0], HasSubstr(c.want));
    // The pipe is closed, so the service's side ends too.
    EXPECT_TRUE(h.sr->Read().error().SameAs(net::ErrEOF));
    EXPECT_TRUE(h.core().send(Disarm{}).SameAs(ErrClosed));
  }
}

TEST(ClientTest, HowThePipeEndsIsKept) {
  {  // The service closes: a normal end, no warning.
    Harness h;
    ASSERT_TRUE(h.client);
    ASSERT_OK(h.service->Close());
    ASSERT_TRUE(h.Ended());
    std::lock_guard lock(h.core().mu);
    EXPECT_THAT(h.core().err, IsError(ErrClosed));
    EXPECT_THAT(h.core().err, IsError(net::ErrEOF));
    EXPECT_EQ(h.core().err.Text(), "service: connection closed: EOF");
    EXPECT_TRUE(h.Warnings().empty());
  }
  {  // A frame the reader refuses: the read fails, with a warning.
    Harness h;
    ASSERT_TRUE(h.client);
    ASSERT_OK(h.service->Write(testutil::Frame(11)));
    ASSERT_TRUE(h.Ended());
    std::lock_guard lock(h.core().mu);
    EXPECT_THAT(h.core().err, IsError(ErrClosed));
    EXPECT_THAT(h.core().err, IsError(ErrProtocol));
    EXPECT_EQ(h.core().err.Text(),
              "service: connection closed: " + kViolation + "service may not send type 11");
    ASSERT_EQ(h.Warnings().size(), 1u);
    EXPECT_THAT(h.Warnings()[0], HasSubstr("\"msg\":\"service pipe ended\""));
  }
}

TEST(ClientTest, SASOnlyAfterTheOwnersCode) {
  Harness h;
  ASSERT_TRUE(h.client);
  ClientCore& c = h.core();
  // The rule as it applies on a system whose service can send one.
  c.sasSupported = true;
  EXPECT_TRUE(h.client->SAS().SameAs(ErrSASNotAllowed)) << "no episode";
  {
    std::lock_guard arm(c.armMu);
    c.episode = true;
  }
  h.StartRequest(1);
  h.Send(SecureState{SecureStateValue::kSecureActive, 1, LeaveReason::kNone});
  ASSERT_TRUE(h.WaitFor([](ClientCore& c) { return c.stateSeq == 1; }));
  EXPECT_TRUE(h.client->SAS().SameAs(ErrSASNotAllowed)) << "not approved";
  h.Send(Approval{ApprovalState::kApprove, 1});
  ASSERT_TRUE(h.WaitFor([](ClientCore& c) { return c.approved; }));
  ASSERT_OK(h.client->SAS());
  c.endEpisode();
  EXPECT_TRUE(h.client->SAS().SameAs(ErrSASNotAllowed)) << "episode over";

  // Only the allowed SAS reached the service, then the Disarm.
  auto first = h.sr->Read();
  ASSERT_OK(first);
  EXPECT_TRUE(std::holds_alternative<SAS>(*first));
  auto second = h.sr->Read();
  ASSERT_OK(second);
  EXPECT_TRUE(std::holds_alternative<Disarm>(*second));
}

TEST(ClientTest, SASThisSystemCannotSendIsAnsweredAsUnsupportedAndNotSent) {
  Harness h;
  ASSERT_TRUE(h.client);
  ClientCore& c = h.core();
  ASSERT_FALSE(c.sasSupported);
  {
    std::lock_guard arm(c.armMu);
    c.episode = true;
  }
  h.Activate(1);
  EXPECT_THAT(h.client->SAS(), IsError(ErrSASUnsupported));
  EXPECT_THAT(h.client->SAS(), IsError(ErrSASUnsupported));
  c.endEpisode();
  // Nothing went to the service before the Disarm.
  auto first = h.sr->Read();
  ASSERT_OK(first);
  EXPECT_TRUE(std::holds_alternative<Disarm>(*first));
}

TEST(ClientTest, SendFailures) {
  Harness h;
  ASSERT_TRUE(h.client);
  ClientCore& c = h.core();
  // A message the writer refuses: nothing written, the client stays open.
  base::Error err = c.send(Select{16});
  EXPECT_THAT(err, IsError(ErrProtocol));
  EXPECT_EQ(err.Text(), "service pipe: encode type 13: " + kViolation + "select: monitor 16");
  EXPECT_FALSE(c.done.Done());
  ASSERT_OK(c.send(Select{2}));
  auto got = h.sr->Read();
  ASSERT_OK(got);
  EXPECT_EQ(std::get<Select>(*got).Monitor, 2);

  // A failed write ends the client with the write's error.
  h.pipe->failWrites = true;
  err = c.send(Disarm{});
  EXPECT_THAT(err, IsError(h.pipe->writeErr));
  EXPECT_EQ(err.Text(), "service pipe: write type 3: pipe is being closed");
  ASSERT_TRUE(h.Ended());
  EXPECT_THAT(c.err, IsError(h.pipe->writeErr));
  EXPECT_TRUE(c.send(Disarm{}).SameAs(ErrClosed));
  c.endEpisode();  // reports nothing
}

TEST(ClientTest, CloseTwice) {
  Harness h;
  ASSERT_TRUE(h.client);
  h.Activate(1);
  h.client->Close();
  h.client->Close();
  EXPECT_TRUE(h.client->Done().Done());
  {
    std::lock_guard lock(h.core().mu);
    EXPECT_TRUE(h.core().err.SameAs(ErrClosed));
    EXPECT_EQ(h.core().state, SecureStateValue::kSecureInactive);
  }
  EXPECT_TRUE(h.core().send(Disarm{}).SameAs(ErrClosed));
  EXPECT_TRUE(h.sr->Read().error().SameAs(net::ErrEOF));
  EXPECT_TRUE(h.Warnings().empty()) << "a client closed here reads its own close quietly";
}

TEST(ClientTest, HandshakeFailures) {
  {  // A silent service: the pipe is closed after 5 s on the client's clock.
    auto [app, svc] = PipePair();
    base::FakeClock clock;
    base::Duration elapsed{};
    auto c = testing::RunDriven(
        clock, base::seconds(1),
        [&, app = std::move(app)]() mutable {
          return NewClient(base::Context::Background(), std::move(app), base::Logger(), clock);
        },
        &elapsed);
    ASSERT_THAT(c, IsError(base::DeadlineExceeded));
    EXPECT_EQ(c.error().Text(), "service handshake: context deadline exceeded");
    EXPECT_EQ(elapsed, base::seconds(5));
    // The pipe is closed (the clock may have run out before the app's hello went out).
    Reader sr(*svc, Role::kApp);
    auto first = sr.Read();
    if (first) first = sr.Read();
    EXPECT_TRUE(first.error().SameAs(net::ErrEOF));
  }
  {  // The caller gives up first.
    auto [app, svc] = PipePair();
    base::FakeClock clock;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    auto c = NewClient(ctx, std::move(app), base::Logger(), clock);
    ASSERT_THAT(c, IsError(base::Canceled));
    EXPECT_EQ(c.error().Text(), "service handshake: context canceled");
  }
  {  // A service of another version.
    auto [app, svc] = PipePair();
    base::FakeClock clock;
    Writer sw(*svc);
    ASSERT_OK(sw.Write(Hello{4, Role::kService}));
    auto c = NewClient(base::Context::Background(), std::move(app), base::Logger(), clock);
    ASSERT_THAT(c, IsError(ErrProtocol));
    EXPECT_EQ(c.error().Text(),
              "service handshake: " + kViolation + "hello version 4 role service, want 5 service");
    Reader sr(*svc, Role::kApp);
    ASSERT_OK(sr.Read());
    EXPECT_TRUE(sr.Read().error().SameAs(net::ErrEOF)) << "the pipe is closed";
    EXPECT_EQ(clock.Pending(), 0u) << "the limit is released";
  }
}

// Streams 512x512 frames (FrameBegin, one 1 MiB tile, FrameEnd) from a service writer on its
// own thread; the reader side runs on the calling thread.
class TileStreamer {
 public:
  TileStreamer(Pipe& out, int frames, bool count) : w_(out) {
    group_.Go([this, frames, count](const base::Context&) -> base::Error {
      const Bytes pix = Solid(512 * 512, 0x3C);
      for (int i = 0; i < frames; ++i) {
        if (i == 1) g_counting = count;
        if (auto err = w_.Write(FrameBegin{0, 512, 512, false})) return err;
        if (auto err = w_.Write(Tile{0, 0, 512, 512, pix})) return err;
        if (auto err = w_.Write(FrameEnd{})) return err;
      }
      g_counting = false;
      allocations_ = g_allocations;
      return {};
    });
  }
  // The writer's allocations after its first frame.
  base::Result<int> Finish() {
    if (auto err = group_.Wait()) return base::Fail(err);
    return allocations_;
  }

 private:
  Writer w_;
  int allocations_ = 0;
  base::TaskGroup group_;
};

TEST(ClientTest, TilesAllocateNothingAfterTheFirstFrameAtEitherEnd) {
  constexpr int kFrames = 8;
  auto [app, svc] = PipePair();
  // The client's read path (read, then apply), driven here so this thread can count.
  ClientCore core(std::move(app), base::Logger());
  core.reqID = 1;
  core.state = SecureStateValue::kSecureActive;
  core.approved = true;
  TileStreamer streamer(*svc, kFrames, true);
  g_allocations = 0;
  for (int i = 0; i < 3 * kFrames; ++i) {
    if (i == 3) g_counting = true;
    auto m = core.r.Read();
    ASSERT_OK(m);
    ASSERT_OK(core.apply(*m));
  }
  g_counting = false;
  EXPECT_EQ(g_allocations, 0) << "reading and assembling";
  auto written = streamer.Finish();
  ASSERT_OK(written);
  EXPECT_EQ(*written, 0) << "writing";
  EXPECT_EQ(core.frameSeq, uint64_t{kFrames});
  EXPECT_EQ(core.pix, Solid(512 * 512, 0x3C));
}

TEST(ClientTest, ThroughputOverASocketPair) {
  constexpr int kFrames = 96;  // 96 MiB of pixels
  using Steady = std::chrono::steady_clock;

  // The bare socket pair: the same bytes in 1 MiB writes, read into one buffer.
  double rawSeconds;
  {
    auto [a, b] = PipePair();
    const size_t total = size_t{kFrames} * (kPayloadLimit[8] + 3 * kHeaderSize + 6);
    const auto start = Steady::now();
    base::TaskGroup group;
    group.Go([&a = a, total](const base::Context&) -> base::Error {
      const Bytes chunk(size_t{1} << 20, 0x3C);
      for (size_t sent = 0; sent < total;) {
        const size_t n = std::min(chunk.size(), total - sent);
        if (auto err = a->Write(std::span(chunk).first(n))) return err;
        sent += n;
      }
      return {};
    });
    Bytes buf(size_t{1} << 20);
    for (size_t got = 0; got < total;) {
      auto n = b->Read(buf);
      ASSERT_OK(n);
      got += *n;
    }
    ASSERT_OK(group.Wait());
    rawSeconds = std::chrono::duration<double>(Steady::now() - start).count();
  }

  // The protocol end to end: service writer, client read task, picture assembly.
  Harness h;
  ASSERT_TRUE(h.client);
  h.Activate(1);
  const auto start = Steady::now();
  TileStreamer streamer(*h.service, kFrames, false);
  ASSERT_TRUE(h.WaitFor([](ClientCore& c) { return c.frameSeq == kFrames; }));
  const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
  ASSERT_OK(streamer.Finish());

  const double mib = kFrames;  // one MiB of pixels per frame
  std::printf("socket pair: protocol %.0f MiB/s (%.0f frames/s), bare %.0f MiB/s, ratio %.2f\n",
              mib / seconds, kFrames / seconds, mib / rawSeconds, rawSeconds / seconds);
  ::testing::Test::RecordProperty("protocol_mib_per_s", static_cast<int>(mib / seconds));
  ::testing::Test::RecordProperty("bare_mib_per_s", static_cast<int>(mib / rawSeconds));
}

}  // namespace
}  // namespace kestrova::service
