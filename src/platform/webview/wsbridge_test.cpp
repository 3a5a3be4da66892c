#include "platform/webview/wsbridge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>

#include "base/json.h"
#include "platform/net/websocket.h"
#include "platform/webview/chromium_window.h"
#include "platform/webview/fake.h"
#include "platform/webview/message.h"
#include "platform/webview/pageserver.h"
#include "platform/webview/wsbridge_internal.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"

namespace kestrova::webview {
namespace {

using ::kestrova::testing::IsError;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A window whose page events go where the test says: to the bridge for the Chromium page, or
// into a list for a page of the other engine.
using StubWindow = EmitOnlyWindow;

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }

  void Start(BridgeOptions opts) {
    server_.reset();
    bridge_.reset();
    core_.reset();
    auto store = PageStore::Open(dir_ / ("pagestore" + std::to_string(++starts_) + ".json"));
    ASSERT_TRUE(store.has_value());
    core_ = std::make_unique<Core>(std::move(*store), base::Context::Background());
    opts.on_connect = [this](uint64_t id) {
      std::lock_guard lock(mu_);
      connects_.push_back(id);
    };
    bridge_ = std::make_unique<WsBridge>(*core_, std::move(opts));
    AssetHandler assets = EmbeddedAssets({{"/session.html", "<!doctype html><p>session</p>"}});
    auto add_policy = [](AssetHandler next) -> AssetHandler {
      return [next](const AssetRequest& r) {
        AssetResponse resp = next(r);
        resp.SetHeader("Content-Security-Policy", "default-src 'self'");
        return resp;
      };
    };
    auto server = PageServer::Start(add_policy(assets), bridge_.get());
    ASSERT_TRUE(server.has_value());
    server_ = std::move(*server);
  }

  void TearDown() override {
    server_.reset();
    bridge_.reset();
    core_.reset();
  }

  // Registers a Chromium window (id) whose events travel over the bridge.
  std::string AddBridgeWindow(uint64_t id, const std::string& name) {
    auto w = std::make_shared<StubWindow>(
        name, [this, id](std::string_view e, std::string_view p) { bridge_->Emit(id, e, p); });
    windows_.push_back(w);
    core_->AddWindow(id, w);
    return bridge_->AddWindow(id, name);
  }

  base::Result<std::unique_ptr<net::WebSocket>> Dial(std::string origin = "",
                                                     std::string host = "") {
    net::WebSocketDialOptions opts;
    opts.header.Set("Origin", origin.empty() ? server_->Origin() : origin);
    net::TransportOptions topts;
    std::string addr = server_->Host();
    topts.dial_context = [addr](const base::Context& ctx, std::string_view network,
                                std::string_view) { return net::Dial(ctx, network, addr); };
    transport_ = std::make_unique<net::HttpTransport>(topts);
    opts.transport = transport_.get();
    return net::WebSocketDial(
        base::Context::Background(),
        "ws://" + (host.empty() ? server_->Host() : host) + std::string(kBridgePath), opts);
  }

  // A connected page: dialled, hello sent, ready received.
  std::unique_ptr<net::WebSocket> Connect(const std::string& secret) {
    auto ws = Dial();
    EXPECT_OK(ws);
    if (!ws) return nullptr;
    EXPECT_OK((*ws)->WriteText(base::Context::Background(), R"({"hello":")" + secret + "\"}"));
    auto ready = (*ws)->Read(base::Context::Background());
    EXPECT_TRUE(ready.has_value());
    if (ready) {
      EXPECT_EQ(ready->data, R"({"ready":true})");
    }
    return std::move(*ws);
  }

  static int RefusalCode(net::WebSocket& ws) {
    auto m = ws.Read(base::Context::Background());
    if (m) return -1;
    const auto* st = base::As<net::CloseStatus>(m.error());
    return st ? st->code : 0;
  }

  testing::TempDir dir_;
  int starts_ = 0;
  std::unique_ptr<Core> core_;
  std::unique_ptr<WsBridge> bridge_;
  std::unique_ptr<PageServer> server_;
  std::unique_ptr<net::HttpTransport> transport_;
  std::vector<std::shared_ptr<StubWindow>> windows_;
  std::mutex mu_;
  std::vector<uint64_t> connects_;
};

net::Response Fetch(const PageServer& s, std::string method, std::string target,
                    std::string host = "") {
  net::Client client;
  net::Request req;
  req.method = std::move(method);
  auto url = net::ParseURL(s.Origin() + target);
  EXPECT_TRUE(url.has_value());
  req.url = *url;
  req.host = std::move(host);
  auto resp = client.Do(base::Context::Background(), req);
  EXPECT_TRUE(resp.has_value());
  return resp ? std::move(*resp) : net::Response{};
}

TEST_F(BridgeTest, PageServerServesPagesWithTheirHeadersToGetAndHeadOnly) {
  EXPECT_THAT(server_->Host(), ::testing::StartsWith("127.0.0.1:"));
  EXPECT_EQ(server_->PageURL("/session.html?x=1", "abc"),
            server_->Origin() + "/session.html?x=1#abc");

  for (std::string method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    auto resp = Fetch(*server_, method, "/session.html?x=1");
    EXPECT_EQ(resp.status_code, 200);
    EXPECT_EQ(resp.header.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(resp.header.Get("Content-Security-Policy"), "default-src 'self'");
    EXPECT_EQ(resp.header.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(resp.header.Get("Cache-Control"), "no-store");
    auto body = resp.ReadBody(1 << 20);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, method == "GET" ? "<!doctype html><p>session</p>" : "");
  }

  EXPECT_EQ(Fetch(*server_, "GET", "/missing.html").status_code, 404);
  for (std::string method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
    auto resp = Fetch(*server_, method, "/session.html");
    EXPECT_EQ(resp.status_code, 405) << method;
    EXPECT_EQ(resp.header.Get("Allow"), "GET, HEAD");
  }
  // Any other name for the server, however it resolves, is another site (DNS rebinding).
  std::string port = server_->Host().substr(server_->Host().rfind(':') + 1);
  for (const std::string& host :
       std::vector<std::string>{"localhost:" + port, "evil.example:" + port, "127.0.0.1",
                                "127.0.0.1:1", "[::1]:" + port, "127.0.0.1:" + port + "."}) {
    auto resp = Fetch(*server_, "GET", "/session.html", host);
    EXPECT_EQ(resp.status_code, 421) << host;
    auto body = resp.ReadBody(1 << 20);
    EXPECT_THAT(body.value_or(""), ::testing::Not(HasSubstr("session")));
  }
}

TEST_F(BridgeTest, UpgradesFromAnotherSiteOrAnotherUserAreRefused) {
  AddBridgeWindow(1, "session");
  std::string port = server_->Host().substr(server_->Host().rfind(':') + 1);
  struct Case {
    std::string origin;
    std::string host;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"http://evil.example", "", 403},
           {"http://localhost:" + port, "", 403},
           {"null", "", 403},
           {"app://main", "", 403},
           {"", "localhost:" + port, 421},
       }) {
    SCOPED_TRACE(c.origin + " " + c.host);
    auto ws = Dial(c.origin, c.host);
    ASSERT_THAT(ws, IsError(net::ErrBadHandshake));
    const auto* f = base::As<net::HandshakeFailure>(ws.error());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->status_code, c.status);
  }

  // A socket the kernel says belongs to someone else.
  Start({.socket_owner = [](std::string_view, std::string_view) -> base::Result<uint32_t> {
    return 65534;
  }});
  AddBridgeWindow(1, "session");
  auto ws = Dial();
  ASSERT_FALSE(ws.has_value());
  EXPECT_EQ(base::As<net::HandshakeFailure>(ws.error())->status_code, 403);
  // And one the kernel cannot name.
  Start({.socket_owner = [](std::string_view, std::string_view) -> base::Result<uint32_t> {
    return base::Fail(base::Error::New("gone"));
  }});
  AddBridgeWindow(1, "session");
  EXPECT_FALSE(Dial().has_value());
}

// Another user's process that knows everything (port, origin, secret) is still refused: the
// kernel names its socket's owner.
TEST_F(BridgeTest, AnotherUsersSocketIsRefusedThroughTheKernel) {
  if (geteuid() != 0) GTEST_SKIP() << "switching a child to nobody needs root";
  AddBridgeWindow(1, "session");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(
      static_cast<uint16_t>(std::stoi(server_->Host().substr(server_->Host().rfind(':') + 1))));
  const std::string upgrade = "GET " + std::string(kBridgePath) +
                              " HTTP/1.1\r\nHost: " + server_->Host() +
                              "\r\nOrigin: " + server_->Origin() +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "Sec-WebSocket-Version: 13\r\n\r\n";
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls between fork and exit: the parent has threads.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) _exit(3);
    if (write(s, upgrade.data(), upgrade.size()) != static_cast<ssize_t>(upgrade.size())) _exit(4);
    char buf[64];
    ssize_t n = read(s, buf, sizeof(buf));
    if (n > 0 && write(out[1], buf, static_cast<size_t>(n)) != n) _exit(5);
    _exit(0);
  }
  close(out[1]);
  std::string answer;
  char buf[64];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof(buf))) > 0) answer.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  // The page server closes another user's socket as it accepts it: the request is never
  // read, let alone answered.
  EXPECT_EQ(answer, "");
  EXPECT_FALSE(bridge_->Connected(1));
}

TEST_F(BridgeTest, OnlyTheWindowsSecretOpensItsOneConnection) {
  std::string secret = AddBridgeWindow(1, "session");
  std::string other = AddBridgeWindow(2, "other");
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_NE(secret, other);

  std::string wrong = secret;
  wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
  std::string upper = secret;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  for (const std::string& hello :
       {R"({"hello":")" + wrong + "\"}", R"({"hello":")" + secret.substr(0, 63) + "\"}",
        std::string(R"({"hello":")") + upper + "\"}", std::string(R"({"hello":7})"),
        std::string(R"({"id":1,"request":{"t":"storage.snapshot"}})"), std::string("hello")}) {
    SCOPED_TRACE(hello);
    auto ws = Dial();
    ASSERT_OK(ws);
    ASSERT_OK((*ws)->WriteText(base::Context::Background(), hello));
    EXPECT_EQ(RefusalCode(**ws), net::kClosePolicyViolation);
  }
  EXPECT_FALSE(bridge_->Connected(1));

  auto page = Connect(secret);
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(bridge_->Connected(1));
  EXPECT_FALSE(bridge_->Connected(2));
  {
    // A second connection with the same secret, while the first lives.
    auto ws = Dial();
    ASSERT_OK(ws);
    ASSERT_OK((*ws)->WriteText(base::Context::Background(), R"({"hello":")" + secret + "\"}"));
    EXPECT_EQ(RefusalCode(**ws), net::kClosePolicyViolation);
  }
  // The first is untouched by the refusal.
  ASSERT_OK(page->WriteText(base::Context::Background(),
                            R"({"id":3,"request":{"t":"storage.snapshot"}})"));
  auto reply = page->Read(base::Context::Background());
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->data, R"({"id":3,"reply":{"ok":true,"result":{}}})");

  // A reloaded page connects again once its first connection has ended.
  page->CloseNow();
  for (int i = 0; i < 1000 && bridge_->Connected(1); ++i) usleep(1000);
  page = Connect(secret);
  ASSERT_NE(page, nullptr);
  {
    std::lock_guard lock(mu_);
    EXPECT_THAT(connects_, ElementsAre(1u, 1u));
  }

  // A frame that is no request ends the connection.
  ASSERT_OK(page->WriteText(base::Context::Background(), R"({"id":-1,"request":{}})"));
  EXPECT_EQ(RefusalCode(*page), net::kClosePolicyViolation);

  // A closed window's connection goes with it, and its secret opens nothing any more.
  page = Connect(other);
  ASSERT_NE(page, nullptr);
  bridge_->RemoveWindow(2);
  EXPECT_FALSE(page->Read(base::Context::Background()).has_value());
  auto ws = Dial();
  ASSERT_OK(ws);
  ASSERT_OK((*ws)->WriteText(base::Context::Background(), R"({"hello":")" + other + "\"}"));
  EXPECT_EQ(RefusalCode(**ws), net::kClosePolicyViolation);
}

TEST_F(BridgeTest, CallsEventsAndStorageCrossTheSocket) {
  Service svc;
  svc.name = "/internal/viewer/session.Session";
  svc.ordered = true;
  svc.methods.emplace_back("Who", [](const CallContext& c, std::string_view args) {
    return base::Result<std::string>("[\"" + c.window + "\"," + std::string(args) + "]");
  });
  svc.methods.emplace_back("Fail", [](const CallContext&, std::string_view) {
    return base::Result<std::string>(base::Fail(base::Error::New("no peer")));
  });
  ASSERT_OK(core_->Bind(std::move(svc)));
  std::string secret = AddBridgeWindow(1, "session");

  // A window of the other engine, sharing the store.
  std::mutex mu;
  std::vector<std::string> webkit_events;
  auto webkit = std::make_shared<StubWindow>("main", [&](std::string_view e, std::string_view p) {
    std::lock_guard lock(mu);
    webkit_events.push_back(std::string(e) + " " + std::string(p));
  });
  core_->AddWindow(9, webkit);

  auto page = Connect(secret);
  ASSERT_NE(page, nullptr);
  auto next = [&] {
    auto m = page->Read(base::Context::Background());
    return m ? m->data : "error: " + m.error().Text();
  };
  const std::string prefix = "kestrova/internal/viewer/session.Session.";
  ASSERT_OK(page->WriteText(
      base::Context::Background(),
      R"({"id":1,"request":{"t":"call","name":")" + prefix + R"(Who","args":[1,{"a":"b"}]}})"));
  ASSERT_OK(page->WriteText(base::Context::Background(),
                            R"({"id":2,"request":{"t":"call","name":")" + prefix + R"(Fail"}})"));
  ASSERT_OK(page->WriteText(base::Context::Background(),
                            R"({"id":3,"request":{"t":"call","name":"kestrova/nope.X.Y"}})"));
  ASSERT_OK(page->WriteText(base::Context::Background(), R"({"id":4,"request":{"t":"bogus"}})"));
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) got.push_back(next());
  std::sort(got.begin(), got.end());
  EXPECT_THAT(got, ElementsAre(R"({"id":1,"reply":{"ok":true,"result":["session",[1,{"a":"b"}]]}})",
                               R"({"id":2,"reply":{"ok":false,"error":"no peer"}})",
                               HasSubstr(R"({"id":3,"reply":{"ok":false,"error":)"),
                               HasSubstr(R"({"id":4,"reply":{"ok":false,"error":)")));

  // Events, to every window and to this one.
  core_->Emit("peer:state", R"({"state": "connected"})");
  EXPECT_EQ(next(), R"({"event":{"name":"peer:state","data":{"state":"connected"}}})");
  windows_[0]->Emit("only:me", "");
  EXPECT_EQ(next(), R"({"event":{"name":"only:me","data":null}})");

  // The page writes: the other engine's window sees it, and the page gets its own echo before
  // its reply.
  ASSERT_OK(page->WriteText(base::Context::Background(),
                            R"({"id":5,"request":{"t":"storage.set","key":"lang","value":"fr"}})"));
  EXPECT_EQ(next(),
            R"({"event":{"name":"storage:change","data":{"key":"lang","value":"fr","own":true}}})");
  EXPECT_EQ(next(), R"({"id":5,"reply":{"ok":true,"result":null}})");
  {
    std::lock_guard lock(mu);
    EXPECT_THAT(webkit_events, ElementsAre(R"(peer:state {"state": "connected"})",
                                           R"(storage:change {"key":"lang","value":"fr"})"));
  }
  // The other engine's window writes: the page sees it.
  std::promise<std::string> done;
  core_->Handle(
      9, "main", R"({"t":"storage.set","key":"theme","value":"dark"})",
      [&](std::string r) { done.set_value(std::move(r)); }, nullptr);
  EXPECT_EQ(done.get_future().get(), R"({"ok":true,"result":null})");
  EXPECT_EQ(next(), R"({"event":{"name":"storage:change","data":{"key":"theme","value":"dark"}}})");
  ASSERT_OK(page->WriteText(base::Context::Background(),
                            R"({"id":6,"request":{"t":"storage.snapshot"}})"));
  EXPECT_EQ(next(), R"({"id":6,"reply":{"ok":true,"result":{"lang":"fr","theme":"dark"}}})");

  // Events for a window whose page is not connected are dropped, not queued.
  page->CloseNow();
  for (int i = 0; i < 1000 && bridge_->Connected(1); ++i) usleep(1000);
  bridge_->Emit(1, "lost", "1");
  page = Connect(secret);
  ASSERT_NE(page, nullptr);
  bridge_->Emit(1, "kept", "2");
  EXPECT_EQ(next(), R"({"event":{"name":"kept","data":2}})");
}

TEST(BridgeFrameTest, ClientAgreesOnTheBridgePath) {
  std::ifstream in(std::string(KESTROVA_ASSETS_DIR) + "/src/client/protocol.ts");
  ASSERT_TRUE(in.is_open());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(text, HasSubstr("export const BRIDGE_PATH = \"" + std::string(kBridgePath) + "\";"));
  EXPECT_THAT(text, HasSubstr("export const FRAME_PARAM = \"" + std::string(kFrameParam) + "\";"));
  EXPECT_THAT(text,
              HasSubstr("export const FRAME_BROWSER = \"" + std::string(kFrameBrowser) + "\";"));
}

TEST(BridgeFrameTest, ReadsHelloAndRequestsAndRefusesTheRest) {
  auto hello = internal::ParseBridgeFrame(R"({"hello":"ab"})");
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->kind, internal::FrameKind::kHello);
  EXPECT_EQ(hello->secret, "ab");
  auto req = internal::ParseBridgeFrame(R"( {"id":9007199254740991,"request":{"t":"drag"} } )");
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->kind, internal::FrameKind::kRequest);
  EXPECT_EQ(req->id, internal::kMaxRequestId);
  EXPECT_EQ(req->request, R"({"t":"drag"})");
  for (std::string_view bad :
       {"", "[]", "{}", R"({"hello":null})", R"({"id":1})", R"({"request":{}})",
        R"({"id":-1,"request":{}})", R"({"id":1.5,"request":{}})",
        R"({"id":9007199254740992,"request":{}})", R"({"id":"1","request":{}})",
        R"({"id":1,"request":"{}"})", R"({"id":1,"request":{})"}) {
    EXPECT_THAT(internal::ParseBridgeFrame(bad), IsError(ErrBadMessage)) << bad;
  }
  EXPECT_EQ(internal::ReplyFrame(4, "not json"),
            R"({"id":4,"reply":{"ok":false,"error":"webview: unreadable reply"}})");
  EXPECT_EQ(internal::EventFrame("a\"</script>", "{ \"x\" : 1 }"),
            R"({"event":{"name":"a\"\u003c/script\u003e","data":{"x":1}}})");
  EXPECT_EQ(internal::EventFrame("a", "{"), R"({"event":{"name":"a","data":null}})");

  std::array<uint8_t, 32> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37);
  EXPECT_EQ(internal::DecodeSecret(internal::EncodeSecret(bytes)), bytes);
  EXPECT_FALSE(internal::DecodeSecret(std::string(63, 'a')).has_value());
  EXPECT_FALSE(internal::DecodeSecret(std::string(64, 'g')).has_value());
}

// The kernel names the owner of the peer's socket: this process's user for our own, nobody's
// for one a child made after switching to nobody.
TEST(SocketOwnerTest, NamesTheUserOfThePeerSocket) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string local = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  auto accept_peer = [&]() -> std::pair<int, std::string> {
    sockaddr_in peer{};
    socklen_t plen = sizeof(peer);
    int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
    return {fd, "127.0.0.1:" + std::to_string(ntohs(peer.sin_port))};
  };

  int own = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(own, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  auto [fd, peer] = accept_peer();
  ASSERT_GE(fd, 0);
  EXPECT_THAT(internal::SocketOwner(local, peer), testing::HoldsValue(geteuid()));
  close(fd);
  close(own);
  EXPECT_FALSE(internal::SocketOwner(local, "127.0.0.1:1").has_value());
  EXPECT_FALSE(internal::SocketOwner(local, "localhost:80").has_value());

  if (geteuid() != 0) {
    close(listener);
    GTEST_SKIP() << "switching a child to nobody needs root";
  }
  int done[2];
  ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls between fork and exit: the parent has threads.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) _exit(3);
    char c;
    while (read(done[0], &c, 1) < 0) {
    }
    _exit(0);
  }
  auto [cfd, cpeer] = accept_peer();
  ASSERT_GE(cfd, 0);
  EXPECT_THAT(internal::SocketOwner(local, cpeer), testing::HoldsValue(65534u));
  ASSERT_EQ(write(done[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  close(cfd);
  close(done[0]);
  close(done[1]);
  close(listener);
}

}  // namespace
}  // namespace kestrova::webview
