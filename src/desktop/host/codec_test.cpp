#include "desktop/host/controller_fake_test.h"

namespace kestrova::host::internal {
namespace {

using kestrova::testing::IsError;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const openh264::Notice kNotice{"attribution", "2.4.1", "https://example.test/lib.bz2", 1 << 20};

class CodecAskTest : public ::testing::Test {
 protected:
  // Asks on a task of its own; the answer arrives through reply.
  std::future<base::Result<bool>> AskAsync(const base::Context& ctx = base::Context::Background()) {
    auto f = std::async(std::launch::async, [this, ctx] { return q.ask(ctx, kNotice); });
    EXPECT_TRUE(Eventually([&] { return q.current().has_value(); }));
    return f;
  }
  std::string ID() { return q.current() ? q.current()->ID : std::string(); }
  std::string Phase(const std::string& id, std::string_view phase) {
    return CodecPhaseEvent{id, std::string(phase)}.JSON();
  }

  base::FakeClock clock;
  fakeEmitter emit;
  std::atomic<int> shown{0};
  codecAsk q{emit, [this] { shown.fetch_add(1); }, {}, clock};
};

TEST_F(CodecAskTest, YesReportsDownloadingThenTheOutcome) {
  for (const bool fails : {false, true}) {
    emit.Clear();
    auto f = AskAsync();
    const std::string id = ID();
    ASSERT_EQ(id.size(), 22u);
    auto cur = q.current();
    EXPECT_EQ(cur->Attribution, "attribution");
    EXPECT_EQ(cur->MaxBytes, 1 << 20);
    EXPECT_OK(q.reply(id, true));
    auto got = f.get();
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*got);
    EXPECT_FALSE(q.current().has_value());
    q.finish(fails ? base::Error::New("digest mismatch") : base::Error());
    EXPECT_THAT(emit.Names(), ElementsAre("host:codec", "host:codec_phase", "host:codec_phase"));
    EXPECT_EQ(emit.Of(kEventCodec)[0], cur->JSON());
    EXPECT_THAT(emit.Of(kEventCodecPhase),
                ElementsAre(Phase(id, "downloading"), Phase(id, fails ? "failed" : "done")));
  }
  EXPECT_EQ(shown.load(), 2);
}

TEST_F(CodecAskTest, NoAndTimeOutAreDeclined) {
  // No.
  auto f = AskAsync();
  const std::string id = ID();
  EXPECT_OK(q.reply(id, false));
  auto got = f.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
  q.finish(base::Errorf("fetch: %w", openh264::ErrDeclined));
  EXPECT_THAT(emit.Of(kEventCodecPhase), ElementsAre(Phase(id, "declined")));

  // Nobody answers: no at 60 s, not before, and the question is gone.
  emit.Clear();
  base::Duration elapsed{};
  auto timed = kestrova::testing::RunDriven(
      clock, std::chrono::seconds(1), [&] { return q.ask(base::Context::Background(), kNotice); },
      &elapsed);
  ASSERT_TRUE(timed.has_value());
  EXPECT_FALSE(*timed);
  EXPECT_EQ(elapsed, std::chrono::seconds(60));
  EXPECT_FALSE(q.current().has_value());
  q.finish(openh264::ErrDeclined);
  EXPECT_EQ(emit.Of(kEventCodecPhase).size(), 1u);
}

TEST_F(CodecAskTest, EndedContextIsAnErrorAndNoAnswer) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto f = AskAsync(ctx);
  cancel();
  auto got = f.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error(), IsError(base::Canceled));
  EXPECT_THAT(emit.Of(kEventCodecPhase), IsEmpty());
}

TEST_F(CodecAskTest, StaleAndRepeatedAnswers) {
  EXPECT_THAT(q.reply("nothing-asked", true), IsError(ErrNoCodecQuestion));

  auto first = AskAsync();
  const std::string old = ID();
  EXPECT_OK(q.reply(old, false));
  ASSERT_TRUE(first.get().has_value());
  q.finish(openh264::ErrDeclined);

  auto second = AskAsync();
  const std::string id = ID();
  ASSERT_NE(id, old);
  EXPECT_THAT(q.reply(old, true), IsError(ErrNoCodecQuestion));
  EXPECT_EQ(ID(), id);
  // The first answer wins; the second is taken without effect, or finds the question already
  // gone when the asker has picked the first one up meanwhile.
  EXPECT_OK(q.reply(id, false));
  const base::Error late = q.reply(id, true);
  EXPECT_TRUE(!late || base::Is(late, ErrNoCodecQuestion)) << late.Text();
  auto got = second.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
}

TEST_F(CodecAskTest, FinishWithoutAQuestionEmitsNothing) {
  q.finish({});
  q.finish(base::Error::New("x"));
  EXPECT_THAT(emit.All(), IsEmpty());
  // And a reported outcome is reported once.
  auto f = AskAsync();
  EXPECT_OK(q.reply(ID(), true));
  ASSERT_TRUE(f.get().has_value());
  q.finish({});
  q.finish({});
  EXPECT_EQ(emit.Of(kEventCodecPhase).size(), 2u);  // downloading, done
}

TEST(CodecPayloads, JSONKeys) {
  EXPECT_EQ(
      (CodecNotice{"id1", "a \"b\"", "1.0", "https://u", 5}).JSON(),
      R"({"id":"id1","attribution":"a \"b\"","version":"1.0","url":"https://u","max_bytes":5})");
  EXPECT_EQ((NoticeEvent{"paused", "123"}).JSON(), R"({"code":"paused","peer":"123"})");
  EXPECT_EQ((NoticeEvent{"emergency", ""}).JSON(), R"({"code":"emergency"})");
}

// ---- the software gate

TEST(GateSoftware, RefusesSoftwareOnlyWhileHardwareOnly) {
  encode::testing::FakeFactory hw, sw, other;
  hw.name = "mf-h264";
  hw.priority = kHardwarePriority;
  sw.name = "openh264";
  sw.priority = 1000;
  auto src = encode::NewRegistry();
  ASSERT_OK(src->Register(sw.Make()));
  ASSERT_OK(src->Register(hw.Make()));
  encode::Factory vp8 = other.Make();
  vp8.Name = "vp8";
  vp8.MIME = "video/VP8";
  ASSERT_OK(src->Register(vp8));

  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto gated = gateSoftware(*src, flag);
  ASSERT_TRUE(gated.has_value());
  auto fs = (*gated)->Factories(encode::kMIMEH264);
  ASSERT_EQ(fs.size(), 2u);
  EXPECT_EQ(fs[0].Name, "mf-h264");
  EXPECT_EQ(fs[1].Name, "openh264");
  EXPECT_EQ(fs[1].Priority, 1000);
  EXPECT_THAT((*gated)->Factories("video/VP8"), IsEmpty());

  encode::EncoderConfig cfg;
  cfg.Width = 640;
  cfg.Height = 360;
  cfg.BitrateBps = 1'500'000;
  const base::Context bg = base::Context::Background();
  // Clear: the software factory opens as it would without the gate.
  auto open = fs[1].Open(bg, *cfg.Normalize());
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(sw.opens, 1);
  // Set: refused as unsupported without reaching the factory; the hardware one still opens.
  flag->store(true);
  auto refused = fs[1].Open(bg, *cfg.Normalize());
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error(), IsError(encode::ErrUnsupported));
  EXPECT_EQ(refused.error().Text(),
            "encode: unsupported by this encoder: the OpenH264 download was declined");
  EXPECT_EQ(sw.opens, 1);
  // Through the registry the chain moves on to the hardware encoder; without one nothing opens.
  hw.failOpen = [] { return encode::ErrUnsupported; };
  EXPECT_FALSE((*gated)->Open(bg, encode::kMIMEH264, cfg).has_value());
  EXPECT_EQ(sw.opens, 1);
  hw.failOpen = nullptr;
  auto chain = (*gated)->Open(bg, encode::kMIMEH264, cfg);
  ASSERT_TRUE(chain.has_value());
  EXPECT_OK((*chain)->Close());
  EXPECT_EQ(sw.opens, 1);
}

}  // namespace
}  // namespace kestrova::host::internal
