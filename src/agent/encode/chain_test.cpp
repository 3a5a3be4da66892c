#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "agent/encode/encode.h"
#include "agent/encode/fake_test.h"
#include "base/format.h"
#include "base/task.h"

namespace kestrova::encode {
namespace {

using testing::Bytes;
using testing::Config;
using testing::DeltaUnit;
using testing::FakeEncoder;
using testing::FakeFactory;
using testing::KeyUnit;

base::Result<Bytes> Fails(std::string text) { return base::Fail(base::Error::New(text)); }

struct Fixture {
  std::unique_ptr<Registry> reg = NewRegistry();
  std::vector<FallbackEvent> events;
  std::unique_ptr<yuv::I420> pic = std::move(*yuv::NewI420(64, 48));

  std::unique_ptr<Chain> Open(std::vector<FakeFactory*> fs, EncoderConfig cfg = Config(),
                              std::vector<Option> extra = {}) {
    for (auto* f : fs) EXPECT_FALSE(reg->Register(f->Make()));
    extra.push_back(WithFallbackHook([this](const FallbackEvent& e) { events.push_back(e); }));
    auto c = reg->Open(base::Context(), kMIMEH264, cfg, extra);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }
};

TEST(Chain, KeyFramesOwedAndCounted) {
  Fixture fx;
  FakeFactory a{"a"};
  int calls = 0;
  a.setup = [&](FakeEncoder& e) {
    e.onEncode = [&](bool idr) -> base::Result<Bytes> {
      // Nothing for the first picture; then honest output.
      if (calls++ == 0) return Bytes{};
      return idr ? KeyUnit() : DeltaUnit();
    };
  };
  auto chain = fx.Open({&a});
  auto out = chain->Encode(fx.pic.get(), false);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->empty());
  out = chain->Encode(fx.pic.get(), false);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, KeyUnit());
  out = chain->Encode(fx.pic.get(), false);
  EXPECT_EQ(*out, DeltaUnit());
  out = chain->Encode(fx.pic.get(), true);
  EXPECT_EQ(*out, KeyUnit());
  // The first picture of a chain is a key frame even unasked, and an empty answer leaves it
  // owed.
  EXPECT_EQ(a.probe->idrFlags, (std::vector<bool>{true, true, false, true}));
  Stats s = chain->Stats();
  EXPECT_EQ(s.Implementation, "a");
  EXPECT_EQ(s.Frames, 3u);
  EXPECT_EQ(s.Skipped, 1u);
  EXPECT_EQ(s.KeyFrames, 2u);
  EXPECT_EQ(s.Bytes, 2 * KeyUnit().size() + DeltaUnit().size());
  EXPECT_EQ(s.Fallbacks, 0u);
  EXPECT_TRUE(fx.events.empty());
}

TEST(Chain, IgnoredKeyFrameRequestFallsBack) {
  Fixture fx;
  FakeFactory a{"a", 1}, b{"b", 2};
  a.setup = [](FakeEncoder& e) {
    e.onEncode = [](bool) { return base::Result<Bytes>(DeltaUnit()); };
  };
  auto chain = fx.Open({&a, &b});
  auto out = chain->Encode(fx.pic.get(), false);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, KeyUnit());
  EXPECT_EQ(chain->Implementation(), "b");
  EXPECT_EQ(chain->Stats().Fallbacks, 1u);
  EXPECT_EQ(a.probe->closes, 1);
  ASSERT_EQ(fx.events.size(), 1u);
  EXPECT_EQ(fx.events[0].From, "a");
  EXPECT_EQ(fx.events[0].To, "b");
  EXPECT_EQ(fx.events[0].Cause.Text(),
            "encode: a ignored the key frame request (no IDR with SPS/PPS)");
  EXPECT_EQ(b.probe->idrFlags, (std::vector<bool>{true}));
  // b opened with the chain's configuration.
  EXPECT_EQ(b.configs.at(0), a.configs.at(0));
}

TEST(Chain, KeyFrameContentUninspectedForOtherCodecs) {
  auto reg = NewRegistry();
  auto probe = std::make_shared<testing::Probe>();
  Factory vp8{"vp8", "video/VP8", 0,
              [probe](const base::Context&, const EncoderConfig& cfg) -> base::Result<EncoderPtr> {
                auto e = std::make_unique<FakeEncoder>(probe, cfg);
                e->mime = "video/VP8";
                e->onEncode = [](bool) { return base::Result<Bytes>(Bytes{1, 2, 3}); };
                return EncoderPtr(std::move(e));
              }};
  ASSERT_FALSE(reg->Register(vp8));
  auto chain = reg->Open(base::Context(), "video/VP8", Config());
  ASSERT_TRUE(chain);
  EXPECT_EQ((*chain)->Codec(), "video/VP8");
  auto pic = yuv::NewI420(64, 48);
  auto out = (*chain)->Encode(pic->get(), true);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (Bytes{1, 2, 3}));
}

TEST(Chain, FaultsAndSelfClosedEncodersAreReplaced) {
  Fixture fx;
  FakeFactory a{"a", 1}, b{"b", 2}, c{"c", 3};
  a.setup = [](FakeEncoder& e) {
    e.onEncode = [](bool) -> base::Result<Bytes> { throw std::runtime_error("segv-ish"); };
  };
  b.setup = [](FakeEncoder& e) {
    e.onEncode = [](bool) -> base::Result<Bytes> {
      return base::Fail(base::Errorf("b: %w", ErrClosed));
    };
  };
  // Both replacements happen in one call; the hook hears them in order even when it throws.
  int heard = 0;
  auto chain = fx.Open({&a, &b, &c}, Config(), {WithFallbackHook([&](const FallbackEvent& e) {
                         fx.events.push_back(e);
                         if (heard++ == 0) throw std::runtime_error("hook");
                       })});
  auto out = chain->Encode(fx.pic.get(), false);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, KeyUnit());
  ASSERT_EQ(fx.events.size(), 2u);
  EXPECT_EQ(fx.events[0].From + ">" + fx.events[0].To, "a>b");
  EXPECT_EQ(fx.events[0].Cause.Text(), "encode: a panicked: segv-ish");
  EXPECT_EQ(fx.events[1].From + ">" + fx.events[1].To, "b>c");
  EXPECT_EQ(fx.events[1].Cause.Text(),
            "encode: b reports itself closed: b: encode: encoder closed");
  EXPECT_FALSE(base::Is(fx.events[1].Cause, ErrClosed));
  EXPECT_EQ(chain->Stats().Fallbacks, 2u);
  EXPECT_EQ(chain->Stats().Frames, 1u);
}

TEST(Chain, NoCandidateLeft) {
  Fixture fx;
  FakeFactory a{"a"};
  a.setup = [](FakeEncoder& e) { e.onEncode = [](bool) { return Fails("hw hang"); }; };
  auto chain = fx.Open({&a});
  auto out = chain->Encode(fx.pic.get(), false);
  ASSERT_FALSE(out);
  EXPECT_TRUE(base::Is(out.error(), ErrNoEncoder));
  EXPECT_NE(out.error().Text().find("a failed (hw hang), no fallback"), std::string::npos)
      << out.error().Text();
  EXPECT_EQ(chain->Implementation(), "");
  EXPECT_EQ(chain->Description(), "");
  const std::string gone = "encode: no working encoder: every implementation has failed";
  EXPECT_EQ(chain->Encode(fx.pic.get(), false).error().Text(), gone);
  EXPECT_EQ(chain->Reconfigure(Config()).Text(), gone);
  Stats s = chain->Stats();
  EXPECT_EQ(s.Frames + s.Skipped, 0u);
  EXPECT_TRUE(fx.events.empty());
  EXPECT_FALSE(chain->Close());
}

TEST(Chain, CallerFaultsDoNotFallBack) {
  Fixture fx;
  FakeFactory a{"a", 1}, b{"b", 2};
  auto chain = fx.Open({&a, &b});
  auto other = yuv::NewI420(32, 32);
  auto out = chain->Encode(other->get(), false);
  ASSERT_FALSE(out);
  EXPECT_TRUE(base::Is(out.error(), ErrInvalidFrame));
  EXPECT_FALSE(chain->Encode(nullptr, false));
  EXPECT_EQ(chain->Implementation(), "a");
  EXPECT_EQ(b.opens, 0);
  EXPECT_TRUE(a.probe->idrFlags.empty());
  // The key frame is still owed.
  ASSERT_TRUE(chain->Encode(fx.pic.get(), false));
  EXPECT_EQ(a.probe->idrFlags, (std::vector<bool>{true}));
}

TEST(Chain, EncodeTimesRingOfEight) {
  Fixture fx;
  base::FakeClock clock;
  FakeFactory a{"a"};
  std::vector<int> ms = {10, 20, 30, 40, 50, 60, 70, 80, 90};
  size_t i = 0;
  a.setup = [&](FakeEncoder& e) {
    e.onEncode = [&](bool idr) -> base::Result<Bytes> {
      clock.Advance(base::milliseconds(ms[i++]));
      return idr ? KeyUnit() : DeltaUnit();
    };
  };
  auto chain = fx.Open({&a}, Config(), {WithClock(clock)});
  for (int k = 0; k < 3; ++k) ASSERT_TRUE(chain->Encode(fx.pic.get(), false));
  EXPECT_EQ(chain->Stats().AvgEncodeTime, base::milliseconds(20));
  EXPECT_EQ(chain->Stats().LastEncodeTime, base::milliseconds(30));
  for (int k = 3; k < 9; ++k) ASSERT_TRUE(chain->Encode(fx.pic.get(), false));
  // The last eight: 20..90.
  EXPECT_EQ(chain->Stats().AvgEncodeTime, base::milliseconds(55));
  EXPECT_EQ(chain->Stats().LastEncodeTime, base::milliseconds(90));
}

// A repeat is a frame sent but no picture coded: it counts among the frames and the bytes,
// and stays out of the encode times however long it took.
TEST(Chain, RepeatsCountAsFramesButNotAsEncodeTime) {
  base::FakeClock clock;
  class repeating final : public FakeEncoder, public Repeater {
   public:
    repeating(EncoderConfig cfg, base::FakeClock& clock)
        : FakeEncoder(std::make_shared<testing::Probe>(), cfg), clock_(clock) {}
    base::Result<Bytes> Repeat() override {
      clock_.Advance(base::milliseconds(1));
      return DeltaUnit();
    }

   private:
    base::FakeClock& clock_;
  };
  std::vector<int> ms = {10, 20};
  size_t i = 0;
  auto reg = NewRegistry();
  auto open = [&](const base::Context&, const EncoderConfig& cfg) -> base::Result<EncoderPtr> {
    auto enc = std::make_unique<repeating>(cfg, clock);
    enc->onEncode = [&](bool idr) -> base::Result<Bytes> {
      clock.Advance(base::milliseconds(ms[i++]));
      return idr ? KeyUnit() : DeltaUnit();
    };
    return EncoderPtr(std::move(enc));
  };
  ASSERT_FALSE(reg->Register(Factory{"r", kMIMEH264, 0, open}));
  auto chain = reg->Open(base::Context(), kMIMEH264, Config(), {WithClock(clock)});
  ASSERT_TRUE(chain);
  auto pic = std::move(*yuv::NewI420(64, 48));
  for (int k = 0; k < 2; ++k) ASSERT_TRUE((*chain)->Encode(pic.get(), false));
  for (int k = 0; k < 3; ++k) {
    auto again = (*chain)->Repeat();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, DeltaUnit());
  }
  const Stats st = (*chain)->Stats();
  EXPECT_EQ(st.Frames, 5u);
  EXPECT_EQ(st.KeyFrames, 1u);
  EXPECT_EQ(st.Bytes, KeyUnit().size() + 4 * DeltaUnit().size());
  EXPECT_EQ(st.AvgEncodeTime, base::milliseconds(15));
  EXPECT_EQ(st.LastEncodeTime, base::milliseconds(20));
}

TEST(Chain, SettersClampAndCarryIntoFallbacks) {
  Fixture fx;
  FakeFactory a{"a", 1}, b{"b", 2};
  bool broken = false;
  a.setup = [&](FakeEncoder& e) {
    e.onEncode = [&](bool idr) -> base::Result<Bytes> {
      if (broken) return Fails("lost");
      return idr ? KeyUnit() : DeltaUnit();
    };
  };
  EncoderConfig cfg = Config();
  cfg.Preset = "speed";
  auto chain = fx.Open({&a, &b}, cfg);
  chain->SetBitrate(50'000'000);
  chain->SetFramerate(0);
  EXPECT_EQ(a.probe->bitrate, 2'000'000);
  EXPECT_EQ(a.probe->fps, 1);
  broken = true;
  ASSERT_TRUE(chain->Encode(fx.pic.get(), false));
  ASSERT_EQ(b.configs.size(), 1u);
  EXPECT_EQ(b.configs[0].BitrateBps, 2'000'000);
  EXPECT_EQ(b.configs[0].MaxFPS, 1);

  ASSERT_FALSE(chain->Close());
  chain->SetBitrate(5);
  EXPECT_EQ(b.probe->bitrate, 0);
}

TEST(Chain, ReconfigureFallsBackOnlyWhenASuccessorOpens) {
  // No successor: the old encoder and configuration stay.
  {
    Fixture fx;
    FakeFactory a{"a"};
    a.setup = [](FakeEncoder& e) {
      e.onReconfigure = [](const EncoderConfig&) {
        return base::Errorf("%w: too big", ErrUnsupported);
      };
    };
    auto chain = fx.Open({&a});
    base::Error err = chain->Reconfigure(Config(128, 96));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(),
              "encode: reconfigure 128x96: a: encode: unsupported by this encoder: too big; "
              "fallbacks: encode: no working encoder: no candidate left");
    EXPECT_EQ(chain->Implementation(), "a");
    EXPECT_EQ(a.probe->closes, 0);
    auto bigger = yuv::NewI420(128, 96);
    auto out = chain->Encode(bigger->get(), false);
    ASSERT_FALSE(out);
    EXPECT_TRUE(base::Is(out.error(), ErrInvalidFrame));
    EXPECT_TRUE(chain->Encode(fx.pic.get(), false));
    EXPECT_TRUE(fx.events.empty());
  }
  // A successor: opened first with the new configuration, then the old one is closed.
  {
    Fixture fx;
    FakeFactory a{"a", 1}, b{"b", 2};
    a.setup = [](FakeEncoder& e) {
      e.onReconfigure = [](const EncoderConfig&) {
        return base::Errorf("%w: too big", ErrUnsupported);
      };
    };
    auto chain = fx.Open({&a, &b});
    ASSERT_TRUE(chain->Encode(fx.pic.get(), false));
    ASSERT_FALSE(chain->Reconfigure(Config(128, 96)));
    EXPECT_EQ(chain->Implementation(), "b");
    EXPECT_EQ(a.probe->closes, 1);
    EXPECT_EQ(b.configs.at(0).Width, 128);
    ASSERT_EQ(fx.events.size(), 1u);
    EXPECT_EQ(fx.events[0].From + ">" + fx.events[0].To, "a>b");
    EXPECT_TRUE(base::Is(fx.events[0].Cause, ErrUnsupported));
    auto bigger = yuv::NewI420(128, 96);
    ASSERT_TRUE(chain->Encode(bigger->get(), false));
    EXPECT_EQ(b.probe->idrFlags, (std::vector<bool>{true}));
    EXPECT_EQ(chain->Stats().Fallbacks, 1u);
  }
}

TEST(Chain, ReconfigureCallerFaultsAndSuccess) {
  Fixture fx;
  FakeFactory a{"a", 1}, b{"b", 2};
  auto chain = fx.Open({&a, &b});
  ASSERT_TRUE(chain->Encode(fx.pic.get(), false));
  base::Error bad = chain->Reconfigure(Config(63, 48));
  EXPECT_TRUE(base::Is(bad, ErrInvalidConfig));
  ASSERT_FALSE(chain->Reconfigure(Config(32, 32)));
  EXPECT_EQ(a.probe->reconfigured.Width, 32);
  auto small = yuv::NewI420(32, 32);
  ASSERT_TRUE(chain->Encode(small->get(), false));
  // A successful reconfiguration owes a key frame.
  EXPECT_EQ(a.probe->idrFlags, (std::vector<bool>{true, true}));
  EXPECT_EQ(b.opens, 0);
}

// An encoder that closed itself must be replaced in Reconfigure too, not make the live chain
// look closed to its caller.
TEST(Chain, ReconfigureReplacesASelfClosedEncoder) {
  Fixture fx;
  FakeFactory a{"a", 1}, b{"b", 2};
  a.setup = [](FakeEncoder& e) {
    e.onReconfigure = [](const EncoderConfig&) { return ErrClosed; };
  };
  auto chain = fx.Open({&a, &b});
  base::Error err = chain->Reconfigure(Config(32, 32));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(chain->Implementation(), "b");
  ASSERT_EQ(fx.events.size(), 1u);
  EXPECT_EQ(fx.events[0].Cause.Text(), "encode: a reports itself closed: encode: encoder closed");
}

TEST(Chain, OptionalAbilities) {
  Fixture fx;
  FakeFactory plain{"plain"};
  auto chain = fx.Open({&plain});
  EXPECT_EQ(chain->SetQPRange(20, 30).Text(), "encode: unsupported by this encoder: QP hints");
  EXPECT_EQ(chain->RequestIntraRefresh().Text(),
            "encode: unsupported by this encoder: intra refresh");
  EXPECT_EQ(chain->Description(), "plain");

  auto reg = NewRegistry();
  auto probe = std::make_shared<testing::Probe>();
  std::string description = "hw (GPU 0)";
  std::vector<std::pair<int64_t, int64_t>> ranges;
  bool throwQP = false;
  ASSERT_FALSE(reg->Register(
      Factory{"hinting", kMIMEH264, 0,
              [&](const base::Context&, const EncoderConfig& cfg) -> base::Result<EncoderPtr> {
                auto e = std::make_unique<testing::HintingEncoder>(probe, cfg);
                e->description = description;
                e->onQP = [&](int64_t lo, int64_t hi) -> base::Error {
                  if (throwQP) throw std::runtime_error("qp");
                  ranges.emplace_back(lo, hi);
                  return {};
                };
                return EncoderPtr(std::move(e));
              }}));
  auto h = reg->Open(base::Context(), kMIMEH264, Config());
  ASSERT_TRUE(h);
  EXPECT_FALSE((*h)->SetQPRange(22, 30));
  EXPECT_EQ(ranges, (std::vector<std::pair<int64_t, int64_t>>{{22, 30}}));
  throwQP = true;
  EXPECT_EQ((*h)->SetQPRange(1, 2).Text(), "encode: SetQPRange panicked: qp");
  EXPECT_EQ((*h)->Description(), "hw (GPU 0)");
  for (std::string d : {"", "throw"}) {
    description = d;
    auto h2 = reg->Open(base::Context(), kMIMEH264, Config());
    EXPECT_EQ((*h2)->Description(), "hinting") << d;
  }
  ASSERT_FALSE((*h)->Close());
  EXPECT_EQ((*h)->SetQPRange(1, 2), ErrClosed);
  EXPECT_EQ((*h)->RequestIntraRefresh(), ErrClosed);
}

TEST(Chain, CloseTwiceAndCloseErrors) {
  Fixture fx;
  FakeFactory a{"a"};
  int closes = 0;
  a.setup = [&](FakeEncoder& e) {
    e.onClose = [&]() -> base::Error {
      if (closes++ == 0) return ErrClosed;  // already closed counts as success
      return base::Error::New("busy");
    };
  };
  auto chain = fx.Open({&a});
  EXPECT_FALSE(chain->Close());
  EXPECT_FALSE(chain->Close());
  EXPECT_EQ(a.probe->closes, 1);
  auto out = chain->Encode(fx.pic.get(), false);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), ErrClosed);
  EXPECT_EQ(chain->Reconfigure(Config()), ErrClosed);
  EXPECT_EQ(chain->Implementation(), "");

  auto second = fx.reg->Open(base::Context(), kMIMEH264, Config());
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->Close().Text(), "encode: close: busy");

  FakeFactory t{"t"};
  t.setup = [](FakeEncoder& e) {
    e.onClose = []() -> base::Error { throw std::runtime_error("bad close"); };
  };
  Fixture fx3;
  auto third = fx3.Open({&t});
  EXPECT_EQ(third->Close().Text(), "encode: panic in Close: bad close");
}

struct Tag {
  std::string v;
};

TEST(Chain, OutlivesTheCallersContext) {
  Fixture fx;
  FakeFactory a{"a", 1}, b{"b", 2};
  a.setup = [](FakeEncoder& e) { e.onEncode = [](bool) { return Fails("gone"); }; };
  ASSERT_FALSE(fx.reg->Register(a.Make()));
  ASSERT_FALSE(fx.reg->Register(b.Make()));
  auto [ctx, cancel] = base::WithCancel(base::WithValue(base::Context(), Tag{"session 7"}));
  auto chain = fx.reg->Open(ctx, kMIMEH264, Config());
  ASSERT_TRUE(chain);
  cancel();
  auto out = (*chain)->Encode(fx.pic.get(), false);
  ASSERT_TRUE(out) << out.error().Text();
  ASSERT_EQ(b.contexts.size(), 1u);
  EXPECT_FALSE(b.contexts[0].Done());
  ASSERT_NE(b.contexts[0].Value<Tag>(), nullptr);
  EXPECT_EQ(b.contexts[0].Value<Tag>()->v, "session 7");
  ASSERT_FALSE((*chain)->Close());
  EXPECT_TRUE(b.contexts[0].Done());
}

// The hook runs without the chain's lock: it may call the chain, as the session's does.
TEST(Chain, HookMayCallTheChain) {
  auto reg = NewRegistry();
  FakeFactory a{"a", 1}, b{"b", 2};
  a.setup = [](FakeEncoder& e) { e.onEncode = [](bool) { return Fails("x"); }; };
  ASSERT_FALSE(reg->Register(a.Make()));
  ASSERT_FALSE(reg->Register(b.Make()));
  Chain* self = nullptr;
  std::vector<std::string> seen;
  auto chain =
      reg->Open(base::Context(), kMIMEH264, Config(), {WithFallbackHook([&](const FallbackEvent&) {
                  seen.push_back(self->Description());
                  seen.push_back(std::to_string(self->Stats().Frames));
                })});
  ASSERT_TRUE(chain);
  self = chain->get();
  auto pic = yuv::NewI420(64, 48);
  ASSERT_TRUE((*chain)->Encode(pic->get(), false));
  // Delivered after the encode completed and released the lock, before Encode returned.
  EXPECT_EQ(seen, (std::vector<std::string>{"b", "1"}));
}

// Close on another task ends a fallback open that is waiting (for a download answer, say).
TEST(Chain, CloseEndsAFallbackOpenInProgress) {
  auto reg = NewRegistry();
  FakeFactory a{"a", 1};
  a.setup = [](FakeEncoder& e) { e.onEncode = [](bool) { return Fails("x"); }; };
  std::atomic<bool> waiting{false};
  ASSERT_FALSE(reg->Register(a.Make()));
  ASSERT_FALSE(reg->Register(
      Factory{"slow", kMIMEH264, 2,
              [&](const base::Context& ctx, const EncoderConfig&) -> base::Result<EncoderPtr> {
                waiting = true;
                ctx.Wait();
                return base::Fail(base::Errorf("slow: %w", ctx.Err()));
              }}));
  auto chain = reg->Open(base::Context(), kMIMEH264, Config());
  ASSERT_TRUE(chain);
  auto pic = yuv::NewI420(64, 48);
  base::Error encodeErr;
  {
    base::TaskGroup tasks;
    tasks.Go([&](const base::Context&) {
      encodeErr = (*chain)->Encode(pic->get(), false).error();
      return base::Error();
    });
    while (!waiting) std::this_thread::yield();
    EXPECT_FALSE((*chain)->Close());
    EXPECT_FALSE(tasks.Wait());
  }
  EXPECT_TRUE(base::Is(encodeErr, ErrNoEncoder));
  EXPECT_TRUE(base::Is(encodeErr, base::Canceled));
  auto out = (*chain)->Encode(pic->get(), false);
  EXPECT_EQ(out.error(), ErrClosed);
}

TEST(Chain, ConcurrentCallersAreSerialised) {
  Fixture fx;
  FakeFactory a{"a"};
  auto chain = fx.Open({&a});
  {
    base::TaskGroup tasks;
    for (int t = 0; t < 4; ++t) {
      tasks.Go([&, t](const base::Context&) -> base::Error {
        auto pic = yuv::NewI420(64, 48);
        for (int i = 0; i < 50; ++i) {
          if (t % 2) {
            chain->SetBitrate(100'000 + i);
            (void)chain->Stats();
          } else if (auto out = chain->Encode(pic->get(), i % 10 == 0); !out) {
            return out.error();
          }
        }
        return {};
      });
    }
    EXPECT_FALSE(tasks.Wait());
  }
  EXPECT_EQ(chain->Stats().Frames, 100u);
}

}  // namespace
}  // namespace kestrova::encode
