#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/session/clipsync_internal.h"
#include "agent/session/featfakes_test.h"
#include "base/task.h"
#include "platform/x11/clipboard.h"
#include "platform/x11/testwindow.h"
#include "testing/error_matchers.h"

namespace kestrova::session::internal {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The desktop clipboard: like the real one, our own write moves the counter inside WriteText.
class fakeOS final : public clipboard::OS {
 public:
  base::Result<uint32_t> Sequence() override {
    std::lock_guard lock(mu);
    if (seqErr) return base::Fail(seqErr);
    return counter;
  }
  base::Result<clipboard::Text> ReadText() override {
    std::lock_guard lock(mu);
    ++reads;
    if (readErr) return base::Fail(readErr);
    return clipboard::Text{text, present};
  }
  base::Error WriteText(std::string_view t) override {
    std::lock_guard lock(mu);
    if (writeErr) return writeErr;
    text = std::string(t);
    present = true;
    ++counter;
    written.push_back(text);
    return {};
  }
  base::Error Close() override { return {}; }

  // Another application copies.
  void copy(std::string t) {
    std::lock_guard lock(mu);
    text = std::move(t);
    present = true;
    ++counter;
  }
  std::vector<std::string> Written() {
    std::lock_guard lock(mu);
    return written;
  }

  std::mutex mu;
  uint32_t counter = 41;
  std::string text;
  bool present = false;
  base::Error seqErr, readErr, writeErr;
  int reads = 0;
  std::vector<std::string> written;
};

struct transferRec {
  std::string direction;
  uint64_t size = 0;
  friend bool operator==(const transferRec&, const transferRec&) = default;
};

struct clipRig {
  base::FakeClock clock;
  engineRig eng{clock};
  control::EnginePolicy policy{*eng.engine};
  recPort port;
  std::shared_ptr<fakeOS> os = std::make_shared<fakeOS>();
  clipboard::Executor ex;
  recSink sink;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> out;
  std::vector<transferRec> transfers;
  base::Error sendErr;
  std::function<void(size_t)> onSend;  // after each message sent, with the count so far
  std::unique_ptr<clipSession> cs;

  // Over the fake clipboard, or over real when given.
  explicit clipRig(std::shared_ptr<clipboard::OS> real = nullptr)
      : ex(real ? std::move(real) : std::shared_ptr<clipboard::OS>(os)) {
    clipDeps d;
    d.sid = eng.sid;
    d.ex = &ex;
    d.policy = &policy;
    d.peer = &port;
    d.out = [this](std::string_view m) -> base::Error {
      std::function<void(size_t)> hook;
      size_t n;
      {
        std::lock_guard lock(mu);
        if (sendErr) return sendErr;
        out.emplace_back(m);
        n = out.size();
        hook = onSend;
        cv.notify_all();
      }
      if (hook) hook(n);
      return {};
    };
    d.emit = sink.emit();
    d.record = [this](const audit::Event& e) {
      const auto* t = dynamic_cast<const audit::ClipboardTransfer*>(&e);
      ASSERT_NE(t, nullptr) << e.EventName();
      std::lock_guard lock(mu);
      transfers.push_back({t->Direction.value, t->Size});
    };
    d.clock = &clock;
    cs = std::make_unique<clipSession>(std::move(d));
  }

  // The parts the host sent since the last call, joined back into their texts.
  std::vector<std::string> received() {
    std::vector<std::string> msgs;
    {
      std::lock_guard lock(mu);
      msgs = std::exchange(out, {});
    }
    std::vector<std::string> texts;
    kep::ClipboardAssembler a;
    for (const auto& m : msgs) {
      auto part = kep::ParseClipboard(m);
      EXPECT_TRUE(part) << part.error().Text();
      if (!part) continue;
      auto got = a.Add(*part);
      EXPECT_TRUE(got) << got.error().Text();
      if (got && *got) texts.push_back(**got);
    }
    return texts;
  }
  std::vector<transferRec> Transfers() {
    std::lock_guard lock(mu);
    return std::exchange(transfers, {});
  }
};

// The messages of one viewer text.
std::vector<std::string> viewerParts(int64_t seq, const std::string& text) {
  std::vector<std::string> out;
  auto parts = kep::SplitClipboardText(seq, text);
  EXPECT_TRUE(parts);
  for (const auto& p : *parts) out.push_back(*kep::MarshalClipboard(p));
  return out;
}

std::string rawPart(int64_t seq, int64_t part, int64_t parts, std::string_view text) {
  kep::ClipboardText p{seq, part, parts, std::string(text)};
  auto m = kep::MarshalClipboard(p);
  EXPECT_TRUE(m) << m.error().Text();
  return m ? *m : std::string();
}

// 150 000 bytes: three parts.
std::string longText(char c = 'v') {
  std::string s;
  while (s.size() < 150000) s += std::string("line of ") + c + " text \xE2\x82\xAC\n";
  return s;
}

TEST(ClipSession, AViewerTextIsWrittenOnceCompleteAndNeverEchoed) {
  clipRig r;
  r.eng.grant(kep::CapClipboardWrite);
  r.eng.grant(kep::CapClipboardRead);
  r.cs->start();
  const std::string text = longText();
  const auto parts = viewerParts(1, text);
  ASSERT_EQ(parts.size(), 3u);
  r.cs->handle(parts[0]);
  r.cs->handle(parts[1]);
  EXPECT_THAT(r.os->Written(), IsEmpty());
  r.cs->handle(parts[2]);
  ASSERT_EQ(r.os->Written().size(), 1u);
  EXPECT_TRUE(r.os->Written()[0] == text);
  EXPECT_THAT(r.Transfers(), ElementsAre(transferRec{"viewer_to_host", text.size()}));
  EXPECT_THAT(r.port.Notes(), IsEmpty());

  r.cs->pollOnce();
  EXPECT_THAT(r.received(), IsEmpty());
  EXPECT_EQ(r.os->reads, 0);

  // The next copy on the host goes out, numbered from 1.
  const std::string host = longText('h');
  r.os->copy(host);
  r.cs->pollOnce();
  auto got = r.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0] == host);
  EXPECT_THAT(r.Transfers(), ElementsAre(transferRec{"host_to_viewer", host.size()}));
  r.os->copy("again");
  r.cs->pollOnce();
  std::vector<std::string> sent;
  {
    std::lock_guard lock(r.mu);
    sent = r.out;
  }
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(kep::ParseClipboard(sent[0])->seq, 2);
  EXPECT_THAT(r.sink.details(), IsEmpty());
}

TEST(ClipSession, ARevokedWriteDropsThePartialTextUntilGrantedAgain) {
  clipRig r;
  r.eng.grant(kep::CapClipboardWrite);
  const std::string text = longText();
  const auto parts = viewerParts(1, text);
  r.cs->handle(parts[0]);
  r.cs->handle(parts[1]);
  r.eng.revoke(kep::CapClipboardWrite);
  r.cs->handle(parts[2]);
  EXPECT_THAT(r.os->Written(), IsEmpty());
  EXPECT_THAT(r.port.Notes(),
              ElementsAre(reportOf(control::AuditPermissionDenied, "permission_denied")));
  EXPECT_THAT(r.Transfers(), IsEmpty());

  r.eng.grant(kep::CapClipboardWrite);
  // The dropped text cannot be finished later: its last part alone starts nothing.
  r.cs->handle(parts[2]);
  EXPECT_THAT(r.os->Written(), IsEmpty());
  EXPECT_THAT(r.port.Notes(), ElementsAre(strikeOf(control::AuditBadRequest, "bad_request")));
  for (const auto& p : viewerParts(2, "after the new grant")) r.cs->handle(p);
  EXPECT_THAT(r.os->Written(), ElementsAre("after the new grant"));
  EXPECT_THAT(r.port.Notes(), IsEmpty());
}

TEST(ClipSession, MalformedViewerMessagesEarnStrikesOrNotes) {
  std::string over;  // 18 parts of 61 440 bytes pass 1 MiB at the 18th
  const std::string chunk(61440, 'x');
  const struct {
    const char* name;
    std::function<std::vector<std::string>()> msgs;
    bool negotiated;
    std::vector<note> want;
  } cases[] = {
      {"not negotiated",
       [] { return viewerParts(1, "hi"); },
       false,
       {reportOf(control::AuditUnsupported, "unsupported")}},
      {"out of order",
       [] { return std::vector{rawPart(5, 1, 3, "b")}; },
       true,
       {strikeOf(control::AuditBadRequest, "bad_request")}},
      {"part count changes",
       [] {
         return std::vector{rawPart(5, 0, 3, "a"), rawPart(5, 1, 4, "b")};
       },
       true,
       {strikeOf(control::AuditBadRequest, "bad_request")}},
      {"finished sequence again",
       [] {
         auto m = viewerParts(3, "done");
         m.push_back(m[0]);
         return m;
       },
       true,
       {strikeOf(control::AuditBadRequest, "bad_request")}},
      {"stale sequence",
       [] {
         auto m = viewerParts(3, "done");
         m.push_back(rawPart(2, 0, 1, "old"));
         return m;
       },
       true,
       {strikeOf(control::AuditBadRequest, "bad_request")}},
      {"text over 1 MiB",
       [&] {
         std::vector<std::string> m;
         for (int i = 0; i < 18; ++i) m.push_back(rawPart(1, i, 20, chunk));
         return m;
       },
       true,
       {strikeOf(control::AuditTooLarge, "too_large")}},
      {"message over 64 KiB",
       [] {
         return std::vector<std::string>{
             R"({"t":"clipboard.text","seq":1,"part":0,"parts":1,"text":")" +
             std::string(70000, 'y') + "\"}"};
       },
       true,
       {strikeOf(control::AuditTooLarge, "too_large")}},
      {"unknown type",
       [] { return std::vector<std::string>{R"({"t":"clipboard.image","seq":1})"}; },
       true,
       {reportOf(control::AuditUnknownType, "")}},
      {"not JSON",
       [] { return std::vector<std::string>{"{nope"}; },
       true,
       {strikeOf(control::AuditBadRequest, "bad_request")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clipRig r;
    r.eng.grant(kep::CapClipboardWrite);
    r.port.negotiated = c.negotiated;
    for (const auto& m : c.msgs()) r.cs->handle(m);
    EXPECT_EQ(r.port.Notes(), c.want);
    // Only the complete texts of the sequences above reach the clipboard.
    for (const auto& w : r.os->Written()) EXPECT_EQ(w, "done");
  }
}

TEST(ClipSession, OnlyNewCopiesTheViewerMayReadAreSent) {
  clipRig r;
  r.os->copy("on the clipboard before the session");
  r.eng.grant(kep::CapClipboardRead);
  r.cs->start();
  r.cs->pollOnce();
  EXPECT_THAT(r.received(), IsEmpty());

  // Copied while the viewer may not read: consumed, not sent later.
  r.eng.revoke(kep::CapClipboardRead);
  r.os->copy("private");
  r.cs->pollOnce();
  r.eng.grant(kep::CapClipboardRead);
  r.cs->pollOnce();
  EXPECT_THAT(r.received(), IsEmpty());
  r.os->copy("public");
  r.cs->pollOnce();
  EXPECT_THAT(r.received(), ElementsAre("public"));

  // A viewer without the feature gets nothing; the copy is consumed all the same.
  r.port.negotiated = false;
  r.os->copy("unsupported");
  r.cs->pollOnce();
  r.port.negotiated = true;
  r.cs->pollOnce();
  EXPECT_THAT(r.received(), IsEmpty());

  // An emptied clipboard sends nothing.
  r.os->copy("");
  r.cs->pollOnce();
  {
    std::lock_guard lock(r.os->mu);
    r.os->present = false;
    ++r.os->counter;
  }
  r.cs->pollOnce();
  EXPECT_THAT(r.received(), IsEmpty());
  EXPECT_THAT(r.sink.details(), IsEmpty());
  EXPECT_THAT(r.Transfers(), ElementsAre(transferRec{"host_to_viewer", 6}));
}

TEST(ClipSession, HostSideFailuresBecomeWarnings) {
  clipRig r;
  r.eng.grant(kep::CapClipboardRead);
  r.eng.grant(kep::CapClipboardWrite);
  r.cs->start();

  r.os->copy("too large");
  r.os->readErr = base::Errorf("%w: x11", clipboard::ErrTooLarge);
  r.cs->pollOnce();
  const base::Error broken = base::Error::New("display gone");
  r.os->copy("unreadable");
  r.os->readErr = broken;
  r.cs->pollOnce();
  r.os->readErr = {};
  // A counter that cannot be read is no change.
  r.os->seqErr = broken;
  r.os->copy("unseen");
  r.cs->pollOnce();
  EXPECT_EQ(r.os->reads, 2);
  r.os->seqErr = {};

  r.sendErr = base::Error::New("rtc: channel not open");
  r.os->copy("not sent");
  r.cs->pollOnce();
  r.sendErr = {};

  r.os->writeErr = broken;
  for (const auto& p : viewerParts(1, "from the viewer")) r.cs->handle(p);

  EXPECT_THAT(r.received(), IsEmpty());
  EXPECT_THAT(r.sink.details(),
              ElementsAre("warning/clipboard_too_large", "warning/clipboard_read_failed",
                          "warning/clipboard_not_sent", "warning/clipboard_write_failed"));
  std::lock_guard lock(r.sink.mu);
  EXPECT_FALSE(r.sink.events[0].Err);
  EXPECT_THAT(r.sink.events[1].Err, kestrova::testing::IsError(broken));
  EXPECT_TRUE(r.sink.events[2].Err);
  EXPECT_THAT(r.sink.events[3].Err, kestrova::testing::IsError(broken));
  EXPECT_THAT(r.port.errors, ElementsAre(std::pair<std::optional<int64_t>, std::string>(
                                 std::nullopt, "internal")));
  EXPECT_THAT(r.port.Notes(), IsEmpty());
  EXPECT_THAT(r.Transfers(), IsEmpty());
}

TEST(ClipSession, RevokingReadStopsALongTextBeforeItsNextPart) {
  clipRig r;
  r.eng.grant(kep::CapClipboardRead);
  r.cs->start();
  r.onSend = [&](size_t n) {
    if (n == 1) r.eng.revoke(kep::CapClipboardRead);
  };
  r.os->copy(longText());
  r.cs->pollOnce();
  std::lock_guard lock(r.mu);
  EXPECT_EQ(r.out.size(), 1u);
  EXPECT_THAT(r.transfers, IsEmpty());
  EXPECT_THAT(r.sink.details(), IsEmpty());
}

TEST(ClipSession, RunTakesTheCounterAtStartAndPollsEvery500ms) {
  clipRig r;
  r.eng.grant(kep::CapClipboardRead);
  r.os->copy("old");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::TaskGroup g;
  g.Go([&, ctx = ctx](const base::Context&) {
    r.cs->run(ctx);
    return base::Error();
  });
  ASSERT_TRUE(r.clock.WaitForPending(1));
  r.os->copy("new");
  r.clock.Advance(base::milliseconds(499));
  {
    std::lock_guard lock(r.mu);
    EXPECT_THAT(r.out, IsEmpty());
  }
  r.clock.Advance(base::milliseconds(1));
  {
    std::unique_lock lock(r.mu);
    ASSERT_TRUE(r.cv.wait_for(lock, std::chrono::seconds(10), [&] { return !r.out.empty(); }));
  }
  cancel();
  EXPECT_OK(g.Wait());
  EXPECT_THAT(r.received(), ElementsAre("new"));
}

// The desktop's own clipboard on a display of the test's own, with a second X client that
// pastes and copies the way applications do.
TEST(ClipSessionX11, TextsCrossBetweenTheViewerAndAnotherClientWithoutEcho) {
  auto server = x11::PrivateXServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  auto real = clipboard::NewOS();
  ASSERT_TRUE(real) << real.error().Text();
  auto other = x11::Clipboard::Open();
  ASSERT_TRUE(other) << other.error().Text();
  {
    clipRig r(*real);
    r.eng.grant(kep::CapClipboardWrite);
    r.eng.grant(kep::CapClipboardRead);
    r.cs->start();

    std::string text;
    while (text.size() < 300000)
      text += "viewer text \xC3\xA9\xE2\x82\xAC " + std::to_string(text.size()) + "\n";
    const auto parts = viewerParts(1, text);
    ASSERT_GT(parts.size(), 4u);
    for (const auto& p : parts) r.cs->handle(p);
    EXPECT_THAT(r.port.Notes(), IsEmpty());
    auto pasted = (*other)->Read();
    ASSERT_TRUE(pasted) << pasted.error().Text();
    EXPECT_TRUE(pasted->present);
    EXPECT_TRUE(pasted->text == text) << pasted->text.size();
    for (int i = 0; i < 3; ++i) r.cs->pollOnce();
    {
      std::lock_guard lock(r.mu);
      EXPECT_THAT(r.out, IsEmpty());
    }
    EXPECT_THAT(r.Transfers(), ElementsAre(transferRec{"viewer_to_host", text.size()}));

    std::string copied;
    while (copied.size() < 200000)
      copied += "copied elsewhere " + std::to_string(copied.size()) + "\n";
    ASSERT_FALSE((*other)->Write(copied));
    r.cs->pollOnce();
    {
      std::lock_guard lock(r.mu);
      EXPECT_GT(r.out.size(), 1u);
    }
    auto got = r.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0] == copied) << got[0].size();
    r.cs->pollOnce();
    EXPECT_THAT(r.received(), IsEmpty());
    EXPECT_THAT(r.Transfers(), ElementsAre(transferRec{"host_to_viewer", copied.size()}));
    EXPECT_THAT(r.sink.details(), IsEmpty());
  }
  (*other)->Close();
  base::IgnoreError((*real)->Close(), "the test is over");
}

}  // namespace
}  // namespace kestrova::session::internal
