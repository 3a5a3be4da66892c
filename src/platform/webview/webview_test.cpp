// Shell behaviour that needs no display: page messages, calls, events, page storage, the
// single-instance hand-over and the asset handler, driven through the fake application.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <latch>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "platform/webview/fake.h"
#include "platform/webview/gtk_app.h"
#include "platform/webview/instance.h"
#include "platform/webview/message.h"
#include "platform/webview/pages.h"
#include "testing/error_matchers.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kestrova::webview {
namespace {

using ::kestrova::testing::IsError;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

base::Error ErrTest = base::Error::New("the disk is on fire");

Service TestService() {
  Service s;
  s.name = "/internal/test.Svc";
  s.methods.emplace_back(
      "Echo", [](const CallContext& c, std::string_view args) -> base::Result<std::string> {
        return "{\"window\":\"" + c.window + "\",\"args\":" + std::string(args) + "}";
      });
  s.methods.emplace_back("Fail",
                         [](const CallContext&, std::string_view) -> base::Result<std::string> {
                           return base::Fail(base::Errorf("open settings: %w", ErrTest));
                         });
  s.methods.emplace_back("Throw",
                         [](const CallContext&, std::string_view) -> base::Result<std::string> {
                           throw std::runtime_error("boom");
                         });
  return s;
}

TEST(MessageTest, ParsesEveryKindAndRefusesBadInput) {
  auto call = ParseMessage(R"({"t":"call","name":"kestrova/x.T.M","args":[1, "a", {"b": null}]})");
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->kind, MessageKind::kCall);
  EXPECT_EQ(call->name, "kestrova/x.T.M");
  EXPECT_EQ(call->args, R"([1,"a",{"b":null}])");
  auto noargs = ParseMessage(R"({"t":"call","name":"n"})");
  ASSERT_TRUE(noargs.has_value());
  EXPECT_EQ(noargs->args, "[]");
  auto set = ParseMessage(R"({"t":"storage.set","key":"k","value":"v\u00e9"})");
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->kind, MessageKind::kStorageSet);
  EXPECT_EQ(set->value, "v\xc3\xa9");
  const std::pair<const char*, WindowOp> ops[] = {
      {R"({"t":"drag"})", WindowOp::kDrag},
      {R"({"t":"window","op":"minimise"})", WindowOp::kMinimise},
      {R"({"t":"window","op":"maximise"})", WindowOp::kToggleMaximise},
      {R"({"t":"window","op":"close"})", WindowOp::kClose},
  };
  for (const auto& [in, op] : ops) {
    auto m = ParseMessage(in);
    ASSERT_TRUE(m.has_value()) << in;
    EXPECT_EQ(m->op, op) << in;
  }

  const char* bad[] = {
      "",
      "[]",
      "{}",
      R"({"t":"nope"})",
      R"({"t":7})",
      R"({"t":"call"})",
      R"({"t":"call","name":""})",
      R"({"t":"call","name":"a\u0000b"})",
      R"({"t":"call","name":"a","args":{}})",
      R"({"t":"storage.set","key":"k"})",
      R"({"t":"storage.remove","key":3})",
      R"({"t":"call","name":"a",)",
      R"({"t":"window"})",
      R"({"t":"window","op":"hide"})",
      R"({"t":"window","op":1})",
  };
  for (const char* in : bad) {
    auto r = ParseMessage(in);
    ASSERT_FALSE(r.has_value()) << in;
    EXPECT_THAT(r.error(), IsError(ErrBadMessage)) << in;
  }
  std::string huge = R"({"t":"call","name":")" + std::string(kMaxNameBytes + 1, 'a') + "\"}";
  EXPECT_FALSE(ParseMessage(huge).has_value());
}

TEST(MessageTest, EventScriptCarriesOnlyOneJSONValue) {
  std::string s = EventScript("a\"b</script>", R"({"x": [1]})");
  EXPECT_THAT(s, HasSubstr(R"(detail:{name:"a\"b\u003c/script\u003e",data:{"x":[1]}})"));
  // Anything that is not one JSON value becomes null instead of reaching the script.
  EXPECT_THAT(EventScript("e", "1); alert(1"), HasSubstr("data:null"));
}

TEST(CallTest, ResultsErrorsAndMarshalledErrorsReachThePage) {
  FakeApp app;
  ASSERT_OK(app.Bind(TestService()));
  Service marshalled;
  marshalled.name = "/internal/desktop/bridge.ViewerService";
  marshalled.methods.emplace_back(
      "Fail", [](const CallContext&, std::string_view) -> base::Result<std::string> {
        return base::Fail(ErrTest);
      });
  marshalled.marshal_error = [](const base::Error& e) {
    return base::Is(e, ErrTest) ? std::string(R"({"code":"fire"})") : std::string();
  };
  ASSERT_OK(app.Bind(std::move(marshalled)));
  WindowOptions o;
  o.name = "main";
  auto w = app.NewWindow(o);
  ASSERT_TRUE(w.has_value());
  auto page = app.Find("main");

  EXPECT_EQ(page->PageCall("/internal/test.Svc.Echo", R"([1,"x"])"),
            R"({"ok":true,"result":{"window":"main","args":[1,"x"]}})");
  EXPECT_EQ(page->PageCall("/internal/test.Svc.Fail"),
            R"({"ok":false,"error":"open settings: the disk is on fire"})");
  EXPECT_EQ(page->PageCall("/internal/desktop/bridge.ViewerService.Fail"),
            R"({"ok":false,"error":{"code":"fire"}})");
  EXPECT_EQ(page->PageCall("/internal/test.Svc.Throw"),
            R"({"ok":false,"error":"panic in bound method: boom"})");
  EXPECT_THAT(page->PageCall("/internal/test.Svc.Nope"), HasSubstr("webview: no such method"));
  EXPECT_THAT(page->PageSend("{not json"), HasSubstr("webview: bad message from page"));
}

// The page's own title bar acts on its window: minimise, maximise and back, and a close that
// the closing hook decides like any other.
TEST(CallTest, ThePagesWindowButtonsActOnItsWindow) {
  FakeApp app;
  WindowOptions o;
  o.name = "main";
  ASSERT_TRUE(app.NewWindow(o).has_value());
  auto page = app.Find("main");
  int asked = 0;
  page->SetClosingHook([&] { return ++asked == 1; });
  const std::string ok = R"({"ok":true,"result":null})";
  EXPECT_EQ(page->PageSend(R"({"t":"window","op":"maximise"})"), ok);
  EXPECT_TRUE(page->maximised());
  EXPECT_EQ(page->PageSend(R"({"t":"window","op":"maximise"})"), ok);
  EXPECT_FALSE(page->maximised());
  EXPECT_EQ(page->PageSend(R"({"t":"window","op":"minimise"})"), ok);
  EXPECT_TRUE(page->minimised());
  EXPECT_EQ(page->PageSend(R"({"t":"drag"})"), ok);
  EXPECT_EQ(page->drags(), 1);
  EXPECT_EQ(page->PageSend(R"({"t":"window","op":"close"})"), ok);
  EXPECT_FALSE(page->Closed());  // kept by the hook
  EXPECT_EQ(page->PageSend(R"({"t":"window","op":"close"})"), ok);
  EXPECT_TRUE(page->Closed());
  EXPECT_EQ(asked, 2);
}

TEST(CallTest, BindRefusesRepeatedAndMalformedNames) {
  FakeApp app;
  ASSERT_OK(app.Bind(TestService()));
  EXPECT_THAT(app.Bind(TestService()), IsError(ErrBadName));
  Service bad;
  bad.name = "/x.T";
  bad.methods.emplace_back("A\nB",
                           [](const CallContext&, std::string_view) { return std::string("1"); });
  EXPECT_THAT(app.Bind(bad), IsError(ErrBadName));
  Service twice;
  twice.name = "/y.T";
  auto ok = [](const CallContext&, std::string_view) -> base::Result<std::string> { return "1"; };
  twice.methods.emplace_back("A", ok);
  twice.methods.emplace_back("A", ok);
  EXPECT_THAT(app.Bind(twice), IsError(ErrBadName));
  // A refused service binds nothing at all.
  auto w = app.NewWindow({});
  ASSERT_TRUE(w.has_value());
  EXPECT_THAT(app.windows()[0]->PageCall("/y.T.A"), HasSubstr("no such method"));
}

// 20 slow calls are all running at once (each waits for the others), while 100 calls to an
// ordered service from one window run in the order the page made them, and an ordered call
// from another window is not held up behind them.
TEST(CallTest, SlowCallsOverlapWhileOrderedCallsKeepTheirOrder) {
  FakeApp app;
  std::latch all_in(20);
  std::mutex mu;
  std::vector<int> seen;
  std::atomic<int> in_ordered{0};
  std::atomic<bool> overlapped{false};
  std::latch other_done(1);
  Service slow;
  slow.name = "/t.Slow";
  slow.methods.emplace_back("Wait",
                            [&](const CallContext&, std::string_view) -> base::Result<std::string> {
                              all_in.arrive_and_wait();
                              return "true";
                            });
  Service ordered;
  ordered.name = "/t.Ordered";
  ordered.ordered = true;
  ordered.methods.emplace_back(
      "Put", [&](const CallContext& c, std::string_view args) -> base::Result<std::string> {
        if (c.window == "other") {
          other_done.count_down();
          return "null";
        }
        if (in_ordered.fetch_add(1) != 0) overlapped = true;
        if (seen.empty())
          other_done.wait();  // the other window's call is not queued behind this one
        auto v = base::ParseJSON(args);
        {
          std::lock_guard lock(mu);
          seen.push_back(static_cast<int>(*v->items.at(0).Int()));
        }
        in_ordered.fetch_sub(1);
        return "null";
      });
  ASSERT_OK(app.Bind(std::move(slow)));
  ASSERT_OK(app.Bind(std::move(ordered)));
  WindowOptions a, b;
  a.name = "one";
  b.name = "other";
  ASSERT_TRUE(app.NewWindow(a).has_value());
  ASSERT_TRUE(app.NewWindow(b).has_value());
  auto one = app.Find("one");
  auto other = app.Find("other");

  std::vector<std::future<std::string>> replies;
  for (int i = 0; i < 20; ++i) {
    replies.push_back(one->PageSendAsync(R"({"t":"call","name":"kestrova/t.Slow.Wait"})"));
  }
  for (int i = 0; i < 100; ++i) {
    replies.push_back(one->PageSendAsync(R"({"t":"call","name":"kestrova/t.Ordered.Put","args":[)" +
                                         std::to_string(i) + "]}"));
  }
  replies.push_back(other->PageSendAsync(R"({"t":"call","name":"kestrova/t.Ordered.Put"})"));
  for (auto& r : replies) EXPECT_THAT(r.get(), HasSubstr(R"("ok":true)"));
  std::vector<int> want(100);
  for (int i = 0; i < 100; ++i) want[i] = i;
  EXPECT_EQ(seen, want);
  EXPECT_FALSE(overlapped);
}

TEST(CallTest, ShutdownEndsTheCallContextAndRefusesLaterCalls) {
  auto app = std::make_unique<FakeApp>();
  std::latch started(1);
  Service s;
  s.name = "/t.Block";
  s.methods.emplace_back("Wait",
                         [&](const CallContext& c, std::string_view) -> base::Result<std::string> {
                           started.count_down();
                           c.ctx.Wait();
                           return base::Fail(c.ctx.Err());
                         });
  ASSERT_OK(app->Bind(std::move(s)));
  ASSERT_TRUE(app->NewWindow({}).has_value());
  auto w = app->windows()[0];
  auto reply = w->PageSendAsync(R"({"t":"call","name":"kestrova/t.Block.Wait"})");
  started.wait();
  app->core().Close();
  EXPECT_THAT(reply.get(), HasSubstr(R"("ok":false)"));
  EXPECT_THAT(w->PageCall("/t.Block.Wait"), HasSubstr("webview: application closed"));
}

TEST(EventTest, WindowEventGoesToThatWindowOnlyAndBroadcastToAllOpen) {
  FakeApp app;
  WindowOptions a, b, c;
  a.name = "a";
  b.name = "b";
  c.name = "c";
  auto wa = app.NewWindow(a);
  auto wb = app.NewWindow(b);
  auto wc = app.NewWindow(c);
  (*wa)->Emit("keyhook:key", R"({"usage":4,"down":true})");
  (*wc)->Close();
  app.Emit("app:status", R"({"code":"online"})");
  EXPECT_THAT(app.Find("a")->events(),
              ElementsAre(Pair("keyhook:key", R"({"usage":4,"down":true})"),
                          Pair("app:status", R"({"code":"online"})")));
  EXPECT_THAT(app.Find("b")->events(), ElementsAre(Pair("app:status", R"({"code":"online"})")));
  EXPECT_TRUE(app.Find("c")->events().empty());
}

TEST(WindowTest, ClosingHookVetoesAndEventsFollowTheWindow) {
  FakeApp app;
  WindowOptions o;
  o.hidden = true;
  auto made = app.NewWindow(o);
  ASSERT_TRUE(made.has_value());
  auto w = *made;
  std::vector<WindowEvent> got;
  w->Subscribe([&](WindowEvent e) { got.push_back(e); });
  EXPECT_FALSE(w->Visible());
  EXPECT_FALSE(w->Focus());  // hidden windows cannot take the focus
  w->Show();
  EXPECT_TRUE(w->Focus());
  w->Minimise();
  bool keep = true;
  w->SetClosingHook([&] { return keep; });
  w->Close();
  EXPECT_FALSE(w->Closed());
  keep = false;
  w->Close();
  EXPECT_TRUE(w->Closed());
  EXPECT_EQ(w->NativeHandle(), 0u);
  EXPECT_THAT(got, ElementsAre(WindowEvent::kShown, WindowEvent::kFocused, WindowEvent::kFocusLost,
                               WindowEvent::kMinimised, WindowEvent::kClosed));
}

TEST(StorageTest, WriteReachesOtherWindowsSurvivesRestartAndFailsPastQuota) {
  testing::TempDir dir;
  auto path = dir / "pagestore.json";
  {
    auto store = PageStore::Open(path);
    ASSERT_TRUE(store.has_value());
    FakeApp app(std::move(*store));
    WindowOptions a, b;
    a.name = "a";
    b.name = "b";
    ASSERT_TRUE(app.NewWindow(a).has_value());
    ASSERT_TRUE(app.NewWindow(b).has_value());
    auto wa = app.Find("a");
    auto wb = app.Find("b");
    EXPECT_EQ(wa->PageSend(R"({"t":"storage.set","key":"lang","value":"fr"})"),
              R"({"ok":true,"result":null})");
    EXPECT_THAT(wb->events(),
                ElementsAre(Pair(std::string(kStorageEvent), R"({"key":"lang","value":"fr"})")));
    // The writer gets its own change marked as such, in order with the others'.
    EXPECT_THAT(wa->events(), ElementsAre(Pair(std::string(kStorageEvent),
                                               R"({"key":"lang","value":"fr","own":true})")));
    EXPECT_EQ(wb->PageSend(R"({"t":"storage.snapshot"})"), R"({"ok":true,"result":{"lang":"fr"}})");

    // Just under the quota passes; one byte more fails and changes nothing.
    std::string big(kStorageQuota - 6 - 4 - 1, 'x');
    EXPECT_THAT(wa->PageSend(R"({"t":"storage.set","key":"bulk","value":")" + big + "\"}"),
                HasSubstr(R"("ok":true)"));
    EXPECT_EQ(app.core().store()->used(), kStorageQuota - 1);
    EXPECT_EQ(
        wa->PageSend(R"({"t":"storage.set","key":"z","value":"1"})"),
        R"({"ok":false,"error":"QuotaExceededError: the page storage quota has been exceeded"})");
    EXPECT_THAT(wa->PageSend(R"({"t":"storage.remove","key":"bulk"})"), HasSubstr(R"("ok":true)"));
    EXPECT_THAT(wb->events().back(),
                Pair(std::string(kStorageEvent), R"({"key":"bulk","value":null})"));
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = PageStore::Open(path);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->SnapshotJSON(), R"({"lang":"fr"})");
  // No temporary file is left beside the store.
  int files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1);
}

TEST(StorageTest, DamagedFileIsRefusedAndKept) {
  testing::TempDir dir;
  auto path = dir / "pagestore.json";
  for (const char* content : {"{\"a\":1}", "[]", "{\"a\":\"b\"", "\xff"}) {
    std::ofstream(path) << content;
    auto store = PageStore::Open(path);
    ASSERT_FALSE(store.has_value()) << content;
    EXPECT_THAT(store.error(), IsError(ErrBadStorageFile)) << content;
  }
  std::ifstream in(path);
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "\xff");
}

TEST(InstanceTest, SecondStartHandsOverAndTheLockIsPrivate) {
  testing::TempDir dir;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> got;
  auto first =
      Instance::Acquire(dir.path(), "kestrova-full", {"first"}, [&](std::vector<std::string> args) {
        std::lock_guard lock(mu);
        got.push_back(std::move(args));
        cv.notify_all();
      });
  ASSERT_TRUE(first.has_value());
  ASSERT_NE(*first, nullptr);
  struct stat st {};
  ASSERT_EQ(::stat((*first)->lock_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = Instance::Acquire(dir.path(), "kestrova-full", {"--show", "é"}, nullptr);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, nullptr);  // handed over: the caller exits 0
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !got.empty(); });
    EXPECT_THAT(got, ElementsAre(ElementsAre("--show", "é")));
  }
  // Another identifier is another program.
  auto other = Instance::Acquire(dir.path(), "kestrova-support", {}, nullptr);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*other, nullptr);

  // Once the first ends, a new start becomes the primary.
  first->reset();
  auto third = Instance::Acquire(dir.path(), "kestrova-full", {}, nullptr);
  ASSERT_TRUE(third.has_value());
  EXPECT_NE(*third, nullptr);
}

// Without a private runtime folder from the session, the lock and the socket go where no other
// user can get first: a folder another user made under the shared temporary folder (or an
// XDG_RUNTIME_DIR open to others) must neither be used nor keep the program from starting.
TEST(InstanceTest, RuntimeDirFallsBackToAPrivateFolderOfTheDataFolder) {
  testing::TempDir dir;
  const std::filesystem::path tmp = dir / "tmp", home = dir / "home", loose = dir / "loose";
  for (const auto& d : {tmp, home, loose}) std::filesystem::create_directories(d);
  std::filesystem::permissions(loose, std::filesystem::perms(0777));
  // Another user's folder of the predictable name, planted before the first start.
  const std::filesystem::path planted = tmp / ("kestrova-" + std::to_string(::geteuid()));
  ASSERT_EQ(::mkdir(planted.c_str(), 0777), 0);
  ASSERT_EQ(::chown(planted.c_str(), ::geteuid() + 1000, ::getegid()), 0);

  struct Case {
    const char* name;
    std::optional<std::string> runtime;
  };
  const std::vector<Case> cases = {
      {"unset", std::nullopt},
      {"relative", "run/user"},
      {"open to others", loose.string()},
  };
  const std::filesystem::path want = home / ".local/share/Kestrova/runtime";
  for (const Case& c : cases) {
    testing::ScopedEnv env({{"XDG_RUNTIME_DIR", c.runtime},
                            {"TMPDIR", tmp.string()},
                            {"HOME", home.string()},
                            {"XDG_DATA_HOME", std::nullopt}});
    auto got = RuntimeDir();
    ASSERT_THAT(got, testing::HoldsValue(want)) << c.name;
    struct stat st {};
    ASSERT_EQ(::lstat(got->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.name;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name;
    EXPECT_EQ(st.st_uid, ::geteuid()) << c.name;
    auto inst = Instance::Acquire(*got, "kestrova-full", {}, nullptr);
    ASSERT_THAT(inst, testing::HoldsValue(::testing::NotNull())) << c.name;
  }

  // The session's own private folder is still the first choice.
  const std::filesystem::path own = dir / "own";
  std::filesystem::create_directories(own);
  std::filesystem::permissions(own, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  testing::ScopedEnv env({{"XDG_RUNTIME_DIR", own.string()}, {"HOME", home.string()}});
  EXPECT_THAT(RuntimeDir(), testing::HoldsValue(own));
}

TEST(InstanceTest, IdentifiersThatCouldLeaveTheFolderAreRefused) {
  testing::TempDir dir;
  for (const char* id : {"", "..", "a/b", "../x", "a b", "x\n"}) {
    auto r = Instance::Acquire(dir.path(), id, {}, nullptr);
    ASSERT_FALSE(r.has_value()) << id;
    EXPECT_THAT(r.error(), IsError(ErrBadInstanceID));
  }
}

TEST(AssetTest, EmbeddedFilesTypesAndMiddleware) {
  AssetHandler h = EmbeddedAssets({{"/index.html", "<p>"}, {"/assets/app.js", "1"}});
  AssetMiddleware csp = [](AssetHandler next) -> AssetHandler {
    return [next](const AssetRequest& r) {
      AssetResponse resp = next(r);
      if (r.path == "/index.html" || r.path == "/")
        resp.SetHeader("Content-Security-Policy", "default-src 'none'");
      return resp;
    };
  };
  AssetHandler wrapped = csp(h);
  auto root = wrapped({"/", ""});
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body, "<p>");
  EXPECT_EQ(root.content_type, "text/html; charset=utf-8");
  ASSERT_NE(root.Header("content-security-policy"), nullptr);
  root.SetHeader("CONTENT-SECURITY-POLICY", "x");
  EXPECT_EQ(root.headers.size(), 1u);
  auto js = wrapped({"/assets/app.js", "v=1"});
  EXPECT_EQ(js.content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(js.Header("Content-Security-Policy"), nullptr);
  EXPECT_EQ(wrapped({"/Index.html", ""}).status, 404);
  EXPECT_EQ(wrapped({"/../etc/passwd", ""}).status, 404);
}

// The pages' client spells the names the program and the pages share the same way.
TEST(PagesTest, ClientAgreesOnTheSharedNames) {
  std::ifstream in(std::string(KESTROVA_ASSETS_DIR) + "/src/client/protocol.ts");
  ASSERT_TRUE(in.is_open());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto constant = [&](std::string_view name) -> std::string {
    std::string key = "export const " + std::string(name) + " = \"";
    size_t at = text.find(key);
    if (at == std::string::npos) return "<missing>";
    size_t begin = at + key.size();
    return text.substr(begin, text.find('"', begin) - begin);
  };
  EXPECT_EQ(constant("MODULE_PATH"), kModulePath);
  EXPECT_EQ(constant("WEBKIT_HANDLER"), kWebKitHandler);
  EXPECT_EQ(constant("EVENT_NAME"), kEventName);
  EXPECT_EQ(constant("STORAGE_EVENT"), kStorageEvent);
  EXPECT_EQ(constant("WINDOW_STATE_ATTRIBUTE"), kWindowStateAttribute);
}

TEST(PagesTest, BuiltPagesAreServedAndTestPagesStayOutOfTheProgram) {
  for (const auto& f : PageFiles()) EXPECT_FALSE(f.name.starts_with("/test/")) << f.name;
  AssetHandler h = EmbeddedFileAssets(internal::TestPageFiles());
  auto page = h({"/test/bridge.html", "mode=calls"});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  // Files only: the page names its script (with its integrity) and style, and holds neither.
  EXPECT_THAT(page.body, HasSubstr(R"(<script type="module" crossorigin src="/test/bridge.js" )"
                                   R"(integrity="sha384-)"));
  EXPECT_THAT(page.body, HasSubstr(R"(href="/test/bridge.css")"));
  EXPECT_EQ(h({"/test/bridge.js", ""}).content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(h({"/test/bridge.css", ""}).content_type, "text/css; charset=utf-8");
}

}  // namespace
}  // namespace kestrova::webview
