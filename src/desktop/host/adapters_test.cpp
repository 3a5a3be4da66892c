#include "desktop/host/adapters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "agent/fs/quarantine/quarantine.h"
#include "base/format.h"
#include "desktop/accountauth/fake.h"
#include "desktop/protect/protect.h"
#include "testing/error_matchers.h"

namespace kestrova::host {
namespace {

using kestrova::testing::HoldsValue;
using kestrova::testing::IsError;
using ::testing::HasSubstr;

// A system clipboard whose sequence number the test moves by "copying".
class fakeOS final : public clipboard::OS {
 public:
  base::Result<uint32_t> Sequence() override {
    std::lock_guard lock(mu);
    if (seqErr) return base::Fail(seqErr);
    return seq;
  }
  base::Result<clipboard::Text> ReadText() override {
    std::lock_guard lock(mu);
    return clipboard::Text{text, true};
  }
  base::Error WriteText(std::string_view t) override {
    std::lock_guard lock(mu);
    text = t;
    ++seq;
    return {};
  }
  base::Error Close() override {
    closed = true;
    return {};
  }
  void Copy() {
    std::lock_guard lock(mu);
    seq += 7;  // the system's number jumps; only the change counts
  }

  std::mutex mu;
  uint32_t seq = 1000;
  std::string text;
  base::Error seqErr;
  std::atomic<bool> closed{false};
};

// Settings the test changes between calls.
struct liveSettings {
  settings::Settings s = settings::Default();
  std::mutex mu;
  SettingsGetter getter() {
    return [this] {
      std::lock_guard lock(mu);
      return s;
    };
  }
  void set(const std::function<void(settings::Settings&)>& fn) {
    std::lock_guard lock(mu);
    fn(s);
  }
};

struct clipboardFixture {
  liveSettings settings;
  std::shared_ptr<fakeOS> os = std::make_shared<fakeOS>();
  std::shared_ptr<base::MemorySink> sink = std::make_shared<base::MemorySink>();
  std::shared_ptr<clipboard::OS> open(base::Error openErr = {}) {
    return OpenClipboard(
        settings.getter(),
        [&]() -> base::Result<std::shared_ptr<clipboard::OS>> {
          if (openErr) return base::Fail(openErr);
          return os;
        },
        base::Logger(sink));
  }
  void allow(bool on) {
    settings.set([on](settings::Settings& s) { s.security.clipboard_allow = on; });
  }
};

uint32_t seq(clipboard::OS& c) {
  auto n = c.Sequence();
  EXPECT_OK(n);
  return n.value_or(0xFFFFFFFF);
}

TEST(SwitchedClipboardTest, CountsOnlyCopiesMadeWhileSharingIsOn) {
  clipboardFixture f;
  auto clip = f.open();
  ASSERT_NE(clip, nullptr);
  uint32_t n = seq(*clip);
  f.os->Copy();
  EXPECT_EQ(seq(*clip), n + 1);
  f.os->Copy();
  EXPECT_EQ(seq(*clip), n + 2);
  EXPECT_EQ(seq(*clip), n + 2) << "no change, no count";

  f.allow(false);
  EXPECT_EQ(seq(*clip), n + 2);
  f.os->Copy();
  EXPECT_EQ(seq(*clip), n + 2);
  f.os->Copy();
  f.allow(true);
  EXPECT_EQ(seq(*clip), n + 2) << "copies made while off were counted";
  f.os->Copy();
  EXPECT_EQ(seq(*clip), n + 3);
}

TEST(SwitchedClipboardTest, ReadAndWriteFailWhileOffAndSequenceErrorsPassThrough) {
  clipboardFixture f;
  auto clip = f.open();
  ASSERT_NE(clip, nullptr);
  EXPECT_OK(clip->WriteText("hello"));
  auto t = clip->ReadText();
  ASSERT_OK(t);
  EXPECT_EQ(t->text, "hello");

  f.allow(false);
  EXPECT_THAT(clip->WriteText("secret"), IsError(ErrClipboardOff));
  EXPECT_THAT(clip->ReadText(), IsError(ErrClipboardOff));
  EXPECT_EQ(ErrClipboardOff.Text(), "host: the clipboard is switched off in the settings");
  EXPECT_EQ(f.os->text, "hello");

  f.allow(true);
  uint32_t n = seq(*clip);
  f.os->seqErr = clipboard::ErrBusy;
  f.os->Copy();
  EXPECT_THAT(clip->Sequence(), IsError(clipboard::ErrBusy));
  f.os->seqErr = {};
  EXPECT_EQ(seq(*clip), n + 1);

  f.allow(false);
  EXPECT_OK(clip->Close());
  EXPECT_TRUE(f.os->closed);
}

TEST(OpenClipboardTest, AnswersNoneWhenOffOrUnavailable) {
  struct Case {
    const char* name;
    bool allow;
    base::Error openErr;
    std::string wantLog;  // "" for no line
  };
  const Case cases[] = {
      {"off",
       false,
       {},
       R"("level":"info","msg":"the clipboard is switched off in the settings: clipboard.text is not offered")"},
      {"unsupported", true,
       base::Errorf("%w: DISPLAY is not set", clipboard::ErrClipboardUnsupported), ""},
      {"failed", true, base::Error::New("x11: connection refused"),
       R"("level":"warning","msg":"clipboard unavailable, clipboard.text is not offered","err":"x11: connection refused")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clipboardFixture f;
    f.allow(c.allow);
    EXPECT_EQ(f.open(c.openErr), nullptr);
    auto lines = f.sink->Lines();
    if (c.wantLog.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_THAT(lines[0], HasSubstr(c.wantLog));
    }
  }
}

TEST(AdaptersTest, PredicatesAndFilesReadTheSettingsAtEachCall) {
  liveSettings live;
  auto chat = chatSwitch(live.getter());
  auto clip = ClipboardPredicate(live.getter());
  int fallbacks = 0;
  SessionFiles files = FilesConfig(live.getter(), [&]() -> base::Result<std::string> {
    ++fallbacks;
    return std::string("/home/u/Downloads/Kestrova");
  });

  EXPECT_TRUE(chat());
  EXPECT_TRUE(clip());
  FileLimits l = files.limits();
  EXPECT_EQ(l.max_file_size, 4294967296);
  EXPECT_EQ(l.max_files, 500);
  EXPECT_THAT(files.default_dir(), HoldsValue(std::string("/home/u/Downloads/Kestrova")));

  live.set([](settings::Settings& s) {
    s.general.chat_off = true;
    s.security.clipboard_allow = false;
    s.security.files_max_size = 1 << 20;
    s.security.files_per_session = 3;
    s.security.files_default_dir = "/srv/inbox";
  });
  EXPECT_FALSE(chat());
  EXPECT_FALSE(clip());
  l = files.limits();
  EXPECT_EQ(l.max_file_size, 1 << 20);
  EXPECT_EQ(l.max_files, 3);
  EXPECT_THAT(files.default_dir(), HoldsValue(std::string("/srv/inbox")));
  EXPECT_EQ(fallbacks, 1);
}

TEST(AdaptersTest, DefaultDirFallsBackToTheReceivedFilesFolderAndItsError) {
  liveSettings live;
  SessionFiles files = FilesConfig(live.getter());
  auto want = quarantine::DefaultDir();
  auto got = files.default_dir();
  ASSERT_EQ(got.has_value(), want.has_value());
  if (want) {
    EXPECT_EQ(*got, *want);
  }

  base::Error boom = base::Error::New("quarantine: find the Downloads folder: no home");
  SessionFiles failing =
      FilesConfig(live.getter(), [&]() -> base::Result<std::string> { return base::Fail(boom); });
  EXPECT_THAT(failing.default_dir(), IsError(boom));
}

TEST(OSCheckTest, EveryVerifyRunsInsideAProtectedMoment) {
  auto inner = std::make_shared<accountauth::FakeUserCheck>();
  osCheck check(inner);
  base::Context ctx;

  bool openDuring = false;
  inner->OnVerify([&](std::string_view) {
    openDuring = protect::Open();
    return base::Error();
  });
  ASSERT_FALSE(protect::Open());
  EXPECT_OK(check.Verify(ctx, "Confirm it is you"));
  EXPECT_TRUE(openDuring);
  EXPECT_FALSE(protect::Open());
  EXPECT_EQ(inner->Messages(), std::vector<std::string>{"Confirm it is you"});

  base::Error denied = base::Error::New("verification failed");
  inner->OnVerify([&](std::string_view) { return base::Errorf("%w (result %d)", denied, 3); });
  EXPECT_THAT(check.Verify(ctx, "m"), IsError(denied));
  EXPECT_FALSE(protect::Open());

  inner->OnVerify([&](std::string_view) -> base::Error { throw std::runtime_error("crash"); });
  base::Error err = check.Verify(ctx, "m");
  EXPECT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("crash"));
  EXPECT_FALSE(protect::Open());
}

TEST(OSCheckTest, AvailableForwardsAndMissingChecksAreNeverAvailable) {
  auto inner = std::make_shared<accountauth::FakeUserCheck>();
  osCheck check(inner);
  base::Context ctx;
  EXPECT_THAT(check.Available(ctx), HoldsValue(true));
  inner->SetAvailable(false);
  EXPECT_THAT(check.Available(ctx), HoldsValue(false));
  base::Error broken = base::Error::New("polkit: no agent");
  inner->SetAvailable(false, broken);
  EXPECT_THAT(check.Available(ctx), IsError(broken));
  EXPECT_FALSE(protect::Open()) << "Available opened a moment";

  EXPECT_EQ(SystemUserCheck(inner), inner);
  for (auto missing :
       {SystemUserCheck(nullptr), std::shared_ptr<UserCheck>(std::make_shared<osCheck>(nullptr))}) {
    EXPECT_THAT(missing->Available(ctx), HoldsValue(false));
    EXPECT_THAT(missing->Verify(ctx, "m"), IsError(ErrUserCheckUnavailable));
  }
  EXPECT_FALSE(protect::Open());
}

}  // namespace
}  // namespace kestrova::host
