#include "agent/fs/xfer/xfer.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/fs/xfer/fake.h"
#include "agent/fs/xfer/xfer_internal.h"
#include "platform/crypto/crypto.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"
#include "testing/test_clock.h"

namespace kestrova::xfer {
namespace {

namespace fs = std::filesystem;
using internal::ServiceAccess;
using testing::IsError;

class NoSensitive : public canon::Sensitive {
 public:
  bool SensitivePath(std::string_view) const override { return false; }
};

// Keeps copies of the audit records of the file service.
class AuditLog {
 public:
  void Record(const audit::Event& e) {
    std::lock_guard l(mu_);
    std::shared_ptr<audit::Event> c;
    if (auto p = dynamic_cast<const audit::FileOffer*>(&e))
      c = std::make_shared<audit::FileOffer>(*p);
    if (auto p = dynamic_cast<const audit::FileDone*>(&e))
      c = std::make_shared<audit::FileDone>(*p);
    if (auto p = dynamic_cast<const audit::FileError*>(&e))
      c = std::make_shared<audit::FileError>(*p);
    if (auto p = dynamic_cast<const audit::FileCancel*>(&e))
      c = std::make_shared<audit::FileCancel>(*p);
    if (auto p = dynamic_cast<const audit::FileRequest*>(&e))
      c = std::make_shared<audit::FileRequest>(*p);
    if (auto p = dynamic_cast<const audit::FSList*>(&e)) c = std::make_shared<audit::FSList>(*p);
    if (auto p = dynamic_cast<const audit::FSRoots*>(&e)) c = std::make_shared<audit::FSRoots>(*p);
    events_.push_back(c);
    cv_.notify_all();
  }
  // The service audits on its own task, possibly after the reply the test waited for went out.
  template <class T>
  std::vector<T> WaitOf(size_t n) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, std::chrono::seconds(10), [&] { return count<T>() >= n; });
    l.unlock();
    return Of<T>();
  }
  template <class T>
  std::vector<T> Of() {
    std::lock_guard l(mu_);
    std::vector<T> out;
    for (auto& e : events_) {
      if (auto p = dynamic_cast<const T*>(e.get())) out.push_back(*p);
    }
    return out;
  }

 private:
  template <class T>
  size_t count() const {
    return static_cast<size_t>(std::count_if(events_.begin(), events_.end(), [](const auto& e) {
      return dynamic_cast<const T*>(e.get()) != nullptr;
    }));
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<audit::Event>> events_;
};

class EventLog {
 public:
  void Add(const Event& e) {
    std::lock_guard l(mu_);
    events_.push_back(e);
  }
  std::vector<Event> Of(EventKind k) {
    std::lock_guard l(mu_);
    std::vector<Event> out;
    for (auto& e : events_) {
      if (e.Kind == k) out.push_back(e);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Event> events_;
};

std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }
std::string sha(std::string_view s) {
  return internal::hexOf(
      crypto::Sha256(crypto::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size())));
}
bool isDecision(const fake::Sent& s, std::string_view id, const kep::Decision& d) {
  return s.type == "file.decision" && s.as<kep::CtlFileDecision>().xfer_id == id &&
         s.as<kep::CtlFileDecision>().decision == d;
}

class XferTest : public ::testing::Test {
 public:
  void SetUp() override {
    root = fs::canonical(tmp.path()).string();
    fs::create_directories(root + "/data");
    fs::create_directories(root + "/in");
    fs::create_directories(root + "/home");
    sid.bytes[0] = 7;
    policy = std::make_unique<fake::Policy>(sid, clock);
    policy->SetDest(root + "/in");
    std::vector<uint8_t> key(32, 9);
    auto f = canon::FS::New(root + "/home", &sensitive, nullptr, key, clock);
    ASSERT_TRUE(f.has_value());
    canonFS = std::move(*f);
  }
  void TearDown() override {
    if (svc) svc->Close();
  }

  Config config() {
    Config c;
    c.SID = sid;
    c.PeerID = "123456786";
    c.policy = policy.get();
    c.peer = &peer;
    c.channels = &channels;
    c.FS = canonFS.get();
    c.Quarantine.DataDir = root + "/data";
    c.Audit = [this](const audit::Event& e) { auditLog.Record(e); };
    c.OnEvent = [this](const Event& e) { events.Add(e); };
    c.FreeSpace = [this](std::string_view) -> base::Result<FreeSpaceInfo> { return space; };
    c.clock = &clock;
    return c;
  }
  void Start(Config c) {
    auto s = Service::New(std::move(c));
    ASSERT_TRUE(s.has_value());
    svc = std::move(*s);
  }
  void Start() { Start(config()); }

  void Offer(int64_t rid, const std::string& id, const std::string& name, int64_t size,
             const std::string& digest = "") {
    kep::CtlFileOffer m;
    m.rid = rid;
    m.xfer_id = id;
    m.name = name;
    m.size = size;
    m.sha256 = digest;
    svc->Handle(m);
  }
  void Done(const std::string& id, std::optional<int64_t> size, const std::string& digest,
            std::optional<bool> verified = std::nullopt) {
    kep::CtlFileDone m;
    m.xfer_id = id;
    m.size = size;
    m.sha256 = digest;
    m.verified = verified;
    svc->Handle(m);
  }
  bool WaitDecision(const std::string& id, const kep::Decision& d) {
    return peer.WaitFor([&](const std::vector<fake::Sent>& s, const std::vector<fake::Reply>&) {
      for (auto& m : s) {
        if (isDecision(m, id, d)) return true;
      }
      return false;
    });
  }
  bool WaitType(const std::string& type, size_t n = 1) {
    return peer.WaitFor([&](const std::vector<fake::Sent>& s, const std::vector<fake::Reply>&) {
      return static_cast<size_t>(std::count_if(
                 s.begin(), s.end(), [&](const fake::Sent& m) { return m.type == type; })) >= n;
    });
  }
  bool WaitReplies(size_t n) {
    return peer.WaitFor([&](const std::vector<fake::Sent>&, const std::vector<fake::Reply>& r) {
      return r.size() >= n;
    });
  }
  // Offers, waits for "allow_once" and binds a channel.
  std::shared_ptr<fake::Channel> Begin(int64_t rid, const std::string& id, const std::string& name,
                                       int64_t size, const std::string& digest = "") {
    Offer(rid, id, name, size, digest);
    EXPECT_TRUE(WaitDecision(id, kep::DecisionAllowOnce));
    auto ch = std::make_shared<fake::Channel>();
    EXPECT_TRUE(svc->Accept(id, ch));
    return ch;
  }
  std::string Dump() {
    std::string out;
    for (auto& m : peer.Messages()) {
      out += m.type + " ";
      if (m.type == "file.error") out += m.as<kep::CtlFileError>().code.String() + " ";
    }
    for (auto& r : peer.Replies()) out += "reply:" + r.code.String() + " ";
    for (auto& e : events.Of(EventFailed))
      out += "failed:" + e.Code.String() + ":" + e.Err.Text() + " ";
    return out;
  }
  std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::TempDir tmp;
  std::string root;
  base::FakeClock clock;
  consent::SessionID sid;
  NoSensitive sensitive;
  std::unique_ptr<canon::FS> canonFS;
  std::unique_ptr<fake::Policy> policy;
  fake::Peer peer;
  fake::Channels channels;
  AuditLog auditLog;
  EventLog events;
  FreeSpaceInfo space{uint64_t(1) << 40, uint64_t(1) << 41};
  std::unique_ptr<Service> svc;
};

TEST_F(XferTest, NewRequiresCollaborators) {
  Config c = config();
  c.peer = nullptr;
  auto s = Service::New(c);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "xfer: Policy, Peer, Channels and FS are required");
  c = config();
  c.Quarantine.DataDir.clear();
  s = Service::New(c);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "xfer: Quarantine.DataDir is required");
}

// ---- upload ----

TEST_F(XferTest, UploadIsVerifiedStoredMarkedAndAudited) {
  Start();
  const std::string body = "hello, this is the file";
  auto ch = Begin(1, "0123456789abcdef", "report.pdf", body.size(), sha(body));
  EXPECT_TRUE(fs::exists(root + "/in/report.pdf"));  // the reserved name
  EXPECT_TRUE(fs::exists(root + "/in/report.pdf.01234567.part"));
  EXPECT_EQ(fs::status(root + "/in/report.pdf.01234567.part").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  ch->Deliver(bytesOf(body.substr(0, 5)));
  ch->Deliver(bytesOf(body.substr(5)));
  Done("0123456789abcdef", body.size(), sha(body));
  ASSERT_TRUE(WaitType("file.done"));
  auto done = peer.OfType("file.done")[0].as<kep::CtlFileDone>();
  EXPECT_EQ(done.verified, true);
  EXPECT_EQ(done.status, kep::FileDoneStored);
  svc->Close();
  EXPECT_EQ(FilesIn(root + "/in"), std::vector<std::string>{"report.pdf"});
  std::ifstream in(root + "/in/report.pdf");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), body);
  EXPECT_TRUE(ch->Closed());

  auto offers = auditLog.Of<audit::FileOffer>();
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].Decision.value, "allow_once");
  EXPECT_EQ(offers[0].Dest, root + "/in");
  ASSERT_TRUE(offers[0].SHA256.has_value());
  auto stored = auditLog.Of<audit::FileDone>();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Direction.value, "viewer_to_host");
  EXPECT_EQ(stored[0].Path, root + "/in/report.pdf");
  EXPECT_EQ(stored[0].SHA256.String(), sha(body));
  auto rec = events.Of(EventReceived);
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].SHA256, sha(body));
  EXPECT_EQ(rec[0].Size, static_cast<int64_t>(body.size()));
  EXPECT_TRUE(rec[0].Open);
  EXPECT_EQ(events.Of(EventStarted).size(), 1u);
}

TEST_F(XferTest, EmptyFileIsStoredWithoutChannel) {
  Start();
  Offer(1, "00000000000000e1", "empty.txt", 0);
  ASSERT_TRUE(WaitDecision("00000000000000e1", kep::DecisionAllowOnce));
  Done("00000000000000e1", 0, sha(""));
  ASSERT_TRUE(WaitType("file.done", 1)) << Dump();
  svc->Close();
  EXPECT_EQ(FilesIn(root + "/in"), std::vector<std::string>{"empty.txt"});
  EXPECT_EQ(fs::file_size(root + "/in/empty.txt"), 0u);
}

TEST_F(XferTest, ChannelBeforeDecisionIsRefusedAndAcceptedAfter) {
  Start();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, asked = false;
  policy->OnRequest([&](const base::Context&, const PermRequest&) {
    std::unique_lock l(mu);
    asked = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
  });
  Offer(1, "00000000000000a1", "a.txt", 3);
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return asked; });
  }
  EXPECT_FALSE(svc->Accept("00000000000000a1", std::make_shared<fake::Channel>()));
  {
    std::lock_guard l(mu);
    release = true;
    cv.notify_all();
  }
  ASSERT_TRUE(WaitDecision("00000000000000a1", kep::DecisionAllowOnce));
  auto ch = std::make_shared<fake::Channel>();
  EXPECT_TRUE(svc->Accept("00000000000000a1", ch));
  EXPECT_FALSE(svc->Accept("00000000000000a1", std::make_shared<fake::Channel>()));  // a second
  EXPECT_FALSE(svc->Accept("ffffffffffffffff", std::make_shared<fake::Channel>()));  // unknown
}

TEST_F(XferTest, DoneBeforeLastChunkIsHeldUntilTheDataCompletes) {
  Start();
  auto ch = Begin(1, "00000000000000b1", "b.txt", 6);
  ch->Deliver(bytesOf("abc"));
  Done("00000000000000b1", 6, sha("abcdef"));
  EXPECT_TRUE(peer.OfType("file.done").empty());
  ch->Deliver(bytesOf("def"));
  ASSERT_TRUE(WaitType("file.done"));
  EXPECT_EQ(peer.OfType("file.done")[0].as<kep::CtlFileDone>().verified, true);
}

TEST_F(XferTest, BadUploadsEndWithTheirCodeAndLeaveNothing) {
  struct Case {
    std::string name;
    std::function<void(XferTest&, fake::Channel&, const std::string&)> play;
    kep::Code code;
  };
  const std::vector<Case> cases = {
      {"size in done differs",
       [](XferTest& t, fake::Channel& ch, const std::string& id) {
         ch.Deliver(bytesOf("ab"));
         t.Done(id, 5, sha("abcd"));
       },
       kep::CodeHashMismatch},
      {"one byte too many",
       [](XferTest&, fake::Channel& ch, const std::string&) { ch.Deliver(bytesOf("abcde")); },
       kep::CodeTooLarge},
      {"digest differs",
       [](XferTest& t, fake::Channel& ch, const std::string& id) {
         ch.Deliver(bytesOf("abcd"));
         t.Done(id, 4, sha("abcX"));
       },
       kep::CodeHashMismatch},
      {"offered digest differs",
       [](XferTest& t, fake::Channel& ch, const std::string& id) {
         ch.Deliver(bytesOf("abcd"));
         t.Done(id, 4, sha("abcd"));
       },
       kep::CodeHashMismatch},
  };
  Start();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "00000000000000c" + std::to_string(n);
    const std::string offered = c.name == "offered digest differs" ? sha("zzzz") : "";
    auto ch = Begin(++n, id, "c.txt", 4, offered);
    c.play(*this, *ch, id);
    ASSERT_TRUE(
        peer.WaitFor([&](const std::vector<fake::Sent>& s, const std::vector<fake::Reply>&) {
          for (auto& m : s) {
            if (m.type == "file.error" && m.as<kep::CtlFileError>().xfer_id == id) return true;
          }
          return false;
        }));
    kep::CtlFileError e;
    for (auto& m : peer.OfType("file.error")) {
      if (m.as<kep::CtlFileError>().xfer_id == id) e = m.as<kep::CtlFileError>();
    }
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.code.String());
    EXPECT_TRUE(ch->Closed());
  }
  svc->Close();
  EXPECT_TRUE(FilesIn(root + "/in").empty());
  EXPECT_TRUE(events.Of(EventReceived).empty());
}

TEST_F(XferTest, FreeSpaceKeepsAReserve) {
  constexpr uint64_t GiB = 1073741824, MiB = 1048576;
  struct {
    int64_t size;
    uint64_t free, total;
    bool ok;
  } cases[] = {
      {600 * MiB, GiB + GiB / 2, 1000000000000, false},  // 1 GiB must stay free
      {400000000, 1000000000, 10000000000, true},        // 500 MB reserve
      {500000001, 1000000000, 10000000000, false},
      {0, GiB, 0, true},  // unknown total: 1 GiB reserve
      {1, GiB, 0, false},
      {-5, GiB, 0, true},
      {10, 5, 100, false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(internal::enoughSpace(c.size, c.free, c.total), c.ok)
        << c.size << " " << c.free << " " << c.total;
  }
  space = {GiB + GiB / 2, 1000000000000};
  Start();
  Offer(1, "00000000000000d1", "big.bin", 600 * MiB);
  ASSERT_TRUE(WaitReplies(1));
  EXPECT_EQ(peer.Replies()[0].code, kep::CodeDiskFull);
  EXPECT_EQ(peer.Replies()[0].rid, 1);
  svc->Close();  // the operation has ended
  EXPECT_TRUE(FilesIn(root + "/in").empty());
  ASSERT_EQ(auditLog.Of<audit::FileOffer>().size(), 1u);
  EXPECT_EQ(auditLog.Of<audit::FileOffer>()[0].Decision.value, "deny");
  EXPECT_EQ(events.Of(EventFailed).at(0).Code, kep::CodeDiskFull);
}

TEST_F(XferTest, ThirdUploadWaitsForASlot) {
  Start();
  auto a = Begin(1, "00000000000000f1", "a.txt", 1);
  auto b = Begin(2, "00000000000000f2", "b.txt", 1);
  Offer(3, "00000000000000f3", "c.txt", 1);
  // Its consent was asked; its decision waits for a slot.
  while (policy->Requests() < 3) std::this_thread::yield();
  EXPECT_FALSE(svc->Accept("00000000000000f3", std::make_shared<fake::Channel>()));
  EXPECT_EQ(peer.OfType("file.decision").size(), 2u);
  a->Deliver(bytesOf("x"));
  Done("00000000000000f1", 1, sha("x"));
  ASSERT_TRUE(WaitDecision("00000000000000f3", kep::DecisionAllowOnce));
  EXPECT_TRUE(svc->Accept("00000000000000f3", std::make_shared<fake::Channel>()));
}

TEST_F(XferTest, InactivityRevocationAndOwnerCancelEndWithNotice) {
  Start();
  auto idle = Begin(1, "0000000000000011", "idle.txt", 4);
  idle->Deliver(bytesOf("ab"));
  clock.Advance(base::seconds(59));
  EXPECT_TRUE(peer.OfType("file.cancel").empty());
  clock.Advance(base::seconds(1));
  ASSERT_TRUE(WaitType("file.cancel", 1));
  EXPECT_EQ(peer.OfType("file.cancel")[0].as<kep::CtlFileCancel>().reason.String(), "timeout");
  EXPECT_TRUE(idle->Closed());

  auto rev = Begin(2, "0000000000000012", "rev.txt", 4);
  rev->Deliver(bytesOf("ab"));
  ASSERT_OK(policy->Revoke(kep::CapFileUpload));
  rev->Deliver(bytesOf("cd"));
  ASSERT_TRUE(WaitType("file.cancel", 2));
  EXPECT_EQ(peer.OfType("file.cancel")[1].as<kep::CtlFileCancel>().reason.String(), "revoked");

  auto own = Begin(3, "0000000000000013", "own.txt", 4);
  EXPECT_TRUE(svc->Cancel("0000000000000013"));
  EXPECT_FALSE(svc->Cancel("0000000000000013"));
  ASSERT_TRUE(WaitType("file.cancel", 3));
  svc->Close();  // every timer callback has ended
  auto failed = events.Of(EventFailed);
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_TRUE(failed[2].ByOwner);
  EXPECT_TRUE(failed[2].Code.empty());
  EXPECT_TRUE(FilesIn(root + "/in").empty());
  auto cancels = auditLog.Of<audit::FileCancel>();
  ASSERT_EQ(cancels.size(), 3u);
  for (auto& c : cancels) EXPECT_EQ(c.By.value, "host");
}

TEST_F(XferTest, ViewerCancelIsAuditedByItsReason) {
  Start();
  auto a = Begin(1, "0000000000000021", "a.txt", 4);
  auto b = Begin(2, "0000000000000022", "b.txt", 4);
  kep::CtlFileCancel c;
  c.xfer_id = "0000000000000021";
  c.reason = kep::FileCancelUser;
  svc->Handle(c);
  c.xfer_id = "0000000000000022";
  c.reason = kep::FileCancelTimeout;
  svc->Handle(c);
  auto cancels = auditLog.Of<audit::FileCancel>();
  ASSERT_EQ(cancels.size(), 2u);
  EXPECT_EQ(cancels[0].By.value, "viewer");
  EXPECT_EQ(cancels[1].By.value, "host");
  EXPECT_TRUE(peer.OfType("file.cancel").empty());
  EXPECT_TRUE(a->Closed());
  svc->Close();
  EXPECT_TRUE(FilesIn(root + "/in").empty());
}

// Close while the upload is being finalised: the finalising task owns it, so the stored file
// is removed and nothing reports it as stored.
class CloseWhileFinalisingTest : public XferTest,
                                 public ::testing::WithParamInterface<std::string> {};

TEST_P(CloseWhileFinalisingTest, NeverReportsARemovedFile) {
  const std::string step = GetParam();
  Start();
  std::thread closer;
  std::atomic<bool> started{false};
  ServiceAccess::OnFinalizeStep(*svc, [&](std::string_view at) {
    if (at != step) return;
    closer = std::thread([&] { svc->Close(); });
    started = true;
    // Close has forced the abort once the session_end cancel is audited.
    while (auditLog.Of<audit::FileCancel>().empty()) std::this_thread::yield();
  });
  auto ch = Begin(1, "0000000000000031", "fin.txt", 3);
  ch->Deliver(bytesOf("abc"));
  Done("0000000000000031", 3, sha("abc"));
  while (!started) std::this_thread::yield();
  closer.join();
  EXPECT_TRUE(FilesIn(root + "/in").empty());
  EXPECT_TRUE(auditLog.Of<audit::FileDone>().empty());
  EXPECT_TRUE(events.Of(EventReceived).empty());
  EXPECT_TRUE(peer.OfType("file.done").empty());
  EXPECT_TRUE(peer.OfType("file.error").empty());
  ASSERT_EQ(auditLog.Of<audit::FileCancel>().size(), 1u);
  EXPECT_EQ(auditLog.Of<audit::FileCancel>()[0].Reason.value, "session_end");
  EXPECT_TRUE(ch->Closed());
}

INSTANTIATE_TEST_SUITE_P(Steps, CloseWhileFinalisingTest, ::testing::Values("renamed", "marked"));

// Marking fails (the sending device's ID is not valid): the stored file goes and the channel
// is closed like every other ending.
TEST_F(XferTest, FailedMarkRemovesTheFileAndClosesTheChannel) {
  Config c = config();
  c.PeerID = "not-an-id";
  Start(c);
  auto ch = Begin(1, "0000000000000041", "m.txt", 2);
  Done("0000000000000041", 2, sha("ab"));
  ch->Deliver(bytesOf("ab"));
  ASSERT_TRUE(WaitType("file.error"));
  EXPECT_EQ(peer.OfType("file.error")[0].as<kep::CtlFileError>().code, kep::CodeOSError);
  svc->Close();
  EXPECT_TRUE(ch->Closed());
  EXPECT_TRUE(FilesIn(root + "/in").empty());
}

// ---- admission ----

TEST_F(XferTest, AdmissionStrikesLimitsAndQuota) {
  Start();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int waiting = 0;
  policy->OnRequest([&](const base::Context& ctx, const PermRequest&) {
    std::unique_lock l(mu);
    ++waiting;
    cv.notify_all();
    cv.wait_for(l, std::chrono::seconds(10), [&] { return release || ctx.Done(); });
  });
  policy->Decide(kep::CapFileUpload, kep::DecisionDeny);
  for (int i = 0; i < 16; ++i) Offer(100 + i, "10000000000000" + std::to_string(10 + i), "x", 1);
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return waiting == 16; });
  }
  Offer(100, "2000000000000000", "x", 1);  // request id in use
  Offer(200, "1000000000000010", "x", 1);  // transfer id used before
  Offer(201, "2000000000000001", "x", 1);  // the 17th operation
  auto r = peer.Replies();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_TRUE(r[0].strike);
  EXPECT_EQ(r[0].code, kep::CodeBadRequest);
  EXPECT_EQ(r[0].msgType, "file.offer");
  EXPECT_TRUE(r[1].strike);
  EXPECT_FALSE(r[2].strike);
  EXPECT_EQ(r[2].code, kep::CodeRateLimited);
  EXPECT_EQ(r[2].rid, 201);
  {
    std::lock_guard l(mu);
    release = true;
    cv.notify_all();
  }
  ASSERT_TRUE(WaitType("file.decision", 16));
  policy->OnRequest(nullptr);
  // 17 counted so far (the rate-limited one too); fill up to 500, all denied.
  for (int i = 17; i < 500; ++i) {
    char id[17];
    std::snprintf(id, sizeof id, "3%015d", i);
    Offer(1000 + i, id, "x", 1);
    // Stay under 16 operations at once: a task gives its token back just after it answered.
    if (i % 8 == 0) {
      ASSERT_TRUE(WaitType("file.decision", static_cast<size_t>(i)));
      while (ServiceAccess::Ops(*svc) > 0) std::this_thread::yield();
    }
  }
  ASSERT_TRUE(WaitType("file.decision", 499));
  Offer(5000, "4000000000000000", "x", 1);
  r = peer.Replies();
  EXPECT_EQ(r.back().code, kep::CodeQuota);
  EXPECT_EQ(r.back().rid, 5000);
  // A too-large offer uses up its transfer id before the quota is looked at.
  Offer(5001, "4000000000000001", "x", kDefaultMaxFileSize + 1);
  EXPECT_EQ(peer.Replies().back().code, kep::CodeTooLarge);
  Offer(5002, "4000000000000001", "x", 1);
  EXPECT_TRUE(peer.Replies().back().strike);
}

TEST_F(XferTest, CloseTwiceAndOperationsAfterClose) {
  Start();
  svc->Close();
  svc->Close();
  kep::CtlFSRoots m;
  m.rid = 4;
  svc->Handle(m);
  ASSERT_EQ(peer.Replies().size(), 1u);
  EXPECT_EQ(peer.Replies()[0].code, kep::CodeRateLimited);
}

// ---- folders ----

TEST_F(XferTest, HeldBrowseGrantsServeContinuationsAndForgetTheOldest) {
  for (int i = 0; i < 33; ++i) fs::create_directories(root + "/d/" + std::to_string(i));
  for (int i = 0; i < 3; ++i) std::ofstream(root + "/d/0/f" + std::to_string(i));
  policy->GrantBrowse();
  Start();
  kep::CtlFSList m;
  m.rid = 1;
  m.path = root + "/d/0";
  m.limit = 2;
  svc->Handle(m);
  ASSERT_TRUE(WaitType("fs.list.result"));
  EXPECT_EQ(policy->Checks(kep::CapFsBrowse), 1);
  auto page = peer.OfType("fs.list.result")[0].as<kep::CtlFSListResult>();
  ASSERT_FALSE(page.next_cursor.empty());
  m.rid = 2;
  m.cursor = page.next_cursor;
  svc->Handle(m);
  ASSERT_TRUE(WaitType("fs.list.result", 2));
  EXPECT_EQ(policy->Checks(kep::CapFsBrowse), 1);  // the held grant served it
  auto lists = auditLog.WaitOf<audit::FSList>(2);
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0].Decision.value, "allow_once");
  EXPECT_EQ(lists[0].Path, root + "/d/0");

  for (int i = 1; i < 33; ++i) {
    kep::CtlFSList n;
    n.rid = 10 + i;
    n.path = root + "/d/" + std::to_string(i);
    n.limit = 10;
    svc->Handle(n);
    ASSERT_TRUE(WaitType("fs.list.result", 2 + i));
  }
  EXPECT_EQ(ServiceAccess::Held(*svc), 32u);
  EXPECT_FALSE(ServiceAccess::HeldPath(*svc, root + "/d/0"));
  EXPECT_TRUE(ServiceAccess::HeldPath(*svc, root + "/d/32"));
}

TEST_F(XferTest, RefusedListingIsAuditedWithTheRequestedPath) {
  Start();  // no browse grant
  kep::CtlFSList m;
  m.rid = 1;
  m.path = root + "/home";
  m.limit = 5;
  svc->Handle(m);
  ASSERT_TRUE(WaitReplies(1));
  EXPECT_EQ(peer.Replies()[0].code, kep::CodePermissionDenied);
  ASSERT_EQ(auditLog.WaitOf<audit::FSList>(1).size(), 1u);
  EXPECT_EQ(auditLog.Of<audit::FSList>()[0].Decision.value, "deny");
}

TEST_F(XferTest, BrowseScopeWithoutScopeIsTheRoots) {
  Start();
  auto r = svc->BrowseScope(base::Context::Background(), std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->first.Roots);
  EXPECT_FALSE(r->second);
  kep::Scope s;
  s.path = root + "/in";
  s.recursive = true;
  r = svc->BrowseScope(base::Context::Background(), s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first.Path, root + "/in");
  EXPECT_TRUE(r->first.Recursive);
  s.path = "relative";
  r = svc->BrowseScope(base::Context::Background(), s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(canon::ErrorCode(r.error()), "bad_request");
}

// ---- limiter ----

TEST(LimiterTest, BurstIsATenthOfASecondThenPaced) {
  base::FakeClock clock;
  internal::limiter l([] { return int64_t{1000000}; }, clock);
  for (int i = 0; i < 6; ++i) ASSERT_OK(l.wait(base::Context::Background(), 16384));
  EXPECT_EQ(clock.Pending(), 0u);
  std::thread t([&] { EXPECT_OK(l.wait(base::Context::Background(), 16384)); });
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(base::milliseconds(20));
  t.join();

  internal::limiter unlimited([] { return int64_t{0}; }, clock);
  for (int i = 0; i < 100; ++i) ASSERT_OK(unlimited.wait(base::Context::Background(), 16384));
  internal::limiter none(nullptr, clock);
  ASSERT_OK(none.wait(base::Context::Background(), 1 << 30));
}

// ---- download ----

class DownloadTest : public XferTest {
 protected:
  std::string Write(const std::string& name, const std::string& body) {
    std::string p = root + "/home/" + name;
    std::ofstream(p, std::ios::binary) << body;
    return p;
  }
  void Request(int64_t rid, const std::string& id, const std::string& path) {
    kep::CtlFileRequest m;
    m.rid = rid;
    m.xfer_id = id;
    m.path = path;
    svc->Handle(m);
  }
};

TEST_F(DownloadTest, DeliveredAfterTheViewerConfirms) {
  std::string body(40000, 'q');
  const std::string p = Write("doc.txt", body);
  Start();
  policy->Decide(kep::CapFileDownload, kep::DecisionAllowSession);
  Request(1, "5000000000000001", p);
  ASSERT_TRUE(WaitType("file.done"));
  auto dec = peer.OfType("file.decision")[0].as<kep::CtlFileDecision>();
  EXPECT_EQ(dec.decision, kep::DecisionAllowOnce);
  EXPECT_EQ(dec.size, 40000);
  EXPECT_TRUE(dec.name.empty());
  auto done = peer.OfType("file.done")[0].as<kep::CtlFileDone>();
  EXPECT_EQ(done.size, 40000);
  EXPECT_EQ(done.sha256, sha(body));
  auto ch = channels.Get("5000000000000001");
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->Chunks(), 3u);
  EXPECT_EQ(ch->Data(), bytesOf(body));
  Done("5000000000000001", std::nullopt, "", true);
  auto delivered = events.Of(EventDelivered);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].Name, "doc.txt");
  ASSERT_EQ(auditLog.Of<audit::FileDone>().size(), 1u);
  EXPECT_EQ(auditLog.Of<audit::FileDone>()[0].Direction.value, "host_to_viewer");
  EXPECT_EQ(auditLog.Of<audit::FileRequest>()[0].Decision.value, "allow_once");
}

// An empty send buffer only means the stack took the data: the last chunks may still be on
// their way after "file.done", and closing a channel drops what it still carries. The channel
// therefore stays open until the download ends, whichever way it ends.
TEST_F(DownloadTest, ChannelStaysOpenUntilTheDownloadEnds) {
  struct row {
    std::string name;
    std::function<void(const std::string& id)> end;
    EventKind outcome;
  };
  const std::vector<row> rows = {
      {"confirmed", [&](const std::string& id) { Done(id, std::nullopt, "", true); },
       EventDelivered},
      {"disputed", [&](const std::string& id) { Done(id, std::nullopt, "", false); }, EventFailed},
      {"closed by the viewer, then confirmed",
       [&](const std::string& id) {
         channels.Get(id)->RemoteClose();
         Done(id, std::nullopt, "", true);
       },
       EventDelivered},
      {"never confirmed", [&](const std::string&) { clock.Advance(base::seconds(60)); },
       EventFailed},
      {"cancelled by the owner", [&](const std::string& id) { EXPECT_TRUE(svc->Cancel(id)); },
       EventFailed},
  };
  const std::string body(40000, 'o');
  const std::string p = Write("open.txt", body);
  Start();
  auto until = [](const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return pred();
  };
  int64_t rid = 1;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string id = "600000000000000" + std::to_string(rid);
    Request(rid, id, p);
    ASSERT_TRUE(WaitType("file.done", static_cast<size_t>(rid))) << Dump();
    ++rid;
    // The task that sent the file has returned: whatever it was going to do to the channel is
    // done.
    ASSERT_TRUE(until([&] { return ServiceAccess::Ops(*svc) == 0; }));
    auto ch = channels.Get(id);
    ASSERT_TRUE(ch);
    EXPECT_EQ(ch->Data(), bytesOf(body));
    if (r.name.starts_with("closed")) {
      r.end(id);
    } else {
      EXPECT_FALSE(ch->Closed()) << "closed before the viewer answered for the data";
      r.end(id);
      EXPECT_TRUE(until([&] { return ch->Closed(); })) << "left open once the download ended";
    }
    auto ofThis = [&] {
      auto all = events.Of(r.outcome);
      return std::count_if(all.begin(), all.end(), [&](const Event& e) { return e.XferID == id; });
    };
    EXPECT_TRUE(until([&] { return ofThis() == 1; })) << Dump();
  }
}

TEST_F(DownloadTest, VerifiedFalseIsAHashMismatchWithNothingSent) {
  const std::string p = Write("h.txt", "abc");
  Start();
  Request(1, "5000000000000002", p);
  ASSERT_TRUE(WaitType("file.done"));
  const size_t before = peer.Messages().size();
  Done("5000000000000002", std::nullopt, "", false);
  EXPECT_EQ(peer.Messages().size(), before);
  ASSERT_EQ(auditLog.Of<audit::FileError>().size(), 1u);
  EXPECT_EQ(auditLog.Of<audit::FileError>()[0].Code.value, "hash_mismatch");
  EXPECT_EQ(events.Of(EventFailed).at(0).Code, kep::CodeHashMismatch);
}

TEST_F(DownloadTest, FileChangedDuringThePromptIsRefused) {
  const std::string p = Write("c.txt", "abc");
  Start();
  policy->OnRequest(
      [&](const base::Context&, const PermRequest&) { std::ofstream(p, std::ios::app) << "more"; });
  Request(1, "5000000000000003", p);
  ASSERT_TRUE(WaitReplies(1));
  EXPECT_EQ(peer.Replies()[0].code, kep::CodeChanged);
  EXPECT_EQ(auditLog.Of<audit::FileRequest>().at(0).Decision.value, "deny");
  EXPECT_TRUE(peer.OfType("file.decision").empty());
}

TEST_F(DownloadTest, FileChangedWhileSendingEndsWithChanged) {
  const std::string grow = Write("grow.txt", std::string(40000, 'g'));
  const std::string touch = Write("touch.txt", std::string(40000, 't'));
  Start();
  channels.OnCreate([&](fake::Channel& ch) {
    ch.OnSent([&](size_t total) {
      if (total != 16384) return;
      std::ofstream(grow, std::ios::app) << std::string(20000, 'x');
      fs::last_write_time(touch, fs::last_write_time(touch) + std::chrono::hours(1));
    });
  });
  Request(1, "5000000000000004", grow);
  ASSERT_TRUE(WaitType("file.error"));
  Request(2, "5000000000000005", touch);
  ASSERT_TRUE(WaitType("file.error", 2));
  for (auto& m : peer.OfType("file.error")) {
    EXPECT_EQ(m.as<kep::CtlFileError>().code, kep::CodeChanged);
  }
  EXPECT_TRUE(peer.OfType("file.done").empty());
}

// A rewrite of the same size within the second the file was checked in, its modification
// time set back after it: the viewer would get the start of the old content and the rest of
// the new under the digest of that mixture. The change time moves with every write.
TEST_F(DownloadTest, SameSizeRewriteWhileSendingEndsWithChanged) {
  struct row {
    std::string name;
    bool exactTime;  // the modification time set back to the nanosecond
  };
  const std::vector<row> rows = {{"modification time set back within its second", false},
                                 {"modification time set back exactly", true}};
  Start();
  int64_t rid = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ++rid;
    const std::string id = "800000000000000" + std::to_string(rid);
    const std::string p = Write("torn" + std::to_string(rid) + ".txt", std::string(40000, 'o'));
    struct stat before {};
    ASSERT_EQ(::stat(p.c_str(), &before), 0);
    channels.OnCreate([&](fake::Channel& ch) {
      ch.OnSent([&](size_t total) {
        if (total != 16384) return;
        auto same = [](const timespec& a, const timespec& b) {
          return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
        };
        struct stat now {};
        // Rewritten in place until the change time has moved on (a file system keeps it in
        // ticks of the kernel's clock).
        do {
          std::ofstream(p, std::ios::binary | std::ios::trunc) << std::string(40000, 'n');
          timespec times[2] = {before.st_atim, before.st_mtim};
          if (!r.exactTime) times[1].tv_nsec = (before.st_mtim.tv_nsec + 1) % 1000000000;
          ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
          ASSERT_EQ(::stat(p.c_str(), &now), 0);
        } while (r.exactTime && same(now.st_ctim, before.st_ctim));
        ASSERT_EQ(now.st_size, before.st_size);
        ASSERT_EQ(now.st_ino, before.st_ino);
        ASSERT_EQ(now.st_mtim.tv_sec, before.st_mtim.tv_sec);
      });
    });
    Request(rid, id, p);
    auto ended = [&](const std::vector<fake::Sent>& sent, std::string_view type) {
      for (auto& m : sent) {
        if (m.type != type) continue;
        if (type == "file.error" && m.as<kep::CtlFileError>().xfer_id == id) return true;
        if (type == "file.done" && m.as<kep::CtlFileDone>().xfer_id == id) return true;
      }
      return false;
    };
    ASSERT_TRUE(peer.WaitFor([&](const std::vector<fake::Sent>& s,
                                 const std::vector<fake::Reply>&) {
      return ended(s, "file.error") || ended(s, "file.done");
    })) << Dump();
    EXPECT_FALSE(ended(peer.Messages(), "file.done")) << "a torn file was sent as complete";
    for (auto& m : peer.OfType("file.error")) {
      if (m.as<kep::CtlFileError>().xfer_id == id) {
        EXPECT_EQ(m.as<kep::CtlFileError>().code, kep::CodeChanged);
      }
    }
  }
}

TEST_F(DownloadTest, ViewerThatNeverConfirmsTimesOutAndFreesTheSlot) {
  const std::string p = Write("t.txt", "abc");
  Start();
  Request(1, "5000000000000006", p);
  ASSERT_TRUE(WaitType("file.done"));
  clock.Advance(base::seconds(60));
  ASSERT_TRUE(WaitType("file.cancel"));
  EXPECT_EQ(peer.OfType("file.cancel")[0].as<kep::CtlFileCancel>().reason.String(), "timeout");
  Done("5000000000000006", std::nullopt, "", true);  // too late
  EXPECT_TRUE(events.Of(EventDelivered).empty());
}

TEST_F(DownloadTest, RequestsThatCannotBeServed) {
  const std::string p = Write("big.bin", "12345");
  fs::create_directories(root + "/home/folder");
  Config c = config();
  c.limits = [] { return Limits{4, 10}; };
  Start(c);
  Request(1, "5000000000000007", p);
  ASSERT_TRUE(WaitReplies(1));
  EXPECT_EQ(peer.Replies()[0].code, kep::CodeTooLarge);
  Request(2, "5000000000000008", root + "/home/folder");
  ASSERT_TRUE(WaitReplies(2));
  EXPECT_EQ(peer.Replies()[1].code, kep::CodeOSError);
  Request(3, "5000000000000009", root + "/home/../home/x" + std::string(600, 'y'));
  ASSERT_TRUE(WaitReplies(3));
  auto reqs = auditLog.Of<audit::FileRequest>();
  ASSERT_EQ(reqs.size(), 1u);  // only the unresolvable path is audited
  EXPECT_EQ(reqs[0].Path.size(), 512u);
  EXPECT_EQ(reqs[0].Decision.value, "deny");
}

// A request for a named pipe is answered as before ("os_error") without the pipe ever being
// opened for reading: a program blocked writing to it stays blocked, and its line reaches the
// reader it was meant for.
TEST_F(DownloadTest, RequestForAPipeLeavesItsWriterWaiting) {
  const std::string p = root + "/home/pipe";
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, p.c_str(), IN_OPEN), 0);
  std::atomic<bool> released{false};
  std::thread writer([&] {
    // A reader that goes away before the write must not end the test program.
    sigset_t pipeSig;
    sigemptyset(&pipeSig);
    sigaddset(&pipeSig, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSig, nullptr);
    const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);  // waits for a reader
    released = true;
    if (fd < 0) return;
    (void)::write(fd, "line\n", 5);
    ::close(fd);
  });
  Start();
  policy->Decide(kep::CapFileDownload, kep::DecisionDeny);
  Request(1, "5000000000000010", p);
  ASSERT_TRUE(WaitReplies(1));
  EXPECT_EQ(peer.Replies()[0].code, kep::CodeOSError);
  EXPECT_TRUE(peer.OfType("file.decision").empty());
  EXPECT_FALSE(released);
  std::array<char, 256> ev{};
  EXPECT_LT(::read(watch, ev.data(), ev.size()), 0) << "the pipe was opened";
  ::close(watch);

  // The reader the line was meant for.
  const int rd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(rd, 0);
  std::string got;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.size() < 5 && std::chrono::steady_clock::now() < limit) {
    pollfd pfd{rd, POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    char buf[16];
    const ssize_t n = ::read(rd, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
  ::close(rd);
  writer.join();
  EXPECT_EQ(got, "line\n");
}

TEST_F(DownloadTest, RevokedGrantStopsBeforeTheNextChunk) {
  const std::string p = Write("r.txt", std::string(50000, 'r'));
  Start();
  channels.OnCreate([&](fake::Channel& ch) {
    ch.OnSent([&](size_t total) {
      if (total == 16384) {
        EXPECT_OK(policy->Revoke(kep::CapFileDownload));
      }
    });
  });
  Request(1, "500000000000000a", p);
  ASSERT_TRUE(WaitType("file.cancel"));
  EXPECT_EQ(peer.OfType("file.cancel")[0].as<kep::CtlFileCancel>().reason.String(), "revoked");
  EXPECT_EQ(channels.Get("500000000000000a")->Chunks(), 1u);
}

// A clock that takes due timers off the fake clock but runs their callbacks only when the test
// says: what a clock thread does when it has dequeued a callback and not yet run it.
class LateClock final : public base::Clock {
 public:
  explicit LateClock(base::FakeClock& c) : c_(&c) {}
  base::Time Now() override { return c_->Now(); }
  base::Duration Monotonic() override { return c_->Monotonic(); }
  base::TimerPtr AfterFunc(base::Duration d, std::function<void()> fn) override {
    return c_->AfterFunc(d, [this, fn = std::move(fn)] {
      std::lock_guard l(mu_);
      due_.push_back(fn);
    });
  }
  size_t Due() {
    std::lock_guard l(mu_);
    return due_.size();
  }
  void RunDue() {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard l(mu_);
      due.swap(due_);
    }
    for (auto& fn : due) fn();
  }

 private:
  base::FakeClock* c_;
  std::mutex mu_;
  std::vector<std::function<void()>> due_;
};

// The session frees the service at its end. A timer whose callback was already on its way
// cannot be stopped any more, and a channel may still hand over a message: both must find the
// service gone rather than run on freed memory.
TEST_F(DownloadTest, CallbacksThatComeAfterTheServiceIsFreedDoNothing) {
  LateClock late(clock);
  Config c = config();
  c.clock = &late;
  Start(c);
  auto up = Begin(1, "7000000000000001", "late.txt", 4);
  up->Deliver(bytesOf("ab"));
  Request(2, "7000000000000002", Write("late.bin", std::string(20000, 'l')));
  ASSERT_TRUE(WaitType("file.done")) << Dump();
  clock.Advance(base::seconds(60));
  ASSERT_EQ(late.Due(), 2u);  // both inactivity timers: the upload's and the download's
  const size_t sent = peer.Messages().size();
  svc.reset();
  late.RunDue();
  up->Deliver(bytesOf("cd"));
  EXPECT_EQ(peer.Messages().size(), sent);
  EXPECT_TRUE(peer.OfType("file.cancel").empty());
  EXPECT_TRUE(FilesIn(root + "/in").empty());
}

}  // namespace
}  // namespace kestrova::xfer
