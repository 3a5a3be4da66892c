#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "agent/consent/engine_test_util.h"
#include "agent/fs/xfer/fake.h"
#include "agent/session/control/control.h"
#include "agent/session/control/control_test_util.h"
#include "agent/session/control/fake.h"
#include "agent/session/featfakes_test.h"
#include "agent/session/files_internal.h"
#include "base/clock.h"
#include "kep/control.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"

namespace kestrova::session::internal {
namespace {

using kestrova::testing::IsError;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct violationRec {
  std::string code;
  std::string path;
  friend bool operator==(const violationRec&, const violationRec&) = default;
};

struct filesRig {
  kestrova::testing::TempDir dir;
  engineRig eng;
  recPort port;
  filesAdapter adapter;
  recSink sink;
  std::mutex mu;
  std::vector<violationRec> violations;
  std::vector<std::string> records;
  std::unique_ptr<sessionFiles> files;

  explicit filesRig(std::function<void(filesDeps&)> tweak = {}) {
    std::filesystem::create_directories(dir / "data");
    std::filesystem::create_directories(dir / "home" / "docs");
    filesDeps d;
    d.sid = eng.sid;
    d.peerID = "123456789";
    d.engine = eng.engine.get();
    d.cfg.DataDir = (dir / "data").string();
    d.cfg.Home = (dir / "home").string();
    d.cfg.DefaultDir = [this]() -> base::Result<std::string> { return (dir / "home").string(); };
    d.bitrate = [] { return int64_t{8'000'000}; };
    d.channels = [](std::string_view) -> base::Result<xfer::ChannelPtr> {
      return std::make_shared<xfer::fake::Channel>();
    };
    d.emit = sink.emit();
    d.record = [this](const audit::Event& e) {
      std::lock_guard lock(mu);
      records.emplace_back(e.EventName());
      if (const auto* v = dynamic_cast<const audit::ProtocolViolation*>(&e)) {
        violations.push_back({v->Code.value, v->Path});
      }
    };
    if (tweak) tweak(d);
    files = std::make_unique<sessionFiles>(std::move(d));
  }
  std::vector<violationRec> Violations() {
    std::lock_guard lock(mu);
    return violations;
  }
};

const control::ScopeError* scopeErr(const base::Error& err) {
  return base::As<control::ScopeError>(err);
}

TEST(SessionFiles, BeforeTheServiceRunsMessagesAreDroppedAndBrowsingIsInternal) {
  filesRig r;
  kep::CtlFSList list;
  list.rid = 4;
  list.path = "/";
  r.adapter.Handle(list);
  auto scope = r.adapter.BrowseScope(base::Context::Background(), kep::Scope{.path = "/"});
  ASSERT_FALSE(scope);
  const auto* se = scopeErr(scope.error());
  ASSERT_NE(se, nullptr) << scope.error().Text();
  EXPECT_EQ(se->Code, kep::CodeInternal);
  EXPECT_FALSE(se->Strike);
  EXPECT_EQ(se->Err.Text(), "file service not ready");
  EXPECT_FALSE(r.files->acceptFile("0123456789abcdef", std::make_shared<xfer::fake::Channel>()));
  EXPECT_EQ(r.files->fileRate(), 0);
  EXPECT_THAT(r.files->cancelTransfer("0123456789abcdef"), IsError(ErrNoSuchTransfer));
  EXPECT_THAT(r.port.sent, IsEmpty());
  EXPECT_THAT(r.port.errors, IsEmpty());
}

TEST(SessionFiles, CancelTransferNamesTheUnknownSessionOrTransfer) {
  filesRig r;
  EXPECT_THAT(cancelTransfer(false, nullptr, "0123456789abcdef"),
              IsError(consent::ErrUnknownSession));
  EXPECT_THAT(cancelTransfer(true, nullptr, "0123456789abcdef"), IsError(ErrNoSuchTransfer));
  ASSERT_OK(r.files->startFiles(r.port, r.adapter));
  EXPECT_THAT(cancelTransfer(true, r.files.get(), "0123456789abcdef"), IsError(ErrNoSuchTransfer));
  r.files->close();
  r.files->close();
  EXPECT_THAT(cancelTransfer(true, r.files.get(), "0123456789abcdef"), IsError(ErrNoSuchTransfer));
}

TEST(SessionFiles, StartedServiceResolvesScopesAndAuditsPathGateViolations) {
  filesRig r;
  ASSERT_OK(r.files->startFiles(r.port, r.adapter));
  EXPECT_EQ(r.adapter.service(), r.files->service());
  EXPECT_EQ(r.files->startFiles(r.port, r.adapter).Text(), "file service already started");

  const std::string docs = std::filesystem::canonical(r.dir / "home" / "docs").string();
  auto ok = r.adapter.BrowseScope(base::Context::Background(),
                                  kep::Scope{.path = docs, .recursive = true});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->scope.Path, docs);
  EXPECT_TRUE(ok->scope.Recursive);
  EXPECT_FALSE(ok->Network);
  auto roots = r.adapter.BrowseScope(base::Context::Background(), std::nullopt);
  ASSERT_TRUE(roots);
  EXPECT_TRUE(roots->scope.Roots);

  // A malformed path: a strike with "bad_request", and the gate's violation in the audit log
  // with the path as the viewer sent it.
  const std::string sneaky = docs + "/../../etc";
  auto bad = r.adapter.BrowseScope(base::Context::Background(), kep::Scope{.path = sneaky});
  ASSERT_FALSE(bad);
  const auto* se = scopeErr(bad.error());
  ASSERT_NE(se, nullptr) << bad.error().Text();
  EXPECT_EQ(se->Code, kep::CodeBadRequest);
  EXPECT_TRUE(se->Strike);
  EXPECT_TRUE(base::Is(bad.error(), kep::ErrBadMessage));
  EXPECT_THAT(r.Violations(), ElementsAre(violationRec{"path_dotdot", sneaky}));

  // A missing folder is no violation and no strike.
  auto gone =
      r.adapter.BrowseScope(base::Context::Background(), kep::Scope{.path = docs + "/missing"});
  ASSERT_FALSE(gone);
  ASSERT_NE(scopeErr(gone.error()), nullptr);
  EXPECT_EQ(scopeErr(gone.error())->Code, kep::CodeNotFound);
  EXPECT_FALSE(scopeErr(gone.error())->Strike);
  EXPECT_EQ(r.Violations().size(), 1u);

  // Messages now reach the service, which answers through the handler.
  r.eng.grant(kep::CapFsBrowse);
  consent::internal::EngineTest::AddGrant(
      *r.eng.engine, r.eng.sid,
      {kep::CapFsBrowse, consent::Scope{.Roots = true}, kep::PermModeSession}, false, "");
  kep::CtlFSRoots q;
  q.rid = 9;
  r.adapter.Handle(q);
  EXPECT_TRUE(r.port.WaitSent(kep::CtlFSRootsResult::kType));

  EXPECT_FALSE(r.files->acceptFile("0123456789abcdef", std::make_shared<xfer::fake::Channel>()));
  EXPECT_EQ(r.files->fileRate(), 1'000'000);
}

TEST(SessionFiles, StartFailuresNameTheirStep) {
  filesRig noData([](filesDeps& d) { d.cfg.DataDir.clear(); });
  base::Error err = noData.files->startFiles(noData.port, noData.adapter);
  EXPECT_THAT(err, IsError(xfer::ErrDataDirRequired));
  EXPECT_EQ(err.Text(), "file service: xfer: Quarantine.DataDir is required");
  EXPECT_EQ(noData.adapter.service(), nullptr);

  // Without an estimate there is no pacing.
  filesRig noPeer([](filesDeps& d) { d.bitrate = nullptr; });
  ASSERT_OK(noPeer.files->startFiles(noPeer.port, noPeer.adapter));
  EXPECT_EQ(noPeer.files->fileRate(), 0);
}

TEST(SessionFiles, ThePeerAndChannelAdaptersWrapTheirFailures) {
  recPort port;
  filesPeer peer(port);
  port.sendErr = control::ErrNotNegotiated;
  kep::CtlFSRoots m;
  base::Error err = peer.Send(base::Context::Background(), m);
  EXPECT_THAT(err, IsError(control::ErrNotNegotiated));
  EXPECT_EQ(err.Text(), "ke.control: control: feature not negotiated");
  peer.Strike("file.offer", kep::CodeBadRequest);
  peer.SendError(7, kep::CodeNotFound);
  EXPECT_THAT(port.Notes(),
              ElementsAre(note{true, control::AuditBadRequest, "file.offer", "bad_request"}));
  EXPECT_EQ(port.errors.size(), 1u);
  EXPECT_EQ(port.errors[0].first, std::optional<int64_t>(7));

  filesChans chans([](std::string_view) -> base::Result<xfer::ChannelPtr> {
    return base::Fail(rtc::ErrNotVerified);
  });
  auto ch = chans.CreateFileChannel("0123456789abcdef");
  ASSERT_FALSE(ch);
  EXPECT_THAT(ch.error(), IsError(rtc::ErrNotVerified));
  EXPECT_EQ(ch.error().Text(), "file channel: rtc: remote DTLS fingerprint not verified");
}

TEST(SessionFiles, OnlyPathGateViolationsAreAudited) {
  std::vector<violationRec> got;
  canonAudit a([&](const audit::Event& e) {
    const auto* v = dynamic_cast<const audit::ProtocolViolation*>(&e);
    ASSERT_NE(v, nullptr) << e.EventName();
    got.push_back({v->Code.value, v->Path});
  });
  a.Record({std::string(canon::kEventListSkipped), "", "/home/u", 3});
  a.Record({std::string(canon::kEventViolation), "sensitive", "/etc/shadow", 0});
  a.Record({std::string(canon::kEventViolation), "", "/x", 0});
  EXPECT_THAT(got,
              ElementsAre(violationRec{"sensitive", "/etc/shadow"}, violationRec{"unknown", "/x"}));
  canonAudit none(nullptr);
  none.Record({std::string(canon::kEventViolation), "sensitive", "/etc/shadow", 0});
}

TEST(SessionFiles, FileEventsCarryTheFlagsOfTheirKind) {
  xfer::Event base;
  base.XferID = "0123456789abcdef";
  base.Name = "report.pdf";
  base.Path = "/home/u/Downloads/report.pdf";
  base.Size = 1234;
  base.SHA256 = std::string(64, 'a');
  base.Class = danger::ClassMacro;
  base.Mismatch = true;
  base.Open = true;
  base.Code = kep::Code("hash_mismatch");
  base.Upload = true;
  base.Done = 600;
  base.ByOwner = true;
  base.Mark = quarantine::NoMOTW;
  const base::Error cause = base::Error::New("disk full");
  base.Err = cause;

  auto with = [&](xfer::EventKind k) {
    xfer::Event e = base;
    e.Kind = k;
    return fileEvent(e);
  };
  auto flags = [](const FileReport& r) {
    return std::vector<bool>{r.Received, r.Failed, r.Started, r.Progress, r.Upload, r.ByOwner};
  };
  const struct {
    xfer::EventKind kind;
    std::vector<bool> flags;  // Received, Failed, Started, Progress, Upload, ByOwner
    int64_t done;
    std::string mark;
  } cases[] = {
      {xfer::EventReceived, {true, false, false, false, false, false}, 0, "no_motw"},
      {xfer::EventDelivered, {false, false, false, false, false, false}, 0, ""},
      {xfer::EventFailed, {false, true, false, false, true, true}, 0, ""},
      {xfer::EventStarted, {false, false, true, false, true, false}, 0, ""},
      {xfer::EventProgress, {false, false, false, true, true, false}, 600, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    Event ev = with(c.kind);
    EXPECT_EQ(ev.Kind, EventFile);
    EXPECT_THAT(ev.Err, IsError(cause));
    ASSERT_TRUE(ev.File);
    const FileReport& r = *ev.File;
    EXPECT_EQ(flags(r), c.flags);
    EXPECT_EQ(r.Done, c.done);
    EXPECT_EQ(r.Mark, c.mark);
    EXPECT_EQ(r.XferID, base.XferID);
    EXPECT_EQ(r.Name, base.Name);
    EXPECT_EQ(r.Path, base.Path);
    EXPECT_EQ(r.Size, 1234);
    EXPECT_EQ(r.SHA256, base.SHA256);
    EXPECT_EQ(r.Class, "macro");
    EXPECT_TRUE(r.Mismatch);
    EXPECT_TRUE(r.Open);
    EXPECT_EQ(r.Code, "hash_mismatch");
  }

  // The mark names only the three results; the class name falls back to "unknown".
  xfer::Event odd = base;
  odd.Kind = xfer::EventReceived;
  odd.Mark = quarantine::Result{9};
  odd.Class = danger::Class{7};
  Event ev = fileEvent(odd);
  EXPECT_EQ(ev.File->Mark, "");
  EXPECT_EQ(ev.File->Class, "unknown");
  odd.Mark = quarantine::Marked;
  EXPECT_EQ(fileEvent(odd).File->Mark, "marked");
  odd.Mark = quarantine::ModeOnly;
  EXPECT_EQ(fileEvent(odd).File->Mark, "mode_only");
}

// ---- the file service behind the real control handler ----

// Consent windows that stay open until the test answers them.
class heldPrompter final : public consent::Prompter {
 public:
  base::Error Open(const consent::Prompt& p) override {
    std::lock_guard lock(mu_);
    opened_.push_back(p);
    cv_.notify_all();
    return {};
  }
  void Close(const consent::PromptID&) override {}
  std::optional<consent::Prompt> WaitOpened() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !opened_.empty(); })) {
      return std::nullopt;
    }
    return opened_.back();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<consent::Prompt> opened_;
};

std::string ctlTypeOf(const std::string& msg) {
  auto p = msg.find("\"t\":\"");
  if (p == std::string::npos) return "?";
  p += 5;
  return msg.substr(p, msg.find('"', p) - p);
}

// The session's wiring of file transfer: a real consent engine, control handler and file
// service, the handler's channel a recorder, the viewer's side the test.
struct liveFilesRig {
  kestrova::testing::TempDir dir;
  base::FakeClock promptClock;  // the consent window's decision delay
  base::FakeClock clock;        // the handler's and the file service's timers
  heldPrompter prompter;
  std::unique_ptr<consent::Engine> engine;
  consent::SessionID sid{{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}};
  std::unique_ptr<control::EnginePolicy> policy;
  control::FakeScreens screens;
  control::FakeVideo video;
  control::FakeSender sender;
  filesAdapter adapter;
  recSink sink;
  std::unique_ptr<control::Handler> h;
  std::unique_ptr<handlerPort> port;
  std::unique_ptr<sessionFiles> files;

  liveFilesRig() {
    std::filesystem::create_directories(dir / "data");
    std::filesystem::create_directories(dir / "home");
    consent::Config ec;
    ec.prompter = &prompter;
    ec.clock = &promptClock;
    engine = std::move(*consent::Engine::New(std::move(ec)));
    consent::PeerInfo peer;
    peer.PeerID = "123456789";
    peer.Status = consent::PeerKnown;
    consent::internal::EngineTest::Admit(*engine, sid, peer, {kep::CapScreenView});
    policy = std::make_unique<control::EnginePolicy>(*engine);

    control::Config cc;
    cc.SID = sid;
    cc.Features = {kep::Feature("video.h264"), kep::Feature("file.v1")};
    cc.Send = sender.Func();
    cc.policy = policy.get();
    cc.screens = &screens;
    cc.video = &video;
    cc.files = &adapter;
    cc.clock = &clock;
    h = std::move(*control::Handler::New(std::move(cc)));
    port = std::make_unique<handlerPort>(*h);

    filesDeps d;
    d.sid = sid;
    d.peerID = peer.PeerID;
    d.engine = engine.get();
    d.cfg.DataDir = (dir / "data").string();
    d.cfg.Home = (dir / "home").string();
    d.cfg.DefaultDir = [this]() -> base::Result<std::string> { return (dir / "home").string(); };
    d.channels = [](std::string_view) -> base::Result<xfer::ChannelPtr> {
      return std::make_shared<xfer::fake::Channel>();
    };
    d.emit = sink.emit();
    d.clock = &clock;
    files = std::make_unique<sessionFiles>(std::move(d));
  }
  // Torn down in the session's order: the file side, then the handler, then the engine.
  ~liveFilesRig() {
    files->close();
    h->Close(base::Context::Background());
    base::IgnoreError(engine->Close(), "the test is over");
  }

  // Starts the file service and the handler, and says the viewer's hello.
  void start() {
    ASSERT_OK(files->startFiles(*port, adapter));
    ASSERT_OK(h->Open());
    h->HandleMessage(
        R"({"t":"hello","proto":"kep/1","role":"viewer","features":["video.h264","file.v1"],)"
        R"("app":{"name":"K","version":"1","platform":"linux"}})");
  }
  void viewer(const kep::ControlMessage& m) { h->HandleMessage(*kep::MarshalControl(m)); }
  // Waits (real time, bounded) until a message of type was sent; the message.
  std::optional<std::string> waitSent(std::string_view type) {
    std::unique_lock lock(sender.mu);
    std::optional<std::string> got;
    sender.cv.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const auto& m : sender.sent) {
        if (ctlTypeOf(m) == type) got = m;
      }
      return got.has_value();
    });
    return got;
  }
  // Allows the open upload prompt once (into the default folder, the home folder here).
  void allowUpload() {
    auto p = prompter.WaitOpened();
    ASSERT_TRUE(p.has_value()) << "no upload prompt";
    ASSERT_OK(engine->MarkShown(p->ID));
    ASSERT_OK(engine->MarkFocused(p->ID));
    promptClock.Advance(consent::kDecisionDelayStrict);
    ASSERT_OK(engine->Reply(consent::PromptReply{p->ID, kep::DecisionAllowOnce, std::nullopt}));
  }
};

// A viewer's "file.done" whose size is not the offer's makes the file service answer
// "file.error" from inside Handle, on the handler's loop. That transfer ends; the session
// answers its pings and ends when asked.
TEST(SessionFilesLive, AMismatchedDoneEndsTheTransferNotTheSession) {
  const struct {
    const char* name;
    int64_t offered;  // an empty-file offer completes at once; a sized one is still bound
  } cases[] = {{"empty", 0}, {"bound", 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    liveFilesRig r;
    ASSERT_NO_FATAL_FAILURE(r.start());

    const std::string id = "0123456789abcdef";
    kep::CtlFileOffer offer;
    offer.rid = 1;
    offer.xfer_id = id;
    offer.name = "notes.txt";
    offer.size = c.offered;
    r.viewer(offer);
    r.allowUpload();
    auto decision = r.waitSent(kep::CtlFileDecision::kType);
    ASSERT_TRUE(decision.has_value());
    EXPECT_THAT(*decision, ::testing::HasSubstr(R"("decision":"allow_once")"));
    if (c.offered > 0) {
      ASSERT_TRUE(r.files->acceptFile(id, std::make_shared<xfer::fake::Channel>()));
    }

    kep::CtlFileDone done;
    done.xfer_id = id;
    done.size = c.offered + 5;
    done.sha256 = std::string(64, 'a');
    r.viewer(done);
    auto failed = r.waitSent(kep::CtlFileError::kType);
    ASSERT_TRUE(failed.has_value()) << "the transfer did not end";
    EXPECT_EQ(*failed, R"({"t":"file.error","xfer_id":")" + id +
                           R"(","code":"hash_mismatch","message":"hash_mismatch"})");

    // The loop is free: a ping gets its pong, and End returns having told the viewer.
    r.h->HandleMessage(R"({"t":"ping","ts":7})");
    EXPECT_TRUE(r.waitSent("pong").has_value()) << "the control loop is stuck";
    ASSERT_TRUE(control::internal::HandlerTest::WaitIdle(*r.h)) << "the control loop is stuck";
    EXPECT_FALSE(r.h->Done().Done());
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), r.clock, base::seconds(1));
    EXPECT_OK(r.h->End(ctx, kep::EndUser));
    cancel();
    EXPECT_TRUE(r.waitSent("session.end").has_value());
    EXPECT_TRUE(r.h->Done().WaitFor(std::chrono::seconds(10)));
  }
}

// The desktop's Stop ends a running upload with notice to the viewer; a second Stop finds
// nothing to stop.
TEST(SessionFilesLive, TheDesktopStopsARunningUpload) {
  liveFilesRig r;
  ASSERT_NO_FATAL_FAILURE(r.start());
  const std::string id = "00000000000000aa";
  kep::CtlFileOffer offer;
  offer.rid = 2;
  offer.xfer_id = id;
  offer.name = "big.bin";
  offer.size = 4096;
  r.viewer(offer);
  r.allowUpload();
  ASSERT_TRUE(r.waitSent(kep::CtlFileDecision::kType).has_value());
  ASSERT_TRUE(r.files->acceptFile(id, std::make_shared<xfer::fake::Channel>()));

  EXPECT_OK(cancelTransfer(true, r.files.get(), id));
  auto cancelled = r.waitSent(kep::CtlFileCancel::kType);
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_THAT(*cancelled, ::testing::HasSubstr(id));
  EXPECT_THAT(cancelTransfer(true, r.files.get(), id), IsError(ErrNoSuchTransfer));
  EXPECT_FALSE(r.h->Done().Done());
}

}  // namespace
}  // namespace kestrova::session::internal
