#include "desktop/accounthistory/accounthistory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "base/clock.h"
#include "base/json.h"
#include "base/log.h"
#include "base/task.h"
#include "kep/id.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"

namespace kestrova::accounthistory {
namespace {

using ::kestrova::testing::IsError;
using ::kestrova::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A valid device ID starting with prefix (8 digits); the check digit is found by trial.
std::string validID(std::string prefix = "12345678") {
  for (char c = '0'; c <= '9'; ++c) {
    if (kep::ValidID(prefix + c)) return prefix + c;
  }
  return "";
}
std::string badID(std::string prefix = "12345678") {
  std::string good = validID(prefix);
  good.back() = good.back() == '9' ? '0' : static_cast<char>(good.back() + 1);
  return good;
}

Record rec(int i) {
  Record r;
  r.partner = validID();
  r.direction = "incoming";
  r.mode = "view";
  r.started_at = 60000LL * (1000 + i);
  r.duration_s = i;
  r.end_reason = "user";
  r.transport = "p2p";
  return r;
}

// The account API as the history uses it: answers scripted per path.
struct FakeAPI {
  std::mutex mu;
  std::function<base::Result<accountclient::Response>(std::string_view path, std::string_view body)>
      answer;
  std::vector<std::string> paths;
  std::vector<std::string> bodies;

  DoFunc Do() {
    return [this](const base::Context&, std::string_view method, std::string_view path,
                  std::string_view body,
                  std::string_view) -> base::Result<accountclient::Response> {
      std::function<base::Result<accountclient::Response>(std::string_view, std::string_view)> a;
      {
        std::lock_guard lock(mu);
        paths.push_back(std::string(method) + " " + std::string(path));
        bodies.emplace_back(body);
        a = answer;
      }
      if (!a) return accountclient::Response{200, "application/json", "{}"};
      return a(path, body);
    };
  }
  size_t calls() {
    std::lock_guard lock(mu);
    return paths.size();
  }
};

accountclient::Response resp(int status, std::string body = "{}") {
  return accountclient::Response{status, "application/json", std::move(body)};
}

// ---- Records

TEST(ModeOf, Table) {
  struct Case {
    std::vector<std::string> caps;
    std::string mode;
  } cases[] = {
      {{"screen.view", "input.control"}, "control"},
      {{"file.download"}, "files"},
      {{"file.upload"}, "files"},
      {{"fs.browse", "screen.view"}, "view"},
      {{}, "view"},
      {{"input.control", "fs.browse"}, "control"},
  };
  for (const auto& c : cases) EXPECT_EQ(ModeOf(c.caps), c.mode) << ::testing::PrintToString(c.caps);
}

TEST(BuildRecord, NormalisesStartDurationReasonAndTransport) {
  // 2026-12-15 12:34:56.789 UTC.
  base::Time start = base::FromUnixMilli(1797338096789);
  auto r = BuildRecord(validID(), "incoming", {}, start, base::milliseconds(89500), "busy", "");
  ASSERT_OK(r);
  EXPECT_EQ(r->started_at, 1797338040000);
  EXPECT_EQ(r->duration_s, 90);
  EXPECT_EQ(r->end_reason, "error");
  EXPECT_EQ(r->transport, "p2p");
  EXPECT_TRUE(r->Valid());

  struct Case {
    base::Duration d;
    int64_t want;
  } durations[] = {
      {base::milliseconds(89499), 89}, {base::milliseconds(89500), 90},
      {base::hours(24 * 8), 604800},   {base::Duration{0}, 0},
      {base::milliseconds(-5000), 0},  {base::milliseconds(499), 0},
  };
  for (const auto& c : durations) {
    auto x = BuildRecord(validID(), "outgoing", {}, start, c.d, "user", "turn");
    ASSERT_OK(x);
    EXPECT_EQ(x->duration_s, c.want) << c.d.count();
  }
}

TEST(BuildRecord, RefusesWhatCannotBeReported) {
  base::Time start = base::FromUnixMilli(1797338096789);
  EXPECT_THAT(BuildRecord(badID(), "incoming", {}, start, base::seconds(1), "user", ""),
              IsError(ErrUnreportable));
  EXPECT_THAT(BuildRecord(validID(), "sideways", {}, start, base::seconds(1), "user", ""),
              IsError(ErrUnreportable));
  EXPECT_THAT(BuildRecord(validID(), "incoming", {}, start, base::seconds(1), "user", "tcp"),
              IsError(ErrUnreportable));
  EXPECT_THAT(BuildRecord(validID(), "incoming", {}, base::Time{}, base::seconds(1), "user", ""),
              IsError(ErrUnreportable));
}

TEST(Record, ValidAndJSON) {
  Record r = rec(3);
  EXPECT_TRUE(r.Valid());
  EXPECT_EQ(r.JSON(), R"({"partner":")" + validID() +
                          R"(","direction":"incoming","mode":"view","started_at":60180000,)"
                          R"("duration_s":3,"end_reason":"user","transport":"p2p"})");
  auto bad = [](auto f) {
    Record x = rec(1);
    f(x);
    return x.Valid();
  };
  EXPECT_FALSE(bad([](Record& x) { x.started_at += 1; }));
  EXPECT_FALSE(bad([](Record& x) { x.started_at = 0; }));
  EXPECT_FALSE(bad([](Record& x) { x.duration_s = 604801; }));
  EXPECT_FALSE(bad([](Record& x) { x.mode = "watch"; }));
  EXPECT_FALSE(bad([](Record& x) { x.end_reason = "busy"; }));
  EXPECT_FALSE(bad([](Record& x) { x.transport = ""; }));
  EXPECT_FALSE(bad([](Record& x) { x.partner = badID(); }));
}

// ---- Queue

std::string file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void writeFile(const std::filesystem::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}

TEST(Queue, SavesPrivatelyAndReadsBack) {
  TempDir dir;
  auto path = dir / "sub" / std::string(kQueueFile);
  {
    Queue q(path);
    EXPECT_EQ(q.Len(), 0u);
    ASSERT_OK(q.Add(rec(1)));
    ASSERT_OK(q.Add(rec(2)));
  }
  using std::filesystem::perms;
  EXPECT_EQ(std::filesystem::status(path).permissions() & perms::all,
            perms::owner_read | perms::owner_write);
  EXPECT_EQ(std::filesystem::status(path.parent_path()).permissions() & perms::all,
            perms::owner_all);
  Queue again(path);
  EXPECT_THAT(again.Peek(10), ElementsAre(rec(1), rec(2)));
  ASSERT_OK(again.Drop(1));
  EXPECT_THAT(Queue(path).Peek(10), ElementsAre(rec(2)));
  ASSERT_OK(again.Drop(5));
  EXPECT_EQ(file(path), "[]");
  ASSERT_OK(again.Clear());
  EXPECT_EQ(file(path), "null");
  EXPECT_EQ(Queue(path).Len(), 0u);
}

TEST(Queue, KeepsTheNewest200AndPeeksAtMost20) {
  TempDir dir;
  std::string arr = "[";
  for (int i = 0; i < 200; ++i) arr += (i ? "," : "") + rec(i).JSON();
  writeFile(dir / "q.json", arr + "]");
  Queue q(dir / "q.json");
  EXPECT_EQ(q.Len(), 200u);
  ASSERT_OK(q.Add(rec(200)));
  EXPECT_EQ(q.Len(), 200u);
  auto first = q.Peek(100);
  ASSERT_EQ(first.size(), 20u);
  EXPECT_EQ(first.front(), rec(1));
  EXPECT_EQ(Queue(dir / "q.json").Peek(1).front(), rec(1));
}

TEST(Queue, LoadsStrictlyAndWithinLimits) {
  TempDir dir;
  auto path = dir / "q.json";
  std::string arr = "[";
  for (int i = 0; i < 250; ++i) arr += (i ? "," : "") + rec(i).JSON();
  arr += "]";
  writeFile(path, arr);
  {
    Queue q(path);
    EXPECT_EQ(q.Len(), 200u);
    EXPECT_EQ(q.Peek(1).front(), rec(50));
  }

  // One element with an extra member, one with a wrong type, one invalid: only they go.
  std::string extra = rec(1).JSON();
  extra.insert(extra.size() - 1, R"(,"note":"x")");
  std::string wrongType = rec(2).JSON();
  wrongType.replace(wrongType.find("\"duration_s\":2"), 14, "\"duration_s\":\"2\"");
  Record invalid = rec(3);
  invalid.end_reason = "busy";
  writeFile(path, "[" + rec(0).JSON() + "," + extra + "," + wrongType + "," + invalid.JSON() + "," +
                      rec(4).JSON() + "]");
  EXPECT_THAT(Queue(path).Peek(20), ElementsAre(rec(0), rec(4)));

  for (std::string bad : {std::string("{}"), std::string("[1,"), std::string("\"x\"")}) {
    writeFile(path, bad);
    EXPECT_EQ(Queue(path).Len(), 0u) << bad;
  }

  // 262 145 bytes of an otherwise good array: ignored whole.
  std::string big = "[" + rec(0).JSON() + "]";
  big.insert(1, std::string(262145 - big.size(), ' '));
  ASSERT_EQ(big.size(), 262145u);
  writeFile(path, big);
  EXPECT_EQ(Queue(path).Len(), 0u);
  big.erase(1, 1);
  writeFile(path, big);
  EXPECT_EQ(Queue(path).Len(), 1u);
}

TEST(Queue, AFailedSaveKeepsTheOldFileAndTheRecordInMemory) {
  TempDir dir;
  auto path = dir / "q.json";
  {
    Queue q(path);
    ASSERT_OK(q.Add(rec(1)));
  }
  std::string before = file(path);
  // The fault strikes before the rename: nothing of the new content reaches the file.
  const base::Error crash = base::Error::New("crash before rename");
  Queue q(path, [&](const std::filesystem::path&, std::string_view) { return crash; });
  auto err = q.Add(rec(2));
  EXPECT_THAT(err, IsError(crash));
  EXPECT_THAT(err.Text(), HasSubstr("accounthistory: write queue: "));
  EXPECT_EQ(q.Len(), 2u);
  EXPECT_EQ(file(path), before);
  EXPECT_THAT(Queue(path).Peek(5), ElementsAre(rec(1)));
  // No temporary file left beside it by the real writer either.
  Queue real(path);
  ASSERT_OK(real.Add(rec(3)));
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) n += e.is_regular_file();
  EXPECT_EQ(n, 1u);
}

// A writer without the disk flushes, for tests that save many times.
Queue::WriteFunc quickWrite() {
  return [](const std::filesystem::path& p, std::string_view data) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
    return base::Error();
  };
}

// ---- Sender

TEST(HTTPSender, PostsTheBatchAndMapsAnswers) {
  FakeAPI api;
  HTTPSender s;
  s.API = api.Do();
  ASSERT_OK(s.Send(base::Context::Background(), {rec(1)}));
  EXPECT_EQ(api.paths.back(), "POST /v1/account/history");
  EXPECT_EQ(api.bodies.back(), R"({"records":[)" + rec(1).JSON() + "]}");

  EXPECT_EQ(s.Send(base::Context::Background(), {}).Text(),
            "accounthistory: a batch is 1 to 20 records");
  std::vector<Record> many(21, rec(1));
  EXPECT_EQ(s.Send(base::Context::Background(), many).Text(),
            "accounthistory: a batch is 1 to 20 records");

  struct Case {
    base::Result<accountclient::Response> answer;
    std::string text;
  } cases[] = {
      {resp(400), ErrRefused.Text()},
      {resp(403, R"({"code":"permission_denied"})"), ErrHistoryOff.Text()},
      {resp(403, R"({"code":"forbidden"})"), "accounthistory: HTTP 403 forbidden"},
      {resp(500, "not json"), "accounthistory: HTTP 500 "},
      {base::Fail(base::Error::New("refused")), "accounthistory: request: refused"},
  };
  for (const auto& c : cases) {
    api.answer = [&](std::string_view, std::string_view) { return c.answer; };
    EXPECT_EQ(s.Send(base::Context::Background(), {rec(1)}).Text(), c.text);
  }
}

// ---- Gate

struct GateFixture : ::testing::Test {
  base::FakeClock clock;
  FakeAPI api;
  std::atomic<bool> signedIn{true};
  std::atomic<int> days{30};
  std::atomic<bool> reachable{true};
  ProfileGate gate;

  GateFixture() {
    gate.SignedIn = [this] { return signedIn.load(); };
    gate.API = api.Do();
    gate.Now = &clock;
    api.answer = [this](std::string_view path,
                        std::string_view) -> base::Result<accountclient::Response> {
      if (!reachable) return base::Fail(base::Error::New("unreachable"));
      if (path == kProfilePath) {
        return resp(200, R"({"id":"x","history_days":)" + std::to_string(days.load()) + "}");
      }
      return resp(200);
    };
  }
  base::Context ctx = base::Context::Background();
};

TEST_F(GateFixture, SignedOutAnswersFalseAndForgets) {
  EXPECT_TRUE(gate.Send(ctx));
  signedIn = false;
  EXPECT_FALSE(gate.Keep(ctx));
  EXPECT_FALSE(gate.Send(ctx));
  size_t calls = api.calls();
  signedIn = true;
  EXPECT_TRUE(gate.Keep(ctx));  // forgotten: read again
  EXPECT_EQ(api.calls(), calls + 1);
}

TEST_F(GateFixture, ZeroDaysKeepsNothing) {
  days = 0;
  EXPECT_FALSE(gate.Keep(ctx));
  EXPECT_FALSE(gate.Send(ctx));
}

TEST_F(GateFixture, UnreachableProfileKeepsButDoesNotSend) {
  reachable = false;
  EXPECT_TRUE(gate.Keep(ctx));
  EXPECT_FALSE(gate.Send(ctx));
  for (std::string body : {R"({"history_days":null})", R"({})", R"({"history_days":1.5})", "[]"}) {
    api.answer = [&](std::string_view, std::string_view) { return resp(200, body); };
    EXPECT_TRUE(gate.Keep(ctx)) << body;
    EXPECT_FALSE(gate.Send(ctx)) << body;
  }
}

TEST_F(GateFixture, FreshnessAndInvalidate) {
  EXPECT_TRUE(gate.Send(ctx));
  EXPECT_TRUE(gate.Send(ctx));
  EXPECT_EQ(api.calls(), 1u);
  clock.Advance(base::seconds(61));
  days = 0;
  EXPECT_TRUE(gate.Keep(ctx));  // stale but known: no request
  EXPECT_EQ(api.calls(), 1u);
  EXPECT_FALSE(gate.Send(ctx));  // stale: read again
  EXPECT_EQ(api.calls(), 2u);
  days = 7;
  gate.Invalidate();
  EXPECT_FALSE(gate.Keep(ctx));  // the known value, without a request
  EXPECT_EQ(api.calls(), 2u);
  EXPECT_TRUE(gate.Send(ctx));
  EXPECT_EQ(api.calls(), 3u);
}

// ---- Reporter

struct ScriptGate : Gate {
  bool keep = true, send = true;
  bool Keep(const base::Context&) override { return keep; }
  bool Send(const base::Context&) override { return send; }
};
struct ScriptSender : Sender {
  std::mutex mu;
  std::vector<base::Error> answers;  // consumed in order; empty: success
  std::vector<std::vector<Record>> batches;
  std::vector<Record> all;
  base::Error Send(const base::Context&, const std::vector<Record>& records) override {
    std::lock_guard lock(mu);
    batches.push_back(records);
    all.insert(all.end(), records.begin(), records.end());
    if (answers.empty()) return {};
    auto e = answers.front();
    answers.erase(answers.begin());
    return e;
  }
  size_t count() {
    std::lock_guard lock(mu);
    return all.size();
  }
  std::vector<Record> since(size_t n) {
    std::lock_guard lock(mu);
    return std::vector<Record>(all.begin() + static_cast<ptrdiff_t>(n), all.end());
  }
};

struct ReporterFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<Queue> queue = std::make_shared<Queue>(dir / "q.json", quickWrite());
  std::shared_ptr<ScriptGate> gate = std::make_shared<ScriptGate>();
  std::shared_ptr<ScriptSender> sender = std::make_shared<ScriptSender>();
  Reporter reporter{queue, gate, sender};
  base::Context ctx = base::Context::Background();

  void fill(int n) {
    for (int i = 0; i < n; ++i) ASSERT_OK(queue->Add(rec(i)));
  }
};

TEST_F(ReporterFixture, EnqueueIsGatedAndChecked) {
  auto [q1, e1] = reporter.Enqueue(ctx, rec(1));
  EXPECT_TRUE(q1);
  EXPECT_OK(e1);
  Record invalid = rec(2);
  invalid.transport = "tcp";
  EXPECT_FALSE(reporter.Enqueue(ctx, invalid).first);
  gate->keep = false;
  EXPECT_FALSE(reporter.Enqueue(ctx, rec(3)).first);
  EXPECT_EQ(queue->Len(), 1u);
}

TEST_F(ReporterFixture, FlushAnswers) {
  fill(45);
  sender->answers = {{}, ErrRefused};
  auto [sent, err] = reporter.Flush(ctx);
  EXPECT_OK(err);
  EXPECT_EQ(sent, 25u);  // 20 sent, 20 refused and dropped, 5 sent
  EXPECT_EQ(queue->Len(), 0u);
  ASSERT_EQ(sender->batches.size(), 3u);
  EXPECT_EQ(sender->batches[2].front(), rec(40));

  fill(30);
  sender->answers = {ErrHistoryOff};
  EXPECT_EQ(reporter.Flush(ctx).first, 0u);
  EXPECT_EQ(queue->Len(), 0u);

  fill(30);
  const base::Error http = base::Error::New("accounthistory: HTTP 500 ");
  sender->answers = {http};
  auto [s3, e3] = reporter.Flush(ctx);
  EXPECT_EQ(s3, 0u);
  EXPECT_THAT(e3, IsError(http));
  EXPECT_EQ(e3.Text(), "accounthistory: send: accounthistory: HTTP 500 ");
  EXPECT_EQ(queue->Len(), 30u);

  gate->send = false;
  EXPECT_EQ(reporter.Flush(ctx).first, 0u);
  EXPECT_EQ(queue->Len(), 30u);

  auto [c, cancel] = base::WithCancel(ctx);
  cancel();
  gate->send = true;
  EXPECT_THAT(reporter.Flush(c).second, IsError(base::Canceled));
}

// ---- Recorder and taps

struct RecorderFixture : ::testing::Test {
  TempDir dir;
  base::FakeClock clock{base::FromUnixMilli(1797338096789)};
  std::shared_ptr<base::MemorySink> sink = std::make_shared<base::MemorySink>();
  std::shared_ptr<Queue> queue = std::make_shared<Queue>(dir / "q.json", quickWrite());
  std::shared_ptr<ScriptGate> gate = std::make_shared<ScriptGate>();
  std::shared_ptr<ScriptSender> sender = std::make_shared<ScriptSender>();
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>(
      std::make_shared<Reporter>(queue, gate, sender), base::Logger(sink, clock), clock);
  base::Context ctx = base::Context::Background();

  // Runs Run until want records were uploaded (or 5 s passed) and returns the uploads.
  std::vector<Record> drain(size_t want) {
    auto [c, cancel] = base::WithCancel(ctx);
    size_t before = sender->count();
    base::TaskGroup g;
    g.Go([&](const base::Context&) {
      recorder->Run(c);
      return base::Error();
    });
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (sender->count() < before + want && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    cancel();
    base::IgnoreError(g.Wait(), "Run returns nothing");
    return sender->since(before);
  }
};

TEST_F(RecorderFixture, HostSessionFromAuditRecords) {
  std::string peer = validID();
  audit::Subject subj{"AAAAAAAAAAAAAAAAAAAAAA", peer, "ABCD-EFGH-IJKL-MNOP"};
  recorder->hostEvent(subj, audit::SessionStart{});
  audit::PermDecision allow;
  allow.Cap = "screen.view";
  allow.Decision = "allow_once";
  recorder->hostEvent(subj, allow);
  audit::PermDecision deny;
  deny.Cap = "input.control";
  deny.Decision = "deny";
  recorder->hostEvent(subj, deny);
  clock.Advance(base::seconds(100));
  audit::SessionEnd end;
  end.Reason = "busy";
  end.DurationMS = 89500;
  recorder->hostEvent(subj, end);
  // The same end again: not live any more, nothing.
  recorder->hostEvent(subj, end);
  ASSERT_EQ(recorder->PendingJobs(), 1u);

  auto up = drain(1);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].partner, peer);
  EXPECT_EQ(up[0].direction, "incoming");
  EXPECT_EQ(up[0].mode, "view");
  EXPECT_EQ(up[0].duration_s, 90);
  EXPECT_EQ(up[0].end_reason, "error");
  EXPECT_EQ(up[0].transport, "p2p");  // never reported
  // Measured back from the end: 12:34:56.789 + 100 s - 89.5 s = 12:35:07.289.
  EXPECT_EQ(up[0].started_at, 1797338100000);
}

TEST_F(RecorderFixture, EndWithoutDurationIsMeasuredFromTheStart) {
  recorder->start("s1", validID(), "incoming", {"input.control", "input.control"});
  clock.Advance(base::seconds(42));
  recorder->end("s1", "user", base::Duration{0});
  recorder->end("unknown", "user", base::Duration{0});
  auto up = drain(1);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].duration_s, 42);
  EXPECT_EQ(up[0].started_at, 1797338040000);
  EXPECT_EQ(up[0].mode, "control");
}

TEST_F(RecorderFixture, Transports) {
  recorder->SetTransport("a", "turn");  // before the start: pending
  recorder->SetTransport("a", "tcp");   // ignored
  recorder->start("a", validID(), "incoming", {});
  recorder->start("b", validID(), "incoming", {});
  recorder->SetTransport("b", "turn");
  recorder->SetTransport("b", "p2p");  // a later report wins
  recorder->SetViewerRelayOnly([] { return true; });
  recorder->start("c", validID(), "outgoing", {});
  recorder->start("d", validID(), "incoming", {});  // relay-only concerns the viewer only
  for (auto s : {"a", "b", "c", "d"}) recorder->end(s, "user", base::Duration{0});
  auto up = drain(4);
  ASSERT_EQ(up.size(), 4u);
  EXPECT_EQ(up[0].transport, "turn");
  EXPECT_EQ(up[1].transport, "p2p");
  EXPECT_EQ(up[2].transport, "turn");
  EXPECT_EQ(up[3].transport, "p2p");
}

TEST_F(RecorderFixture, TablesAndJobsAreBounded) {
  for (int i = 0; i < 70; ++i) recorder->start("s" + std::to_string(i), validID(), "incoming", {});
  for (int i = 0; i < 70; ++i) recorder->end("s" + std::to_string(i), "user", base::Duration{0});
  EXPECT_EQ(recorder->PendingJobs(), 64u);  // the 6 beyond 64 live sessions were ignored
  for (int i = 0; i < 100; ++i) recorder->SetTransport("p" + std::to_string(i), "turn");
  recorder->start("p99", validID(), "incoming", {});  // the newest pending entry survived
  recorder->end("p99", "user", base::Duration{0});
  EXPECT_EQ(recorder->PendingJobs(), 64u);  // the job queue is full: dropped without waiting
}

TEST_F(RecorderFixture, SignedOutClearsEverything) {
  ASSERT_OK(queue->Add(rec(1)));
  recorder->SetTransport("x", "turn");
  recorder->start("s", validID(), "incoming", {});
  recorder->SignedOut();
  EXPECT_EQ(queue->Len(), 0u);
  recorder->end("s", "user", base::Duration{0});
  EXPECT_EQ(recorder->PendingJobs(), 0u);
  recorder->start("x", validID(), "incoming", {});
  recorder->end("x", "user", base::Duration{0});
  EXPECT_EQ(drain(1).at(0).transport, "p2p");
}

TEST_F(RecorderFixture, ViewerEventsFromTheEmitter) {
  std::vector<std::string> seen;
  auto emit =
      TapEmitter([&](std::string_view n, const std::string&) { seen.emplace_back(n); }, recorder);
  std::string peer = validID("98765432");
  emit("viewer.sas", R"({"sid":"v1","sas":"123 456","peer_id":")" + peer + R"("})");
  emit("viewer.accepted", R"({"sid":"v1","granted":["screen.view","file.upload"]})");
  emit("viewer.sas", R"({"sid":"v2","peer_id":")" + peer + R"("})");
  emit("viewer.rejected", R"({"sid":"v2","reason":"denied"})");
  emit("viewer.accepted", R"({"sid":"v2","granted":[]})");  // rejected: never starts
  emit("viewer.accepted", R"({"sid":"v3","granted":[]})");  // never announced
  emit("viewer.offer", R"({"sid":"v1","sdp":"x"})");
  emit("viewer.ended", R"({"sid":"","reason":"user"})");
  emit("viewer.ended", R"({"sid":"v1","reason":1})");  // unreadable
  emit("viewer.ended", "not json");
  EXPECT_EQ(recorder->PendingJobs(), 0u);
  clock.Advance(base::seconds(10));
  emit("viewer.ended", R"({"sid":"v1","reason":"timeout"})");
  emit("viewer.ended", R"({"sid":"v2","reason":"user"})");
  EXPECT_EQ(seen.size(), 12u);  // every event reached the page
  auto up = drain(1);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].partner, peer);
  EXPECT_EQ(up[0].direction, "outgoing");
  EXPECT_EQ(up[0].mode, "view");
  EXPECT_EQ(up[0].end_reason, "timeout");
  EXPECT_EQ(up[0].duration_s, 10);
}

struct MemAudit : AuditLog {
  base::Error fail;
  std::vector<std::string> written;
  base::Error Write(const base::Context&, const audit::Subject&, const audit::Event& e) override {
    if (fail) return fail;
    written.emplace_back(e.EventName());
    return {};
  }
  base::Result<std::vector<audit::Entry>> Entries(const base::Context&) override {
    return std::vector<audit::Entry>(2);
  }
};

TEST_F(RecorderFixture, TappedLogObservesOnlyWrittenRecords) {
  auto inner = std::make_shared<MemAudit>();
  auto log = TapAudit(inner, recorder);
  audit::Subject subj{"AAAAAAAAAAAAAAAAAAAAAA", validID(), "ABCD-EFGH-IJKL-MNOP"};
  inner->fail = base::Error::New("disk full");
  EXPECT_THAT(log->Write(ctx, subj, audit::SessionStart{}), IsError(inner->fail));
  inner->fail = {};
  audit::SessionEnd end;
  end.Reason = "user";
  ASSERT_OK(log->Write(ctx, subj, end));
  EXPECT_EQ(recorder->PendingJobs(), 0u);  // the start was never written
  ASSERT_OK(log->Write(ctx, subj, audit::SessionStart{}));
  ASSERT_OK(log->Write(ctx, subj, end));
  EXPECT_EQ(recorder->PendingJobs(), 1u);
  EXPECT_EQ(inner->written.size(), 3u);
  EXPECT_EQ(log->Entries(ctx)->size(), 2u);
}

TEST_F(RecorderFixture, AThrowingTapLeavesTheWriteAndTheEventIntact) {
  recorder->SetViewerRelayOnly([]() -> bool { throw std::runtime_error("relay test broke"); });
  std::vector<std::string> seen;
  auto emit =
      TapEmitter([&](std::string_view n, const std::string&) { seen.emplace_back(n); }, recorder);
  emit("viewer.sas", R"({"sid":"v1","peer_id":")" + validID() + R"("})");
  emit("viewer.accepted", R"({"sid":"v1","granted":[]})");
  EXPECT_EQ(seen.size(), 2u);

  EXPECT_EQ(recorder->PendingJobs(), 0u);

  // The audit side runs its observation through the same guard.
  auto inner = std::make_shared<MemAudit>();
  auto log = TapAudit(inner, recorder);
  ASSERT_OK(log->Write(ctx, {"AAAAAAAAAAAAAAAAAAAAAA", validID(), ""}, audit::SessionStart{}));
  EXPECT_EQ(inner->written.size(), 1u);
  recorder->observe([] { throw std::logic_error("observer broke"); });
  bool logged = false;
  for (const auto& l : sink->Lines()) {
    if (l.find("history: tap panicked") != std::string::npos &&
        l.find("relay test broke") != std::string::npos) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
  EXPECT_THAT(sink->Lines().back(), HasSubstr("observer broke"));
}

TEST_F(RecorderFixture, RetryLogsFailuresAndKeepsRecords) {
  ASSERT_OK(queue->Add(rec(1)));
  sender->answers = {base::Error::New("offline")};
  recorder->Retry(ctx);
  EXPECT_EQ(queue->Len(), 1u);
  bool logged = false;
  for (const auto& l : sink->Lines())
    logged |= l.find("history: send failed, will retry") != std::string::npos;
  EXPECT_TRUE(logged);
  recorder->Retry(ctx);
  EXPECT_EQ(queue->Len(), 0u);
}

}  // namespace
}  // namespace kestrova::accounthistory
