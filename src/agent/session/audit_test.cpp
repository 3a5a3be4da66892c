#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/audit/fake.h"
#include "agent/session/audit_internal.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"
#include "testing/test_clock.h"

namespace kestrova::session::internal {
namespace {

using kestrova::testing::IsError;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The text of a field as read back: strings as they are, numbers in decimal, flags as
// "true"/"false", anything else as "?".
std::string text(const audit::Object& fields, const std::string& key) {
  auto it = fields.find(key);
  if (it == fields.end()) return "<absent>";
  const audit::Value& v = it->second;
  if (auto s = v.get<std::string>()) return *s;
  if (auto n = v.get<audit::Number>()) return n->text;
  if (auto n = v.get<int64_t>()) return std::to_string(*n);
  if (auto n = v.get<uint64_t>()) return std::to_string(*n);
  if (auto b = v.get<bool>()) return *b ? "true" : "false";
  return "?";
}

// A real audit log in a temporary directory, driven by a fake clock.
struct logFixture {
  testing::TempDir dir;
  audit::FakeKeyStore store;
  base::FakeClock clock;
  std::unique_ptr<audit::Log> log;
  std::unique_ptr<LogWriter> writer;

  logFixture() {
    audit::Options o;
    o.KeyNotFound = audit::ErrFakeKeyNotFound;
    o.Now = &clock;
    auto l = audit::Log::Open(dir / "audit", &store, o);
    EXPECT_TRUE(l.has_value()) << l.error().Text();
    log = std::move(*l);
    writer = std::make_unique<LogWriter>(*log);
  }
  ~logFixture() { base::IgnoreError(log->Close(), "test teardown"); }

  std::vector<audit::Entry> entries() {
    EXPECT_OK(log->Sync(base::Context::Background()));
    auto got = log->Entries(base::Context::Background());
    EXPECT_TRUE(got.has_value());
    return got.has_value() ? *got : std::vector<audit::Entry>{};
  }
};

constexpr const char* kAuditPeerID = "123456789";
constexpr const char* kAuditPeerKey = "ABCD-EFGH-IJKL-MNOP";

consent::AuditEvent consentEvent(consent::AuditKind kind) {
  consent::AuditEvent ev;
  ev.Kind = kind;
  ev.SID.bytes[0] = 7;
  ev.PeerID = kAuditPeerID;
  ev.PeerKey = kAuditPeerKey;
  return ev;
}

TEST(SanitizeCodeTest, Cleans) {
  struct {
    std::string in, want;
  } cases[] = {
      {"Dark Mode", "dark_mode"},
      {".hidden", "xhidden"},
      {"-x", "xx"},
      {"_", "x"},
      {"a.b-c_d", "a.b-c_d"},
      {"", "unknown"},
      {std::string(100, 'a'), std::string(64, 'a')},
      {"é", "x_"},
      {" ", "x"},
      {"Screen Select", "screen_select"},
      {"perm.request", "perm.request"},
      {"a/../b", "a_.._b"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(sanitizeCode(tc.in), tc.want) << tc.in;
    audit::Code c(sanitizeCode(tc.in));
    EXPECT_OK(c.valid()) << tc.in;
  }
}

TEST(HostAuditTest, ConsentEventsThroughTheLog) {
  logFixture f;
  std::vector<base::Error> warned;
  hostAudit a(
      f.writer.get(), [&](const base::Error& e) { warned.push_back(e); }, {}, f.clock);

  // An extra-trust admission: the trust record first, then one decision per capability.
  auto trusted = consentEvent(consent::AuditSessionDecision);
  trusted.decision = kep::DecisionAllowSession;
  trusted.By = consent::ByAuto;
  trusted.Rule = consent::RuleExtraTrust;
  trusted.Caps = {kep::CapScreenView, kep::CapInputControl};
  a.Record(trusted);

  // An ordinary allow by the user: no trust record, no rule.
  auto allowed = consentEvent(consent::AuditSessionDecision);
  allowed.decision = kep::DecisionAllowOnce;
  allowed.By = consent::ByUser;
  allowed.Caps = {kep::CapScreenView};
  a.Record(allowed);

  // Refusals: by the extra-trust rule with an expired binding, then a changed key; a refusal
  // by another rule writes nothing.
  auto expired = consentEvent(consent::AuditSessionDecision);
  expired.decision = kep::DecisionDeny;
  expired.By = consent::ByAuto;
  expired.Rule = consent::RuleExtraTrust;
  expired.Trust = consent::TrustExpired;
  a.Record(expired);
  auto changed = expired;
  changed.Trust = consent::TrustKeyChanged;
  a.Record(changed);
  auto denied = consentEvent(consent::AuditSessionDecision);
  denied.decision = kep::DecisionDeny;
  denied.By = consent::ByUser;
  a.Record(denied);

  auto browse = consentEvent(consent::AuditPermDecision);
  browse.cap = kep::CapFsBrowse;
  browse.scope.Path = "/home/ann/Documents";
  browse.scope.Recursive = true;
  browse.decision = kep::DecisionAllowOnce;
  browse.By = consent::ByUser;
  browse.Reason = kep::PermReasonUser;
  a.Record(browse);

  auto timedOut = consentEvent(consent::AuditPermDecision);
  timedOut.cap = kep::CapClipboardRead;
  timedOut.decision = kep::DecisionTimeout;
  timedOut.By = consent::ByAuto;
  timedOut.Rule = consent::RuleTimeout;
  timedOut.Reason = kep::PermReasonTimeout;
  a.Record(timedOut);

  auto revoked = consentEvent(consent::AuditPermRevoked);
  revoked.cap = kep::CapInputControl;
  revoked.By = consent::ByUser;
  a.Record(revoked);

  for (auto v : {consent::ViolationUnknownPrompt, consent::ViolationDecision,
                 consent::ViolationScope, consent::ViolationTooEarly, consent::ViolationDest}) {
    auto reply = consentEvent(consent::AuditReplyRejected);
    reply.violation = v;
    a.Record(reply);
  }
  a.Record(consentEvent(consent::AuditBadRequest));
  a.Record(consentEvent(consent::AuditSessionEnd));
  a.Record(consentEvent(consent::AuditCapBlocked));

  EXPECT_THAT(warned, IsEmpty());
  EXPECT_FALSE(a.unwritable());

  const std::string sid = consentEvent(consent::AuditBadRequest).SID.String();
  auto got = f.entries();
  std::vector<std::string> lines;
  for (const auto& e : got) {
    std::string l = e.Event;
    for (const char* k : {"cap", "decision", "by", "reason", "rule", "code"}) {
      if (e.Fields.contains(k)) l += " " + std::string(k) + "=" + text(e.Fields, k);
    }
    lines.push_back(l);
  }
  EXPECT_THAT(
      lines,
      ElementsAre("trust.session.start",
                  "perm.decision cap=screen.view decision=allow_session by=auto "
                  "rule=extra_trust",
                  "perm.decision cap=input.control decision=allow_session by=auto "
                  "rule=extra_trust",
                  "perm.decision cap=screen.view decision=allow_once by=user",
                  "trust.refused reason=expired", "trust.refused reason=key_changed",
                  "perm.decision cap=fs.browse decision=allow_once by=user reason=user",
                  "perm.decision cap=clipboard.read decision=timeout by=auto "
                  "reason=timeout",
                  "perm.revoked cap=input.control by=user",
                  "protocol.violation code=reply_unknown_prompt",
                  "protocol.violation code=reply_decision", "protocol.violation code=reply_scope",
                  "protocol.violation code=reply_too_early",
                  "protocol.violation code=reply_unknown", "protocol.violation code=bad_request"));
  ASSERT_EQ(got.size(), 15u);
  // Session records carry the full subject; a trust refusal only the peer.
  EXPECT_EQ(got[0].SID, sid);
  EXPECT_EQ(got[1].PeerKey, kAuditPeerKey);
  EXPECT_EQ(got[4].SID, "");
  EXPECT_EQ(got[4].PeerID, kAuditPeerID);
  EXPECT_EQ(got[4].PeerKey, "");
  // Only the browse decision has a scope.
  EXPECT_FALSE(got[1].Fields.contains("scope"));
  EXPECT_FALSE(got[7].Fields.contains("scope"));
  auto scope = got[6].Fields.find("scope");
  ASSERT_NE(scope, got[6].Fields.end());
  const auto* obj = scope->second.get<audit::Object>();
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(text(*obj, "path"), "/home/ann/Documents");
  EXPECT_EQ(text(*obj, "recursive"), "true");
}

// A writer that fails with the queued errors in turn, then succeeds.
class scriptedWriter final : public AuditWriter {
 public:
  std::vector<base::Error> errs;
  int calls = 0;
  std::optional<base::Time> deadline;

  base::Error Write(const base::Context& ctx, const audit::Subject&, const audit::Event&) override {
    deadline = ctx.Deadline();
    if (calls++ < static_cast<int>(errs.size())) return errs[calls - 1];
    return {};
  }
};

TEST(HostAuditTest, LatchFollowsStorageFailuresOnly) {
  base::FakeClock clock;
  scriptedWriter w;
  const base::Error disk = base::Error::New("audit: write: no space left on device");
  const base::Error refused =
      base::Errorf("protocol.violation: %w: msg_type: bad code", audit::ErrInvalidEvent);
  w.errs = {disk, refused};
  std::vector<std::string> warned, failed;
  hostAudit a(
      &w, [&](const base::Error& e) { warned.push_back(e.Text()); },
      [&](const base::Error& e) { failed.push_back(e.Text()); }, clock);

  // A storage failure raises the latch and reaches both callbacks, warn first.
  base::Error err = a.tryWrite({}, audit::Probe{});
  EXPECT_THAT(err, IsError(disk));
  EXPECT_EQ(err.Text(), "audit log: audit: write: no space left on device");
  EXPECT_TRUE(a.unwritable());
  EXPECT_THAT(warned, ElementsAre(disk.Text()));
  EXPECT_THAT(failed, ElementsAre(disk.Text()));
  EXPECT_EQ(w.deadline, clock.Now() + std::chrono::seconds(2));

  // A refused record is reported and returned but neither changes the latch nor ends
  // sessions.
  err = a.tryWrite({}, audit::Probe{});
  EXPECT_THAT(err, IsError(audit::ErrInvalidEvent));
  EXPECT_THAT(err.Text(), HasSubstr("audit log: "));
  EXPECT_TRUE(a.unwritable());
  EXPECT_EQ(warned.size(), 2u);
  EXPECT_EQ(failed.size(), 1u);

  // The next stored record clears it.
  EXPECT_OK(a.tryWrite({}, audit::Probe{}));
  EXPECT_FALSE(a.unwritable());
  EXPECT_EQ(warned.size(), 2u);
}

TEST(HostAuditTest, RefusedRecordFromARealLogDoesNotLatch) {
  logFixture f;
  int fails = 0, warns = 0;
  hostAudit a(
      &*f.writer, [&](const base::Error&) { ++warns; }, [&](const base::Error&) { ++fails; },
      f.clock);
  // A peer ID of the wrong form is refused by the log's field rules.
  audit::Subject bad{"", "12", ""};
  audit::PeerBlocked rec;
  rec.Reason = "blocked_id";
  rec.By = "auto";
  EXPECT_THAT(a.tryWrite(bad, rec), IsError(audit::ErrInvalidEvent));
  EXPECT_FALSE(a.unwritable());
  EXPECT_EQ(warns, 1);
  EXPECT_EQ(fails, 0);
  // The same refusal of a session's start still fails that session.
  sessionAudit s{.audit = &a, .subject = bad, .clock = &f.clock};
  EXPECT_THAT(s.auditStart(signalclient::PinNone, false), IsError(audit::ErrInvalidEvent));
  EXPECT_FALSE(s.startWritten);
  s.auditEnd("user", "host");
  EXPECT_THAT(f.entries(), IsEmpty());
  EXPECT_EQ(fails, 0);
}

// Waits for its context like a log whose queue stays full.
class stuckWriter final : public AuditWriter {
 public:
  base::Error Write(const base::Context& ctx, const audit::Subject&, const audit::Event&) override {
    ctx.Wait();
    return ctx.Err();
  }
};

TEST(HostAuditTest, WriteGivesUpAfterTwoSeconds) {
  base::FakeClock clock;
  stuckWriter w;
  hostAudit a(&w, {}, {}, clock);
  base::Duration elapsed{};
  base::Error err = testing::RunDriven(
      clock, std::chrono::milliseconds(250), [&] { return a.tryWrite({}, audit::Probe{}); },
      &elapsed);
  EXPECT_THAT(err, IsError(base::DeadlineExceeded));
  EXPECT_EQ(elapsed, std::chrono::seconds(2));
  EXPECT_TRUE(a.unwritable());
}

TEST(HostAuditTest, NoWriterSucceedsWithoutWriting) {
  EXPECT_OK(tryWrite(nullptr, {}, audit::Probe{}));
  EXPECT_OK(recordEnvelopeRejected(nullptr, "bad_signature"));
  base::FakeClock clock;
  sessionAudit s{.clock = &clock};
  EXPECT_OK(s.auditStart(signalclient::PinMatch, false));
  EXPECT_OK(s.violation("bad_request", ""));
  settings::Settings before, after;
  after.general.theme = "dark";
  EXPECT_OK(RecordSettingsChange(nullptr, before, after));
  EXPECT_OK(RecordSettingsUnsupportedVersion(nullptr));
}

kep::SessionID sid16() {
  kep::SessionID sid{};
  for (size_t i = 0; i < sid.size(); ++i) sid[i] = static_cast<uint8_t>(i * 17);
  return sid;
}

TEST(SessionAuditTest, StartAndEndUnderTheSessionSubject) {
  logFixture f;
  hostAudit a(f.writer.get(), {}, {}, f.clock);
  signalclient::Peer peer;
  peer.ID = kAuditPeerID;
  peer.Fingerprint = kAuditPeerKey;
  struct {
    signalclient::PinState pin;
    bool extraTrust;
    const char* reason;
    const char* by;
    base::Duration lasted;
    const char* status;
    const char* sasShown;
    const char* reasonWritten;
    const char* duration;
  } cases[] = {
      {signalclient::PinMatch, false, "user", "viewer", std::chrono::milliseconds(1500), "known",
       "true", "user", "1500"},
      {signalclient::PinChanged, false, "timeout", "", std::chrono::milliseconds(999),
       "key_changed", "true", "timeout", "999"},
      {signalclient::PinNone, true, "peer_gone", "host", std::chrono::seconds(0), "new", "false",
       "error", "0"},
  };
  for (const auto& tc : cases) {
    sessionAudit s{.audit = &a, .subject = subjectOf(sid16(), peer), .clock = &f.clock};
    ASSERT_OK(s.auditStart(tc.pin, tc.extraTrust));
    f.clock.Advance(tc.lasted);
    s.auditEnd(tc.reason, tc.by);
  }
  // A clock set back does not give a negative duration.
  sessionAudit back{.audit = &a, .subject = subjectOf(sid16(), peer), .clock = &f.clock};
  ASSERT_OK(back.auditStart(signalclient::PinMatch, false));
  f.clock.SetWall(f.clock.Now() - std::chrono::seconds(5));
  back.auditEnd("user", "host");
  f.clock.SetWall(f.clock.Now() + std::chrono::seconds(10));

  auto got = f.entries();
  ASSERT_EQ(got.size(), 8u);
  for (size_t i = 0; i < 3; ++i) {
    const auto& tc = cases[i];
    const auto& start = got[2 * i];
    const auto& end = got[2 * i + 1];
    EXPECT_EQ(start.Event, "session.start");
    EXPECT_EQ(start.SID, kep::EncodeB64u(sid16()));
    EXPECT_EQ(start.PeerID, kAuditPeerID);
    EXPECT_EQ(start.PeerKey, kAuditPeerKey);
    EXPECT_EQ(text(start.Fields, "peer_status"), tc.status);
    EXPECT_EQ(text(start.Fields, "sas_shown"), tc.sasShown);
    EXPECT_EQ(end.Event, "session.end");
    EXPECT_EQ(text(end.Fields, "reason"), tc.reasonWritten);
    EXPECT_EQ(text(end.Fields, "by"), *tc.by ? tc.by : "<absent>");
    EXPECT_EQ(text(end.Fields, "duration_ms"), tc.duration);
  }
  EXPECT_EQ(text(got[7].Fields, "duration_ms"), "0");
}

TEST(SessionAuditTest, ViolationsAndDropsAreReportedAndWritten) {
  logFixture f;
  hostAudit a(f.writer.get(), {}, {}, f.clock);
  signalclient::Peer peer;
  peer.ID = kAuditPeerID;
  peer.Fingerprint = kAuditPeerKey;
  std::vector<std::string> events;
  sessionAudit s{
      .audit = &a, .subject = subjectOf(sid16(), peer), .clock = &f.clock, .emit = [&](Event e) {
        events.push_back(e.Kind.String() + " " + e.Detail);
      }};
  violationAudit v(&s);
  control::AuditEvent ev;
  ev.Kind = control::AuditKind{3};
  ev.Type = "ping";
  ev.RID = 4;
  ev.Code = kep::Code("bad_message");
  ev.Strike = 2;
  v.Record(ev);
  ev.Kind = control::AuditKind{8};
  ev.Type = "Screen Select";
  v.Record(ev);
  ev.Kind = control::AuditKind{99};
  ev.Type = "";
  v.Record(ev);

  dropAudit d(&s);
  d.InputDropped(inputgate::Drop{.reason = inputgate::ReasonRateLimited,
                                 .Count = 12,
                                 .Interval = std::chrono::microseconds(2'500'700)});

  EXPECT_THAT(events, ElementsAre("violation wrong_direction", "violation permission_denied",
                                  "violation unknown", "warning input_dropped_rate_limited"));
  auto got = f.entries();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Event, "protocol.violation");
  EXPECT_EQ(got[0].SID, kep::EncodeB64u(sid16()));
  EXPECT_EQ(text(got[0].Fields, "code"), "wrong_direction");
  EXPECT_EQ(text(got[0].Fields, "msg_type"), "ping");
  // The handler's own code, request ID and strike count stay out of the record.
  EXPECT_EQ(got[0].Fields.size(), 2u);
  EXPECT_EQ(text(got[1].Fields, "code"), "permission_denied");
  EXPECT_EQ(text(got[1].Fields, "msg_type"), "screen_select");
  EXPECT_EQ(text(got[2].Fields, "code"), "unknown");
  EXPECT_EQ(text(got[2].Fields, "msg_type"), "<absent>");
  EXPECT_EQ(got[3].Event, "input.dropped");
  EXPECT_EQ(text(got[3].Fields, "reason"), "rate_limited");
  EXPECT_EQ(text(got[3].Fields, "count"), "12");
  EXPECT_EQ(text(got[3].Fields, "interval_ms"), "2500");
}

TEST(SettingsAuditTest, RecordsWithAnEmptySubject) {
  logFixture f;
  hostAudit a(f.writer.get(), {}, {}, f.clock);
  settingsAudit s(&a);
  s.Record({.type = "settings.tamper", .reason = "Bad MAC"});
  s.Record({.type = "settings.change_denied", .fields = {"security.unattended", ".x"}});
  s.Record({.type = "settings.change_denied"});
  s.Record({.type = "settings.saved", .reason = "ignored"});
  EXPECT_OK(recordEnvelopeRejected(&a, ""));
  EXPECT_OK(recordEnvelopeRejected(&a, "Bad Signature"));

  settings::Settings before, after;
  after.general.theme = "dark";
  after.security.update_check = !before.security.update_check;
  EXPECT_OK(RecordSettingsChange(f.writer.get(), before, after, f.clock));
  EXPECT_OK(RecordSettingsChange(f.writer.get(), after, after, f.clock));
  EXPECT_OK(RecordSettingsUnsupportedVersion(f.writer.get(), f.clock));

  std::vector<std::string> lines;
  for (const auto& e : f.entries()) {
    EXPECT_EQ(e.SID + e.PeerID + e.PeerKey, "") << e.Event;
    std::string l = e.Event;
    for (const char* k : {"setting", "reason", "by"}) {
      if (e.Fields.contains(k)) l += " " + std::string(k) + "=" + text(e.Fields, k);
    }
    lines.push_back(l);
  }
  EXPECT_THAT(lines, ElementsAre("settings.tamper reason=bad_mac",
                                 "settings.change_denied setting=security.unattended by=user",
                                 "settings.change_denied setting=xx by=user",
                                 "settings.change_denied setting=unknown by=user",
                                 "envelope.rejected reason=unknown",
                                 "envelope.rejected reason=bad_signature",
                                 "settings.change setting=general.theme by=user",
                                 "settings.change setting=security.update_check by=user",
                                 "settings.tamper reason=unsupported_version"));
}

}  // namespace
}  // namespace kestrova::session::internal
