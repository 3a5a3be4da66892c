#include "agent/audio/audio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/format.h"

namespace kestrova::audio {
namespace {

using base::milliseconds;
using base::seconds;

// What the fakes saw, shared between the test and the loop's task.
struct Log {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  std::vector<base::Error> errors;
  std::vector<bool> states;
  int sources = 0;

  void Add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
    cv.notify_all();
  }
  size_t Errors() {
    std::lock_guard lock(mu);
    return errors.size();
  }
  bool WaitErrors(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return errors.size() >= n; });
  }
};

// One source's script: Open fails, or frames come at once, or the first read waits on the
// clock before failing.
struct SourcePlan {
  bool open_fails = false;
  base::Duration read_wait{0};
  bool read_fails = false;
};

class FakeSource : public Source {
 public:
  FakeSource(Log& log, base::Clock& clock, SourcePlan plan)
      : log_(log), clock_(clock), plan_(plan) {}
  base::Error Close() override {
    log_.Add("source.close");
    return {};
  }
  base::Error Open() override {
    log_.Add("source.open");
    return plan_.open_fails ? base::Error::New("device gone") : base::Error();
  }
  base::Error ReadFrame(const base::Context& ctx, std::span<int16_t> pcm) override {
    if (plan_.read_wait > base::Duration(0)) {
      if (base::Error e = clock_.Sleep(ctx, plan_.read_wait)) return e;
    }
    if (plan_.read_fails) return base::Error::New("read broke");
    std::fill(pcm.begin(), pcm.end(), 0);
    return {};
  }

 private:
  Log& log_;
  base::Clock& clock_;
  SourcePlan plan_;
};

class FakeEncoder : public Encoder {
 public:
  explicit FakeEncoder(Log& log) : log_(log) {}
  base::Error Close() override {
    log_.Add("encoder.close");
    return {};
  }
  base::Result<size_t> Encode(std::span<const int16_t> pcm, std::span<uint8_t> out) override {
    EXPECT_EQ(pcm.size(), 1920u);
    EXPECT_EQ(out.size(), 1500u);
    out[0] = 1;
    return size_t{3};
  }

 private:
  Log& log_;
};

struct ListenerRig {
  base::FakeClock clock;
  Log log;
  std::vector<SourcePlan> plans;  // one per attempt; the last repeats
  Listener l;

  ListenerRig() {
    l.clock = &clock;
    l.NewSource = [this]() -> base::Result<std::unique_ptr<Source>> {
      std::lock_guard lock(log.mu);
      size_t i = std::min<size_t>(size_t(log.sources), plans.size() - 1);
      ++log.sources;
      return std::make_unique<FakeSource>(log, clock, plans[i]);
    };
    l.NewEncoder = [this]() -> base::Result<std::unique_ptr<Encoder>> {
      return std::make_unique<FakeEncoder>(log);
    };
    l.Gate = [] { return true; };
    l.Send = [](std::span<const uint8_t>, base::Duration) { return base::Error(); };
    l.OnError = [this](base::Error e) {
      std::lock_guard lock(log.mu);
      log.errors.push_back(e);
      log.cv.notify_all();
    };
    l.OnState = [this](bool s) {
      std::lock_guard lock(log.mu);
      log.states.push_back(s);
      log.events.push_back(s ? "state.on" : "state.off");
    };
  }
};

TEST(Listener, BackoffDoublesToThirtySecondsAndResetsAfterALongStream) {
  ListenerRig rig;
  SourcePlan fail_open{.open_fails = true};
  SourcePlan long_run{.read_wait = seconds(3), .read_fails = true};
  rig.plans = {fail_open, fail_open, fail_open, fail_open, fail_open,
               fail_open, fail_open, fail_open, long_run,  fail_open};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error result = base::Error::New("not returned");
  std::thread t([&, ctx = ctx] { result = rig.l.Run(ctx); });

  const std::vector<base::Duration> waits = {milliseconds(500), seconds(1), seconds(2),
                                             seconds(4),        seconds(8), seconds(16),
                                             seconds(30),       seconds(30)};
  for (size_t i = 0; i < waits.size(); ++i) {
    ASSERT_TRUE(rig.log.WaitErrors(i + 1));
    EXPECT_EQ(rig.log.errors[i].Text(), "audio: open source: device gone");
    ASSERT_TRUE(rig.clock.WaitForPending(1));
    rig.clock.Advance(waits[i] - milliseconds(1));
    EXPECT_EQ(rig.log.Errors(), i + 1) << "retried early after failure " << i + 1;
    rig.clock.Advance(milliseconds(1));
  }
  // The ninth attempt streams: its first read waits 3 s on the clock, then fails.
  ASSERT_TRUE(rig.clock.WaitForPending(1));
  rig.clock.Advance(seconds(3));
  ASSERT_TRUE(rig.log.WaitErrors(9));
  EXPECT_EQ(rig.log.errors[8].Text(), "audio: read frame: read broke");
  for (base::Duration w : {base::Duration(milliseconds(500)), base::Duration(seconds(1))}) {
    size_t before = rig.log.Errors();
    ASSERT_TRUE(rig.clock.WaitForPending(1));
    rig.clock.Advance(w - milliseconds(1));
    EXPECT_EQ(rig.log.Errors(), before);
    rig.clock.Advance(milliseconds(1));
    ASSERT_TRUE(rig.log.WaitErrors(before + 1));
  }
  cancel();
  t.join();
  EXPECT_FALSE(result) << result.Text();
}

TEST(Listener, GateClosedPollsWithoutOpening) {
  ListenerRig rig;
  rig.plans = {SourcePlan{}};
  std::atomic<int> polls{0};
  rig.l.Gate = [&] {
    ++polls;
    return false;
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error result = base::Error::New("not returned");
  std::thread t([&, ctx = ctx] { result = rig.l.Run(ctx); });
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(rig.clock.WaitForPending(1));
    EXPECT_EQ(polls.load(), i);
    rig.clock.Advance(milliseconds(99));
    EXPECT_EQ(polls.load(), i);
    rig.clock.Advance(milliseconds(1));
  }
  ASSERT_TRUE(rig.clock.WaitForPending(1));
  cancel();
  t.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(rig.log.sources, 0);
}

TEST(Listener, SendFailureEndsRunWithThatErrorAfterClosing) {
  ListenerRig rig;
  rig.plans = {SourcePlan{}};
  const base::Error gone = base::Error::New("transport gone");
  int sent = 0;
  rig.l.Send = [&](std::span<const uint8_t> p, base::Duration d) {
    EXPECT_EQ(p.size(), 3u);
    EXPECT_EQ(d, milliseconds(20));
    return ++sent == 2 ? gone : base::Error();
  };
  base::Error result = rig.l.Run(base::Context::Background());
  EXPECT_TRUE(result.SameAs(gone)) << result.Text();
  EXPECT_EQ(sent, 2);
  EXPECT_EQ(rig.log.events, (std::vector<std::string>{"source.open", "state.on", "state.off",
                                                      "source.close", "encoder.close"}));
  EXPECT_TRUE(rig.log.errors.empty());
}

TEST(Listener, GateClosingAfterReadDropsTheFrameAndStops) {
  ListenerRig rig;
  rig.plans = {SourcePlan{}};
  std::atomic<int> calls{0};
  rig.l.Gate = [&] { return ++calls < 3; };  // run check, loop check, then closed after read
  int sent = 0;
  rig.l.Send = [&](std::span<const uint8_t>, base::Duration) {
    ++sent;
    return base::Error();
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread t([&, ctx = ctx] { (void)rig.l.Run(ctx); });
  ASSERT_TRUE(rig.clock.WaitForPending(1));  // back to polling the gate
  cancel();
  t.join();
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(rig.log.events, (std::vector<std::string>{"source.open", "state.on", "state.off",
                                                      "source.close", "encoder.close"}));
  EXPECT_TRUE(rig.log.errors.empty());
}

// --- Speaker ---

class FakeSink : public Sink {
 public:
  explicit FakeSink(Log& log, bool open_fails, bool write_fails)
      : log_(log), open_fails_(open_fails), write_fails_(write_fails) {}
  base::Error Close() override {
    log_.Add("sink.close");
    return {};
  }
  base::Error Open() override {
    log_.Add("sink.open");
    return open_fails_ ? base::Error::New("no speakers") : base::Error();
  }
  base::Error Write(std::span<const int16_t> pcm) override {
    log_.Add("write " + std::to_string(pcm.size()));
    return write_fails_ ? base::Error::New("unplugged") : base::Error();
  }

 private:
  Log& log_;
  bool open_fails_, write_fails_;
};

class FakeDecoder : public Decoder {
 public:
  explicit FakeDecoder(Log& log) : log_(log) {}
  base::Error Close() override {
    log_.Add("decoder.close");
    return {};
  }
  // A packet starting with 0xFF is damaged; 0xFE claims an impossible sample count.
  base::Result<int> Decode(std::span<const uint8_t> packet, std::span<int16_t> pcm) override {
    EXPECT_EQ(pcm.size(), 11520u);
    if (packet[0] == 0xFF) return base::Fail(base::Error::New("corrupt"));
    if (packet[0] == 0xFE) return 5761;
    return 960;
  }

 private:
  Log& log_;
};

struct SpeakerRig {
  base::FakeClock clock;
  Log log;
  bool gate = true, open_fails = false, write_fails = false;
  Speaker s;

  SpeakerRig() {
    s.clock = &clock;
    s.NewSink = [this]() -> base::Result<std::unique_ptr<Sink>> {
      return std::make_unique<FakeSink>(log, open_fails, write_fails);
    };
    s.NewDecoder = [this]() -> base::Result<std::unique_ptr<Decoder>> {
      return std::make_unique<FakeDecoder>(log);
    };
    s.Gate = [this] { return gate; };
    s.OnError = [this](base::Error e) {
      std::lock_guard lock(log.mu);
      log.errors.push_back(e);
    };
    s.OnState = [this](bool v) {
      std::lock_guard lock(log.mu);
      log.states.push_back(v);
    };
  }
  void Push(uint8_t first, size_t size = 10) {
    std::vector<uint8_t> p(size, first);
    s.Push(p);
  }
  std::vector<bool> States() {
    std::lock_guard lock(log.mu);
    return log.states;
  }
};

TEST(Speaker, ClosesAfterIdleAndNotAfterRunEnds) {
  SpeakerRig rig;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread t([&, ctx = ctx] { rig.s.Run(ctx); });
  ASSERT_TRUE(rig.clock.WaitForPending(1));
  rig.Push(1);
  EXPECT_EQ(rig.States(), std::vector<bool>{true});
  // Packets every 20 ms for a second keep it open.
  for (int i = 0; i < 50; ++i) {
    rig.clock.Advance(milliseconds(20));
    ASSERT_TRUE(rig.clock.WaitForPending(1));
    rig.Push(1);
  }
  EXPECT_EQ(rig.States(), std::vector<bool>{true});
  // The last packet was at t = 1000 ms; ticks fall every 250 ms from the start.
  // At t = 2500 the gap reaches 1.5 s.
  for (int i = 0; i < 5; ++i) {
    rig.clock.Advance(milliseconds(250));
    ASSERT_TRUE(rig.clock.WaitForPending(1));
    EXPECT_EQ(rig.States(), std::vector<bool>{true}) << "closed early at tick " << i;
  }
  rig.clock.Advance(milliseconds(250));
  ASSERT_TRUE(rig.clock.WaitForPending(1));
  EXPECT_EQ(rig.States(), (std::vector<bool>{true, false}));
  EXPECT_EQ(rig.log.errors.size(), 0u);

  rig.Push(1);  // reopens while Run is alive
  EXPECT_EQ(rig.States(), (std::vector<bool>{true, false, true}));
  cancel();
  t.join();
  EXPECT_EQ(rig.States(), (std::vector<bool>{true, false, true, false}));
  // After Run has returned nothing would idle-close a reopened output.
  rig.Push(1);
  EXPECT_EQ(rig.States(), (std::vector<bool>{true, false, true, false}));
}

TEST(Speaker, DropsBadPacketsSilently) {
  SpeakerRig rig;
  rig.Push(1, 0);
  rig.Push(1, 1501);
  EXPECT_TRUE(rig.log.events.empty());
  EXPECT_TRUE(rig.States().empty());
  rig.Push(1, 1500);
  rig.Push(0xFF);
  rig.Push(0xFE);
  EXPECT_EQ(rig.log.events, (std::vector<std::string>{"sink.open", "write 1920"}));
  EXPECT_TRUE(rig.log.errors.empty());
}

TEST(Speaker, FailedOpenRetriesAtMostEvery500ms) {
  SpeakerRig rig;
  rig.open_fails = true;
  for (int i = 0; i <= 20; ++i) {  // a packet every 50 ms for a second
    rig.Push(1);
    rig.clock.Advance(milliseconds(50));
  }
  ASSERT_EQ(rig.log.errors.size(), 3u);  // at 0, 500 and 1000 ms
  EXPECT_EQ(rig.log.errors[0].Text(), "audio: open sink: no speakers");
  EXPECT_TRUE(rig.States().empty());
  // The decoder made for a failed open is closed again.
  EXPECT_EQ(std::count(rig.log.events.begin(), rig.log.events.end(), "decoder.close"), 3);
}

TEST(Speaker, WriteFailureClosesAndReportsPlay) {
  SpeakerRig rig;
  rig.write_fails = true;
  rig.Push(1);
  ASSERT_EQ(rig.log.errors.size(), 1u);
  EXPECT_EQ(rig.log.errors[0].Text(), "audio: play: unplugged");
  EXPECT_EQ(rig.States(), std::vector<bool>{false});  // the false replaces the open's true
  EXPECT_EQ(rig.log.events.back(), "decoder.close");
  rig.Push(1);  // within 500 ms: dropped
  EXPECT_EQ(rig.log.errors.size(), 1u);
}

TEST(Speaker, ClosedGateClosesAnOpenOutput) {
  SpeakerRig rig;
  rig.gate = false;
  rig.Push(1);
  EXPECT_TRUE(rig.States().empty());
  EXPECT_TRUE(rig.log.events.empty());
  rig.gate = true;
  rig.Push(1);
  rig.gate = false;
  rig.Push(1);
  EXPECT_EQ(rig.States(), (std::vector<bool>{true, false}));
  rig.Push(1);
  EXPECT_EQ(rig.States(), (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace kestrova::audio
