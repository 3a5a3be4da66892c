#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/host/panel.h"
#include "desktop/host/panel_fake_test.h"
#include "platform/filemanager/fake.h"

namespace kestrova::host {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

session::FileReport started(std::string id, std::string name = "f", int64_t size = 100) {
  return {.XferID = std::move(id), .Name = std::move(name), .Size = size, .Started = true};
}

session::FileReport received(std::string id, std::string path) {
  return {.Received = true, .XferID = std::move(id), .Name = "r", .Path = std::move(path)};
}

TEST_F(PanelFixture, TransfersRunFromStartThroughProgressToTheirNotice) {
  auto p = make();
  p->onSessionEvent(accepted(1));
  p->onSessionEvent(fileEvent(1, started("t1", "big.iso", 1000)));
  p->onSessionEvent(fileEvent(1, started("t1", "again", 5)));  // listed already
  p->onSessionEvent(fileEvent(1, {.XferID = "t1", .Progress = true, .Done = 400}));
  p->onSessionEvent(fileEvent(1, {.XferID = "nope", .Progress = true, .Done = 9}));
  EXPECT_THAT(p->GetState().Transfers,
              ElementsAre(TransferView{sidText(1), "t1", "big.iso", 1000, 400, false}));
  // The end report has no name: the listed one is used.
  p->onSessionEvent(fileEvent(1, {.XferID = "t1", .Size = 1000}));
  auto s = p->GetState();
  EXPECT_THAT(s.Transfers, IsEmpty());
  ASSERT_THAT(s.Files, SizeIs(1));
  EXPECT_EQ(s.Files[0].Kind, "sent");
  EXPECT_EQ(s.Files[0].Name, "big.iso");
  EXPECT_FALSE(s.Files[0].CanShow);
  EXPECT_THAT(p->ShowInFolder(sidText(1), "t1"), testing::IsError(ErrNoReceivedFile));
}

TEST_F(PanelFixture, EveryKindOfEndGivesItsNotice) {
  struct Case {
    std::string name;
    session::FileReport report;
    FileNoticeView want;
  } cases[] = {
      {"received with a path",
       {.Received = true,
        .XferID = "a",
        .Name = "doc.docm",
        .Path = "/home/u/Downloads/doc.docm",
        .Size = 3,
        .Class = "macro",
        .Mark = "no_motw"},
       {sidText(1), "a", "received", "doc.docm", 3, "", "macro", false, "no_motw", "", true}},
      {"received without a path",
       {.Received = true, .XferID = "b", .Name = "x"},
       {sidText(1), "b", "received", "x", 0, "", "", false, "", "", false}},
      {"cancelled by the owner carries no code",
       {.Failed = true, .XferID = "c", .Name = "y", .Code = "cancelled", .ByOwner = true},
       {sidText(1), "c", "cancelled", "y", 0, "", "", false, "", "", false}},
      {"failed",
       {.Failed = true, .XferID = "d", .Name = "z", .Code = "io_error"},
       {sidText(1), "d", "failed", "z", 0, "", "", false, "", "io_error", false}},
      {"sent, never listed, keeps its own name",
       {.XferID = "e", .Name = "own", .Size = 4, .SHA256 = "00ff"},
       {sidText(1), "e", "sent", "own", 4, "00ff", "", false, "", "", false}},
  };
  auto p = make();
  p->onSessionEvent(accepted(1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = EmitCount();
    p->onSessionEvent(fileEvent(1, c.report));
    EXPECT_EQ(p->GetState().Files.back(), c.want);
    EXPECT_EQ(EmitCount(), before + 1);
  }
}

TEST_F(PanelFixture, TheSeventeenthTransferIsNotListedButItsEndIsNoticed) {
  auto p = make();
  p->onSessionEvent(accepted(1));
  for (int i = 0; i < 17; ++i) p->onSessionEvent(fileEvent(1, started("t" + std::to_string(i))));
  EXPECT_THAT(p->GetState().Transfers, SizeIs(16));
  const size_t before = EmitCount();
  p->onSessionEvent(fileEvent(1, {.XferID = "t16", .Progress = true, .Done = 50}));
  EXPECT_EQ(EmitCount(), before);
  p->onSessionEvent(fileEvent(1, {.Failed = true, .XferID = "t16", .Name = "f", .Code = "x"}));
  EXPECT_THAT(p->GetState().Transfers, SizeIs(16));
  EXPECT_EQ(p->GetState().Files.back().XferID, "t16");
  EXPECT_EQ(p->GetState().Files.back().Kind, "failed");
}

TEST_F(PanelFixture, TheTwentyFirstNoticeDropsTheOldestWithItsStoredPath) {
  auto p = make();
  p->onSessionEvent(accepted(1));
  for (int i = 0; i < 21; ++i) {
    p->onSessionEvent(
        fileEvent(1, received("r" + std::to_string(i), "/home/u/f" + std::to_string(i))));
  }
  auto files = p->GetState().Files;
  ASSERT_THAT(files, SizeIs(20));
  EXPECT_EQ(files.front().XferID, "r1");
  EXPECT_THAT(p->ShowInFolder(sidText(1), "r0"), testing::IsError(ErrNoReceivedFile));
  ASSERT_OK(p->ShowInFolder(sidText(1), "r20"));
  EXPECT_THAT(revealed, ElementsAre("/home/u/f20"));
}

TEST_F(PanelFixture, ShowDismissAndTheEndOfTheSessionForgetTheStoredPath) {
  auto p = make();
  p->onSessionEvent(accepted(1));
  p->onSessionEvent(accepted(2));
  p->onSessionEvent(fileEvent(1, received("a", "/home/u/a")));
  p->onSessionEvent(fileEvent(2, received("b", "/home/u/b")));
  p->onSessionEvent(fileEvent(2, started("c")));

  revealErr = base::Error::New("no file manager");
  base::Error err = p->ShowInFolder(sidText(1), "a");
  EXPECT_THAT(err, testing::IsError(revealErr));
  EXPECT_EQ(err.Text(), "show in folder: no file manager");
  EXPECT_THAT(p->ShowInFolder(sidText(2), "a"), testing::IsError(ErrNoReceivedFile));

  ASSERT_OK(p->DismissFileNotice(sidText(1), "a"));
  ASSERT_OK(p->DismissFileNotice(sidText(1), "never"));
  EXPECT_THAT(p->ShowInFolder(sidText(1), "a"), testing::IsError(ErrNoReceivedFile));

  p->onSessionEvent(event(session::EventEnded, 2));
  auto s = p->GetState();
  EXPECT_THAT(s.Files, IsEmpty());
  EXPECT_THAT(s.Transfers, IsEmpty());
  EXPECT_THAT(p->ShowInFolder(sidText(2), "b"), testing::IsError(ErrNoReceivedFile));
  // A file event of a session the panel does not list changes nothing.
  p->onSessionEvent(fileEvent(2, received("d", "/home/u/d")));
  EXPECT_THAT(p->GetState().Files, IsEmpty());
  EXPECT_THAT(revealed, ElementsAre("/home/u/a"));
}

TEST_F(PanelFixture, CancelTransferWrapsTheHostsError) {
  auto p = make();
  ASSERT_OK(p->CancelTransfer(sidText(1), "t1"));
  cancelErr = base::Error::New("consent: unknown session");
  base::Error err = p->CancelTransfer(sidText(1), "t2");
  EXPECT_THAT(err, testing::IsError(cancelErr));
  EXPECT_EQ(err.Text(), "cancel transfer: consent: unknown session");
  EXPECT_THAT(p->CancelTransfer("bad", "t3"), testing::IsError(kep::ErrInvalidB64u));
  EXPECT_THAT(HostCalls(), ElementsAre("cancel t1", "cancel t2"));
}

TEST(UsablePath, WindowsRules) {
  struct Case {
    std::string path;
    bool usable;
  } cases[] = {
      {R"(C:\Users\u\Downloads\a.txt)", true},
      {R"(d:\x)", true},
      {"C:\\Users\\\xC3\xA9t\xC3\xA9\\b c.txt", true},
      {"C:relative", false},
      {R"(\\server\share\x)", false},
      {R"(C:\a\..\b)", false},
      {R"(C:\a\.\b)", false},
      {R"(C:\a\\b)", false},
      {R"(C:\a\b\)", false},
      {R"(C:\)", false},
      {R"(C:\a/b)", false},
      {R"(C:\a"b)", false},
      {"C:\\a\tb", false},
      {"C:\\a\nb", false},
      {"C:\\a\rb", false},
      {std::string("C:\\a\0b", 6), false},
      {"C:\\a\x7f", false},
      {"C:\\a\xC2\x85", false},  // U+0085
      {"C:\\a\xC2\xA0", true},   // U+00A0 is printable
      {"/home/u/a", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(UsablePath(paths::WindowsStyle(), c.path), c.usable) << c.path;
}

TEST(UsablePath, PosixRules) {
  struct Case {
    std::string path;
    bool usable;
  } cases[] = {
      {"/home/u/Downloads/a.txt", true},
      {"/home/u/a b/\xC3\xA9.txt", true},
      {"/a", true},
      {"/", false},
      {"", false},
      {"relative/a", false},
      {"/a/../b", false},
      {"/a/./b", false},
      {"/a//b", false},
      {"/a/b/", false},
      {"/a\"b", false},
      {"/a\tb", false},
      {"/a\nb", false},
      {std::string("/a\0b", 4), false},
      {"/a\x1b", false},
      {"/a\xC2\x9f", false},   // U+009F
      {"/a/\xff.txt", false},  // not UTF-8
      {"/C:\\x", true},        // a backslash is an ordinary character here
  };
  for (const auto& c : cases)
    EXPECT_EQ(UsablePath(paths::PosixStyle(), c.path), c.usable) << c.path;
}

TEST(RevealInFolder, ChecksThePathStartsTheFileManagerAndHandsOverTheOpener) {
  filemanager::FakeFileManager fm;
  std::vector<std::unique_ptr<filemanager::Started>> reaped;
  auto reap = [&](std::unique_ptr<filemanager::Started> s) { reaped.push_back(std::move(s)); };

  base::Error err = RevealInFolder(paths::PosixStyle(), fm, "/a/../etc/passwd", reap);
  EXPECT_THAT(err, testing::IsError(ErrUnusablePath));
  EXPECT_EQ(err.Text(), R"(show in folder: unusable path: "/a/../etc/passwd")");
  EXPECT_THAT(fm.Calls(), IsEmpty());

  fm.Script({{}, {.spawn = true}, {.err = base::Error::New("no opener")}});
  ASSERT_OK(RevealInFolder(paths::PosixStyle(), fm, "/home/u/a b.txt", reap));
  EXPECT_THAT(reaped, IsEmpty());
  ASSERT_OK(RevealInFolder(paths::PosixStyle(), fm, "/home/u/c.txt", reap));
  ASSERT_THAT(reaped, SizeIs(1));
  err = RevealInFolder(paths::PosixStyle(), fm, "/home/u/d.txt", reap);
  EXPECT_EQ(err.Text(), "start the file manager: no opener");
  EXPECT_THAT(fm.Calls(), ElementsAre("/home/u/a b.txt", "/home/u/c.txt", "/home/u/d.txt"));
  EXPECT_OK(reaped[0]->Wait(base::Context::Background()));
  EXPECT_EQ(fm.Reaped(), 1);
}

}  // namespace
}  // namespace kestrova::host
