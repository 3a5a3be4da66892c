#include "base/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "testing/temp_dir.h"

namespace kestrova::base {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> ReadLines(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(LogTest, ExactKeyLayout) {
  FakeClock clock(FromUnixMilli(1'700'000'000'123));
  auto sink = std::make_shared<MemorySink>();
  Logger log(sink, clock);
  const Error err = Error::New("dial failed");
  log.Warn("reconnect", {{"peer", "p-1"},
                         {"code", 42},
                         {"offset", uint64_t{18446744073709551615u}},
                         {"id", -7},
                         {"ok", true},
                         {"err", err},
                         {"after", 1500ms}});
  clock.Advance(1s);
  log.Info("up");
  log.Error("down", {{"reason", std::string("x")}});
  EXPECT_EQ(sink->Lines(),
            (std::vector<std::string>{
                R"({"time":"2023-11-14T22:13:20.123Z","level":"warning","msg":"reconnect",)"
                R"("peer":"p-1","code":42,"offset":18446744073709551615,"id":-7,"ok":true,)"
                R"("err":"dial failed","after":"1.5s"})",
                R"({"time":"2023-11-14T22:13:21.123Z","level":"info","msg":"up"})",
                R"({"time":"2023-11-14T22:13:21.123Z","level":"error","msg":"down","reason":"x"})",
            }));
}

TEST(LogTest, WithPutsAttributesFirstAndLeavesTheParentAlone) {
  FakeClock clock(FromUnixMilli(1'700'000'000'123));
  auto sink = std::make_shared<MemorySink>();
  Logger log(sink, clock);
  Logger conn = log.With({{"pid", 4120}});
  Logger deeper = conn.With({{"run", "a"}});
  conn.Info("app connected", {{"session", 1u}});
  deeper.Info("x");
  log.Info("service connection");
  EXPECT_EQ(sink->Lines(),
            (std::vector<std::string>{
                R"({"time":"2023-11-14T22:13:20.123Z","level":"info","msg":"app connected",)"
                R"("pid":4120,"session":1})",
                R"({"time":"2023-11-14T22:13:20.123Z","level":"info","msg":"x","pid":4120,)"
                R"("run":"a"})",
                R"({"time":"2023-11-14T22:13:20.123Z","level":"info","msg":"service connection"})",
            }));
}

TEST(LogTest, EscapesStrings) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"a\nb\rc\td\be\ff", R"("a\nb\rc\td\be\ff")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"bad\xff", "\"bad\xef\xbf\xbd\""},
      {"cut\xe2\x82", "\"cut\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // a surrogate
      {"<&>", R"("<&>")"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.want) << "input " << c.in;
  }

  FakeClock clock;
  auto sink = std::make_shared<MemorySink>();
  Logger(sink, clock).Info("line\x01", {{"k\"ey", "v\n"}});
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_EQ(
      sink->Lines()[0],
      R"({"time":"2023-11-14T22:13:20.000Z","level":"info","msg":"line\u0001","k\"ey":"v\n"})");
}

TEST(LogTest, FileSinkCreates0600AndAppends) {
  testing::TempDir dir;
  const auto path = dir / "kestrova.log";
  FakeClock clock;
  {
    auto sink = FileSink::Open(path);
    ASSERT_TRUE(sink.has_value()) << sink.error().Text();
    Logger(*sink, clock).Info("first");
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  {
    auto sink = FileSink::Open(path);
    ASSERT_TRUE(sink.has_value());
    Logger(*sink, clock).Info("second", {{"n", 2}});
  }
  EXPECT_EQ(ReadLines(path),
            (std::vector<std::string>{
                R"({"time":"2023-11-14T22:13:20.000Z","level":"info","msg":"first"})",
                R"({"time":"2023-11-14T22:13:20.000Z","level":"info","msg":"second","n":2})",
            }));
}

TEST(LogTest, FileSinkNeedsExistingFolder) {
  testing::TempDir dir;
  auto sink = FileSink::Open(dir / "missing" / "x.log");
  ASSERT_FALSE(sink.has_value());
  EXPECT_TRUE(IsNotExist(sink.error())) << sink.error().Text();
}

TEST(LogTest, ConcurrentWritersNeverInterleave) {
  testing::TempDir dir;
  const auto path = dir / "log";
  auto file = FileSink::Open(path);
  ASSERT_TRUE(file.has_value());
  auto memory = std::make_shared<MemorySink>();
  FakeClock clock;
  const Logger to_file(*file, clock);
  const Logger to_memory(memory, clock);
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        to_file.Info("m", {{"t", t}, {"i", i}, {"p", payload}});
        to_memory.Info("m", {{"t", t}, {"i", i}, {"p", payload}});
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& lines : {ReadLines(path), memory->Lines()}) {
    ASSERT_EQ(lines.size(), 1600u);
    for (const auto& line : lines) {
      ASSERT_TRUE(line.starts_with(R"({"time":)")) << line;
      ASSERT_TRUE(line.ends_with(payload + "\"}")) << line;
    }
  }
}

TEST(LogTest, DefaultLoggerDiscards) {
  Logger log;
  log.Error("nowhere", {{"err", Error()}});
  Logger(std::make_shared<DiscardSink>()).Info("nowhere");
}

}  // namespace
}  // namespace kestrova::base
