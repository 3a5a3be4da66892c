#include "agent/session/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "kep/b64u.h"
#include "signalclient/errors.h"
#include "testing/error_matchers.h"

namespace kestrova::session {
namespace {

using ::testing::ElementsAreArray;

class fakeSignal final : public Signal {
 public:
  std::shared_ptr<base::Queue<std::shared_ptr<session::Incoming>>> Incoming(
      const base::Context&) override {
    return nullptr;
  }
  std::optional<kep::TURNInfo> TURN() override { return std::nullopt; }
};

class fakePrompter final : public consent::Prompter {
 public:
  base::Error Open(const consent::Prompt&) override { return {}; }
  void Close(const consent::PromptID&) override {}
};

class fakeInjector : public input::Injector {
 public:
  base::Error Key(uint16_t, bool, bool) override { return {}; }
  base::Error MouseButton(uint8_t, bool) override { return {}; }
  base::Error MouseMove(const input::Monitor&, uint16_t, uint16_t) override { return {}; }
  base::Error ReleaseAll() override { return {}; }
  base::Error Text(std::string_view) override { return {}; }
  base::Error Wheel(int16_t, int16_t) override { return {}; }
};

class touchInjector final : public fakeInjector, public input::TouchInjector {
 public:
  base::Error Touch(uint8_t, uint8_t, uint16_t, uint16_t) override { return {}; }
};

class fakeClipboard final : public clipboard::OS {
 public:
  base::Result<uint32_t> Sequence() override { return 0u; }
  base::Result<clipboard::Text> ReadText() override { return clipboard::Text{}; }
  base::Error WriteText(std::string_view) override { return {}; }
  base::Error Close() override { return {}; }
};

struct world {
  fakeSignal signal;
  fakePrompter prompter;
  encode::Registry encoders;
  fakeInjector injector;
  touchInjector touch;
  overlay::Model overlay;

  // The smallest valid configuration.
  Config base() {
    return Config(Required{
        signal, prompter,
        VideoSource::Screen(
            [] { return base::Result<std::unique_ptr<capture::Capturer>>(nullptr); }, encoders)});
  }
};

AudioConfig listenOnly() {
  AudioConfig a;
  a.NewSource = [] { return base::Result<std::unique_ptr<audio::Source>>(nullptr); };
  a.NewEncoder = [] { return base::Result<std::unique_ptr<audio::Encoder>>(nullptr); };
  return a;
}

AudioConfig full() {
  AudioConfig a = listenOnly();
  a.NewSink = [] { return base::Result<std::unique_ptr<audio::Sink>>(nullptr); };
  a.NewDecoder = [] { return base::Result<std::unique_ptr<audio::Decoder>>(nullptr); };
  return a;
}

std::vector<kep::Feature> features(std::initializer_list<const char*> names) {
  std::vector<kep::Feature> out;
  for (const char* n : names) out.emplace_back(n);
  return out;
}

TEST(NormalizeTest, ChecksInOrderFirstFailureWins) {
  world w;
  struct testCase {
    const char* name;
    std::function<void(Config&)> edit;
    const char* want;  // empty: valid
  };
  const testCase cases[] = {
      {"no capture",
       [&](Config& c) { c.Required.Video = VideoSource::Screen(nullptr, w.encoders); },
       "session: VideoSource.Capture is required"},
      {"no stream", [](Config& c) { c.Required.Video = VideoSource::PreEncoded(nullptr); },
       "session: VideoSource.Stream is required"},
      {"no capture before a feature check",
       [&](Config& c) {
         c.Required.Video = VideoSource::Screen(nullptr, w.encoders);
         c.Features = features({"chat.v1"});
       },
       "session: VideoSource.Capture is required"},
      {"a stream replaces capture and encoders",
       [](Config& c) {
         c.Required.Video = VideoSource::PreEncoded(
             [] { return base::Result<std::shared_ptr<VideoStream>>(nullptr); });
       },
       ""},
      {"files without data dir",
       [](Config& c) {
         c.Parts.Files = FilesConfig{};
         c.Parts.Clipboard = nullptr;
       },
       "session: fs.v1 and file.v1 need FeatureParts.Files with DataDir"},
      {"file.v1 listed without files", [](Config& c) { c.Features = features({"file.v1"}); },
       "session: fs.v1 and file.v1 need FeatureParts.Files with DataDir"},
      {"files before clipboard",
       [](Config& c) {
         c.Features = features({"clipboard.text", "fs.v1"});
       },
       "session: fs.v1 and file.v1 need FeatureParts.Files with DataDir"},
      {"clipboard listed without clipboard",
       [](Config& c) { c.Features = features({"clipboard.text"}); },
       "session: clipboard.text needs FeatureParts.Clipboard"},
      {"audio.mic with only source and encoder",
       [](Config& c) {
         c.Parts.Audio = listenOnly();
         c.Features = features({"video.h264", "audio.mic"});
       },
       "session: audio.opus and audio.mic need FeatureParts.Audio with a device and a codec"},
      {"audio.opus without audio", [](Config& c) { c.Features = features({"audio.opus"}); },
       "session: audio.opus and audio.mic need FeatureParts.Audio with a device and a codec"},
      {"chat listed without chat", [](Config& c) { c.Features = features({"chat.v1"}); },
       "session: chat.v1 needs FeatureParts.Chat"},
      {"overlay listed without overlay", [](Config& c) { c.Features = features({"overlay.v1"}); },
       "session: overlay.v1 needs FeatureParts.Overlay"},
      {"touch with a plain injector",
       [&](Config& c) {
         c.Parts.Injector = &w.injector;
         c.Features = features({"input.touch"});
       },
       "session: input.touch needs an Injector with a touch screen (input.TouchInjector)"},
      {"touch with a touch injector",
       [&](Config& c) {
         c.Parts.Injector = &w.touch;
         c.Features = features({"input.touch"});
       },
       ""},
      {"sysaction with a touch-only injector",
       [&](Config& c) {
         c.Parts.Injector = &w.touch;
         c.Features = features({"input.sysaction"});
       },
       "session: input.sysaction needs an Injector with system actions "
       "(input.SystemActionInjector)"},
      {"input.v1 listed without injector",
       [](Config& c) {
         c.Features = features({"video.h264", "input.v1"});
       },
       ""},
      {"input.text listed without injector",
       [](Config& c) {
         c.Features = features({"video.h264", "input.text"});
       },
       "session: input.text and input.keys.basic need FeatureParts.Injector"},
      {"input.keys.basic listed without injector",
       [](Config& c) { c.Features = features({"input.keys.basic"}); },
       "session: input.text and input.keys.basic need FeatureParts.Injector"},
      {"input.sas without SAS",
       [&](Config& c) {
         c.Parts.Injector = &w.injector;
         c.Features = features({"input.sas"});
       },
       "session: input.sas needs FeatureParts.Injector and FeatureParts.SAS"},
      {"input.sas without an injector",
       [&](Config& c) {
         c.Parts.SAS = true;
         c.Features = features({"input.sas"});
       },
       "session: input.sas needs FeatureParts.Injector and FeatureParts.SAS"},
      {"negative answer timeout", [](Config& c) { c.Timeouts.Answer = base::Duration(-1); },
       "session: negative timeout"},
      {"negative end timeout", [](Config& c) { c.Timeouts.End = base::Duration(-1); },
       "session: negative timeout"},
      {"feature checks before timeouts",
       [](Config& c) {
         c.Timeouts.End = base::Duration(-1);
         c.Features = features({"chat.v1"});
       },
       "session: chat.v1 needs FeatureParts.Chat"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c = w.base();
    tc.edit(c);
    auto got = Normalize(std::move(c));
    if (*tc.want == 0) {
      EXPECT_TRUE(got.has_value()) << got.error().Text();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), tc.want);
    }
  }
}

TEST(NormalizeTest, BuildsDefaultFeaturesInOrder) {
  world w;
  Config c = w.base();
  c.Parts.Injector = &w.injector;
  c.Parts.Chat = true;
  c.Parts.SAS = true;
  c.Parts.Audio = full();
  c.Parts.Clipboard = std::make_shared<fakeClipboard>();
  c.Parts.Files = FilesConfig{.DataDir = "/var/lib/kestrova"};
  c.Parts.Record = true;
  c.Parts.Cursor = true;
  c.Parts.Overlay = &w.overlay;
  auto got = Normalize(std::move(c));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_THAT(got->Features,
              ElementsAreArray(features({"video.h264", "input.v1", "clipboard.text", "fs.v1",
                                         "file.v1", "chat.v1", "input.sas", "audio.opus",
                                         "audio.mic", "record.v1", "cursor.v1", "overlay.v1"})));

  // Without SAS the injector alone offers input.v1, and a listen-only audio config
  // offers no microphone.
  Config d = w.base();
  d.Parts.Injector = &w.injector;
  d.Parts.Audio = listenOnly();
  got = Normalize(std::move(d));
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(got->Features, ElementsAreArray(features({"video.h264", "input.v1", "audio.opus"})));

  // A caller's list is kept as it is.
  Config e = w.base();
  e.Parts.Injector = &w.injector;
  e.Features = features({"input.v1", "video.h264"});
  got = Normalize(std::move(e));
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(got->Features, ElementsAreArray(features({"input.v1", "video.h264"})));
}

TEST(NormalizeTest, FillsDefaults) {
  world w;
  Config c = w.base();
  c.Timeouts.Connect = std::chrono::seconds(5);
  auto got = Normalize(std::move(c));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->HostName, "kestrova");
  EXPECT_NE(got->Parts.Redact, nullptr);
  EXPECT_EQ(got->Quality.Preset, "balanced");
  EXPECT_EQ(got->Quality.MaxFPS, 30);
  EXPECT_EQ(got->Timeouts.Answer, std::chrono::seconds(30));
  EXPECT_EQ(got->Timeouts.Connect, std::chrono::seconds(5));
  EXPECT_EQ(got->Timeouts.ControlOpen, std::chrono::seconds(10));
  EXPECT_EQ(got->Timeouts.End, std::chrono::seconds(10));

  // Only an all-zero quality is defaulted: a frame rate alone keeps an empty preset.
  Config d = w.base();
  d.HostName = "desk-7";
  d.Quality.MaxFPS = 15;
  auto redact = std::make_shared<redact::Registry>();
  d.Parts.Redact = redact;
  got = Normalize(std::move(d));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->HostName, "desk-7");
  EXPECT_EQ(got->Quality.Preset, "");
  EXPECT_EQ(got->Quality.MaxFPS, 15);
  EXPECT_EQ(got->Parts.Redact, redact);
}

TEST(NormalizeTest, EachTimeoutDefaultsWhenZeroAndRefusesANegativeOne) {
  world w;
  struct timeoutCase {
    const char* name;
    base::Duration Timeouts::*field;
    base::Duration def;
  };
  const timeoutCase cases[] = {
      {"answer", &Timeouts::Answer, std::chrono::seconds(30)},
      {"connect", &Timeouts::Connect, std::chrono::seconds(30)},
      {"control open", &Timeouts::ControlOpen, std::chrono::seconds(10)},
      {"end", &Timeouts::End, std::chrono::seconds(10)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config zero = w.base();
    zero.Timeouts.*tc.field = base::Duration::zero();
    auto got = Normalize(std::move(zero));
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->Timeouts.*tc.field, tc.def);

    Config set = w.base();
    for (const auto& other : cases) set.Timeouts.*other.field = base::Duration::zero();
    set.Timeouts.*tc.field = std::chrono::milliseconds(1500);
    got = Normalize(std::move(set));
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->Timeouts.*tc.field, std::chrono::milliseconds(1500));
    for (const auto& other : cases) {
      if (other.field != tc.field) {
        EXPECT_EQ(got->Timeouts.*other.field, other.def) << other.name;
      }
    }

    Config negative = w.base();
    negative.Timeouts.*tc.field = -std::chrono::nanoseconds(1);
    got = Normalize(std::move(negative));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), "session: negative timeout");
  }
}

TEST(EmitTest, DropsWhatTheReceiverThrows) {
  int calls = 0;
  Emit(
      [&](const Event&) {
        ++calls;
        throw std::runtime_error("page gone");
      },
      Event{.Kind = EventActive});
  Emit(
      [&](const Event&) {
        ++calls;
        throw 7;
      },
      Event{.Kind = EventActive});
  Emit(nullptr, Event{});
  EXPECT_EQ(calls, 2);
}

TEST(LiveIncomingTest, PresentsTheRequestAndItsSession) {
  EXPECT_EQ(liveIncoming(nullptr), nullptr);
  kep::SessionID sid{};
  sid[3] = 9;
  auto peer = std::make_shared<signalclient::Peer>();
  peer->ID = "123456789";
  peer->Fingerprint = "ABCD-EFGH-IJKL-MNOP";
  peer->Pin = signalclient::PinChanged;
  kep::SessionRequest body;
  body.ViewerName = "Ann";
  body.Caps = {kep::CapScreenView, kep::CapInputControl};
  body.Reason = "printer setup";
  auto req = std::make_shared<signalclient::IncomingRequest>(nullptr, sid, peer, "12 34 56", body);
  auto in = liveIncoming(req);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->SID(), sid);
  EXPECT_EQ(in->Peer().ID, "123456789");
  EXPECT_EQ(in->Peer().Fingerprint, "ABCD-EFGH-IJKL-MNOP");
  EXPECT_EQ(in->Peer().Pin, signalclient::PinChanged);
  EXPECT_EQ(in->ViewerName(), "Ann");
  EXPECT_EQ(in->SAS(), "12 34 56");
  EXPECT_THAT(in->Caps(), ElementsAreArray(body.Caps));
  EXPECT_EQ(in->Reason(), "printer setup");
  EXPECT_EQ(&in->Messages(), &req->Messages());
  EXPECT_FALSE(in->Done().Done());
  EXPECT_FALSE(in->Err());
  // The session's own rules answer: a request still prompting may not send or end.
  EXPECT_THAT(in->Send(base::Context::Background(), "ice.done", "{}"),
              testing::IsError(signalclient::ErrNotAllowed));
  EXPECT_THAT(in->End(base::Context::Background(), "user"),
              testing::IsError(signalclient::ErrNotAllowed));
}

}  // namespace
}  // namespace kestrova::session
