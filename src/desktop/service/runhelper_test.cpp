// The helper process as the service sees it: the test program, re-run as a child in helper
// mode on a display of the test's own, is driven over its standard input and output.
#include "desktop/service/runhelper.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/task.h"
#include "desktop/service/helper_fake_test.h"
#include "platform/net/conn.h"
#include "platform/x11/testwindow.h"
#include "testing/child_process.h"
#include "testing/error_matchers.h"

extern char** environ;

namespace kestrova::service {
namespace {

using ::kestrova::testing::IsError;

// A guard whose owner approves every round as soon as its code can be typed.
class ApprovingGuard final : public HelperGuard {
 public:
  explicit ApprovingGuard(std::shared_ptr<ApprovalGate> gate) : fake_(gate) {
    tasks_.Go([gate](const base::Context& ctx) {
      uint32_t typed = 0;
      while (!ctx.Done()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto round = gate->Round();
        if (!round || !round->Opened || round->Gen == typed) continue;
        // The digits count only once the round has been open for its delay.
        std::this_thread::sleep_for(kRoundOpenDelay + base::milliseconds(100));
        for (uint8_t d : round->Code.Digits) testutil::Press(*gate, 0x30 + d);
        gate->Signal();
        typed = round->Gen;
      }
      return base::Error();
    });
  }
  ~ApprovingGuard() override { base::IgnoreError(Close(), "test guard"); }
  base::Error Close() override {
    tasks_.Cancel();
    base::IgnoreError(tasks_.Wait(), "the typing task returns no error");
    return {};
  }
  base::Queue<std::string>& DesktopSwitch() override { return fake_.DesktopSwitch(); }
  const base::Context& Done() const override { return fake_.Done(); }
  base::Signal& Emergency() override { return fake_.Emergency(); }
  base::Error SetPhase(IndicatorPhase p, const Code& c) override { return fake_.SetPhase(p, c); }

 private:
  testutil::FakeGuard fake_;
  base::TaskGroup tasks_;
};

// The helper process: args[0] is the secure display. The error goes to standard error.
KESTROVA_TEST_CHILD(secure_helper) {
  const auto& a = testing::ChildArgs();
  if (a.size() != 1) return 90;
  internal::helperProcess p;
  p.secureDisplay = a[0];
  p.log = base::Logger();
  p.inputDesktop = []() -> base::Result<std::string> { return std::string("Winlogon"); };
  p.startGuard =
      [](const base::Context&, Lang,
         std::shared_ptr<ApprovalGate> gate) -> base::Result<std::unique_ptr<HelperGuard>> {
    return std::unique_ptr<HelperGuard>(std::make_unique<ApprovingGuard>(std::move(gate)));
  };
  base::Error err = internal::runHelper(base::Context::Background(), p);
  if (err) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  return 0;
}

// A helper child with its standard input and output on pipes to the test.
struct HelperChild {
  pid_t pid = -1;
  std::unique_ptr<internal::StdioPipe> pipe;  // the service's end

  void Start(const std::string& secureDisplay) {
    int toChild[2], fromChild[2];
    EXPECT_EQ(::pipe2(toChild, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(fromChild, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
    std::string exe = "/proc/self/exe";
    std::string mode = "--kestrova-test-child=secure_helper";
    std::vector<char*> argv = {exe.data(), mode.data(), const_cast<char*>(secureDisplay.c_str()),
                               nullptr};
    // The test's environment without the shared fixtures, which would put the child back on
    // the shared display: the helper runs where its DISPLAY (the private server) says.
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).starts_with("KESTROVA_FIXTURE")) continue;
      env.push_back(*e);
    }
    env.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), env.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    auto s = daemon::StdioStream::Open(fromChild[0], toChild[1]);
    if (!s) ADD_FAILURE() << s.error().Text();
    if (s) pipe = std::make_unique<internal::StdioPipe>(std::move(*s));
  }
  // The exit code, or 128 + signal.
  int Wait() {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ~HelperChild() {
    if (pipe) base::IgnoreError(pipe->Close(), "test end");
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      Wait();
    }
  }
};

MsgType typeOf(const Message& m) {
  return std::visit([](const auto& v) { return v.Type(); }, m);
}

TEST(RunHelperTest, RefusesAnyDisplayButTheSecureOne) {
  internal::helperProcess p;
  p.secureDisplay = ":4242";
  ASSERT_NE(std::getenv("DISPLAY"), nullptr);
  const std::string display = std::getenv("DISPLAY");
  ASSERT_NE(display, p.secureDisplay);
  base::Error err = internal::runHelper(base::Context::Background(), p);
  EXPECT_EQ(err.Text(),
            base::Sprintf("secure helper: started on desktop %q, not Winlogon", display));
  // An unset secure display matches no display at all.
  p.secureDisplay = "";
  EXPECT_THAT(internal::runHelper(base::Context::Background(), p).Text(),
              ::testing::HasSubstr("not Winlogon"));
}

TEST(RunHelperTest, AHelperProcessStreamsItsDisplayAndStopsCleanly) {
  auto server = x11::PrivateXServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  HelperChild child;
  child.Start((*server)->display());
  ASSERT_NE(child.pipe, nullptr);
  Reader r(*child.pipe, Role::kHelper);
  Writer w(*child.pipe);
  ASSERT_OK(handshake(r, w, Role::kService, Role::kHelper, true));
  ASSERT_OK(w.Write(HelperConfig{.Lang = Lang::kEnglish}));
  ASSERT_OK(w.Write(Select{.Monitor = 0}));

  std::vector<MsgType> seen;
  std::vector<ApprovalState> approvals;
  std::optional<Monitors> mons;
  std::optional<FrameBegin> begin;
  for (;;) {
    auto m = r.Read();
    ASSERT_TRUE(m) << m.error().Text() << " after " << seen.size() << " messages";
    seen.push_back(typeOf(*m));
    if (auto* a = std::get_if<Approval>(&*m)) approvals.push_back(a->State);
    if (auto* ms = std::get_if<Monitors>(&*m)) mons = *ms;
    if (auto* b = std::get_if<FrameBegin>(&*m); b && !begin) begin = *b;
    if (typeOf(*m) == MsgType::kFrameEnd) break;
  }
  ASSERT_TRUE(mons.has_value());
  ASSERT_EQ(mons->List.size(), 1u);
  ASSERT_TRUE(begin.has_value());
  EXPECT_TRUE(begin->Full);
  EXPECT_EQ(begin->W, mons->List[0].W);
  EXPECT_EQ(begin->H, mons->List[0].H);
  EXPECT_EQ(approvals, std::vector{ApprovalState::kApprove});

  // The service's Stop ends the episode; the helper closes its end and exits 0.
  ASSERT_OK(w.Write(Stop{}));
  for (;;) {
    auto m = r.Read();
    if (!m) {
      EXPECT_THAT(m.error(), IsError(net::ErrEOF));
      break;
    }
  }
  EXPECT_EQ(child.Wait(), 0);
}

}  // namespace
}  // namespace kestrova::service
