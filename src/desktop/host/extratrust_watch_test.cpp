#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "desktop/host/extratrust.h"
#include "desktop/host/extratrust_fake_test.h"
#include "desktop/host/extratrust_internal.h"
#include "testing/test_clock.h"

namespace kestrova::host {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testutil::ExtraTrustTest;
using testutil::kOtherPeer;
using testutil::kPeer;
using testutil::recordingWriter;
using testutil::SID;

std::string Text(uint8_t n) { return kep::EncodeB64u(SID(n)); }

void FileDone(session::AuditWriter& w, uint8_t n) {
  audit::Subject s;
  s.SID = audit::SessionID(Text(n));
  s.PeerID = audit::PeerID(std::string(kPeer));
  audit::FileDone ev;
  EXPECT_OK(w.Write(base::Context::Background(), s, ev));
}

TEST_F(ExtraTrustTest, ExpiryDuringASessionEndsItWithTimeout) {
  Bind(kPeer, 1);
  host->Add(Session(1, kPeer, /*extra=*/true));
  clock.Advance(base::milliseconds(kExtraTrustLifeMs - 1));
  internal::sweepNow(*et);
  EXPECT_THAT(host->Ended(), IsEmpty());
  clock.Advance(base::milliseconds(1));
  internal::sweepNow(*et);
  EXPECT_THAT(host->Ended(), ElementsAre(Text(1) + " timeout"));
}

TEST_F(ExtraTrustTest, SweepEndsSessionsTheBindingNoLongerCovers) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    session::Info session;
  };
  auto otherKey = Session(1, kPeer, true);
  otherKey.PeerKey = testutil::Key(9);
  const Case cases[] = {
      {"no binding", [] {}, Session(1, kPeer, true)},
      {"disabled", [&] { Bind(kPeer, 1, {"screen.view"}, false); }, Session(1, kPeer, true)},
      {"another peer", [&] { Bind(kOtherPeer, 1); }, Session(1, kPeer, true)},
      {"another key", [&] { Bind(kPeer, 1); }, otherKey},
      {"unreadable", [&] { store->failLoad = true; }, Session(1, kPeer, true)},
  };
  for (const auto& c : cases) {
    host->sessions.clear();
    host->ended.clear();
    store->failLoad = false;
    ASSERT_FALSE(store->Update([](identity::TrustRecord& r) -> base::Error {
      r.Binding.reset();
      return {};
    }));
    c.setup();
    host->Add(c.session);
    internal::sweepNow(*et);
    EXPECT_THAT(host->Ended(), ElementsAre(Text(1) + " revoked")) << c.name;
  }
}

TEST_F(ExtraTrustTest, ADeletedTrustFileCountsAsARevocationByTheUser) {
  Bind(kPeer, 1);
  host->Add(Session(1, kPeer, /*extra=*/true));
  internal::sweepNow(*et);
  EXPECT_THAT(host->Ended(), IsEmpty());
  audit.lines.clear();

  std::filesystem::remove(store->path());
  // The file reader waits a moment for a file it knew to come back; move the clock along.
  kestrova::testing::RunDriven(clock, base::milliseconds(50), [&] {
    internal::sweepNow(*et);
    return 0;
  });
  EXPECT_THAT(audit.Lines(), ElementsAre("settings.change extra_trust.revoke user peer=123456786",
                                         "trust.revoke revoke user peer=123456786"));
  EXPECT_THAT(Notes(), ElementsAre("revoked 123456786 "));
  EXPECT_THAT(host->Ended(), ElementsAre(Text(1) + " revoked"));

  // Only once; and our own removals are never taken for a vanished binding.
  kestrova::testing::RunDriven(clock, base::milliseconds(50), [&] {
    internal::sweepNow(*et);
    return 0;
  });
  Bind(kPeer, 1);
  internal::sweepNow(*et);
  audit.lines.clear();
  notes.clear();
  EXPECT_OK(et->Revoke());
  internal::sweepNow(*et);
  EXPECT_THAT(audit.Lines(), ElementsAre("settings.change extra_trust.revoke user peer=123456786",
                                         "trust.revoke revoke user peer=123456786"));
  EXPECT_THAT(Notes(), ElementsAre("revoked  Ann"));
}

TEST_F(ExtraTrustTest, AnUnknownRevocationEndsTheSessionAndIsAuditedOnce) {
  Bind(kPeer, 1);
  auto s = Session(1, kPeer, /*extra=*/true);
  s.RevocationUnknown = true;
  host->keepEnded = true;  // the session lingers while it shuts down
  host->Add(s);
  for (int i = 0; i < 3; ++i) internal::sweepNow(*et);
  EXPECT_THAT(host->Ended(),
              ElementsAre(Text(1) + " revoked", Text(1) + " revoked", Text(1) + " revoked"));
  EXPECT_THAT(audit.Lines(), ElementsAre("trust.refused revoked peer=123456786"));
}

TEST_F(ExtraTrustTest, AnEndedSessionLeavesANoticeWithItsFiles) {
  Bind(kPeer, 1, {"screen.view", "file.upload"}, true, "Ann\u202e");
  recordingWriter next;
  auto counting = et->CountingAudit(&next);
  host->Add(Session(1, kPeer, /*extra=*/true));
  internal::sweepNow(*et);
  const int64_t startMs = base::UnixMilli(clock.Now());
  for (int i = 0; i < 3; ++i) FileDone(*counting, 1);
  EXPECT_EQ(next.Lines().size(), 3u) << "records pass on unchanged";

  clock.Advance(base::seconds(61));
  host->Remove(SID(1));
  audit.lines.clear();
  internal::sweepNow(*et);

  auto pending = Record().Pending;
  ASSERT_EQ(pending.size(), 1u);
  const identity::TrustNotice want{Text(1), std::string(kPeer), "Ann",
                                   startMs, startMs + 61000,    {"screen.view", "file.upload"},
                                   3};
  EXPECT_EQ(pending[0], want);
  EXPECT_THAT(
      audit.Lines(),
      ElementsAre("trust.session.end files=3 duration=61000 peer=123456786 sid=" + Text(1)));
  EXPECT_THAT(Notes(), ElementsAre("ended 123456786 Ann"));
  EXPECT_EQ(internal::heldFileCounts(*et), 0u);
}

TEST_F(ExtraTrustTest, CountsOfSessionsNeverTrustedAreForgottenOnceTheyEnd) {
  auto counting = et->CountingAudit(nullptr);
  host->Add(Session(1));
  host->Add(Session(2));
  FileDone(*counting, 1);
  FileDone(*counting, 2);
  internal::sweepNow(*et);
  EXPECT_EQ(internal::heldFileCounts(*et), 2u) << "running sessions keep theirs";
  host->Remove(SID(1));
  internal::sweepNow(*et);
  EXPECT_EQ(internal::heldFileCounts(*et), 1u);
  host->Remove(SID(2));
  internal::sweepNow(*et);
  EXPECT_EQ(internal::heldFileCounts(*et), 0u);
  EXPECT_THAT(Record().Pending, IsEmpty());
}

TEST_F(ExtraTrustTest, NoticesBeyondThirtyTwoAreCountedAsDropped) {
  Bind(kPeer, 1);
  for (uint8_t n = 1; n <= 33; ++n) {
    host->Add(Session(n, kPeer, /*extra=*/true));
    internal::sweepNow(*et);
    host->Remove(SID(n));
    internal::sweepNow(*et);
  }
  auto view = et->View();
  ASSERT_TRUE(view.has_value());
  ASSERT_EQ(view->Pending.size(), 32u);
  EXPECT_EQ(view->Pending.front().SID, Text(2));
  EXPECT_EQ(view->Pending.back().SID, Text(33));
  EXPECT_EQ(view->PendingDropped, 1);
}

TEST_F(ExtraTrustTest, DisablingDuringASessionEndsItNowOrAtTheNextSweep) {
  Bind(kPeer, 1);
  host->keepEnded = true;
  host->Add(Session(1, kPeer, /*extra=*/true));
  EXPECT_OK(et->Disable());
  EXPECT_THAT(host->Ended(), ElementsAre(Text(1) + " user"));
  internal::sweepNow(*et);
  EXPECT_THAT(host->Ended(), ElementsAre(Text(1) + " user", Text(1) + " revoked"));
}

TEST_F(ExtraTrustTest, ViewShowsBindingSessionsAndUnreadableStore) {
  Bind(kPeer, 1, {"screen.view"}, true, "Ann <b>");
  auto inactive = Session(3);
  inactive.Active = false;
  host->Add(Session(1, kPeer, /*extra=*/true));
  host->Add(Session(2, kOtherPeer));
  host->Add(inactive);
  auto v = et->View();
  ASSERT_TRUE(v.has_value());
  const int64_t expires = Record().Binding->ExpiresMs;
  EXPECT_EQ(
      v->MarshalJSON(),
      base::Sprintf("{\"binding\":{\"peer_id\":\"123456786\",\"name\":\"Ann \\u003cb\\u003e\","
                    "\"enabled\":true,\"expires_ms\":%d,\"rights\":[\"screen.view\"]},"
                    "\"connected\":true,\"candidates\":[{\"sid\":\"%s\",\"peer_id\":"
                    "\"987654329\",\"name\":\"Viewer 2\"}],\"pending\":[],"
                    "\"pending_dropped\":0,\"unreadable\":false}",
                    expires, Text(2)));

  store->failLoad = true;
  v = et->View();
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->Unreadable);
  EXPECT_FALSE(v->Binding.has_value());
  EXPECT_THAT(v->Pending, IsEmpty());
  EXPECT_TRUE(v->Connected);
  EXPECT_EQ(v->Candidates.size(), 1u);
}

TEST_F(ExtraTrustTest, BindingNameBelongsToTheBoundPeerOnly) {
  EXPECT_EQ(et->BindingName(kPeer), "");
  Bind(kPeer, 1, {"screen.view"}, /*enabled=*/false, " Ann\u200b ");
  EXPECT_EQ(et->BindingName(kPeer), "Ann");
  EXPECT_EQ(et->BindingName(kOtherPeer), "");
  store->failLoad = true;
  EXPECT_EQ(et->BindingName(kPeer), "");
}

TEST_F(ExtraTrustTest, RunSweepsEveryTwoSecondsUntilCancelled) {
  Bind(kPeer, 1);
  auto s = Session(1, kPeer, /*extra=*/true);
  s.RevocationInvalid = true;
  host->keepEnded = true;
  host->Add(s);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto done = std::async(std::launch::async, [&, c = ctx] { et->Run(c); });
  for (size_t want = 1; want <= 2; ++want) {
    ASSERT_TRUE(clock.WaitForPending(1));
    EXPECT_EQ(host->Ended().size(), want - 1);
    clock.Advance(kExtraSweep);
    // The sweep runs on the watch's thread; wait for its result.
    for (int i = 0; i < 2000 && host->Ended().size() < want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(host->Ended().size(), want);
  }
  cancel();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace kestrova::host
