#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/audit/events_internal.h"
#include "agent/audit/record_internal.h"

namespace kestrova::audit {
namespace {

const std::string kSID = "AAAAAAAAAAAAAAAAAAAAAA";
const std::string kPeer = "123456789";
const std::string kKey = "ABCD-EFGH-IJKL-MN27";
const std::string kXfer = "0123456789abcdef";
const Subject kFull{kSID, kPeer, kKey};

std::string fieldsJSON(const Subject& s, const Event& ev) {
  auto m = eventFields(s, &ev);
  if (!m) return "ERR " + m.error().Text();
  auto enc = internal::encodeCanonical(Value(*m));
  return enc ? *enc : "ENC " + enc.error().Text();
}

// Every event type with good fields, and the canonical JSON of its field map.
TEST(Events, GoodEventsGiveTheirFields) {
  const std::string subj = R"("peer_id":"123456789","peer_key":"ABCD-EFGH-IJKL-MN27")";
  const std::string sid = R"("sid":"AAAAAAAAAAAAAAAAAAAAAA")";
  Digest d;
  d.bytes[31] = 0xAB;
  const std::string hex = std::string(62, '0') + "ab";
  struct Case {
    std::shared_ptr<Event> ev;
    std::string want;
  };
  auto mk = [](auto e) { return std::make_shared<decltype(e)>(std::move(e)); };
  SessionStart ss;
  ss.PeerStatus = "new";
  ss.SASShown = true;
  SessionEnd se;
  se.Reason = "user";
  se.DurationMS = 5;
  PermDecision pd;
  pd.Cap = "fs.browse";
  pd.Scope = FSScope{false, "/home/a\x01", true};
  pd.Decision = "allow_once";
  pd.By = "user";
  pd.Rule = "extra_trust";
  PermRevoked pr;
  pr.Cap = "screen.view";
  pr.By = "auto";
  InputDropped id;
  id.Reason = "rate";
  id.Count = 3;
  id.IntervalMS = 1000;
  ProtocolViolation pv;
  pv.Code = "bad_path";
  pv.Path = "../x";
  EnvelopeRejected er;
  er.Reason = "sig";
  PeerBlocked pb;
  pb.Reason = "abuse";
  pb.By = "user";
  RequestPaused rp;
  rp.By = "auto";
  TrustBind tb;
  tb.By = "user";
  TrustRevoke trv;
  trv.Reason = "r";
  trv.By = "user";
  TrustSessionEnd tse;
  TrustRefused tr;
  tr.Reason = "r";
  SettingsChange sc;
  sc.Setting = "allow_input";
  sc.By = "user";
  SettingsChangeDenied scd;
  scd.Setting = "allow_input";
  scd.By = "auto";
  SettingsTamper st;
  st.Reason = "bad_mac";
  FSRoots fr;
  fr.Decision = "deny";
  FSList fl;
  fl.Path = "/a/b";
  fl.Decision = "allow_session";
  fl.Entries = 2;
  FileOffer fo;
  fo.XferID = kXfer;
  fo.Name = "a/b\\c";
  fo.Size = 9;
  fo.SHA256 = d;
  fo.Dest = "/tmp/a/b";
  fo.Decision = "timeout";
  FileRequest fq;
  fq.XferID = kXfer;
  fq.Path = "/x";
  fq.Decision = "deny";
  FileDone fd;
  fd.XferID = kXfer;
  fd.Direction = "viewer_to_host";
  fd.Size = 1;
  fd.Path = "/x";
  fd.Quarantine = "mark";
  FileError fe;
  fe.XferID = kXfer;
  fe.Code = "io";
  FileCancel fc;
  fc.XferID = kXfer;
  fc.Reason = "user";
  fc.By = "viewer";
  ClipboardTransfer ct;
  ct.Direction = "host_to_viewer";
  ct.Size = 4;
  DesktopSecure ds;
  ds.State = "enter";
  TLogFailed tl;
  tl.Reason = "forked";
  TLogFailed tlh = tl;
  tlh.Head = TreeHead{7, 8, d, std::string(128, 'a')};
  const std::string A = "{";
  std::vector<Case> cases = {
      {mk(ss), A + R"("event":"session.start",)" + subj +
                   R"(,"peer_status":"new","sas_shown":true,)" + sid + "}"},
      {mk(se),
       A + R"("duration_ms":5,"event":"session.end",)" + subj + R"(,"reason":"user",)" + sid + "}"},
      {mk(pd),
       A + R"("by":"user","cap":"fs.browse","decision":"allow_once","event":"perm.decision",)" +
           subj + R"(,"rule":"extra_trust","scope":{"path":"/home/a)" + "\xef\xbf\xbd" +
           R"(","recursive":true},)" + sid + "}"},
      {mk(pr),
       A + R"("by":"auto","cap":"screen.view","event":"perm.revoked",)" + subj + "," + sid + "}"},
      {mk(id), A + R"("count":3,"event":"input.dropped","interval_ms":1000,)" + subj +
                   R"(,"reason":"rate",)" + sid + "}"},
      {mk(pv), A + R"("code":"bad_path","event":"protocol.violation","path":"../x",)" + subj + "," +
                   sid + "}"},
      {mk(er), A + R"("event":"envelope.rejected",)" + subj + R"(,"reason":"sig",)" + sid + "}"},
      {mk(pb),
       A + R"("by":"user","event":"peer.blocked",)" + subj + R"(,"reason":"abuse",)" + sid + "}"},
      {mk(rp), A + R"("by":"auto","event":"request.paused",)" + subj + "," + sid + "}"},
      {mk(tb), A + R"("by":"user","event":"trust.bind",)" + subj + "," + sid + "}"},
      {mk(trv),
       A + R"("by":"user","event":"trust.revoke",)" + subj + R"(,"reason":"r",)" + sid + "}"},
      {mk(TrustSessionStart{}), A + R"("event":"trust.session.start",)" + subj + "," + sid + "}"},
      {mk(tse),
       A + R"("duration_ms":0,"event":"trust.session.end","files":0,)" + subj + "," + sid + "}"},
      {mk(tr), A + R"("event":"trust.refused",)" + subj + R"(,"reason":"r",)" + sid + "}"},
      {mk(sc), A + R"("by":"user","event":"settings.change",)" + subj +
                   R"(,"setting":"allow_input",)" + sid + "}"},
      {mk(scd), A + R"("by":"auto","event":"settings.change_denied",)" + subj +
                    R"(,"setting":"allow_input",)" + sid + "}"},
      {mk(st), A + R"("event":"settings.tamper",)" + subj + R"(,"reason":"bad_mac",)" + sid + "}"},
      {mk(fr), A + R"("decision":"deny","entries":0,"event":"fs.roots",)" + subj + "," + sid + "}"},
      {mk(fl), A + R"("decision":"allow_session","entries":2,"event":"fs.list","path":"/a/b",)" +
                   subj + "," + sid + "}"},
      {mk(fo), A + R"("decision":"timeout","dest":"/tmp/a/b","event":"file.offer","name":"a)" +
                   "\xef\xbf\xbd" + "b" + "\xef\xbf\xbd" + R"(c",)" + subj + R"(,"sha256":")" +
                   hex + R"(",)" + sid + R"(,"size":9,"xfer_id":")" + kXfer + "\"}"},
      {mk(fq), A + R"("decision":"deny","event":"file.request","path":"/x",)" + subj + "," + sid +
                   R"(,"size":0,"xfer_id":")" + kXfer + "\"}"},
      {mk(fd), A + R"("direction":"viewer_to_host","event":"file.done","path":"/x",)" + subj +
                   R"(,"quarantine":"mark","sha256":")" + std::string(64, '0') + R"(",)" + sid +
                   R"(,"size":1,"xfer_id":")" + kXfer + "\"}"},
      {mk(fe), A + R"("code":"io","event":"file.error",)" + subj + "," + sid + R"(,"xfer_id":")" +
                   kXfer + "\"}"},
      {mk(fc), A + R"("by":"viewer","event":"file.cancel",)" + subj + R"(,"reason":"user",)" + sid +
                   R"(,"xfer_id":")" + kXfer + "\"}"},
      {mk(ct), A + R"("direction":"host_to_viewer","event":"clipboard.transfer",)" + subj + "," +
                   sid + R"(,"size":4})"},
      {mk(Probe{}), A + R"("event":"audit.probe",)" + subj + "," + sid + "}"},
      {mk(ds), A + R"("event":"desktop.secure",)" + subj + "," + sid + R"(,"state":"enter"})"},
      {mk(tl), A + R"("event":"tlog.failed","leaf_hash":")" + std::string(64, '0') + R"(",)" +
                   subj + R"(,"reason":"forked",)" + sid + "}"},
      {mk(tlh), A + R"("event":"tlog.failed","head_root":")" + hex + R"(","head_sig":")" +
                    std::string(128, 'a') + R"(","head_size":7,"head_time":8,"leaf_hash":")" +
                    std::string(64, '0') + R"(",)" + subj + R"(,"reason":"forked",)" + sid + "}"},
  };
  for (const auto& c : cases) EXPECT_EQ(fieldsJSON(kFull, *c.ev), c.want) << c.ev->EventName();
}

TEST(Events, RefusalsNameTheFirstBadField) {
  const std::string inv = ": audit: invalid event: ";
  SessionStart ss;
  ss.PeerStatus = "new";
  PermDecision pd;
  pd.Cap = "screen.view";
  pd.Scope = FSScope{true, "", false};
  pd.Decision = "deny";
  pd.By = "user";
  PermDecision roots = pd;
  roots.Cap = "fs.browse";
  roots.Scope = FSScope{true, "/x", false};
  PermDecision nopath = roots;
  nopath.Scope = FSScope{false, "", true};
  FileOffer fo;
  fo.XferID = "0123456789ABCDEF";
  fo.Decision = "deny";
  SessionEnd badEnum;
  RequestPaused big;
  big.By = "user";
  big.Suppressed = 9007199254740992ULL;
  TLogFailed tl;
  tl.Reason = "forked";
  tl.Head = TreeHead{};
  ProtocolViolation pv;
  pv.Code = "Bad";
  Code longCode(std::string(65, 'a'));
  SettingsChange sc;
  sc.Setting = longCode;
  sc.By = "user";
  struct Case {
    const Event* ev;
    Subject subj;
    std::string want;
  };
  std::vector<Case> cases = {
      {&ss,
       {kSID, kPeer, ""},
       "session.start" + inv + "peer_key: peer key fingerprint must look like ABCD-EFGH-IJKL-MNOP"},
      {&ss, {"", kPeer, ""}, "session.start" + inv + "sid: session ID must be 22 characters"},
      {&ss,
       {"AAAAAAAAAAAAAAAAAAAAAB", kPeer, kKey},
       "session.start" + inv + "sid: session ID is not canonical base64url"},
      {&ss,
       {kSID, "012345678", kKey},
       "session.start" + inv + "peer_id: peer ID must be 9 digits not starting with 0"},
      {&ss,
       {kSID, kPeer, "ABCD-EFGH-IJKL-MNO1"},
       "session.start" + inv + "peer_key: peer key fingerprint must look like ABCD-EFGH-IJKL-MNOP"},
      {&pd, kFull, "perm.decision" + inv + "scope: only fs.browse has a scope"},
      {&roots, kFull, "perm.decision" + inv + "scope: roots scope has no path"},
      {&nopath, kFull, "perm.decision" + inv + "scope.path: required"},
      {&fo, kFull, "file.offer" + inv + "xfer_id: transfer ID must be 16 lower-case hex digits"},
      {&badEnum, kFull, "session.end" + inv + "reason: unknown end reason \"\""},
      {&big,
       {"", kPeer, ""},
       "request.paused" + inv + "suppressed: value 9007199254740992 exceeds 2^53-1"},
      {&tl,
       {"", kPeer, ""},
       "tlog.failed" + inv + "head_sig: signature must be 128 lower-case hex digits"},
      {&pv, {}, "protocol.violation" + inv + "code: code must match [a-z0-9][a-z0-9._-]*"},
      {&sc, {}, "settings.change" + inv + "setting: code must be 1..64 characters"},
      // A malformed optional subject field refuses even a rule-0 event.
      {&sc, {"short", "", ""}, "settings.change" + inv + "sid: session ID must be 22 characters"},
  };
  for (const auto& c : cases) {
    auto got = eventFields(c.subj, c.ev);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().Text(), c.want);
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidEvent));
  }
  auto none = eventFields(kFull, nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(),
            "audit: invalid event: event must be a non-nil value of an event type");
}

TEST(Events, OptionalAndRuleDetails) {
  // Rule 0 with a session ID still records it; nothing suppressed leaves the key out.
  EnvelopeRejected er;
  er.Reason = "x";
  EXPECT_EQ(fieldsJSON({kSID, "", ""}, er),
            R"({"event":"envelope.rejected","reason":"x","sid":"AAAAAAAAAAAAAAAAAAAAAA"})");
  RequestPaused rp;
  rp.By = "user";
  rp.Suppressed = 9007199254740991ULL;
  EXPECT_EQ(
      fieldsJSON({"", kPeer, ""}, rp),
      R"({"by":"user","event":"request.paused","peer_id":"123456789","suppressed":9007199254740991})");
}

TEST(Sanitize, ReplacesAndCuts) {
  using internal::sanitizeText;
  const std::string fffd = "\xef\xbf\xbd";
  std::string r85;
  for (int i = 0; i < 85; ++i) r85 += fffd;
  EXPECT_EQ(sanitizeText(std::string(100, '\x01'), 255, true), r85);
  // Invalid bytes each count as one replacement.
  EXPECT_EQ(sanitizeText("a\xff\xfe"
                         "b",
                         255, false),
            "a" + fffd + fffd + "b");
  // Bidirectional controls and C1 controls; slash only in file names.
  EXPECT_EQ(sanitizeText("\xe2\x80\xae/\\\xc2\x85\x7f", 100, false), fffd + "/\\" + fffd + fffd);
  EXPECT_EQ(sanitizeText("a/b\\c", 100, true), "a" + fffd + "b" + fffd + "c");
  // A 300-byte name of two-byte characters is cut on a character boundary.
  std::string e;
  for (int i = 0; i < 150; ++i) e += "\xc3\xa9";
  const std::string cut = sanitizeText(e, 255, true);
  EXPECT_EQ(cut.size(), 254u);
  EXPECT_EQ(cut, e.substr(0, 254));
}

}  // namespace
}  // namespace kestrova::audit
