// Tests that misbehave on request (FIXTURE_FAULTS, comma-separated), for the check of the
// grouped test runner (check.py beside this file).
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool Asked(const char* fault) {
  const char* faults = std::getenv("FIXTURE_FAULTS");
  return faults != nullptr && std::string(",").append(faults).append(",").find(
                                  std::string(",") + fault + ",") != std::string::npos;
}

TEST(First, Passes) { std::puts("first passes"); }

TEST(First, Fails) {
  std::puts("the failing test's own line");
  EXPECT_FALSE(Asked("fail"));
}

TEST(First, Crashes) {
  std::puts("the crashing test's own line");
  std::fflush(stdout);
  if (Asked("crash")) std::raise(SIGSEGV);
}

TEST(Second, Hangs) {
  std::puts("the hanging test's own line");
  std::fflush(stdout);
  if (Asked("hang")) pause();
}

TEST(Second, RunsAfterTheOthers) { std::puts("second runs"); }

TEST(Second, BreaksTheExit) {
  if (Asked("exit")) std::atexit([] { _exit(3); });
  // As a sanitizer does: the report while the test runs, the failure at the exit.
  if (Asked("report")) {
    std::puts("WARNING: ThreadSanitizer: data race (pid=1)");
    std::atexit([] { _exit(66); });
  }
}

TEST(Third, Skips) { GTEST_SKIP() << "skipped on purpose"; }

}  // namespace
