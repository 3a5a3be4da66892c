#include "agent/fs/canon/canon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>

#include "agent/fs/canon/canon_internal.h"
#include "base/format.h"
#include "kep/b64u.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"

namespace kestrova::canon {
namespace {

namespace fs = std::filesystem;
using internal::FSAccess;
using ::kestrova::testing::IsError;

class FakeSensitive : public Sensitive {
 public:
  bool SensitivePath(std::string_view path) const override {
    return paths.count(std::string(path));
  }
  std::set<std::string> paths;
};

class RecordingAuditor : public Auditor {
 public:
  void Record(const Event& e) override {
    std::lock_guard lk(mu);
    events.push_back(e);
  }
  std::vector<Event> Take() {
    std::lock_guard lk(mu);
    return std::exchange(events, {});
  }
  std::mutex mu;
  std::vector<Event> events;
};

void touch(const fs::path& p, std::string_view data = "x") { std::ofstream(p) << data; }

std::vector<uint8_t> key(uint8_t fill) { return std::vector<uint8_t>(32, fill); }

class CanonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::canonical(tmp.path());
    fs::create_directories(root / "home" / "docs");
    fs::create_directories(root / "granted");
    fs::create_directories(root / "outside");
    touch(root / "outside" / "secret.txt");
    touch(root / "granted" / "a.txt");
    fs::create_directory_symlink(root / "outside", root / "granted" / "escape");
    auto f = FS::New((root / "home").string(), &sensitive, &audit, key(7));
    ASSERT_TRUE(f) << f.error().Text();
    fsys = std::move(*f);
  }

  // The scope test of a browse grant on root/granted.
  Gate grantedGate() {
    const std::string g = (root / "granted").string();
    return [g](const Resolved& r) -> base::Error {
      if (paths::PosixStyle().Within(r.Path, g)) return {};
      return base::Error::New("outside the granted folder");
    };
  }

  std::string p(const std::string& rel) { return (root / rel).string(); }

  testing::TempDir tmp;
  fs::path root;
  FakeSensitive sensitive;
  RecordingAuditor audit;
  std::unique_ptr<FS> fsys;
  base::Context ctx;
};

TEST(CanonNew, RequiresSensitiveAndKey) {
  FakeSensitive s;
  auto f = FS::New("/home/x", nullptr, nullptr, key(1));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "canon: Config.Sensitive is required");
  f = FS::New("/home/x", &s, nullptr, std::vector<uint8_t>(15, 1));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "canon: session key must be at least 16 bytes");
  EXPECT_TRUE(FS::New("/home/x", &s, nullptr, std::vector<uint8_t>(16, 1)));
}

TEST(CanonErrors, CodesTextsAndReasons) {
  EXPECT_EQ(ErrorCode(base::Error()), "");
  EXPECT_EQ(ErrorCode(MakeError("path_dot", ErrBadRequest)), "bad_request");
  EXPECT_EQ(ErrorCode(MakeError("x", ErrPathChanged)), "permission_denied");
  EXPECT_EQ(ErrorCode(MakeError("", ErrNotFound)), "not_found");
  EXPECT_EQ(ErrorCode(base::Error::New("other")), "os_error");
  const base::Error cause = base::Error::New("outside");
  const base::Error e =
      base::Errorf("list: %w", MakeError("out_of_scope", ErrPermissionDenied, cause));
  EXPECT_EQ(ReasonOf(e), "out_of_scope");
  EXPECT_TRUE(base::Is(e, ErrPermissionDenied));
  EXPECT_TRUE(base::Is(e, cause));
  EXPECT_EQ(e.Text(), "list: canon: permission denied: out_of_scope: outside");
  EXPECT_EQ(MakeError("path_dot", ErrBadRequest).Text(), "kep: bad message: path_dot");
  EXPECT_TRUE(base::Is(MakeError("path_dot", ErrBadRequest), kep::ErrBadMessage));
  EXPECT_EQ(ReasonOf(base::Error::New("x")), "");
}

TEST_F(CanonTest, ResolvesPlainPathsAndHome) {
  auto r = fsys->Resolve(ctx, p("granted/a.txt"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Path, p("granted/a.txt"));
  EXPECT_EQ(r->Wire(), p("granted/a.txt"));
  EXPECT_FALSE(r->Linked());
  EXPECT_FALSE(r->Network);
  r = fsys->Resolve(ctx, p("granted") + "/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Path, p("granted"));
  r = fsys->Resolve(ctx, "~");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Path, p("home"));
  r = fsys->Resolve(ctx, "~/docs");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Path, p("home/docs"));
  r = fsys->Resolve(ctx, "/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Path, "/");
  EXPECT_TRUE(audit.Take().empty());
}

TEST_F(CanonTest, RefusalsAndTheirEvents) {
  // A malformed request: bad_request and a violation with the path as sent.
  auto r = fsys->Resolve(ctx, p("granted") + "/../outside");
  ASSERT_FALSE(r);
  EXPECT_EQ(ReasonOf(r.error()), "path_dotdot");
  EXPECT_EQ(ErrorCode(r.error()), "bad_request");
  auto ev = audit.Take();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, "violation");
  EXPECT_EQ(ev[0].reason, "path_dotdot");
  EXPECT_EQ(ev[0].path, p("granted") + "/../outside");

  // A link inside the granted folder that leads out: out_of_scope, one event.
  r = fsys->Resolve(ctx, p("granted/escape/secret.txt"), grantedGate());
  ASSERT_FALSE(r);
  EXPECT_EQ(ReasonOf(r.error()), "out_of_scope");
  EXPECT_EQ(ErrorCode(r.error()), "permission_denied");
  EXPECT_EQ(r.error().Text(), "canon: permission denied: out_of_scope: outside the granted folder");
  ev = audit.Take();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].reason, "out_of_scope");
  EXPECT_EQ(ev[0].path, p("granted/escape/secret.txt"));

  // Plainly outside: denied without an event.
  r = fsys->Resolve(ctx, p("outside/secret.txt"), grantedGate());
  ASSERT_FALSE(r);
  EXPECT_EQ(ReasonOf(r.error()), "denied");
  EXPECT_EQ(ErrorCode(r.error()), "permission_denied");
  EXPECT_TRUE(audit.Take().empty());

  // Missing file, missing parent: not_found, no event.
  for (const char* rel : {"granted/missing.txt", "nowhere/missing.txt", "granted/a.txt/x"}) {
    r = fsys->Resolve(ctx, p(rel), grantedGate());
    ASSERT_FALSE(r);
    EXPECT_EQ(ErrorCode(r.error()), "not_found") << rel << " " << r.error().Text();
    EXPECT_EQ(ReasonOf(r.error()), "");
  }
  EXPECT_TRUE(audit.Take().empty());

  // A gate that throws refuses.
  r = fsys->Resolve(ctx, p("granted/a.txt"),
                    [](const Resolved&) -> base::Error { throw std::runtime_error("boom"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(ReasonOf(r.error()), "denied");
  EXPECT_NE(r.error().Text().find("gate panicked: boom"), std::string::npos);

  // Without a gate: sensitive, then network.
  sensitive.paths.insert(p("outside"));
  r = fsys->Resolve(ctx, p("granted/escape"));
  ASSERT_FALSE(r);
  EXPECT_EQ(ReasonOf(r.error()), "sensitive");
  ev = audit.Take();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].reason, "sensitive");
  EXPECT_EQ(ev[0].path, p("granted/escape"));
  // With a gate, the flag is the gate's to judge.
  r = fsys->Resolve(ctx, p("outside"), [](const Resolved&) { return base::Error(); });
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Sensitive);

  FSAccess::hooks(*fsys).network = [](const std::string&) { return true; };
  r = fsys->Resolve(ctx, p("granted"));
  ASSERT_FALSE(r);
  EXPECT_EQ(ReasonOf(r.error()), "network_volume");
  EXPECT_EQ(audit.Take().size(), 1u);
}

TEST_F(CanonTest, HomeUnavailable) {
  auto f = FS::New("", &sensitive, &audit, key(1));
  ASSERT_TRUE(f);
  auto r = (*f)->Resolve(ctx, "~");
  ASSERT_FALSE(r);
  EXPECT_EQ(ReasonOf(r.error()), "home_unavailable");
  EXPECT_EQ(ErrorCode(r.error()), "os_error");
  EXPECT_EQ(audit.Take().size(), 1u);
}

TEST_F(CanonTest, FinalPathWithForbiddenFormIsRefused) {
  // A link whose target holds a control character: the final path fails the lexical check.
  fs::create_directory(root / "bad\nname");
  fs::create_directory_symlink(root / "bad\nname", root / "granted" / "odd");
  auto r = fsys->Resolve(ctx, p("granted/odd"));
  ASSERT_FALSE(r);
  EXPECT_EQ(ReasonOf(r.error()), "path_control_char");
  EXPECT_EQ(ErrorCode(r.error()), "permission_denied");
  EXPECT_NE(r.error().Text().find("resolved path has a forbidden form"), std::string::npos);
}

TEST_F(CanonTest, VerifiedOpenCatchesASwap) {
  touch(root / "granted" / "b.txt", "checked");
  auto r = fsys->Resolve(ctx, p("granted/b.txt"), grantedGate());
  ASSERT_TRUE(r);
  // Between the check and the open, the file becomes a link to a file outside.
  fs::remove(root / "granted" / "b.txt");
  fs::create_symlink(root / "outside" / "secret.txt", root / "granted" / "b.txt");
  auto f = fsys->Open(ctx, *r);
  ASSERT_FALSE(f);
  EXPECT_EQ(ReasonOf(f.error()), "toctou_changed");
  EXPECT_EQ(ErrorCode(f.error()), "permission_denied");
  EXPECT_THAT(f.error(), IsError(ErrPathChanged));
  auto ev = audit.Take();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].reason, "toctou_changed");

  // A dangling link planted instead.
  fs::remove(root / "granted" / "b.txt");
  fs::create_symlink(root / "nowhere", root / "granted" / "b.txt");
  f = fsys->Open(ctx, *r);
  ASSERT_FALSE(f);
  EXPECT_EQ(ReasonOf(f.error()), "toctou_changed");
  EXPECT_EQ(audit.Take().size(), 1u);

  // Removed: plain not_found.
  fs::remove(root / "granted" / "b.txt");
  f = fsys->Open(ctx, *r);
  ASSERT_FALSE(f);
  EXPECT_EQ(ErrorCode(f.error()), "not_found");
}

TEST_F(CanonTest, OpenChecksTheType) {
  auto dir = fsys->Resolve(ctx, p("granted"));
  auto file = fsys->Resolve(ctx, p("granted/a.txt"));
  ASSERT_TRUE(dir && file);
  auto f = fsys->Open(ctx, *dir);
  ASSERT_FALSE(f);
  EXPECT_EQ(ReasonOf(f.error()), "not_regular");
  f = fsys->OpenDir(ctx, *file);
  ASSERT_FALSE(f);
  EXPECT_EQ(ReasonOf(f.error()), "not_dir");
  f = fsys->Open(ctx, *file);
  ASSERT_TRUE(f);
  std::array<uint8_t, 8> buf{};
  EXPECT_THAT(f->Read(buf), testing::HoldsValue(1u));
  f = fsys->Open(ctx, FSAccess::makeResolved(""));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "canon: os error: path_not_absolute: empty resolved path");
  ::mkfifo((root / "granted" / "pipe").c_str(), 0600);
  auto pipe = fsys->Resolve(ctx, p("granted/pipe"));
  ASSERT_TRUE(pipe);
  f = fsys->Open(ctx, *pipe);  // must not block waiting for a writer
  ASSERT_FALSE(f);
  EXPECT_EQ(ReasonOf(f.error()), "not_regular");
}

// The type is judged on a metadata-only handle: a named pipe is never opened for reading
// (which would release a writer waiting on it), as a file or as a folder.
TEST_F(CanonTest, OpenNeverOpensAPipeForReading) {
  const fs::path pipePath = root / "granted" / "waiting";
  ASSERT_EQ(::mkfifo(pipePath.c_str(), 0600), 0);
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, pipePath.c_str(), IN_OPEN), 0);
  auto pipe = fsys->Resolve(ctx, pipePath.string());
  ASSERT_TRUE(pipe);
  auto f = fsys->Open(ctx, *pipe);
  ASSERT_FALSE(f);
  EXPECT_EQ(ReasonOf(f.error()), "not_regular");
  EXPECT_EQ(ErrorCode(f.error()), "os_error");
  f = fsys->OpenDir(ctx, *pipe);
  ASSERT_FALSE(f);
  EXPECT_EQ(ReasonOf(f.error()), "not_dir");
  std::array<char, 256> ev{};
  EXPECT_LT(::read(watch, ev.data(), ev.size()), 0) << "the pipe was opened";
  ::close(watch);
}

TEST_F(CanonTest, CancelledSlowCallReturnsAtOnce) {
  auto entered = std::make_shared<std::promise<void>>();
  auto enteredF = entered->get_future();
  std::promise<void> release;
  auto released = release.get_future().share();
  FSAccess::hooks(*fsys).beforeFinalize = [entered, released](const std::string&) {
    entered->set_value();
    released.wait();
  };
  auto [c, cancel] = base::WithCancel(ctx);
  auto res = std::async(std::launch::async, [&, c = c] { return fsys->Resolve(c, p("granted")); });
  enteredF.wait();
  cancel();
  auto r = res.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(ReasonOf(r.error()), "canceled");
  EXPECT_EQ(ErrorCode(r.error()), "os_error");
  EXPECT_THAT(r.error(), IsError(base::Canceled));
  EXPECT_TRUE(audit.Take().empty());
  EXPECT_EQ(FSAccess::lateCalls(*fsys), 1u);
  release.set_value();
  // The abandoned call ends on its own and is collected.
  for (int i = 0; i < 5000 && FSAccess::lateCalls(*fsys) != 0; ++i) usleep(1000);
  EXPECT_EQ(FSAccess::lateCalls(*fsys), 0u);
  // An ended context fails before any work.
  r = fsys->Resolve(c, p("granted"));
  ASSERT_FALSE(r);
  EXPECT_EQ(ReasonOf(r.error()), "canceled");
}

TEST(CanonCalls, LateResultIsCleanedUp) {
  internal::Calls calls;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> cleaned{0};
  auto [c, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  {
    auto pending = calls.Start<int>(
        [released]() -> base::Result<int> {
          released.wait();
          return 5;
        },
        [&](int& v) { cleaned += v; });
    EXPECT_FALSE(pending.Wait(c));
  }
  EXPECT_EQ(calls.Late(), 1u);
  release.set_value();
  for (int i = 0; i < 2000 && calls.Late() != 0; ++i) usleep(1000);
  EXPECT_EQ(calls.Late(), 0u);
  EXPECT_EQ(cleaned.load(), 5);
}

class ListTest : public CanonTest {
 protected:
  Resolved dir(const std::string& rel) {
    auto r = fsys->Resolve(ctx, p(rel));
    EXPECT_TRUE(r) << r.error().Text();
    return *r;
  }
};

TEST_F(ListTest, PagesOf200WithCursors) {
  fs::create_directory(root / "big");
  for (int i = 0; i < 450; ++i) touch(root / "big" / base::Sprintf("f%03d", i), "");
  const Resolved d = dir("big");
  std::vector<std::string> names;
  std::string cursor;
  std::vector<size_t> sizes;
  for (int pageNo = 0; pageNo < 4; ++pageNo) {
    auto page = fsys->ListResolved(ctx, d, cursor, 200);
    ASSERT_TRUE(page) << page.error().Text();
    sizes.push_back(page->Entries.size());
    for (auto& e : page->Entries) names.push_back(e.name);
    EXPECT_EQ(page->Path, p("big"));
    cursor = page->NextCursor;
    if (cursor.empty()) break;
    EXPECT_EQ(cursor.size(), 54u);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{200, 200, 50}));
  ASSERT_EQ(names.size(), 450u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));

  // The limits.
  for (int bad : {0, 201}) {
    auto page = fsys->ListResolved(ctx, d, "", bad);
    ASSERT_FALSE(page);
    EXPECT_EQ(ReasonOf(page.error()), "limit_bad");
    EXPECT_EQ(ErrorCode(page.error()), "bad_request");
    EXPECT_FALSE(fsys->List(ctx, p("big"), "", bad, nullptr));
  }
  EXPECT_TRUE(fsys->ListResolved(ctx, d, "", 1));
  auto viaList = fsys->List(ctx, p("big"), "", 200, nullptr);
  ASSERT_TRUE(viaList);
  EXPECT_EQ(viaList->Entries.size(), 200u);
}

TEST_F(ListTest, CursorsAreBoundToFolderAndSession) {
  fs::create_directory(root / "a");
  fs::create_directory(root / "b");
  for (int i = 0; i < 5; ++i) {
    touch(root / "a" / base::Sprintf("%d", i), "");
    touch(root / "b" / base::Sprintf("%d", i), "");
  }
  const Resolved a = dir("a"), b = dir("b");
  auto first = fsys->ListResolved(ctx, a, "", 2);
  ASSERT_TRUE(first);
  const std::string cur = first->NextCursor;
  ASSERT_FALSE(cur.empty());
  EXPECT_TRUE(fsys->ListResolved(ctx, a, cur, 2));

  auto other = FS::New("", &sensitive, &audit, key(8));
  ASSERT_TRUE(other);
  std::string tampered = cur;
  tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
  const std::string short39 = kep::EncodeB64u(std::vector<uint8_t>(39, 1));
  struct Case {
    FS* fs;
    const Resolved* d;
    std::string cursor;
  } cases[] = {{fsys.get(), &b, cur},
               {fsys.get(), &a, tampered},
               {fsys.get(), &a, short39},
               {other->get(), &a, cur},
               {fsys.get(), &a, internal::sealCursor(key(7), a.Path, uint64_t{1} << 31)}};
  for (auto& c : cases) {
    audit.Take();
    auto page = c.fs->ListResolved(ctx, *c.d, c.cursor, 2);
    ASSERT_FALSE(page);
    EXPECT_EQ(ReasonOf(page.error()), "cursor_bad");
    EXPECT_EQ(ErrorCode(page.error()), "bad_request");
    auto ev = audit.Take();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].reason, "cursor_bad");
  }

  // An offset past the end of a folder that shrank: an empty last page.
  const std::string late = internal::sealCursor(key(7), a.Path, 4);
  for (int i = 0; i < 5; ++i) fs::remove(root / "a" / base::Sprintf("%d", i));
  auto page = fsys->ListResolved(ctx, a, late, 2);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->Entries.empty());
  EXPECT_TRUE(page->NextCursor.empty());
}

TEST_F(ListTest, EntriesOrderTypesAndTimes) {
  fs::create_directory(root / "d");
  touch(root / "d" / "a.txt", "12345");
  touch(root / "d" / "B.txt", "");
  touch(root / "d" / ".hidden", "");
  fs::create_directory(root / "d" / "zdir");
  fs::create_directory(root / "d" / "Adir");
  fs::create_directory_symlink(root / "outside", root / "d" / "link");
  ::mkfifo((root / "d" / "fifo").c_str(), 0600);
  touch(root / "d" / "old", "");
  const timespec times[2] = {{-86400 * 365, 0}, {-86400 * 365, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "d" / "old").c_str(), times, 0), 0);
  touch(root / "d" / "bad\xff", "");  // cannot go on the wire

  auto page = fsys->ListResolved(ctx, dir("d"), "", 200);
  ASSERT_TRUE(page);
  std::vector<std::string> names;
  for (auto& e : page->Entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Adir", "zdir", ".hidden", "B.txt", "a.txt", "fifo",
                                             "link", "old"}));
  auto find = [&](const std::string& n) {
    for (auto& e : page->Entries) {
      if (e.name == n) return e;
    }
    return kep::FSEntry{};
  };
  EXPECT_EQ(find("zdir").type, kep::FSEntryDir);
  EXPECT_EQ(find("a.txt").type, kep::FSEntryFile);
  EXPECT_EQ(find("a.txt").size, 5);
  EXPECT_FALSE(find("zdir").size.has_value());
  EXPECT_EQ(find("link").type, kep::FSEntrySymlink);
  EXPECT_EQ(find("fifo").type, kep::FSEntryOther);
  EXPECT_TRUE(find(".hidden").hidden);
  EXPECT_FALSE(find("a.txt").hidden);
  EXPECT_EQ(find("old").mtime, 0);
  EXPECT_GT(find("a.txt").mtime, 1'600'000'000);
  EXPECT_EQ(page->Skipped, 1);
  auto ev = audit.Take();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, "list_skipped");
  EXPECT_EQ(ev[0].reason, "name_not_wire_valid");
  EXPECT_EQ(ev[0].count, 1);
}

TEST(CanonPage, LookAheadCountsSkippedOnTheLastPageOnly) {
  auto entry = [](std::string name, bool ok = true) {
    fsutil::DirEntry d;
    d.name = std::move(name);
    d.info_ok = ok;
    d.info.type = fsutil::NodeType::kRegular;
    return d;
  };
  const auto k = key(3);
  // page 1 of 2: a, b; then an unsendable name before c.
  std::vector<fsutil::DirEntry> v = {entry("a"), entry("b"), entry("x\xff"), entry("c")};
  auto p1 = internal::page(k, "/d", "/d", v, 0, 2);
  EXPECT_EQ(p1.Entries.size(), 2u);
  EXPECT_EQ(p1.Skipped, 0);
  EXPECT_THAT(internal::openCursor(k, "/d", p1.NextCursor), testing::HoldsValue(2u));
  auto p2 = internal::page(k, "/d", "/d", v, 2, 2);
  EXPECT_EQ(p2.Entries.size(), 1u);
  EXPECT_EQ(p2.Skipped, 1);
  EXPECT_TRUE(p2.NextCursor.empty());
  // Unsendable and unreadable entries after the last good one: the last page counts them.
  v = {entry("a"), entry("b"), entry("x\xff"), entry("gone", false), entry("y\xff")};
  p1 = internal::page(k, "/d", "/d", v, 0, 2);
  EXPECT_TRUE(p1.NextCursor.empty());
  EXPECT_EQ(p1.Skipped, 2);
}

TEST_F(ListTest, TooLargeFolder) {
  // The cap itself is 100 000 entries; the boundary is proven on a smaller cap that still
  // spans several reads of 1024 entries, so the test stays quick.
  static_assert(kMaxDirEntries == 100000);
  FSAccess::hooks(*fsys).maxEntries = 2500;
  fs::create_directory(root / "huge");
  const std::string base = (root / "huge").string() + "/";
  touch(root / "one", "");
  const std::string one = (root / "one").string();
  for (size_t i = 0; i <= 2500; ++i) {
    ASSERT_EQ(::link(one.c_str(), (base + std::to_string(i)).c_str()), 0) << i;
  }
  const Resolved d = dir("huge");
  auto page = fsys->ListResolved(ctx, d, "", 10);
  ASSERT_FALSE(page);
  EXPECT_EQ(ReasonOf(page.error()), "dir_too_large");
  EXPECT_EQ(ErrorCode(page.error()), "os_error");
  ASSERT_EQ(::unlink((base + "0").c_str()), 0);
  page = fsys->ListResolved(ctx, d, "", 10);
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->Entries.size(), 10u);
}

TEST_F(CanonTest, RootsWithSlowAndNetworkMounts) {
  base::FakeClock clock;
  auto made = FS::New(p("home"), &sensitive, &audit, key(1), clock);
  ASSERT_TRUE(made);
  FS& f = **made;
  FSAccess::hooks(f).mounts = [] {
    return base::Result<std::vector<fsutil::MountPoint>>(std::vector<fsutil::MountPoint>{
        {"/", "ext4", "/dev/sda1"},
        {"/proc", "proc", "proc"},
        {"/srv/nfs", "nfs4", "srv:/export"},
        {"/media/usb", "vfat", "/dev/sdb1"},
        {"/boot", "ext4", "/dev/sda2"},
        {"/data", "ext4", "/dev/sdc1"},
        {"/locked", "ext4", "/dev/sdd1"},
        {"/snap/core/1", "squashfs", "/dev/loop0"},
    });
  };
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> answered{0};
  FSAccess::hooks(f).queryVolume = [released, &answered](const std::string& path) {
    internal::Hooks::Volume v;
    if (path == "/srv/nfs") {
      released.wait();  // a hung network mount
    } else {
      ++answered;
    }
    if (path == "/locked") v.readable = false;
    v.space = fsutil::VolumeSpace{uint64_t{1} << 60, 1000};
    return v;
  };
  auto res = std::async(std::launch::async, [&] { return f.Roots(base::Context::Background()); });
  ASSERT_TRUE(clock.WaitForPending(1));
  // The answering mounts hand their details over right after the hook returns.
  for (int i = 0; i < 5000 && answered.load() < 4; ++i) usleep(1000);
  usleep(50'000);
  clock.Advance(base::seconds(3));
  auto roots = res.get();
  release.set_value();
  ASSERT_TRUE(roots);
  std::vector<std::string> paths;
  for (auto& r : *roots) paths.push_back(r.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/", "/data", "/media/usb", "/srv/nfs", "~"}));
  const Root& top = (*roots)[0];
  EXPECT_EQ(top.Kind, kep::RootFixed);
  EXPECT_EQ(top.Total, internal::kMaxSafeInt);
  EXPECT_EQ(top.Free, 1000);
  EXPECT_EQ((*roots)[2].Kind, kep::RootRemovable);
  const Root& nfs = (*roots)[3];
  EXPECT_EQ(nfs.Kind, kep::RootNetwork);
  EXPECT_TRUE(nfs.SeparateConsent);
  EXPECT_FALSE(nfs.Total.has_value());
  EXPECT_FALSE(nfs.Free.has_value());
  const Root& home = roots->back();
  EXPECT_EQ(home.Kind, kep::RootHome);
  EXPECT_EQ(home.Label, "");
  EXPECT_FALSE(home.Total.has_value());
  EXPECT_FALSE(home.SeparateConsent);
  EXPECT_EQ(home.KEP().path, "~");
}

TEST(CanonRoots, RealSystemWithoutHome) {
  FakeSensitive s;
  auto f = FS::New("", &s, nullptr, key(1));
  ASSERT_TRUE(f);
  auto roots = (*f)->Roots(base::Context::Background());
  ASSERT_TRUE(roots) << roots.error().Text();
  ASSERT_FALSE(roots->empty());
  EXPECT_EQ((*roots)[0].Path, "/");
  EXPECT_TRUE((*roots)[0].Total.has_value());
  for (auto& r : *roots) EXPECT_NE(r.Path, "~");
}

TEST(CanonMounts, ParsesTheTable) {
  const auto m = fsutil::ParseMountInfo(
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "23 22 0:5 / /mnt/my\\040disk rw master:2 shared:3 - fuse.sshfs u@h:/x rw\n"
      "garbage line\n"
      "24 22 0:6 / relative rw - tmpfs tmpfs rw\n");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].path, "/");
  EXPECT_EQ(m[0].fstype, "ext4");
  EXPECT_EQ(m[1].path, "/mnt/my disk");
  EXPECT_EQ(m[1].source, "u@h:/x");
  EXPECT_TRUE(fsutil::IsNetworkFSType(m[1].fstype));
  EXPECT_FALSE(fsutil::IsNetworkFSType("ext4"));
}

}  // namespace
}  // namespace kestrova::canon
