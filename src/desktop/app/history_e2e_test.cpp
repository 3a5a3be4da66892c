// The session history against the local development service: a device online over the edge
// host records one host session (from its audit records) and one viewer session (from the
// viewer bridge's page events), and both reach the account's history with their transports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent/audit/fake.h"
#include "base/json.h"
#include "desktop/app/accountwire.h"
#include "desktop/app/runtime_test_util.h"
#include "desktop/bridge/bridge.h"
#include "kep/id.h"
#include "platform/net/conn.h"
#include "testing/devservice/devservice.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"

namespace kestrova::app {
namespace {

std::string validIDWithPrefix(std::string prefix) {
  for (char c = '0'; c <= '9'; ++c) {
    if (kep::ValidID(prefix + c)) return prefix + c;
  }
  return "";
}

TEST(HistoryEndToEndTest, HostAndViewerSessionsAreUploaded) {
  testing::devservice::Options opt;
  opt.pki.host_names = {"localhost", "edge.localhost"};
  auto svc = testing::devservice::DevService::New(opt);
  ASSERT_TRUE(svc) << svc.error().Text();
  auto& accounts = (*svc)->Accounts();
  // Over the edge host the device proves itself with its certificate, not with a proof.
  accounts.SetRequireAuth(false);
  accounts.SetProfile(testing::devservice::AccountProfile{crypto::Bytes(16, 7), "ada@example.org",
                                                          "Ada", int64_t{30}});
  ASSERT_OK((*svc)->Start());
  std::string host, port;
  ASSERT_OK(net::SplitHostPort((*svc)->Addr(), &host, &port));

  testutil::RunningDevice dev(**svc, port);
  ASSERT_TRUE(dev.online());

  testing::TempDir dir;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto history = newAccountHistory(
      ctx, dev.rt(), dir.path().string(), base::Logger(), [] { return true; },
      [] { return false; });
  ASSERT_NE(history, nullptr);

  // The host side: the audit log the host writes to, tapped.
  audit::FakeKeyStore keys;
  audit::Options aopt;
  aopt.KeyNotFound = audit::ErrFakeKeyNotFound;
  auto log = audit::Log::Open(dir / "audit", &keys, aopt);
  ASSERT_TRUE(log) << log.error().Text();
  auto tapped = history->TapAudit(std::make_shared<accounthistory::LogAudit>(**log));
  auto onSession = hostTransport(history->Recorder);

  const std::string viewerPeer = validIDWithPrefix("55544433");
  const std::string hostPeer = validIDWithPrefix("98765432");
  audit::Subject subj{"AAAAAAAAAAAAAAAAAAAAAA", viewerPeer, "ABCD-EFGH-IJKL-MNOP"};
  audit::SessionStart start;
  start.PeerStatus = "known";
  ASSERT_OK(tapped->Write(ctx, subj, start));
  session::Event tr;
  tr.Kind = session::EventTransport;
  tr.SID = subj.SID.value;
  tr.Pair = rtc::Transport{"host", "relay", "udp"};
  onSession(tr);
  audit::PermDecision grant;
  grant.Cap = "input.control";
  grant.Decision = "allow_session";
  grant.By = "user";
  ASSERT_OK(tapped->Write(ctx, subj, grant));
  audit::SessionEnd end;
  end.Reason = "user";
  end.By = "viewer";
  end.DurationMS = 61000;
  ASSERT_OK(tapped->Write(ctx, subj, end));

  // The viewer side: the bridge's page events, tapped, and its transport report.
  std::vector<std::string> page;
  auto emit = history->TapEmitter(
      [&](std::string_view name, const std::string&) { page.emplace_back(name); });
  auto bridgeEmitter = bridge::EmitterFrom(emit);
  auto onViewerTransport = viewerTransport(history->Recorder);
  bridgeEmitter->Emit("viewer.sas", bridge::SASPayload{"vsid", "123 456", hostPeer, "fp", "match"});
  bridgeEmitter->Emit("viewer.accepted",
                      bridge::AcceptedPayload{"vsid", {"screen.view"}, "host", {}, "fp", "match"});
  onViewerTransport("vsid", false);
  bridgeEmitter->Emit("viewer.ended", bridge::EndedPayload{"vsid", "user"});
  EXPECT_EQ(page.size(), 3u);

  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The service records an upload before it answers, and the queue lets go of a record only
  // after the answer: wait for both.
  auto& queue = history->Recorder->reporter().queue();
  while ((accounts.History().size() < 2 || queue.Len() != 0) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto uploads = accounts.History();
  ASSERT_EQ(uploads.size(), 2u);
  auto field = [](const std::string& json, std::string_view key) {
    auto v = base::ParseJSON(json);
    const auto* m = v ? v->FindExact(key) : nullptr;
    return m ? (m->kind == base::JSONKind::kString ? m->text : std::string(m->raw)) : "";
  };
  EXPECT_EQ(field(uploads[0].record, "partner"), viewerPeer);
  EXPECT_EQ(field(uploads[0].record, "direction"), "incoming");
  EXPECT_EQ(field(uploads[0].record, "mode"), "control");
  EXPECT_EQ(field(uploads[0].record, "duration_s"), "61");
  EXPECT_EQ(field(uploads[0].record, "transport"), "turn");
  EXPECT_EQ(field(uploads[1].record, "partner"), hostPeer);
  EXPECT_EQ(field(uploads[1].record, "direction"), "outgoing");
  EXPECT_EQ(field(uploads[1].record, "mode"), "view");
  EXPECT_EQ(field(uploads[1].record, "transport"), "p2p");
  EXPECT_EQ(queue.Len(), 0u);

  cancel();
  history->tasks.reset();
  EXPECT_OK((*log)->Close());
}

}  // namespace
}  // namespace kestrova::app
