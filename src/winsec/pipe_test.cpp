#include "winsec/pipe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/format.h"
#include "platform/localsock/localsock.h"
#include "platform/net/conn.h"
#include "platform/sessions/fake.h"
#include "testing/child_process.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"

namespace kestrova::winsec {
namespace {

using ::testing::HasSubstr;

std::string selfExe() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

template <class T>
std::string errText(const base::Result<T>& r) {
  return r ? std::string("<no error>") : r.error().Text();
}

}  // namespace

// Switches to the uid in its first argument and dials the socket in its second; prints
// "ok" or the error.
KESTROVA_TEST_CHILD(winsec_dial_as) {
  uint32_t uid = std::stoul(testing::ChildArgs().at(0));
  if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) return 2;
  auto conn = Dial(base::Context::Background(), testing::ChildArgs().at(1));
  std::printf("%s\n", conn ? "ok" : conn.error().Text().c_str());
  return 0;
}

// Dials the socket in its first argument and waits to be killed.
KESTROVA_TEST_CHILD(winsec_dial_and_wait) {
  auto conn = Dial(base::Context::Background(), testing::ChildArgs().at(0));
  std::printf("%s\n", conn ? "ok" : conn.error().Text().c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}

// Listens as uid 1000 on the socket in its first argument and serves one client.
KESTROVA_TEST_CHILD(winsec_listen_as_user) {
  if (::setresgid(1000, 1000, 1000) != 0 || ::setresuid(1000, 1000, 1000) != 0) return 2;
  localsock::ListenOptions opts;
  opts.path = testing::ChildArgs().at(0);
  opts.lock_path = opts.path + ".lock";
  opts.owner_uid = 1000;
  opts.owner_gid = 1000;
  auto l = localsock::Listener::Listen(opts);
  if (!l) return 3;
  std::printf("ready\n");
  std::fflush(stdout);
  auto conn = (*l)->Accept(base::Context::Background());
  for (;;) ::pause();
}

namespace {

TEST(PipeSDDL, AdmitsOnlyLoginRangeUsersWrittenPlainly) {
  EXPECT_THAT(PipeSDDL("1000"),
              testing::HoldsValue(std::string("O:SYG:SYD:P(A;;GA;;;SY)(A;;GRGW;;;1000)")));
  EXPECT_THAT(PipeSDDL("60000"),
              testing::HoldsValue(std::string("O:SYG:SYD:P(A;;GA;;;SY)(A;;GRGW;;;60000)")));
  for (std::string sid : {"0", "999", "65534", "01000", "60001", "4294967295"}) {
    EXPECT_EQ(errText(PipeSDDL(sid)), "user SID \"" + sid + "\" is not a user account SID");
  }
  for (std::string sid : {"", "S-1-5-18", "1000 ", "+1000", "-1", "99999999999"}) {
    EXPECT_THAT(errText(PipeSDDL(sid)), ::testing::StartsWith("user SID \"")) << sid;
    EXPECT_THAT(errText(PipeSDDL(sid)), HasSubstr("invalid syntax")) << sid;
  }
}

class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the socket folder must be root's";
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    name_ = (dir_ / "service.sock").string();
  }
  std::unique_ptr<PipeListener> listen() {
    auto sddl = PipeSDDL("1000");
    EXPECT_OK(sddl);
    auto l = Listen(name_, *sddl);
    EXPECT_OK(l);
    return l ? std::move(*l) : nullptr;
  }
  // A connected pair: (server end, client end).
  std::pair<std::unique_ptr<PipeConn>, std::unique_ptr<PipeConn>> connect() {
    auto l = listen();
    auto client = Dial(base::Context::Background(), name_);
    EXPECT_OK(client);
    auto server = l->Accept(base::Context::Background());
    EXPECT_OK(server);
    return {std::move(*server), std::move(*client)};
  }

  testing::TempDir dir_;
  std::string name_;
};

TEST_F(PipeTest, ListensForTheConsoleUserOnly) {
  auto l = listen();
  struct stat st {};
  ASSERT_EQ(::stat(name_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 1000u);

  // Another user is refused by the socket file itself; the console user gets through.
  auto other = testing::ChildProcess::Start("winsec_dial_as", {"1001", name_});
  EXPECT_EQ(other.ReadLine(), "dial " + name_ + ": connect " + name_ + ": Permission denied");
  other.Wait();
  auto user = testing::ChildProcess::Start("winsec_dial_as", {"1000", name_});
  EXPECT_EQ(user.ReadLine(), "ok");
  user.Wait();
}

TEST_F(PipeTest, OneListenerOneClient) {
  auto l = listen();
  auto sddl = PipeSDDL("1000");
  auto second = Listen(name_, *sddl);
  EXPECT_THAT(errText(second), ::testing::StartsWith("create pipe " + name_ + ": lock "));

  auto client = Dial(base::Context::Background(), name_);
  ASSERT_OK(client);
  const base::Time before = BootTime();
  auto server = l->Accept(base::Context::Background());
  ASSERT_OK(server);
  EXPECT_GE((*server)->ConnectedAt(), before);
  EXPECT_LE((*server)->ConnectedAt(), BootTime());
  EXPECT_EQ((*client)->ConnectedAt(), base::Time{});

  // While the client is served, a second client finds nothing, at once.
  auto late = Dial(base::Context::Background(), name_);
  EXPECT_TRUE(!late && base::IsNotExist(late.error())) << errText(late);
  EXPECT_THAT(errText(late), ::testing::StartsWith("dial " + name_ + ": "));
  // ...and the service may listen again.
  auto again = Listen(name_, *sddl);
  EXPECT_OK(again);
}

TEST_F(PipeTest, CarriesBytesAndTellsTheEnds) {
  auto [server, client] = connect();
  ASSERT_TRUE(server && client);
  ASSERT_OK(client->Write(bytes("hello")));
  uint8_t buf[16];
  EXPECT_THAT(server->Read(buf), testing::HoldsValue(5u));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "hello");

  EXPECT_OK(CheckServer(*client));
  EXPECT_THAT(ClientPID(*server), testing::HoldsValue(static_cast<uint32_t>(::getpid())));
  EXPECT_THAT(ClientUserSID(*server), testing::HoldsValue(std::string("0")));

  // The server closing gives the client the end of the stream.
  EXPECT_OK(server->Close());
  EXPECT_THAT(client->Read(buf), testing::IsError(net::ErrEOF));
}

TEST_F(PipeTest, CloseEndsABlockedRead) {
  auto [server, client] = connect();
  ASSERT_TRUE(server && client);
  base::Result<size_t> got = size_t{0};
  std::thread reader([&, s = server.get()] {
    uint8_t buf[16];
    got = s->Read(buf);
  });
  // The read is blocked (nothing was sent); Close ends it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_OK(server->Close());
  reader.join();
  EXPECT_THAT(got, testing::IsError(ErrPipeClosed));
  EXPECT_OK(server->Close());
  uint8_t buf[4];
  EXPECT_THAT(server->Read(buf), testing::IsError(ErrPipeClosed));
  EXPECT_THAT(server->Read(std::span<uint8_t>()), testing::HoldsValue(0u));
  EXPECT_THAT(server->Write(bytes("x")), testing::IsError(ErrPipeClosed));
}

TEST_F(PipeTest, ACancelledAcceptReturnsTheContextsError) {
  auto l = listen();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  auto conn = l->Accept(ctx);
  canceller.join();
  EXPECT_THAT(conn, testing::IsError(base::Canceled));
  EXPECT_EQ(errText(conn), "context canceled");
  EXPECT_FALSE(std::filesystem::exists(name_));  // the listener is gone
}

TEST_F(PipeTest, RefusesAFolderOthersCanWriteAndAForeignRule) {
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  auto sddl = PipeSDDL("1000");
  EXPECT_THAT(errText(Listen(name_, *sddl)),
              HasSubstr("must be a folder of root's that only root can write"));
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  for (std::string rule : {"", "O:SYG:SYD:P(A;;GA;;;SY)(A;;GRGW;;;999)", "D:P(A;;GA;;;WD)"}) {
    EXPECT_THAT(errText(Listen(name_, rule)), ::testing::StartsWith("pipe security descriptor: "))
        << rule;
  }
}

TEST_F(PipeTest, CheckServerRefusesAServerThatIsNotRoot) {
  testing::TempDir user_dir;
  ASSERT_EQ(::chmod(user_dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chown(user_dir.path().c_str(), 1000, 1000), 0);
  std::string path = (user_dir / "fake.sock").string();
  auto server = testing::ChildProcess::Start("winsec_listen_as_user", {path});
  ASSERT_EQ(server.ReadLine(), "ready");
  auto conn = Dial(base::Context::Background(), path);
  ASSERT_OK(conn);
  base::Error err = CheckServer(**conn);
  EXPECT_THAT(err, testing::IsError(ErrNotService));
  EXPECT_THAT(err, testing::IsError(ErrPipeOwnerNotSystem));
  EXPECT_EQ(err.Text(),
            "winsec: pipe server is not the Kestrova service: pipe owner is not SYSTEM: 1000");
}

TEST_F(PipeTest, IdentifiesTheClientProcess) {
  auto l = listen();
  auto child = testing::ChildProcess::Start("winsec_dial_and_wait", {name_});
  auto server = l->Accept(base::Context::Background());
  ASSERT_OK(server);
  ASSERT_EQ(child.ReadLine(), "ok");
  auto pid = ClientPID(**server);
  ASSERT_OK(pid);
  EXPECT_EQ(*pid, static_cast<uint32_t>(child.pid()));

  sessions::FakeSource sessions;
  sessions.SetSessionOf(child.pid(), "7");
  auto [info, err] = Process(*pid, sessions);
  ASSERT_OK(err);
  EXPECT_EQ(info.PID, *pid);
  EXPECT_EQ(info.Session, 7u);
  EXPECT_EQ(info.Image, selfExe());
  EXPECT_THAT(FileID(selfExe()), testing::HoldsValue(info.FileID));
  EXPECT_THAT(info.FileID, ::testing::MatchesRegex("[0-9a-f]{8,}:[0-9a-f]{16}"));
  EXPECT_NE(info.Created, base::Time{});
  EXPECT_LE(info.Created, (*server)->ConnectedAt());
  EXPECT_NE(FileID("/bin/sh").value_or(""), info.FileID);

  child.Kill();
  auto [gone, gone_err] = Process(*pid, sessions);
  EXPECT_THAT(gone_err.Text(), ::testing::StartsWith("image of process " + std::to_string(*pid)));
  EXPECT_EQ(gone.Session, 7u);
  EXPECT_THAT(errText(FileID("/nonexistent")), ::testing::StartsWith("open \"/nonexistent\": "));
}

// A program started by the user's own service manager belongs to no login session; it counts
// as the console's only when its user is the one logged in at the console. A process that has
// a session keeps it, whoever is at the console.
TEST(Sessions, ProcessWithoutASessionCountsAsTheConsolesOnlyForTheConsoleUser) {
  const uint32_t me = ::geteuid();
  const uint32_t other = me == 1000 ? 1001 : 1000;
  struct Case {
    const char* name;
    std::string own_session;  // the process's own session; empty for none
    std::optional<std::string> active;
    sessions::Session console;
    uint32_t want;
  };
  const Case cases[] = {
      {"own session kept", "3", "7", {"7", me, "user"}, 3},
      {"own session kept though not the console's", "3", "7", {"7", other, "user"}, 3},
      {"no session, console user's", "", "7", {"7", me, "user"}, 7},
      {"no session, another user at the console", "", "7", {"7", other, "user"}, kNoSession},
      {"no session, console shows the login screen", "", "7", {"7", me, "greeter"}, kNoSession},
      {"no session, nobody at the console", "", std::nullopt, {"7", me, "user"}, kNoSession},
      {"no session, console session gone", "", "8", {"7", me, "user"}, kNoSession},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sessions::FakeSource src;
    src.AddSession(c.console);
    src.AddSession({"3", me, "user"});
    src.SetActive(c.active);
    if (!c.own_session.empty()) src.SetSessionOf(::getpid(), c.own_session);
    auto [info, err] = Process(static_cast<uint32_t>(::getpid()), src);
    ASSERT_OK(err);
    EXPECT_EQ(info.Session, c.want);
  }

  // A login manager that cannot answer is a failure, not a session.
  sessions::FakeSource broken;
  broken.Fail(base::Error::New("no login manager"));
  auto [info, err] = Process(static_cast<uint32_t>(::getpid()), broken);
  EXPECT_EQ(err.Text(), base::Sprintf("session of process %d: no login manager", ::getpid()));
}

TEST(Sessions, ConsoleSessionAndItsUser) {
  sessions::FakeSource src;
  EXPECT_EQ(ConsoleSession(src), 4294967295u);
  src.AddSession({"2", 1000, "user"});
  src.AddSession({"5", 990, "greeter"});
  src.SetActive("2");
  EXPECT_EQ(ConsoleSession(src), 2u);
  EXPECT_THAT(SessionUserSID(src, 2), testing::HoldsValue(std::string("1000")));
  EXPECT_EQ(errText(SessionUserSID(src, 5)), "user token of session 5: greeter session");
  EXPECT_THAT(errText(SessionUserSID(src, 9)), ::testing::StartsWith("user token of session 9: "));
  src.SetActive("c1");
  EXPECT_EQ(ConsoleSession(src), 4294967295u);
  src.SetActive("02");
  EXPECT_EQ(ConsoleSession(src), 4294967295u);
  src.SetActive("2");
  src.Fail(base::Error::New("no login manager"));
  EXPECT_EQ(ConsoleSession(src), 4294967295u);

  EXPECT_EQ(SessionNumber("4294967294"), 4294967294u);
  EXPECT_EQ(SessionNumber("4294967295"), 4294967295u);
  EXPECT_EQ(SessionNumber("4294967296"), 4294967295u);
  EXPECT_EQ(SessionNumber(""), 4294967295u);
}

}  // namespace
}  // namespace kestrova::winsec
