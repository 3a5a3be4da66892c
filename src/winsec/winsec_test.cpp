#include "winsec/winsec.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "platform/net/conn.h"
#include "testing/child_process.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace kestrova::winsec {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr HelperAccount kNobody{65534, 65534};
constexpr char kProbeArg[] = "--kestrova-test-child=winsec_probe";

std::string selfExePath() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

std::string readLink(const std::string& path) {
  std::error_code ec;
  return std::filesystem::read_symlink(path, ec).string();
}

template <class T>
std::string resultErrText(const base::Result<T>& r) {
  return r ? std::string("<no error>") : r.error().Text();
}

// Whether pid has ended (gone or waiting to be reaped by someone else).
bool ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("State:", 0) == 0) return line.find('Z') != std::string::npos;
  }
  return true;
}

// Waits (for the kernel, not a timer) up to about two seconds for pid to end.
bool endsSoon(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (ended(pid)) return true;
    ::usleep(10'000);
  }
  return ended(pid);
}

}  // namespace

// The helper stand-in: reports what it was given, starts a child of its own, then waits for
// commands on its input ("ignore": pay no attention to the end of input).
KESTROVA_TEST_CHILD(winsec_probe) {
  std::string report;
  DIR* d = ::opendir("/proc/self/fd");
  std::vector<std::string> fds;
  if (d != nullptr) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == ".." || std::atoi(name.c_str()) == ::dirfd(d)) continue;
      fds.push_back(name + "=" + readLink("/proc/self/fd/" + name));
    }
    ::closedir(d);
  }
  std::sort(fds.begin(), fds.end());
  for (const auto& f : fds) report += "fd " + f + "\n";
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    for (const char* key : {"Uid:", "Gid:", "Groups:", "CapInh:", "CapPrm:", "CapEff:", "CapBnd:",
                            "CapAmb:", "NoNewPrivs:"}) {
      if (line.rfind(key, 0) == 0) {
        std::string value = line.substr(std::string(key).size());
        std::istringstream words(value);
        std::string w, joined;
        while (words >> w) joined += (joined.empty() ? "" : " ") + w;
        report += std::string("status ") + key + joined + "\n";
      }
    }
  }
  for (char** e = environ; *e != nullptr; ++e) report += std::string("env ") + *e + "\n";
  pid_t child = ::fork();
  if (child == 0) {
    for (;;) ::pause();
  }
  report += "child " + std::to_string(child) + "\nend\n";
  if (::write(1, report.data(), report.size()) != static_cast<ssize_t>(report.size())) return 3;
  std::string input;
  char c;
  while (::read(0, &c, 1) == 1) {
    if (c != '\n') {
      input += c;
      continue;
    }
    if (input == "ignore") {
      for (;;) ::pause();
    }
    if (::write(1, "echo ", 5) != 5 || ::write(1, input.data(), input.size()) < 0 ||
        ::write(1, "\n", 1) != 1) {
      return 3;
    }
    input.clear();
  }
  return 0;
}

// Launches the probe from a process of its own, prints the probe's pid and waits to be killed.
KESTROVA_TEST_CHILD(winsec_launcher) {
  auto helper = LaunchSystemInSession(selfExePath(), kProbeArg, 1, ":97", kNobody);
  if (!helper) return 2;
  std::printf("%d\n", (*helper)->Pid());
  std::fflush(stdout);
  for (;;) ::pause();
}

namespace {

class HelperLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "starting a helper as another account needs root";
    // The probe is this test program, run as nobody: every folder on its way must let others in.
    for (auto p = std::filesystem::path(selfExePath()); !p.empty(); p = p.parent_path()) {
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
        GTEST_SKIP() << "nobody cannot run " << selfExePath() << " (" << p << ")";
      }
      if (p == p.root_path()) break;
    }
  }

  // Reads the probe's report up to its "end" line, as key -> values.
  static std::multimap<std::string, std::string> report(HelperProcess& h) {
    std::string text;
    uint8_t buf[4096];
    while (text.find("\nend\n") == std::string::npos) {
      auto n = h.Read(buf);
      if (!n) break;
      text.append(reinterpret_cast<char*>(buf), *n);
    }
    std::multimap<std::string, std::string> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      auto sp = line.find(' ');
      if (sp == std::string::npos) continue;
      out.emplace(line.substr(0, sp), line.substr(sp + 1));
    }
    return out;
  }

  static std::string line(HelperProcess& h) {
    std::string text;
    uint8_t c;
    while (true) {
      auto n = h.Read(std::span<uint8_t>(&c, 1));
      if (!n || c == '\n') break;
      text += static_cast<char>(c);
    }
    return text;
  }
};

TEST_F(HelperLaunch, RunsConfinedWithOnlyItsPipesAndDisplay) {
  auto helper = LaunchSystemInSession(selfExePath(), kProbeArg, 3, ":97", kNobody);
  ASSERT_OK(helper);
  auto r = report(**helper);

  std::vector<std::string> fds;
  for (auto [it, end] = r.equal_range("fd"); it != end; ++it) fds.push_back(it->second);
  ASSERT_EQ(fds.size(), 3u) << ::testing::PrintToString(fds);
  EXPECT_THAT(fds[0], StartsWith("0=pipe:"));
  EXPECT_THAT(fds[1], StartsWith("1=pipe:"));
  EXPECT_EQ(fds[2], "2=/dev/null");

  std::map<std::string, std::string> status;
  for (auto [it, end] = r.equal_range("status"); it != end; ++it) {
    auto colon = it->second.find(':');
    status[it->second.substr(0, colon)] = it->second.substr(colon + 1);
  }
  EXPECT_EQ(status["Uid"], "65534 65534 65534 65534");
  EXPECT_EQ(status["Gid"], "65534 65534 65534 65534");
  EXPECT_EQ(status["Groups"], "");
  for (const char* cap : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"}) {
    EXPECT_EQ(status[cap], "0000000000000000") << cap;
  }
  EXPECT_EQ(status["NoNewPrivs"], "1");

  std::vector<std::string> env;
  for (auto [it, end] = r.equal_range("env"); it != end; ++it) env.push_back(it->second);
  EXPECT_EQ(env, std::vector<std::string>{"DISPLAY=:97"});

  // The stream works both ways.
  const std::string hello = "hello\n";
  ASSERT_OK((*helper)->Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(hello.data()), hello.size())));
  EXPECT_EQ(line(**helper), "echo hello");

  // Closing its input ends it, and its own child goes with its group.
  pid_t grandchild = std::atoi(r.find("child")->second.c_str());
  pid_t pid = (*helper)->Pid();
  ASSERT_GT(grandchild, 0);
  EXPECT_OK((*helper)->Close());
  EXPECT_TRUE(ended(pid));
  EXPECT_TRUE(endsSoon(grandchild));
  EXPECT_OK((*helper)->Close());
  uint8_t buf[1];
  EXPECT_THAT((*helper)->Read(buf), testing::IsError(net::ErrClosed));
  EXPECT_THAT((*helper)->Write(buf), testing::IsError(net::ErrClosed));
  EXPECT_THAT((*helper)->Read(std::span<uint8_t>()), testing::HoldsValue(0u));
}

TEST_F(HelperLaunch, CloseEndsABlockedRead) {
  auto helper = LaunchSystemInSession(selfExePath(), kProbeArg, 3, ":97", kNobody);
  ASSERT_OK(helper);
  report(**helper);
  base::Result<size_t> got = size_t{0};
  std::thread reader([&, h = helper->get()] {
    uint8_t buf[16];
    got = h->Read(buf);  // the probe sends nothing more until told
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_OK((*helper)->Close());
  reader.join();
  EXPECT_THAT(got, testing::IsError(net::ErrClosed));
}

TEST_F(HelperLaunch, CloseKillsAHelperThatIgnoresEndOfInput) {
  auto helper = LaunchSystemInSession(selfExePath(), kProbeArg, 3, ":97", kNobody);
  ASSERT_OK(helper);
  auto r = report(**helper);
  pid_t grandchild = std::atoi(r.find("child")->second.c_str());
  const std::string ignore = "ignore\n";
  ASSERT_OK((*helper)->Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(ignore.data()), ignore.size())));
  pid_t pid = (*helper)->Pid();
  auto start = std::chrono::steady_clock::now();
  EXPECT_OK((*helper)->Close());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  EXPECT_TRUE(ended(pid));
  EXPECT_TRUE(endsSoon(grandchild));
}

TEST_F(HelperLaunch, HelperDiesWithTheService) {
  auto launcher = testing::ChildProcess::Start("winsec_launcher");
  pid_t pid = std::atoi(launcher.ReadLine().c_str());
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(ended(pid));
  launcher.Kill();
  EXPECT_TRUE(endsSoon(pid));
}

TEST_F(HelperLaunch, AHelperThatEndedGivesEndOfStreamAndAWriteError) {
  auto helper = LaunchSystemInSession("/bin/true", "--secure-helper", 3, ":97", kNobody);
  ASSERT_OK(helper);
  uint8_t buf[16];
  EXPECT_THAT((*helper)->Read(buf), testing::IsError(net::ErrEOF));
  ASSERT_TRUE(endsSoon((*helper)->Pid()));
  // The helper's input is gone: an error, never SIGPIPE for the service.
  std::vector<uint8_t> data(1 << 16, 'x');
  base::Error err = (*helper)->Write(data);
  EXPECT_THAT(err.Text(), StartsWith("write helper-stdin: "));
  EXPECT_OK((*helper)->Close());
}

TEST_F(HelperLaunch, AFailedStartIsReported) {
  auto helper = LaunchSystemInSession("/nonexistent/helper", "x", 3, ":97", kNobody);
  ASSERT_FALSE(helper.has_value());
  EXPECT_EQ(helper.error().Text(),
            "start helper: confined: exec /nonexistent/helper: No such file or directory");
}

TEST(LaunchSystemInSession, RefusesBadArgumentsFirst) {
  struct Case {
    uint32_t session;
    std::string exe;
    std::string desktop;
    std::string want;
  } cases[] = {
      {0, "relative", "", "launch helper: no console session (0)"},
      {0xFFFFFFFF, "/bin/true", ":1", "launch helper: no console session (4294967295)"},
      {1, "bin/true", ":1", "helper path: \"bin/true\" is not an absolute path"},
      {1, "/bin/true", "", "desktop name: \"\" is not a display name"},
      {1, "/bin/true", ":1\n", "desktop name: \":1\\n\" is not a display name"},
  };
  for (const auto& c : cases) {
    auto r = LaunchSystemInSession(c.exe, "--secure-helper", c.session, c.desktop, kNobody);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST(ThreadDesktopName, NamesTheSecureDisplayWinlogon) {
  const char* old = std::getenv("DISPLAY");
  std::string saved = old ? old : "";
  ::setenv("DISPLAY", ":42", 1);
  EXPECT_THAT(ThreadDesktopName(":42"), testing::HoldsValue(std::string("Winlogon")));
  EXPECT_THAT(ThreadDesktopName(":0"), testing::HoldsValue(std::string(":42")));
  ::unsetenv("DISPLAY");
  auto none = ThreadDesktopName(":42");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "thread desktop: DISPLAY is not set");
  if (old) ::setenv("DISPLAY", saved.c_str(), 1);
}

TEST(InputDesktopName, ReadsTheRootOwnedFile) {
  testing::TempDir dir;
  auto file = dir / "input-desktop";
  EXPECT_THAT(InputDesktopName(file), testing::HoldsValue(std::string("Default")));

  auto write = [&](const std::string& text, mode_t mode) {
    std::ofstream(file, std::ios::trunc) << text;
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
  };
  write("Winlogon\n", 0644);
  if (::geteuid() != 0) GTEST_SKIP() << "the file must be root's";
  EXPECT_THAT(InputDesktopName(file), testing::HoldsValue(std::string("Winlogon")));
  write("", 0644);
  EXPECT_THAT(InputDesktopName(file), testing::HoldsValue(std::string("Default")));

  write("Winlogon\n", 0664);
  EXPECT_THAT(resultErrText(InputDesktopName(file)), StartsWith("open input desktop: "));
  write("Winlogon\n", 0646);
  EXPECT_FALSE(InputDesktopName(file).has_value());
  write("Winlogon\n", 0644);
  ASSERT_EQ(::chown(file.c_str(), 1000, 0), 0);
  EXPECT_THAT(resultErrText(InputDesktopName(file)),
              HasSubstr("must be owned and writable only by root (owner 1000"));
  ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
  write(std::string(300, 'a'), 0644);
  EXPECT_THAT(resultErrText(InputDesktopName(file)), StartsWith("input desktop name: "));
  write("Win\x01logon", 0644);
  EXPECT_FALSE(InputDesktopName(file).has_value());

  // A link is not followed, even to a good file.
  write("Winlogon\n", 0644);
  auto link = dir / "link";
  std::filesystem::create_symlink(file, link);
  EXPECT_THAT(resultErrText(InputDesktopName(link)), StartsWith("open input desktop: "));
}

TEST(SendSAS, IsUnavailable) {
  EXPECT_FALSE(SASSupported());
  base::Error err = SendSAS();
  EXPECT_THAT(err, testing::IsError(ErrUnsupported));
  EXPECT_EQ(err.Text(), "SendSAS unavailable: winsec: not supported on this system");
}

}  // namespace
}  // namespace kestrova::winsec
