#include "desktop/app/hostwiring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/guard/fake.h"
#include "agent/input/fake_injector.h"
#include "agent/settings/settings.h"
#include "base/log.h"
#include "desktop/app/hostwiring_internal.h"
#include "desktop/app/runtime_internal.h"
#include "desktop/bridge/bridge.h"
#include "desktop/consentwin/fake.h"
#include "fsutil/fileops.h"
#include "fsutil/fsutil.h"
#include "identity/keystore/fake.h"
#include "platform/net/tls.h"
#include "platform/webview/fake.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"
#include "testing/test_clock.h"
#include "winhook/fake.h"
#include "winhook/sys.h"

namespace kestrova::app::internal {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ---- fakes

// The web-view application, recording the services bound in order.
class recordingApp final : public webview::App {
 public:
  base::Result<std::shared_ptr<webview::Window>> NewWindow(
      const webview::WindowOptions& o) override {
    return app.NewWindow(o);
  }
  base::Error Bind(webview::Service s) override {
    {
      std::lock_guard lock(mu);
      if (s.name == failBind) return base::Error::New("bind refused");
      bound.push_back(s.name);
    }
    return app.Bind(std::move(s));
  }
  void Emit(std::string_view event, std::string_view payload) override {
    {
      std::lock_guard lock(mu);
      events.emplace_back(event, payload);
    }
    app.Emit(event, payload);
  }
  base::Result<webview::Rect> WorkArea() override { return app.WorkArea(); }
  void OnShutdown(std::function<void()> fn) override { app.OnShutdown(std::move(fn)); }
  void Quit() override { app.Quit(); }
  void Dispatch(std::function<void()> fn) override { app.Dispatch(std::move(fn)); }

  std::vector<std::pair<std::string, std::string>> Events(std::string_view name) {
    std::lock_guard lock(mu);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : events) {
      if (e.first == name) out.push_back(e);
    }
    return out;
  }

  webview::FakeApp app;
  std::mutex mu;
  std::string failBind;  // this service's Bind fails
  std::vector<std::string> bound;
  std::vector<std::pair<std::string, std::string>> events;
};

class fakeTray final : public PauseTray {
 public:
  void SetPauseHandler(std::function<void(bool)> h) override {
    std::lock_guard lock(mu);
    handler = std::move(h);
  }
  void SetPaused(bool p) override {
    std::lock_guard lock(mu);
    shown.push_back(p);
  }
  void Click(bool wanted) {
    std::function<void(bool)> h;
    {
      std::lock_guard lock(mu);
      h = handler;
    }
    ASSERT_TRUE(h);
    h(wanted);
  }
  std::vector<bool> Shown() {
    std::lock_guard lock(mu);
    return shown;
  }
  bool HasHandler() {
    std::lock_guard lock(mu);
    return static_cast<bool>(handler);
  }

  std::mutex mu;
  std::function<void(bool)> handler;
  std::vector<bool> shown;
};

// A host on temporary folders: an offline runtime, fake windows and no system parts.
struct fixture {
  fixture() {
    Config cfg;
    cfg.DataDir = (dir.path() / "identity").string();
    cfg.Keystore = std::make_shared<keystore::FakeKeyStore>();
    cfg.Server = "https://edge.localhost:1";
    cfg.Roots = std::make_shared<net::CertPool>();
    cfg.Platform = "linux";
    cfg.AppVersion = "1.1.0-rc.3";
    cfg.Logger = base::Logger(std::make_shared<base::MemorySink>());
    auto r = Runtime::Open(std::move(cfg));
    EXPECT_TRUE(r) << r.error().Text();
    if (r) rt = std::move(*r);

    opts.DataDir = (dir.path() / "data").string();
    opts.Keystore = keys;
    opts.NewViewer = bridge::NewAppViewer;
    opts.Tray = &tray;
    opts.Version = "1.1.0-rc.3";
    opts.Logger = base::Logger(logs);
    opts.KeystoreDir = (dir.path() / "keys").string();
    opts.OpenURL = [](std::string_view) { return base::Error(); };

    deps.windows = [](webview::App*) {
      return std::unique_ptr<consentwin::WindowFactory>(
          std::make_unique<consentwin::FakeWindowFactory>());
    };
    deps.hookStart = [](const base::Context&) -> base::Result<std::unique_ptr<winhook::Hook>> {
      return base::Fail(base::Error::New("no hook engine in tests"));
    };
    deps.clipboard = []() -> base::Result<std::shared_ptr<clipboard::OS>> {
      return base::Fail(base::Error::New("no clipboard in tests"));
    };
    deps.audioAvailable = [] { return false; };
    deps.monitors = [] { return base::Result<std::vector<capture::Monitor>>{}; };
    deps.systemLanguage = [] { return std::string("en"); };
    deps.computerName = [] { return base::Result<std::string>(std::string("testbox")); };
    deps.openh264Dir = [d = dir.path()] { return base::Result<fs::path>(d / "openh264"); };
    deps.setRetention = [this](audit::Log&, const base::Context&, int days) {
      retentions.push_back(days);
      return base::Error();
    };
    deps.overlayWindow = []() -> base::Result<std::shared_ptr<overlaywin::Window>> {
      return base::Fail(base::Error::New("no overlay in tests"));
    };
    deps.sealerDir = (dir.path() / "sealer").string();
  }
  ~fixture() { cancel(); }

  base::Result<HostCloser> attach() { return attachHost(ctx, app, *rt, opts, deps); }
  base::Result<std::unique_ptr<hostBase>> base() { return newHostBase(ctx, app, *rt, opts, deps); }

  // A settings record stored before the host starts.
  void storeSettings(const std::function<void(settings::Settings&)>& edit) {
    struct noAudit final : settings::AuditSink {
      void Record(const settings::Event&) override {}
    };
    auto m = settings::Manager::Open((fs::path(opts.DataDir) / "config.json").string(), keys,
                                     std::make_shared<lockProxy>(), std::make_shared<noAudit>());
    ASSERT_OK(m);
    auto [s, err] = (*m)->Update([&](settings::Settings& st) {
      edit(st);
      return base::Error();
    });
    ASSERT_OK(err);
    (*m)->Close();
  }

  // The audit records, read after the host has closed.
  std::vector<audit::Entry> records() {
    struct keysOf final : audit::KeyStore {
      std::shared_ptr<keystore::Store> s;
      base::Result<base::SecretBytes> Load(std::string_view n) override { return s->Load(n); }
      base::Error Save(std::string_view n, std::span<const uint8_t> v) override {
        return s->Save(n, v);
      }
    } k;
    k.s = keys;
    audit::Options o;
    o.KeyNotFound = keystore::ErrNotFound;
    auto log = audit::Log::Open(fs::path(opts.DataDir) / "audit", &k, o);
    EXPECT_TRUE(log) << log.error().Text();
    if (!log) return {};
    auto e = (*log)->Entries(base::Context::Background());
    EXPECT_OK((*log)->Close());
    return e ? *e : std::vector<audit::Entry>{};
  }

  testing::TempDir dir;
  std::shared_ptr<keystore::FakeKeyStore> keys = std::make_shared<keystore::FakeKeyStore>();
  std::shared_ptr<base::MemorySink> logs = std::make_shared<base::MemorySink>();
  std::unique_ptr<Runtime> rt;
  recordingApp app;
  fakeTray tray;
  HostOptions opts;
  hostDeps deps;
  std::vector<int> retentions;
  base::Context ctx;
  base::CancelFunc cancel;
  bool init = [this] {
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
    return true;
  }();
};

bool logged(const std::shared_ptr<base::MemorySink>& sink, std::string_view text) {
  for (const auto& l : sink->Lines()) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

// ---- the whole wiring

TEST(AttachHostTest, BindsThePageServicesInOrderAndClosesOnce) {
  fixture f;
  ASSERT_NE(f.rt, nullptr);
  auto closer = f.attach();
  ASSERT_OK(closer);
  EXPECT_THAT(
      f.app.bound,
      ElementsAre("/internal/desktop/account.Service", "/internal/desktop/host.Panel",
                  "/internal/desktop/host.Service", "/internal/desktop/consentwin.Service",
                  "/internal/desktop/host.AIService", "/internal/desktop/bridge.ViewerService",
                  "/internal/desktop/sessionwin.Service", "/internal/desktop/keyhook.Service"));
  EXPECT_TRUE(logged(f.logs, "this build carries no AI assistant (noai)"));
  EXPECT_TRUE(logged(f.logs, "no audio endpoint: audio.opus and audio.mic are not offered"));
  // ConfigDir empty: the data directory holds the configuration.
  EXPECT_TRUE(fs::exists(fs::path(f.opts.DataDir) / "config.json"));
  EXPECT_TRUE(f.tray.HasHandler());
  EXPECT_THAT(f.tray.Shown(), ElementsAre(false));

  (*closer)();
  (*closer)();
  // The state closer ran: the pause handler is gone and the audit log is free again.
  EXPECT_FALSE(f.tray.HasHandler());
  auto recs = f.records();
  EXPECT_THAT(recs, IsEmpty());
}

// A start that fails after the controller exists undoes everything made before, the way the
// closer does: the tray's handler is gone, the runtime takes no more requests for the host, and
// the audit log is closed (it opens again).
TEST(AttachHostTest, AFailedStartUndoesWhatItMade) {
  for (std::string_view failing :
       {"/internal/desktop/account.Service", "/internal/desktop/consentwin.Service",
        "/internal/desktop/keyhook.Service"}) {
    SCOPED_TRACE(failing);
    fixture f;
    ASSERT_NE(f.rt, nullptr);
    f.deps.injector = [](windows::Shield) -> base::Result<std::unique_ptr<input::Injector>> {
      return std::unique_ptr<input::Injector>(std::make_unique<input::FakeInjector>());
    };
    f.app.failBind = std::string(failing);
    auto closer = f.attach();
    ASSERT_FALSE(closer);
    EXPECT_EQ(closer.error().Text(), "create host: bind refused");
    EXPECT_FALSE(f.tray.HasHandler());
    EXPECT_EQ(f.rt->impl().sink.load(), nullptr);
    EXPECT_EQ(f.rt->impl().resetLocked.load(), nullptr);
    EXPECT_THAT(f.records(), IsEmpty());
  }
}

TEST(AttachHostTest, AnInjectorWithoutTheServiceStartsAndClosesAsBefore) {
  fixture f;
  ASSERT_NE(f.rt, nullptr);
  // With input the secure-desktop path is attached; without a dial its probes answer false at
  // once and nothing waits for the service.
  f.deps.injector = [](windows::Shield) -> base::Result<std::unique_ptr<input::Injector>> {
    return std::unique_ptr<input::Injector>(std::make_unique<input::FakeInjector>());
  };
  auto closer = f.attach();
  ASSERT_OK(closer);
  EXPECT_EQ(f.app.bound.size(), 8u);
  EXPECT_FALSE(logged(f.logs, "input injection unavailable"));
  (*closer)();
  (*closer)();
  EXPECT_FALSE(f.tray.HasHandler());
}

TEST(AttachHostTest, AViewerThatCannotBeBuiltFailsTheHostAndClosesWhatItOpened) {
  const base::Error refused = base::Error::New("viewer refused");
  for (bool withFactory : {false, true}) {
    SCOPED_TRACE(withFactory ? "the factory fails" : "no factory");
    fixture f;
    ASSERT_NE(f.rt, nullptr);
    ViewerParts seen;
    if (withFactory) {
      f.opts.NewViewer = [&seen, &refused](const base::Context&,
                                           ViewerParts p) -> base::Result<std::shared_ptr<Viewer>> {
        seen = std::move(p);
        return base::Fail(refused);
      };
    } else {
      f.opts.NewViewer = nullptr;
    }
    auto closer = f.attach();
    ASSERT_FALSE(closer);
    EXPECT_THAT(closer, testing::IsError(withFactory ? refused : ErrNoViewer));
    EXPECT_EQ(closer.error().Text().rfind("create viewer bridge: ", 0), 0u)
        << closer.error().Text();
    EXPECT_THAT(f.app.bound, IsEmpty());
    EXPECT_FALSE(f.tray.HasHandler());
    if (withFactory) {
      // The factory is handed the runtime and the pages' events.
      EXPECT_EQ(seen.Rt, f.rt.get());
      EXPECT_TRUE(seen.Emit);
    }
  }
}

TEST(AttachHostTest, AnAuditFolderOrKeyStoreAloneFailsAndOpensNothing) {
  for (bool dirOnly : {true, false}) {
    SCOPED_TRACE(dirOnly ? "folder alone" : "key store alone");
    fixture f;
    ASSERT_NE(f.rt, nullptr);
    if (dirOnly) {
      f.opts.AuditDir = (f.dir.path() / "support-audit").string();
    } else {
      f.opts.AuditKeystore = std::make_shared<keystore::FakeKeyStore>();
    }
    auto closer = f.attach();
    EXPECT_THAT(closer, testing::IsError(ErrAuditOptions));
    EXPECT_EQ(closer.error().Text(), "audit directory and audit keystore must be set together");
    EXPECT_FALSE(fs::exists(f.opts.DataDir));
    EXPECT_FALSE(fs::exists(f.dir.path() / "support-audit"));
    EXPECT_THAT(f.app.bound, IsEmpty());
    EXPECT_FALSE(f.tray.HasHandler());
  }
}

TEST(AttachHostTest, TheSupportAuditFolderKeepsItsOwnKeyStore) {
  fixture f;
  ASSERT_NE(f.rt, nullptr);
  auto auditKeys = std::make_shared<keystore::FakeKeyStore>();
  f.opts.AuditDir = (f.dir.path() / "support" / "audit").string();
  f.opts.AuditKeystore = auditKeys;
  auto closer = f.attach();
  ASSERT_OK(closer);
  (*closer)();
  EXPECT_TRUE(fs::exists(f.dir.path() / "support" / "audit"));
  EXPECT_FALSE(fs::exists(fs::path(f.opts.DataDir) / "audit"));
  // The audit key went to the audit key store, not the program's.
  EXPECT_THAT(f.keys->Load("audit.hmac"), testing::IsError(keystore::ErrNotFound));
}

TEST(AttachHostTest, OnlyARetentionOtherThan180IsApplied) {
  for (int days : {180, 90}) {
    SCOPED_TRACE(days);
    fixture f;
    ASSERT_NE(f.rt, nullptr);
    f.storeSettings([days](settings::Settings& s) { s.security.audit_retention_days = days; });
    auto closer = f.attach();
    ASSERT_OK(closer);
    (*closer)();
    if (days == 180) {
      EXPECT_THAT(f.retentions, IsEmpty());
    } else {
      EXPECT_THAT(f.retentions, ElementsAre(90));
    }
  }
}

TEST(AttachHostTest, ATamperedNetworkFileStartsWithOneTamperRecord) {
  fixture f;
  ASSERT_NE(f.rt, nullptr);
  ASSERT_OK(fsutil::MkdirAll(f.opts.DataDir, 0700));
  ASSERT_OK(fsutil::WriteFileAtomic(fs::path(f.opts.DataDir) / "network.json",
                                    R"({"paused_incoming":false,"mac":"00"})", 0600));
  auto closer = f.attach();
  ASSERT_OK(closer);
  (*closer)();
  EXPECT_TRUE(logged(f.logs, "connection preferences"));
  int tamper = 0;
  for (const auto& e : f.records()) {
    if (e.Event != "settings.tamper") continue;
    tamper++;
    auto it = e.Fields.find("setting");
    ASSERT_NE(it, e.Fields.end());
    EXPECT_EQ(std::get<std::string>(it->second.v), "network.json");
    EXPECT_NE(e.Fields.find("reason"), e.Fields.end());
  }
  EXPECT_EQ(tamper, 1);
}

// ---- the pause switch

TEST(PauseSwitchTest, PausingStoresAndEmitsTheWholePreferences) {
  fixture f;
  ASSERT_NE(f.rt, nullptr);
  auto b = f.base();
  ASSERT_OK(b);
  f.tray.Click(true);
  EXPECT_TRUE((*b)->paused());
  EXPECT_THAT(f.tray.Shown(), ElementsAre(false, true));
  auto ev = f.app.Events("host:network");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].second,
            R"({"paused_incoming":true,"force_turn":false,"proxy_mode":"none","proxy_url":""})");
  b->reset();
}

TEST(PauseSwitchTest, UnpausingUnderInputControlIsRefusedAndTheCheckboxReturns) {
  fixture f;
  ASSERT_NE(f.rt, nullptr);
  auto b = f.base();
  ASSERT_OK(b);
  f.tray.Click(true);
  ASSERT_EQ(f.app.Events("host:network").size(), 1u);
  (*b)->lock->Set([] { return true; });
  f.tray.Click(false);
  EXPECT_TRUE((*b)->paused());
  EXPECT_THAT(f.tray.Shown(), ElementsAre(false, true, true));
  EXPECT_EQ(f.app.Events("host:network").size(), 1u);
  EXPECT_TRUE(logged(f.logs, "store the pause switch"));
  // The page's change reaches the checkbox too.
  netprefs::Prefs p;
  p.paused_incoming = false;
  (*b)->networkChanged(p);
  EXPECT_EQ(f.tray.Shown().back(), false);
  b->reset();
}

// ---- closers

// An owner's teardown is its handles' destruction: newest first, each once, and a teardown
// that throws stops no other.
TEST(UndoTest, AnOwnersPartsGoNewestFirstAndOnce) {
  std::vector<std::string> ran;
  {
    struct owner {
      undo state;
      undo beacons;
      undo clipboard;
    } o;
    o.state = undo([&] { ran.push_back("state"); });
    o.beacons = undo([&] { ran.push_back("beacons"); });
    o.clipboard = undo([&] {
      ran.push_back("clipboard");
      throw std::runtime_error("a teardown that throws stops no other");
    });
  }
  EXPECT_THAT(ran, ElementsAre("clipboard", "beacons", "state"));

  // Replacing a handle runs what it held at once, and only once.
  ran.clear();
  {
    undo u([&] { ran.push_back("first"); });
    u = undo([&] { ran.push_back("second"); });
    EXPECT_THAT(ran, ElementsAre("first"));
  }
  EXPECT_THAT(ran, ElementsAre("first", "second"));
}

// ---- names, versions, languages

TEST(HostNameTest, SanitizeName) {
  const std::string seventy(70, 'x');
  struct tc {
    std::string in, want;
  } cases[] = {
      {"  a\tb  ", "ab"},
      {seventy, std::string(64, 'x')},
      {"\t \x01\x7f ", ""},
      {"Büro\xff PC", "Büro\xEF\xBF\xBD PC"},  // a stray byte counts as U+FFFD, printable
      {std::string(63, 'y') + " z", std::string(63, 'y')},  // the 65th printable ends it
      {"\u3000Name\u3000", "Name"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeName(c.in), c.want) << c.in;
}

TEST(HostNameTest, FallsBackToTheComputerNameThenTheProduct) {
  auto name = [](base::Result<std::string> r) { return [r] { return r; }; };
  EXPECT_EQ(hostName(" Desk ", name(std::string("box"))), "Desk");
  EXPECT_EQ(hostName(" \x02 ", name(std::string("box\n"))), "box");
  EXPECT_EQ(hostName("", name(std::string(" "))), "Kestrova");
  EXPECT_EQ(hostName("", name(base::Fail(base::Error::New("no name")))), "Kestrova");
  EXPECT_EQ(hostName("", nullptr), "Kestrova");
}

TEST(BeaconTest, VersionAndPlatformTables) {
  struct tc {
    std::string in, want;
  } versions[] = {{"1.1.0-rc.3", "1.1.0"}, {"dev", "0.0.0"},         {"1.2", "0.0.0"},
                  {"v1.2.3", "0.0.0"},     {"10.20.30", "10.20.30"}, {"12345.1.1", "0.0.0"}};
  for (const auto& c : versions) EXPECT_EQ(beaconVersion(c.in), c.want) << c.in;
  struct pc {
    std::string in, want;
  } platforms[] = {{"Windows", "windows"}, {"linux", "linux"}, {"MacOS", "macos"},
                   {"android", "android"}, {"WEB", "web"},     {"freebsd", "other"},
                   {"", "other"}};
  for (const auto& c : platforms) EXPECT_EQ(beaconPlatform(c.in), c.want) << c.in;
}

TEST(BeaconTest, WithoutASignalingClientNoBeaconIsSent) {
  fixture f;
  ASSERT_NE(f.rt, nullptr);
  runtimeBeacons sink(*f.rt);
  EXPECT_EQ(sink.interval(), base::Duration{});
  kep::SessionBeacon b;
  EXPECT_THAT(sink.SendBeacon(base::Context::Background(), b), testing::IsError(ErrNoBeaconClient));
  EXPECT_EQ(ErrNoBeaconClient.Text(), "app: beacon without a signaling client");
}

TEST(IndicatorLangTest, TheSystemIsAskedOnlyWithoutASetting) {
  int asked = 0;
  auto sys = [&asked] {
    asked++;
    return std::string("ru");
  };
  EXPECT_EQ(indicatorLang("en-US", sys), service::Lang::kEnglish);
  EXPECT_EQ(asked, 0);
  // A hidden language reads as English, wherever it comes from.
  EXPECT_EQ(indicatorLang("", sys), service::Lang::kEnglish);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(indicatorLang("", nullptr), service::Lang::kEnglish);
}

// ---- the annotation monitors

TEST(MonitorCacheTest, IndicesGiveTheListAndAreEnumeratedOnceASecond) {
  base::FakeClock clock;
  int calls = 0;
  bool fail = false;
  monitorCache cache(
      [&]() -> base::Result<std::vector<capture::Monitor>> {
        calls++;
        if (fail) return base::Fail(capture::ErrUnavailable);
        capture::Monitor a;
        a.Index = 0;
        a.W = 1920;
        a.H = 1080;
        capture::Monitor c;
        c.Index = 2;
        c.X = 1920;
        c.W = 1280;
        c.H = 1024;
        return std::vector<capture::Monitor>{c, a};
      },
      clock);
  auto list = cache.Monitors();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], (annotate::Rect{0, 0, 1920, 1080}));
  EXPECT_TRUE(list[1].Empty());
  EXPECT_EQ(list[2], (annotate::Rect{1920, 0, 3200, 1024}));
  clock.Advance(std::chrono::milliseconds(999));
  EXPECT_EQ(cache.Monitors().size(), 3u);
  EXPECT_EQ(calls, 1);
  fail = true;
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(cache.Monitors().size(), 3u);  // the failure keeps the list
  EXPECT_EQ(calls, 2);
}

TEST(MonitorCacheTest, EmptyUntilTheFirstSuccess) {
  base::FakeClock clock;
  monitorCache cache(
      []() -> base::Result<std::vector<capture::Monitor>> {
        return base::Fail(capture::ErrUnavailable);
      },
      clock);
  EXPECT_THAT(cache.Monitors(), IsEmpty());
}

// ---- encoders

TEST(NewEncodersTest, RegistersBothFactoriesAndNeedsNoDownloadWithTheSystemLibrary) {
  testing::TempDir dir;
  base::Logger log(std::make_shared<base::MemorySink>());
  int asked = 0;
  auto ask = [&asked](const base::Context&, const openh264::Notice&) -> base::Result<bool> {
    asked++;
    return false;
  };
  auto where = [&dir] { return base::Result<fs::path>(dir.path() / "openh264"); };
  for (bool system : {true, false}) {
    SCOPED_TRACE(system);
    auto enc = newEncoders(
        ask, [] { return false; }, log, where, [system] { return system; });
    ASSERT_OK(enc);
    std::vector<std::string> names;
    for (const auto& f : enc->Registry->Factories("video/H264")) names.push_back(f.Name);
    EXPECT_THAT(names, ElementsAre("mf-h264", "openh264"));
    base::Error ensured = enc->Ensure(base::Context::Background());
    if (system) {
      EXPECT_OK(ensured);
    } else {
      EXPECT_TRUE(static_cast<bool>(ensured));  // no download is pinned for this system
    }
  }
  EXPECT_EQ(asked, 0);
  auto bad = newEncoders(ask, nullptr, log, [] {
    return base::Result<fs::path>(base::Fail(base::Error::New("no cache folder")));
  });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "OpenH264 directory: no cache folder");
}

// ---- the guard

struct recordingSink final : guard::RectSink {
  void SetRect(guard::Handle, const guard::Kind&, const guard::Rect&) override {}
  void RemoveRect(guard::Handle) override {}
};

winhook::KeyboardRecord key(uint32_t vk, uint32_t flags = 0) {
  winhook::KeyboardRecord r;
  r.vk = vk;
  r.flags = flags;
  return r;
}

TEST(GuardHandleTest, TwoEmergencyPressesKeepOneToken) {
  winhook::FakeSys sys;
  hookShare share(base::Context::Background(), winhook::Options{},
                  [&sys](const base::Context& c) { return winhook::internal::start(c, 0, &sys); });
  guard::FakeWindows wins;
  recordingSink sink;
  auto g = startGuard(base::Context::Background(), share, sink, &wins);
  ASSERT_OK(g);
  auto& handle = **g;
  for (uint32_t vk : {0xA2u, 0xA4u, 0xA0u}) sys.Key(key(vk));
  sys.Key(key(0x7B));
  sys.Key(key(0x7B, 0x80));
  // The forwarder takes the first press before the second comes.
  for (int i = 0; i < 500 && handle.Emergency().Len() == 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(handle.Emergency().Len(), 1u);
  sys.Key(key(0x7B));
  sys.Key(key(0x7B, 0x80));
  // The forwarder has taken the second press when the guard's own queue is empty again.
  auto* inner = dynamic_cast<guardHandle*>(&handle);
  ASSERT_NE(inner, nullptr);
  for (int i = 0; i < 500; i++) {
    if (handle.Errors().Len() == 0 && handle.Emergency().Len() == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(handle.Emergency().Len(), 1u);
  handle.Close();
  handle.Close();
  // The token that waited is still there; then the queue is closed.
  EXPECT_OK(handle.Emergency().Recv(base::Context::Background()));
  EXPECT_THAT(handle.Emergency().Recv(base::Context::Background()),
              testing::IsError(base::ErrQueueClosed));
}

TEST(GuardHandleTest, AFailedStartLetsGoOfTheEngine) {
  int starts = 0;
  hookShare share(base::Context::Background(), winhook::Options{},
                  [&starts](const base::Context&) -> base::Result<std::unique_ptr<winhook::Hook>> {
                    starts++;
                    return base::Fail(base::Error::New("no engine"));
                  });
  recordingSink sink;
  guard::FakeWindows wins;
  auto g = startGuard(base::Context::Background(), share, sink, &wins);
  EXPECT_FALSE(g);
  EXPECT_EQ(starts, 1);
}

// ---- the calling window and the protected folders

TEST(CallerTest, OnlyTheMainWindowIsAnExtraTrustCaller) {
  webview::CallContext main{base::Context::Background(), "main"};
  webview::CallContext session{base::Context::Background(), "session-1"};
  EXPECT_TRUE(callerIsMainWindow(withCaller(main)));
  EXPECT_FALSE(callerIsMainWindow(withCaller(session)));
  EXPECT_FALSE(callerIsMainWindow(base::Context::Background()));
}

TEST(CallerTest, ASessionWindowCannotBeginExtraTrust) {
  fixture f;
  ASSERT_NE(f.rt, nullptr);
  auto closer = f.attach();
  ASSERT_OK(closer);
  auto w = f.app.app.NewWindow(webview::WindowOptions{.name = "session-1"});
  ASSERT_OK(w);
  auto* fw = dynamic_cast<webview::FakeWindow*>(w->get());
  ASSERT_NE(fw, nullptr);
  const std::string reply = fw->PageCall("/internal/desktop/host.Service.BeginExtraTrust",
                                         R"(["AAAAAAAAAAAAAAAAAAAAAA"])");
  EXPECT_NE(reply.find("extra_trust."), std::string::npos) << reply;
  EXPECT_EQ(reply.find("\"token\""), std::string::npos) << reply;
  (*closer)();
}

// The panel's Stop goes to the session host the wiring made: a session it does not know is
// named as such, not as a host that is not running.
TEST(AttachHostTest, ThePanelsStopReachesTheSessionHost) {
  fixture f;
  ASSERT_NE(f.rt, nullptr);
  auto closer = f.attach();
  ASSERT_OK(closer);
  auto w = f.app.app.NewWindow(webview::WindowOptions{.name = "main"});
  ASSERT_OK(w);
  auto* fw = dynamic_cast<webview::FakeWindow*>(w->get());
  ASSERT_NE(fw, nullptr);
  const std::string reply = fw->PageCall("/internal/desktop/host.Panel.CancelTransfer",
                                         R"(["AAAAAAAAAAAAAAAAAAAAAA","0123456789abcdef"])");
  EXPECT_NE(reply.find("cancel transfer: consent: unknown session"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("not running"), std::string::npos) << reply;
  (*closer)();
}

TEST(ForbiddenFoldersTest, TheSecretFoldersAreAddedOnceAndAreSensitive) {
  HostOptions o;
  o.KeystoreDir = "/home/u/.local/share/Kestrova";
  o.SupportDir = "/home/u/.local/share/Kestrova-Support/";
  auto f = forbiddenFolders("/home/u/.config/Kestrova", o, "/home/u/.local/share/kestrova/sealer");
  EXPECT_THAT(f, ElementsAre("/home/u/.config/Kestrova", "/home/u/.local/share/Kestrova",
                             "/home/u/.local/share/kestrova/sealer",
                             "/home/u/.local/share/Kestrova-Support"));
  o.KeystoreDir = "relative/keys";
  o.SupportDir = "";
  EXPECT_THAT(forbiddenFolders("/data", o, "/data/"), ElementsAre("/data"));

  auto sensitive = sensitiveIn(f);
  EXPECT_TRUE(sensitive("/home/u/.local/share/Kestrova/device.key"));
  EXPECT_TRUE(sensitive("/home/u/.local/share/kestrova/sealer"));
  EXPECT_TRUE(sensitive("/home/u/.local/share/Kestrova-Support/audit/x/../y"));
  EXPECT_FALSE(sensitive("/home/u/.local/share/Kestrova2"));
  EXPECT_FALSE(sensitive("/home/u/Documents"));
  EXPECT_FALSE(sensitive("relative"));
}

}  // namespace
}  // namespace kestrova::app::internal
