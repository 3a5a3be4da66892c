// The service process end to end: the test program, copied into a root-owned folder recorded
// as the install directory, runs as the service (root, a child of the test) and as the desktop
// program (a child running as uid 1000), with a file-driven login manager and a private
// socket. No service manager runs: the test itself receives the readiness reports.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "desktop/service/e2e_fixture_test.h"
#include "desktop/service/process.h"
#include "platform/confined/confined.h"
#include "platform/localsock/localsock.h"
#include "platform/sessions/file.h"
#include "testing/child_process.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"
#include "winsec/pipe.h"

extern char** environ;

namespace kestrova::service {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;
using testutil::Notifications;
using testutil::ReadLine;
using testutil::WriteAtomic;

// The service: args are the socket, the install record folder, the sessions file and the log.
KESTROVA_TEST_CHILD(service_main) {
  const auto& a = testing::ChildArgs();
  if (a.size() != 4) return 90;
  auto sink = base::FileSink::Open(a[3]);
  if (!sink) return 91;
  sessions::FileSource src(a[2]);
  serviceConfig cfg;
  cfg.log = base::Logger(*sink);
  cfg.pipe = a[0];
  cfg.install.record_dir = a[1];
  cfg.sessions = &src;
  cfg.states = &src;
  cfg.watchPeriod = base::milliseconds(20);
  auto code = runService(std::move(cfg));
  if (!code) return 92;
  return *code;
}

// The desktop program: for every line on its input, dials the service at args[0] until it is
// admitted, says "connected", and says "closed" once the service ends the connection.
KESTROVA_TEST_CHILD(app_main) {
  const auto& a = testing::ChildArgs();
  if (a.size() != 1) return 90;
  for (std::string go; std::getline(std::cin, go);) {
    std::unique_ptr<Client> c;
    base::Error last;
    for (int i = 0; i < 1000 && !c; ++i) {
      auto r = dialService(base::Context::Background(), a[0], base::Logger());
      if (r) {
        c = std::move(*r);
        break;
      }
      last = r.error();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!c) {
      std::cout << "error: " << last.Text() << std::endl;
      return 1;
    }
    std::cout << "connected" << std::endl;
    if (!c->Done().WaitFor(base::seconds(20))) {
      std::cout << "timeout" << std::endl;
      return 1;
    }
    std::cout << "closed" << std::endl;
  }
  return 0;
}

// A server that is not root: args are its socket path. Says "listening", then "closed" once
// the client has gone.
KESTROVA_TEST_CHILD(user_server_main) {
  const auto& a = testing::ChildArgs();
  if (a.size() != 1) return 90;
  auto l = localsock::Listener::Listen({a[0], a[0] + ".lock", 1000, 1000});
  if (!l) {
    std::cout << "error: " << l.error().Text() << std::endl;
    return 1;
  }
  std::cout << "listening" << std::endl;
  auto c = (*l)->Accept(base::Context::Background());
  if (!c) return 1;
  uint8_t b = 0;
  auto n = (*c)->Read(std::span(&b, 1));
  std::cout << (n ? "data" : "closed") << std::endl;
  return 0;
}

std::string SessionsJSON(const std::string& active, pid_t app) {
  return R"({"active": ")" + active +
         R"(", "sessions": [{"id": "2", "uid": 1000, "class": "user"},
                          {"id": "3", "uid": 1001, "class": "user"}],
         "pids": [{"pid": )" +
         std::to_string(app) + R"(, "session": "2"}]})";
}

class ServiceProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(root.path(), fs::perms(0755));
    for (const char* d : {"install", "record", "run"}) {
      fs::create_directory(root / d);
      fs::permissions(root / d, fs::perms(0755));
    }
    fs::copy_file(fs::read_symlink("/proc/self/exe"), exe);
    fs::permissions(exe, fs::perms(0755));
    WriteAtomic(root / "record" / "InstallDir", (root / "install").string() + "\n");
    WriteAtomic(sessions, SessionsJSON("2", 1));
  }

  void TearDown() override {
    if (service > 0) {
      ::kill(service, SIGKILL);
      ::waitpid(service, nullptr, 0);
    }
  }

  void StartService() {
    std::vector<std::string> args = {exe.string(),
                                     "--kestrova-test-child=service_main",
                                     pipe,
                                     (root / "record").string(),
                                     sessions.string(),
                                     log.string()};
    std::vector<std::string> env = {"NOTIFY_SOCKET=" + (root / "notify").string()};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0) env.emplace_back(*e);
    }
    std::vector<char*> argv, envp;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&service, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  }

  // The service's exit status, waiting up to 20 s.
  int WaitService() {
    for (int i = 0; i < 2000; ++i) {
      int st = 0;
      if (::waitpid(service, &st, WNOHANG) == service) {
        service = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  // A desktop program of uid 1000 in session 2.
  std::unique_ptr<confined::Process> StartApp() {
    confined::Spec spec;
    spec.path = exe.string();
    spec.args = {"--kestrova-test-child=app_main", pipe};
    spec.uid = 1000;
    spec.gid = 1000;
    auto p = confined::Start(spec);
    EXPECT_OK(p);
    if (!p) return nullptr;
    WriteAtomic(sessions, SessionsJSON("2", (*p)->Pid()));
    return std::move(*p);
  }

  // Asks the program to connect once more.
  static void Connect(confined::Process& app) {
    const std::string go = "go\n";
    EXPECT_OK(app.Write(std::span(reinterpret_cast<const uint8_t*>(go.data()), go.size())));
  }

  // Whether the service's log comes to satisfy holds (given all its lines) within 20 s.
  bool LogComesTo(const std::function<bool(const std::vector<std::string>&)>& holds) const {
    for (int i = 0; i < 2000; ++i) {
      if (holds(LogLines(""))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Whether the service's log comes to hold text within 20 s.
  bool LogShows(const std::string& text) const {
    return LogComesTo([&](const std::vector<std::string>& lines) {
      return std::ranges::any_of(
          lines, [&](const std::string& l) { return l.find(text) != std::string::npos; });
    });
  }

  // Whether a round listens for the session after the last session change the log shows.
  bool ListensAfterLastChange(uint32_t session) const {
    const std::string want = R"("msg":"listening","session":)" + std::to_string(session) + "}";
    return LogComesTo([&](const std::vector<std::string>& lines) {
      bool seen = false;
      for (const std::string& l : lines) {
        if (l.find(R"("msg":"session change")") != std::string::npos) seen = false;
        if (l.find(want) != std::string::npos) seen = true;
      }
      return seen;
    });
  }

  std::vector<std::string> LogLines(std::string_view msg) const {
    std::ifstream in(log);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) {
      if (msg.empty() || l.find("\"msg\":\"" + std::string(msg) + "\"") != std::string::npos) {
        out.push_back(l);
      }
    }
    return out;
  }

  testing::TempDir root;
  const fs::path exe = root / "install" / "kestrova";
  const std::string pipe = (root / "run" / "service.sock").string();
  const fs::path sessions = root / "sessions.json";
  const fs::path log = root / "service.log";
  pid_t service = -1;
};

TEST_F(ServiceProcessTest, AdmitsTheConsoleUserFollowsSessionChangesAndStopsCleanly) {
  Notifications notify((root / "notify").string());
  StartService();
  ASSERT_EQ(notify.Next(), "READY=1");

  // The console's user connects; the console then moves to another user's session, which
  // ends the connection.
  auto app = StartApp();
  ASSERT_TRUE(app);
  Connect(*app);
  ASSERT_EQ(ReadLine(*app), "connected");
  WriteAtomic(sessions, SessionsJSON("3", app->Pid()));
  EXPECT_EQ(ReadLine(*app), "closed");

  // Back on its user's session, the program connects again; a stop while it is connected ends
  // the connection and the service with exit status 0. (The switch back is two changes, and
  // each ends the connection of the moment: connect once the service has seen both.)
  WriteAtomic(sessions, SessionsJSON("2", app->Pid()));
  ASSERT_TRUE(LogShows(R"("msg":"session change","type":1,"session":2,)"));
  // The change ends the round listening for the other user; the socket is open to this one
  // again only once the next round listens.
  ASSERT_TRUE(ListensAfterLastChange(2));
  Connect(*app);
  ASSERT_EQ(ReadLine(*app), "connected");
  ASSERT_EQ(::kill(service, SIGTERM), 0);
  EXPECT_EQ(notify.Next(), "STOPPING=1");
  EXPECT_EQ(ReadLine(*app), "closed");
  EXPECT_EQ(WaitService(), 0);
  app->Close(base::seconds(1));

  const pid_t pid = app->Pid();
  const auto connected = LogLines("app connected");
  ASSERT_EQ(connected.size(), 2u) << ::testing::PrintToString(LogLines(""));
  EXPECT_THAT(connected[0], HasSubstr(R"("msg":"app connected","pid":)" + std::to_string(pid) +
                                      R"(,"session":2})"));
  const auto changes = LogLines("session change");
  ASSERT_FALSE(changes.empty());
  for (const std::string& l : changes) EXPECT_THAT(l, Not(HasSubstr("\"pid\"")));
  EXPECT_THAT(LogLines("service connection"), ::testing::IsEmpty());
  EXPECT_THAT(changes, ::testing::Contains(HasSubstr(R"("type":2,"session":2,"known":true,)"
                                                     R"("console":3,"episode_end":false,)"
                                                     R"("drop":true})")));
}

TEST_F(ServiceProcessTest, DialRefusesAServerThatIsNotRoot) {
  const fs::path dir = root / "user";
  fs::create_directory(dir);
  ASSERT_EQ(::chown(dir.c_str(), 1000, 1000), 0);
  const std::string path = (dir / "service.sock").string();
  confined::Spec spec;
  spec.path = exe.string();
  spec.args = {"--kestrova-test-child=user_server_main", path};
  spec.uid = 1000;
  spec.gid = 1000;
  auto server = confined::Start(spec);
  ASSERT_OK(server);
  ASSERT_EQ(ReadLine(**server), "listening");
  auto c = dialService(base::Context::Background(), path, base::Logger());
  EXPECT_THAT(c, testing::IsError(winsec::ErrNotService));
  EXPECT_THAT(c, testing::IsError(winsec::ErrPipeOwnerNotSystem));
  // The connection was closed, not left to the server.
  EXPECT_EQ(ReadLine(**server), "closed");
  (*server)->Close(base::seconds(1));
}

}  // namespace
}  // namespace kestrova::service
