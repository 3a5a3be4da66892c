#include "platform/filemanager/filemanager.h"

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/task.h"
#include "platform/filemanager/fake.h"
#include "platform/testbus/busobject.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"

namespace kestrova::filemanager {
namespace {

using ::testing::ElementsAre;

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="uris" direction="in"/>
      <arg type="s" name="startup_id" direction="in"/>
    </method>
  </interface>
</node>)xml";

// A file manager on the test bus that records the URIs it is asked to show, or refuses them.
class TestFileManager {
 public:
  explicit TestFileManager(const std::string& address, bool refuse = false)
      : refuse_(refuse),
        obj_(address, kIntrospection, std::string(kObjectPath).c_str(),
             [this](const std::string&, GVariant* params, GDBusMethodInvocation* inv) {
               call(params, inv);
             }) {}
  bool Ready() const { return obj_.Ready(); }
  std::string Name() const { return obj_.Name(); }
  std::vector<std::string> URIs() {
    std::lock_guard lock(mu_);
    return uris_;
  }

 private:
  void call(GVariant* params, GDBusMethodInvocation* inv) {
    GVariantIter* it = nullptr;
    const gchar* startup = nullptr;
    g_variant_get(params, "(as&s)", &it, &startup);
    const gchar* uri = nullptr;
    {
      std::lock_guard lock(mu_);
      while (g_variant_iter_next(it, "&s", &uri)) uris_.emplace_back(uri);
    }
    g_variant_iter_free(it);
    if (refuse_) {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed",
                                                 "refused");
    } else {
      g_dbus_method_invocation_return_value(inv, nullptr);
    }
  }

  bool refuse_;
  std::mutex mu_;
  std::vector<std::string> uris_;
  testbus::BusObject obj_;  // last: it calls into the members above until it is gone
};

std::string busAddress() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return addr ? addr : "";
}

TEST(FileURI, PercentEncodesEverythingButUnreservedBytesAndSlashes) {
  struct Case {
    std::string path, uri;
  } cases[] = {
      {"/home/u/a b/\xC3\xA9.txt", "file:///home/u/a%20b/%C3%A9.txt"},
      {"/x/A-z_0.9~", "file:///x/A-z_0.9~"},
      {"/q/100%#?;&=+$,'\"", "file:///q/100%25%23%3F%3B%26%3D%2B%24%2C%27%22"},
      {"/n/\n\x7f", "file:///n/%0A%7F"},
  };
  for (const auto& c : cases) EXPECT_EQ(FileURI(c.path), c.uri) << c.path;
}

TEST(Folder, IsEverythingBeforeTheLastSlash) {
  EXPECT_EQ(Folder("/a/b/c.txt"), "/a/b");
  EXPECT_EQ(Folder("/c.txt"), "/");
  EXPECT_EQ(Folder("c.txt"), ".");
}

TEST(FileManagerBus, TheFileManagerGetsTheEncodedURIAndNothingIsStarted) {
  const std::string addr = busAddress();
  ASSERT_FALSE(addr.empty()) << "the dbus fixture sets DBUS_SESSION_BUS_ADDRESS";
  TestFileManager fm(addr);
  ASSERT_TRUE(fm.Ready());
  // An opener that could not run shows that it was never needed.
  auto mgr = New({.Address = addr, .Destination = fm.Name(), .Opener = "/nonexistent/opener"});
  auto started = mgr->Show(base::Context::Background(), "/home/u/a b/\xC3\xA9.txt");
  ASSERT_OK(started);
  EXPECT_EQ(*started, nullptr);
  EXPECT_THAT(fm.URIs(), ElementsAre("file:///home/u/a%20b/%C3%A9.txt"));
}

TEST(FileManagerBus, WithoutAnAnsweringFileManagerTheOpenerGetsTheFolderAsOneArgument) {
  const std::string addr = busAddress();
  ASSERT_FALSE(addr.empty());
  testing::TempDir dir;
  // The folder name would run a command or split into words if it went through a shell;
  // mkdir creates it only when it arrives as one argument, byte for byte.
  const std::string folder = dir.path().string() + "/a b;$(touch x)'\"|&";
  auto refusing = std::make_unique<TestFileManager>(addr, /*refuse=*/true);
  ASSERT_TRUE(refusing->Ready());
  const std::string refusingName = refusing->Name();
  std::vector<std::pair<std::string, Options>> cases = {
      {"no such name on the bus",
       {.Address = addr, .Destination = "org.kestrova.test.NoFileManager", .Opener = "mkdir"}},
      {"the file manager refuses",
       {.Address = addr, .Destination = refusingName, .Opener = "mkdir"}},
      {"no bus at all",
       {.Address = "unix:path=" + dir.path().string() + "/no-bus",
        .Destination = "",
        .Opener = "mkdir"}},
  };
  for (auto& [name, opt] : cases) {
    SCOPED_TRACE(name);
    std::filesystem::remove(folder);
    auto started = New(opt)->Show(base::Context::Background(), folder + "/f.txt");
    ASSERT_OK(started);
    ASSERT_NE(*started, nullptr);
    EXPECT_OK((*started)->Wait(base::Context::Background()));
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_FALSE(std::filesystem::exists(dir.path().string() + "/x"));
  }
  EXPECT_THAT(refusing->URIs(), ::testing::SizeIs(1));
}

TEST(FileManagerBus, AnOpenerThatFailsOrCannotStartIsReported) {
  const std::string addr = busAddress();
  ASSERT_FALSE(addr.empty());
  Options opt{.Address = addr, .Destination = "org.kestrova.test.NoFileManager", .Opener = "false"};
  auto started = New(opt)->Show(base::Context::Background(), "/tmp/f.txt");
  ASSERT_OK(started);
  ASSERT_NE(*started, nullptr);
  base::Error waited = (*started)->Wait(base::Context::Background());
  EXPECT_TRUE(waited);
  opt.Opener = "/nonexistent/opener";
  EXPECT_FALSE(New(opt)->Show(base::Context::Background(), "/tmp/f.txt"));
}

TEST(FileManagerBus, AWaitForAnOpenerThatStaysEndsWithTheContext) {
  const std::string addr = busAddress();
  ASSERT_FALSE(addr.empty());
  testing::TempDir dir;
  // cat stays in the open of the pipe until someone writes to it: an opener that keeps running.
  const std::string fifo = dir.path().string() + "/pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Options opt{.Address = addr, .Destination = "org.kestrova.test.NoFileManager", .Opener = "cat"};
  auto started = New(opt)->Show(base::Context::Background(), fifo + "/f.txt");
  ASSERT_OK(started);
  ASSERT_NE(*started, nullptr);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::TaskGroup tasks;
  base::Error first;
  tasks.Go([&](const base::Context&) {
    first = (*started)->Wait(ctx);
    return base::Error{};
  });
  cancel();
  EXPECT_OK(tasks.Wait());
  EXPECT_THAT(first, testing::IsError(base::Canceled));
  // Once the pipe has a writer that goes away, cat ends and a second wait reaps it.
  { std::ofstream w(fifo); }
  EXPECT_OK((*started)->Wait(base::Context::Background()));
}

TEST(FakeFileManager, RecordsPathsAndPlaysItsScript) {
  FakeFileManager fake;
  fake.Script({{.err = base::Error::New("boom")}, {.spawn = true}});
  EXPECT_FALSE(fake.Show(base::Context::Background(), "/a"));
  auto s = fake.Show(base::Context::Background(), "/b");
  ASSERT_OK(s);
  ASSERT_NE(*s, nullptr);
  EXPECT_OK((*s)->Wait(base::Context::Background()));
  EXPECT_EQ(fake.Reaped(), 1);
  auto bus = fake.Show(base::Context::Background(), "/c");
  ASSERT_OK(bus);
  EXPECT_EQ(*bus, nullptr);
  EXPECT_THAT(fake.Calls(), ElementsAre("/a", "/b", "/c"));
}

}  // namespace
}  // namespace kestrova::filemanager
