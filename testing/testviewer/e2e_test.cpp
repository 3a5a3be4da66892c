// One real host session end to end, through the local development service on loopback: the
// host's device runtime online at the service, the session host with X11 capture, the software
// H.264 encoder, the webrtcbin peer, XTest and the real consent engine and audit log, on a
// 1920×1080 display server of the test's own; the viewer is the scripted test viewer, a
// process of its own with its own device certificate and its own GStreamer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "agent/audit/audit.h"
#include "agent/audit/fake.h"
#include "agent/capture/windows/dxgi/capturer.h"
#include "agent/clipboard/clipboard.h"
#include "agent/encode/openh264/openh264.h"
#include "agent/fs/quarantine/quarantine.h"
#include "agent/input/windows/native.h"
#include "agent/session/host.h"
#include "desktop/app/runtime_test_util.h"
#include "fsutil/xattr.h"
#include "kep/b64u.h"
#include "kep/jcs.h"
#include "platform/crypto/crypto.h"
#include "platform/net/conn.h"
#include "platform/webrtc/gst/gst.h"
#include "platform/x11/barcode.h"
#include "platform/x11/barcodeclient.h"
#include "platform/x11/clipboard.h"
#include "platform/x11/display.h"
#include "platform/x11/eventwindow.h"
#include "platform/x11/testwindow.h"
#include "platform/x11/xtest.h"
#include "testing/devservice/devservice.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"
#include "testing/testviewer/process.h"

// GLib allocates once, from its library constructor, memory it never frees.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }

namespace kestrova::testviewer {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kBackground = 0x707070;
constexpr uint32_t kRed = 0xE02020;
constexpr int kSquareX = 1400, kSquareY = 600, kSquareSide = 160;
// Ten seconds of drawing at 30 frames per second.
constexpr int kAnimatedFrames = 300;
// Only an optimised build without sanitizers is held to the time targets; the others run
// several times slower.
#if defined(NDEBUG) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
constexpr bool kTimedBuild = true;
#else
constexpr bool kTimedBuild = false;
#endif

// The session host's events, in order.
class eventLog {
 public:
  std::function<void(const session::Event&)> Sink() {
    return [this](const session::Event& ev) {
      std::lock_guard lock(mu_);
      events_.push_back(ev);
      cv_.notify_all();
    };
  }
  std::optional<session::Event> Wait(const session::EventKind& kind,
                                     std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu_);
    std::optional<session::Event> out;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& ev : events_) {
        if (ev.Kind == kind) {
          out = ev;
          return true;
        }
      }
      return false;
    });
    return out;
  }
  // Waits for the first event that pred accepts.
  std::optional<session::Event> WaitFor(const std::function<bool(const session::Event&)>& pred,
                                        std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu_);
    std::optional<session::Event> out;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& ev : events_) {
        if (pred(ev)) {
          out = ev;
          return true;
        }
      }
      return false;
    });
    return out;
  }
  std::vector<std::string> Kinds() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& ev : events_) out.push_back(ev.Kind.String());
    return out;
  }
  std::string Describe() {
    std::lock_guard lock(mu_);
    std::string out = "host events:";
    for (const auto& ev : events_) {
      out += " " + ev.Kind.String();
      if (!ev.Reason.empty()) out += "(" + ev.Reason + ")";
      if (!ev.Detail.empty()) out += "[" + ev.Detail + "]";
      if (ev.Err) out += "{" + ev.Err.Text() + "}";
      if (ev.File) {
        out += "<" + std::to_string(ev.File->Done) + (ev.File->Received ? " received" : "") +
               (ev.File->Failed ? " failed " + ev.File->Code : "") + ">";
      }
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<session::Event> events_;
};

// The requests the device runtime hands over, as the host's signal.
class testSignal final : public session::Signal {
 public:
  std::shared_ptr<base::Queue<std::shared_ptr<session::Incoming>>> Incoming(
      const base::Context&) override {
    return q_;
  }
  std::optional<kep::TURNInfo> TURN() override { return std::nullopt; }
  void Offer(std::shared_ptr<session::Incoming> in) {
    base::IgnoreError(q_->Send(base::Context::Background(), std::move(in)),
                      "a closed queue means the host has stopped; the test then fails on events");
  }

 private:
  std::shared_ptr<base::Queue<std::shared_ptr<session::Incoming>>> q_ =
      std::make_shared<base::Queue<std::shared_ptr<session::Incoming>>>(4);
};

// The consent window: shown and focused at once, answered (allowing what was offered) once the
// decision delay has passed, as a user who read it would.
class scriptedPrompter final : public consent::Prompter {
 public:
  base::Error Open(const consent::Prompt& p) override {
    std::lock_guard lock(mu_);
    opened_.push_back(p.Kind);
    answers_.push_back(std::async(std::launch::async, [this, p] { answer(p); }));
    return {};
  }
  void Close(const consent::PromptID&) override {}
  void SetEngine(consent::Engine* e) {
    std::lock_guard lock(mu_);
    engine_ = e;
  }
  ~scriptedPrompter() override {
    std::vector<std::future<void>> all;
    {
      std::lock_guard lock(mu_);
      all.swap(answers_);
    }
    for (auto& f : all) f.wait();
  }

 private:
  void answer(const consent::Prompt& p) {
    consent::Engine* e;
    {
      std::lock_guard lock(mu_);
      e = engine_;
    }
    if (!e) return;
    base::IgnoreError(e->MarkShown(p.ID), "the reply below fails the same way");
    base::IgnoreError(e->MarkFocused(p.ID), "the reply below fails the same way");
    std::this_thread::sleep_for(consent::kDecisionDelay + 150ms);
    // A session prompt ticks every capability offered; a permission prompt takes the scope
    // asked for.
    std::optional<consent::ScopeChoice> choice;
    if (p.Kind == consent::PromptSession) {
      choice.emplace();
      for (const auto& c : p.Offered) choice->Caps.push_back(c.String());
    }
    // The widest allowing answer the window offers.
    kep::Decision allow = kep::DecisionAllowOnce;
    for (const auto& d : p.Decisions) {
      if (d == kep::DecisionAllowSession) allow = d;
    }
    base::IgnoreError(e->Reply({p.ID, allow, choice}),
                      "an unanswered prompt shows in the test's events");
  }

  std::mutex mu_;
  consent::Engine* engine_ = nullptr;
  std::vector<consent::PromptKind> opened_;
  std::vector<std::future<void>> answers_;
};

std::string b64(const std::vector<uint8_t>& v) { return kep::EncodeB64u(v); }

std::string jstr(std::string_view s) {
  std::string out;
  return kep::appendJSONString(out, s);
}

// The control message inside a viewer's "control" event.
const kep::jsonValue* msgOf(const kep::jsonValue& ev) { return Member(ev, "msg"); }

bool isTrue(const kep::jsonValue* v) { return v && v->kind == kep::jsonKind::kBool && v->b; }

// Waits for the viewer's first "control" event carrying type t not yet taken.
std::optional<kep::jsonValue> expectControl(Process& v, std::string_view t,
                                            std::chrono::milliseconds timeout = 20s) {
  return v.Expect("control", timeout, [t](const kep::jsonValue& ev) {
    const kep::jsonValue* m = msgOf(ev);
    return m && Str(*m, "t") == t;
  });
}

// n bytes of numbered lines naming who copied them.
std::string clipText(std::string_view who, size_t n) {
  std::string out;
  for (int i = 0; out.size() < n; ++i) {
    out += std::string(who) + " clipboard line " + std::to_string(i) + " \u00e9\u20ac\n";
  }
  // Cut on a line boundary's ASCII, never inside a character.
  while (out.size() > n) out.pop_back();
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0x80) != 0) out.pop_back();
  return out;
}

std::string sha256Hex(std::string_view s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t c : crypto::Sha256(crypto::AsBytes(s))) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Runs fn when the scope ends (the host's Run must stop before its future is waited for).
template <class F>
struct atExit {
  F fn;
  ~atExit() { fn(); }
};
template <class F>
atExit(F) -> atExit<F>;

TEST(TestViewerEndToEnd, HostSessionThroughTheDevelopmentService) {
  const auto started = std::chrono::steady_clock::now();
  const char* viewerPath = std::getenv("KESTROVA_TESTVIEWER");
  ASSERT_NE(viewerPath, nullptr) << "KESTROVA_TESTVIEWER names the test viewer program";

  // The host's screen: a grey desktop with a red square drawn by another X client.
  auto server = x11::PrivateXServer::Start();
  ASSERT_OK(server);
  auto board = x11::BarcodeClient::Open(0, 0, 1920, 1080, kBackground);
  ASSERT_OK(board);
  (*board)->Fill(kSquareX, kSquareY, kSquareSide, kSquareSide, kRed);
  ASSERT_OK((*board)->Flush());

  // The service and the host's device, online.
  testing::devservice::Options opt;
  opt.pki.host_names = {"localhost", "edge.localhost"};
  auto svc = testing::devservice::DevService::New(opt);
  ASSERT_OK(svc);
  ASSERT_OK((*svc)->Start());
  std::string addrHost, port;
  ASSERT_OK(net::SplitHostPort((*svc)->Addr(), &addrHost, &port));

  testSignal signal;
  auto hostDev = std::make_unique<app::testutil::RunningDevice>(**svc, port);
  hostDev->rt().SetIncomingSink(
      [&signal](const base::Context&, std::shared_ptr<app::IncomingRequest> req) {
        if (auto in = session::liveIncoming(req->Signal())) signal.Offer(std::move(in));
      });
  ASSERT_TRUE(hostDev->online());
  auto hostConn = (*svc)->WaitConn();
  ASSERT_NE(hostConn, nullptr);
  hostConn->SetAutoAnswer(true);

  // The session host.
  testing::TempDir dir;
  audit::FakeKeyStore store;
  audit::Options ao;
  ao.KeyNotFound = audit::ErrFakeKeyNotFound;
  auto log = audit::Log::Open(dir.path() / "audit", &store, ao);
  ASSERT_OK(log);
  session::LogWriter writer(**log);
  auto encoders = encode::NewRegistry();
  openh264::Options eo;
  eo.Loader = openh264::Loader{};
  eo.Loader->Dir = "/nonexistent/kestrova-openh264";
  ASSERT_OK(openh264::Register(*encoders, eo));
  auto stack = webrtc::NewGstStack();
  ASSERT_OK(stack);
  auto injector = windows::NewNative({});
  ASSERT_OK(injector);
  scriptedPrompter prompter;
  eventLog events;

  session::Config cfg(
      session::Required{signal, prompter,
                        session::VideoSource::Screen(
                            []() -> base::Result<std::unique_ptr<capture::Capturer>> {
                              return dxgi::New(dxgi::Options{});
                            },
                            *encoders)});
  cfg.Audit = &writer;
  cfg.HostName = "Front desk";
  cfg.App = {"kestrova", "1.0.0", "linux"};
  cfg.Parts.Injector = injector->get();
  auto clip = clipboard::NewOS();
  ASSERT_OK(clip);
  cfg.Parts.Clipboard = *clip;
  std::filesystem::create_directories(dir.path() / "home" / "Downloads");
  std::filesystem::create_directories(dir.path() / "data");
  session::FilesConfig files;
  files.DataDir = (dir.path() / "data").string();
  files.Home = (dir.path() / "home").string();
  files.DefaultDir = [d = (dir.path() / "home" / "Downloads").string()]() {
    return base::Result<std::string>(d);
  };
  cfg.Parts.Files = files;
  cfg.Parts.Cursor = true;
  cfg.Parts.Chat = true;
  cfg.WebRTC = stack->get();
  cfg.RTC.Loopback = true;
  cfg.OnEvent = events.Sink();
  auto host = session::Host::New(cfg);
  ASSERT_OK(host);
  prompter.SetEngine(&(*host)->Engine());
  auto [runCtx, stopHost] = base::WithCancel(base::Context::Background());
  auto hostRun = std::async(std::launch::async, [&, ctx = runCtx] { return (*host)->Run(ctx); });
  atExit stopFirst{[&stopHost] { stopHost(); }};

  // The viewer: its own device, certified by the service's PKI, online at the service.
  auto viewer = Process::Start(viewerPath);
  ASSERT_OK(viewer);
  Process& v = **viewer;
  auto hello = v.Expect("hello");
  ASSERT_TRUE(hello) << v.Transcript();
  auto pub = kep::DecodeB64u(Str(*hello, "pub"));
  ASSERT_OK(pub);
  const std::string viewerID = Str(*hello, "id");
  auto chain = (*svc)->Pki().Issue(*pub, viewerID);
  ASSERT_OK(chain);
  std::string chainJSON;
  for (const auto& c : *chain)
    chainJSON += (chainJSON.empty() ? std::string() : std::string(",")) + jstr(b64(c));
  ASSERT_OK(v.Send(R"({"cmd":"dial","url":)" + jstr((*svc)->SignalURL()) + R"(,"root":)" +
                   jstr((*svc)->Pki().Root().pem) + R"(,"crl":)" + jstr((*svc)->CRLURL()) +
                   R"(,"chain":[)" + chainJSON + "]}"));
  ASSERT_TRUE(v.Expect("online")) << v.Transcript();
  auto viewerConn = (*svc)->WaitConn();
  ASSERT_NE(viewerConn, nullptr);
  viewerConn->SetAutoAnswer(true);

  // The request, the local user's consent, the connection.
  ASSERT_OK(v.Send(
      R"({"cmd":"request","host":)" + jstr(hostDev->id()) +
      R"(,"caps":["screen.view","clipboard.read","clipboard.write"],"name":"Ana","reason":"printer setup"})"));
  auto request = events.Wait(session::EventRequest);
  ASSERT_TRUE(request) << events.Describe() << "\n" << v.Transcript();
  EXPECT_EQ(request->ViewerName, "Ana");
  auto accepted = v.Expect("accepted", 30s);
  ASSERT_TRUE(accepted) << events.Describe() << "\n" << v.Transcript();
  EXPECT_EQ(Str(*accepted, "host_name"), "Front desk");
  EXPECT_EQ(Str(*accepted, "sas"), request->SAS);
  ASSERT_TRUE(events.Wait(session::EventAccepted)) << events.Describe();
  ASSERT_TRUE(events.Wait(session::EventConnecting)) << events.Describe();
  ASSERT_TRUE(v.Expect("fingerprint_ok")) << events.Describe() << "\n" << v.Transcript();
  ASSERT_TRUE(events.Wait(session::EventActive)) << events.Describe() << "\n" << v.Transcript();

  // The control channel: the host says hello first, the viewer answers, the screen follows.
  auto hostHello = expectControl(v, "hello");
  ASSERT_TRUE(hostHello) << v.Transcript();
  EXPECT_EQ(Str(*msgOf(*hostHello), "role"), "host");
  ASSERT_OK(v.Send(
      R"({"cmd":"send","label":"ke.control","msg":{"t":"hello","proto":"kep/1","role":"viewer","features":["video.h264","input.v1","clipboard.text","fs.v1","file.v1","chat.v1","cursor.v1"],"app":{"name":"kestrova-web","version":"1.0.0","platform":"web"}}})"));
  auto screen = expectControl(v, "screen.info");
  ASSERT_TRUE(screen) << v.Transcript();
  const kep::jsonValue* monitors = Member(*msgOf(*screen), "monitors");
  ASSERT_NE(monitors, nullptr);
  ASSERT_EQ(monitors->arr.size(), 1u) << v.Transcript();
  EXPECT_EQ(Num(monitors->arr[0], "width"), 1920);
  EXPECT_EQ(Num(monitors->arr[0], "height"), 1080);

  // The other client's square, found by its colour in a decoded picture.
  ASSERT_OK(v.Send(R"({"cmd":"find","rgb":"e02020","timeout_ms":20000})"));
  auto found = v.Expect("found", 25s);
  ASSERT_TRUE(found) << v.Transcript();
  EXPECT_EQ(Num(*found, "pw"), 1920);
  EXPECT_EQ(Num(*found, "ph"), 1080);
  EXPECT_NEAR(Num(*found, "x"), kSquareX, 4);
  EXPECT_NEAR(Num(*found, "y"), kSquareY, 4);
  EXPECT_NEAR(Num(*found, "w"), kSquareSide, 6);
  EXPECT_NEAR(Num(*found, "h"), kSquareSide, 6);

  // The pointer's shape and place.
  auto pointer = x11::TestWindow::Open(200, 200, 120, 120);
  ASSERT_OK(pointer);
  (*pointer)->SetCursor(58);
  (*pointer)->MovePointer(260, 250);
  auto shape = expectControl(v, "cursor.shape");
  ASSERT_TRUE(shape) << v.Transcript();
  EXPECT_GT(Num(*msgOf(*shape), "w"), 0);
  EXPECT_FALSE(Str(*msgOf(*shape), "png").empty());
  auto pos = expectControl(v, "cursor.pos");
  ASSERT_TRUE(pos) << v.Transcript();

  // Chat both ways.
  ASSERT_OK(v.Send(
      R"({"cmd":"send","label":"ke.control","msg":{"t":"chat.msg","id":"0123456789abcdef","text":"Hello from the viewer","ts":1700000000000}})"));
  auto chatIn = events.Wait(session::EventChat);
  ASSERT_TRUE(chatIn) << events.Describe();
  EXPECT_EQ(chatIn->Text, "Hello from the viewer");
  auto sessions = (*host)->Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  const kep::SessionID sid = sessions[0].SID;
  ASSERT_OK((*host)->SendChat(sid, "Hello from the host"));
  auto chatOut = expectControl(v, "chat.msg");
  ASSERT_TRUE(chatOut) << v.Transcript();
  EXPECT_EQ(Str(*msgOf(*chatOut), "text"), "Hello from the host");

  // The clipboard both ways, 100 KB each: the viewer's text lands in this desktop's clipboard
  // and is not sent back; another client's text reaches the viewer whole.
  auto localClip = x11::Clipboard::Open();
  ASSERT_OK(localClip);
  const std::string toHost = clipText("viewer", 100 * 1024);
  ASSERT_OK(v.Send(R"({"cmd":"clipboard","text":)" + jstr(toHost) + "}"));
  {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    std::string now;
    while (std::chrono::steady_clock::now() < deadline) {
      auto got = (*localClip)->Read();
      if (got && got->present && got->text == toHost) break;
      std::this_thread::sleep_for(50ms);
    }
    auto got = (*localClip)->Read();
    ASSERT_OK(got);
    EXPECT_EQ(got->text.size(), toHost.size());
    EXPECT_TRUE(got->text == toHost) << "the viewer's text in the local clipboard";
  }
  EXPECT_FALSE(v.Expect("clipboard", 1500ms)) << "the viewer's own text came back";
  const std::string toViewer = clipText("host", 100 * 1024);
  ASSERT_OK((*localClip)->Write(toViewer));
  auto clipOut = v.Expect("clipboard", 15s);
  ASSERT_TRUE(clipOut) << v.Transcript() << events.Describe();
  EXPECT_EQ(Num(*clipOut, "size"), static_cast<int64_t>(toViewer.size()));
  EXPECT_EQ(Str(*clipOut, "sha256"), sha256Hex(toViewer));

  // Files both ways, 5 MiB each. Up: the viewer's offer is allowed by the local user, the data
  // and its digest follow, and the host stores the file under that digest with its origin mark.
  constexpr int64_t kFileSize = 5 << 20;
  ASSERT_OK(v.Send(R"({"cmd":"upload","name":"measurements.dat","size":)" +
                   std::to_string(kFileSize) + R"(,"seed":7})"));
  auto sent = v.Expect("upload_sent", 120s);
  ASSERT_TRUE(sent) << v.Transcript() << events.Describe();
  const std::string upID = Str(*sent, "xfer_id");
  const std::string upDigest = Str(*sent, "sha256");
  auto stored = expectControl(v, "file.done", 60s);
  ASSERT_TRUE(stored) << v.Transcript() << events.Describe();
  EXPECT_EQ(Str(*msgOf(*stored), "xfer_id"), upID);
  EXPECT_EQ(Str(*msgOf(*stored), "status"), "stored");
  EXPECT_TRUE(isTrue(Member(*msgOf(*stored), "verified"))) << v.Transcript();
  auto received =
      events.WaitFor([&](const session::Event& ev) { return ev.File && ev.File->Received; }, 20s);
  ASSERT_TRUE(received) << events.Describe();
  EXPECT_EQ(received->File->XferID, upID);
  EXPECT_EQ(received->File->Size, kFileSize);
  EXPECT_EQ(received->File->SHA256, upDigest);
  {
    const std::filesystem::path storedAt = received->File->Path;
    EXPECT_EQ(storedAt.parent_path(), dir.path() / "home" / "Downloads");
    std::ifstream in(storedAt, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    EXPECT_EQ(content.size(), static_cast<size_t>(kFileSize));
    EXPECT_EQ(sha256Hex(content), upDigest) << "the stored bytes are the sent ones";
    ASSERT_THAT(received->File->Mark, ::testing::AnyOf("marked", "no_motw", "mode_only"));
    if (received->File->Mark == "marked") {
      auto origin = fsutil::GetXattr(storedAt, quarantine::kOriginAttr);
      ASSERT_OK(origin);
      EXPECT_EQ(*origin, std::string(quarantine::kOriginPrefix) + viewerID);
    }
    // Nothing but the stored file is left in the folder (no part file).
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(storedAt.parent_path())) {
      names.push_back(e.path().filename().string());
    }
    EXPECT_THAT(names, ::testing::ElementsAre(storedAt.filename().string()));
  }

  // Down: the viewer browses a folder under an "fs.browse" grant, asks for a file in it, and
  // confirms the digest of what arrived.
  const std::filesystem::path shared = dir.path() / "home" / "Shared";
  std::filesystem::create_directories(shared);
  std::string ledger(static_cast<size_t>(kFileSize), '\0');
  {
    uint64_t x = 0x2545F4914F6CDD1DULL;
    for (auto& c : ledger) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x >> 24);
    }
    std::ofstream f(shared / "ledger.bin", std::ios::binary);
    f.write(ledger.data(), static_cast<std::streamsize>(ledger.size()));
    ASSERT_TRUE(f.good());
  }
  const std::string downDigest = sha256Hex(ledger);
  ASSERT_OK(v.Send(
      R"({"cmd":"send","label":"ke.control","msg":{"t":"perm.request","rid":2,"cap":"fs.browse","scope":{"path":)" +
      jstr(shared.string()) + "}}}"));
  auto browse = expectControl(v, "perm.result");
  ASSERT_TRUE(browse) << v.Transcript() << events.Describe();
  EXPECT_EQ(Num(*msgOf(*browse), "rid"), 2);
  EXPECT_THAT(Str(*msgOf(*browse), "decision"), ::testing::AnyOf("allow_once", "allow_session"));
  ASSERT_OK(v.Send(
      R"({"cmd":"send","label":"ke.control","msg":{"t":"fs.list","rid":3,"limit":100,"path":)" +
      jstr(shared.string()) + "}}"));
  auto listing = expectControl(v, "fs.list.result");
  ASSERT_TRUE(listing) << v.Transcript() << events.Describe();
  {
    const kep::jsonValue* entries = Member(*msgOf(*listing), "entries");
    ASSERT_NE(entries, nullptr);
    ASSERT_EQ(entries->arr.size(), 1u) << v.Transcript();
    EXPECT_EQ(Str(entries->arr[0], "name"), "ledger.bin");
    EXPECT_EQ(Num(entries->arr[0], "size"), kFileSize);
  }
  ASSERT_OK(v.Send(R"({"cmd":"download","path":)" + jstr((shared / "ledger.bin").string()) + "}"));
  auto asked = v.Expect("download_requested");
  ASSERT_TRUE(asked) << v.Transcript();
  const std::string downID = Str(*asked, "xfer_id");
  auto allowed = v.Expect("control", 20s, [&](const kep::jsonValue& ev) {
    const kep::jsonValue* m = msgOf(ev);
    return m && Str(*m, "t") == "file.decision" && Str(*m, "xfer_id") == downID;
  });
  ASSERT_TRUE(allowed) << v.Transcript() << events.Describe();
  EXPECT_EQ(Str(*msgOf(*allowed), "xfer_id"), downID);
  EXPECT_EQ(Str(*msgOf(*allowed), "decision"), "allow_once");
  EXPECT_EQ(Num(*msgOf(*allowed), "size"), kFileSize);
  // Download data is paced from the bandwidth estimate: at its slowest 128 KiB/s, 40 s here.
  auto downloaded = v.Expect("download_done", 120s);
  ASSERT_TRUE(downloaded) << v.Transcript() << events.Describe();
  EXPECT_EQ(Str(*downloaded, "xfer_id"), downID);
  EXPECT_EQ(Num(*downloaded, "size"), kFileSize);
  EXPECT_EQ(Str(*downloaded, "sha256"), downDigest);
  EXPECT_TRUE(isTrue(Member(*downloaded, "verified"))) << v.Transcript();
  auto delivered = events.WaitFor(
      [&](const session::Event& ev) {
        return ev.File && ev.File->XferID == downID && !ev.File->Started && !ev.File->Progress &&
               (ev.File->Failed || !ev.File->SHA256.empty());
      },
      20s);
  ASSERT_TRUE(delivered) << events.Describe();
  EXPECT_FALSE(delivered->File->Failed) << events.Describe();
  EXPECT_EQ(delivered->File->SHA256, downDigest);
  EXPECT_EQ(delivered->File->Size, kFileSize);

  // Draw-to-decoded latency while the drawing client animates at 30 frames per second.
  ASSERT_OK(v.Send(R"({"cmd":"stamps","x":96,"y":80})"));
  {
    const auto from = std::chrono::steady_clock::now();
    for (int n = 1; n <= kAnimatedFrames; ++n) {
      std::this_thread::sleep_until(from + n * std::chrono::microseconds(33'333));
      (*board)->Fill(96 + 160, 80, 120, 24, n % 2 ? 0x202020 : 0xE0E0E0);
      const x11::Stamp stamp{
          static_cast<uint32_t>(n),
          static_cast<uint64_t>(
              std::chrono::duration_cast<std::chrono::microseconds>(base::SystemClock().Monotonic())
                  .count())};
      (*board)->DrawStamp(96, 80, stamp);
      ASSERT_OK((*board)->Flush());
    }
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_OK(v.Send(R"({"cmd":"stats"})"));
  auto stats = v.Expect("stats");
  ASSERT_TRUE(stats) << v.Transcript();
  {
    const double p50 = static_cast<double>(Num(*stats, "p50_us")) / 1000.0;
    const double p90 = static_cast<double>(Num(*stats, "p90_us")) / 1000.0;
    const double p99 = static_cast<double>(Num(*stats, "p99_us")) / 1000.0;
    const double fps = static_cast<double>(Num(*stats, "fps_x100")) / 100.0;
    std::cerr << "draw-to-decoded over the session: " << Num(*stats, "frames")
              << " stamped frames, p50 " << p50 << " ms, p90 " << p90 << " ms, p99 " << p99
              << " ms, " << fps << " decoded stamped frames per second\n";
    ::testing::Test::RecordProperty("p50_ms", std::to_string(p50));
    ::testing::Test::RecordProperty("p90_ms", std::to_string(p90));
    ::testing::Test::RecordProperty("p99_ms", std::to_string(p99));
    ::testing::Test::RecordProperty("fps", std::to_string(fps));
    // Every build must show the animation arriving; only a timed build meets the target.
    EXPECT_GT(Num(*stats, "frames"), 1);
    EXPECT_GT(Num(*stats, "p50_us"), 0);
    if (kTimedBuild) {
      EXPECT_LE(p50, 50.0);
    }
  }

  // Remote input, once the local user granted it: a move, a click and text (characters on the
  // keymap and off it) reach a focused window of another client.
  auto target = x11::EventWindow::Open(600, 300, 400, 300);
  ASSERT_OK(target);
  ASSERT_OK(v.Send(
      R"({"cmd":"send","label":"ke.control","msg":{"t":"perm.request","rid":1,"cap":"input.control","reason":"to fix the printer"}})"));
  auto granted = expectControl(v, "perm.result");
  ASSERT_TRUE(granted) << v.Transcript() << events.Describe();
  EXPECT_EQ(Num(*msgOf(*granted), "rid"), 1);
  EXPECT_EQ(Str(*msgOf(*granted), "decision"), "allow_session");
  // (800, 450) of the 1920×1080 screen, in the channel's 0..65535 units.
  ASSERT_OK(v.Send(
      R"({"cmd":"send","label":"ke.input","msg":[{"type":"move","x":27321,"y":27332},{"type":"button","button":0,"down":1},{"type":"button","button":0,"down":0},{"type":"key","usage":4,"down":1},{"type":"key","usage":4,"down":0},{"type":"text","text":"Hi \u0416\u20ac!"}]})"));
  const std::string typed = "aHi \u0416\u20ac!";
  auto dpy = x11::Display::Open();
  ASSERT_OK(dpy);
  {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while ((*target)->Text() != typed && std::chrono::steady_clock::now() < deadline) {
      (*target)->Read(100ms);
    }
  }
  EXPECT_EQ((*target)->Text(), typed) << v.Transcript() << events.Describe();
  ASSERT_EQ((*target)->Clicks().size(), 1u);
  EXPECT_EQ((*target)->Clicks()[0].button, 1);
  EXPECT_EQ((*target)->Clicks()[0].x, 800);
  EXPECT_EQ((*target)->Clicks()[0].y, 450);
  auto at = (*dpy)->Pointer();
  ASSERT_OK(at);
  EXPECT_EQ(at->x, 800);
  EXPECT_EQ(at->y, 450);

  // The local user takes input control back while the viewer holds a key: the viewer is told,
  // the key comes up, and what the viewer sends later is dropped (and audited).
  auto xtest = x11::XTestInjection::Open();
  ASSERT_OK(xtest);
  auto heldKeys = [&]() -> std::vector<int> {
    auto h = (*xtest)->Held();
    return h ? h->keycodes : std::vector<int>{-1};
  };
  ASSERT_OK(
      v.Send(R"({"cmd":"send","label":"ke.input","msg":[{"type":"key","usage":5,"down":1}]})"));
  {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (heldKeys().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_EQ(heldKeys(), std::vector<int>{56}) << "B (evdev 48) held";
  consent::SessionID csid;
  csid.bytes = sid;
  ASSERT_OK((*host)->Engine().Revoke(csid, kep::CapInputControl));
  auto revoked = expectControl(v, "perm.revoked");
  ASSERT_TRUE(revoked) << v.Transcript();
  EXPECT_EQ(Str(*msgOf(*revoked), "cap"), "input.control");
  {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!heldKeys().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_TRUE(heldKeys().empty()) << "the held key was released";
  ASSERT_OK(v.Send(
      R"({"cmd":"send","label":"ke.input","msg":[{"type":"text","text":"late"},{"type":"move","x":0,"y":0}]})"));
  {
    const auto until = std::chrono::steady_clock::now() + 700ms;
    while (std::chrono::steady_clock::now() < until) (*target)->Read(50ms);
  }
  EXPECT_EQ((*target)->Text(), typed + "b") << "nothing typed after the revocation";
  at = (*dpy)->Pointer();
  ASSERT_OK(at);
  EXPECT_EQ(at->x, 800) << "the pointer did not move after the revocation";

  // The viewer ends the session.
  ASSERT_OK(v.Send(R"({"cmd":"end","reason":"user"})"));
  ASSERT_TRUE(v.Expect("ended")) << v.Transcript();
  auto ended = events.Wait(session::EventEnded);
  ASSERT_TRUE(ended) << events.Describe();
  EXPECT_EQ(ended->Reason, "user");
  EXPECT_EQ(v.Quit(), 0) << v.Transcript();

  stopHost();
  EXPECT_OK(hostRun.get());
  host->reset();
  hostDev.reset();
  (*svc)->Close();

  // The audit log.
  ASSERT_OK((*log)->Sync(base::Context::Background()));
  auto report = (*log)->Verify(base::Context::Background());
  ASSERT_OK(report);
  EXPECT_TRUE(report->OK()) << report->Status;
  auto entries = (*log)->Entries(base::Context::Background());
  ASSERT_OK(entries);
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.Event);
  EXPECT_THAT(names, ::testing::Not(::testing::Contains("protocol.violation")));
  // The session's consent (one decision per capability) and its start; then the two clipboard
  // texts, the upload (the offer, the stored file), the listing, the download (the request, the
  // confirmed file), the input grant's revocation, the input dropped after it (reported when
  // the session closed the gate) and the end; with a decision for each of the upload, the
  // browsing, the download and the input. The consent engine records a decision after it
  // answered, so the record of what the answer let through may come first: those decisions are
  // only counted.
  ASSERT_GE(names.size(), 4u);
  EXPECT_THAT(
      std::vector<std::string>(names.begin(), names.begin() + 4),
      ::testing::ElementsAre("perm.decision", "perm.decision", "perm.decision", "session.start"));
  std::vector<std::string> undecided;
  std::copy_if(names.begin() + 4, names.end(), std::back_inserter(undecided),
               [](const std::string& n) { return n != "perm.decision"; });
  EXPECT_THAT(undecided,
              ::testing::ElementsAre("clipboard.transfer", "clipboard.transfer", "file.offer",
                                     "file.done", "fs.list", "file.request", "file.done",
                                     "perm.revoked", "input.dropped", "session.end"))
      << ::testing::PrintToString(names);
  EXPECT_EQ(std::count(names.begin(), names.end(), "perm.decision"), 7)
      << ::testing::PrintToString(names);
  // The last decision, the input grant, comes before its revocation.
  EXPECT_LT(std::prev(std::find(names.rbegin(), names.rend(), "perm.decision").base()),
            std::find(names.begin(), names.end(), "perm.revoked"))
      << ::testing::PrintToString(names);
  std::map<std::string, std::string> doneDigests;  // by direction
  for (const auto& e : *entries) {
    EXPECT_EQ(e.PeerID, viewerID) << e.Event;
    if (e.Event == "file.done") {
      auto direction = e.Fields.find("direction");
      auto digest = e.Fields.find("sha256");
      ASSERT_NE(direction, e.Fields.end());
      ASSERT_NE(digest, e.Fields.end());
      ASSERT_NE(direction->second.get<std::string>(), nullptr);
      ASSERT_NE(digest->second.get<std::string>(), nullptr);
      doneDigests[*direction->second.get<std::string>()] = *digest->second.get<std::string>();
    }
    if (e.Event == "perm.decision" || e.Event == "perm.revoked") {
      auto cap = e.Fields.find("cap");
      ASSERT_NE(cap, e.Fields.end()) << e.Event;
      ASSERT_NE(cap->second.get<std::string>(), nullptr);
    }
    if (e.Event == "session.end") {
      auto reason = e.Fields.find("reason");
      auto by = e.Fields.find("by");
      ASSERT_NE(reason, e.Fields.end());
      ASSERT_NE(by, e.Fields.end());
      EXPECT_EQ(*reason->second.get<std::string>(), "user");
      EXPECT_EQ(*by->second.get<std::string>(), "viewer");
    }
  }
  EXPECT_THAT(doneDigests,
              ::testing::UnorderedElementsAre(::testing::Pair("viewer_to_host", upDigest),
                                              ::testing::Pair("host_to_viewer", downDigest)));
  EXPECT_OK((*log)->Close());
  const auto took = std::chrono::steady_clock::now() - started;
  std::cerr << "the whole session took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  if (kTimedBuild) {
    EXPECT_LT(took, 60s);
  }
}

}  // namespace
}  // namespace kestrova::testviewer
