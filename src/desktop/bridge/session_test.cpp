// The session's phases: every transition with its page event and its message to the host, the
// offer timer, the limits on the page's answer and candidates, and the single end.
#include <functional>
#include <thread>

#include "base/format.h"
#include "desktop/bridge/bridge_test_util.h"

namespace kestrova::bridge {
namespace {

using internal::phase;
using internal::phaseAccepted;
using internal::phaseAnswered;
using internal::phaseOffered;
using internal::phaseRequested;
using ::kestrova::testing::IsError;
using testutil::FakeSession;
using testutil::GoodSDP;
using testutil::Sent;

// "viewer.ended reason=error code=bad_request", "viewer.ice done=true", "viewer.offer restart=1".
std::string Summary(const internal::event& e) {
  std::string out = e.name;
  if (const auto* p = std::get_if<EndedPayload>(&e.payload)) {
    out += " reason=" + p->reason;
    if (!p->code.empty()) out += " code=" + p->code;
  } else if (const auto* r = std::get_if<RejectedPayload>(&e.payload)) {
    out += " reason=" + r->reason;
  } else if (const auto* i = std::get_if<ICEPayload>(&e.payload)) {
    out += i->done ? " done" : " candidate";
    EXPECT_EQ(i->candidate.has_value(), !i->done);
  } else if (const auto* o = std::get_if<OfferPayload>(&e.payload)) {
    out += o->ice_restart ? " restart" : "";
  }
  return out;
}

Candidate PageCandidate() { return {"candidate:2 1 udp 2 10.0.0.2 5000 typ host", "0", 0, "pf"}; }

class SessionTest : public testutil::BridgeFixture {
 public:
  // A fresh service, signalling and emitter.
  void Fresh() {
    stop();
    svc.reset();
    signaling = std::make_shared<testutil::FakeSignaling>();
    emitter = std::make_shared<testutil::RecordingEmitter>();
    pins = std::make_shared<testutil::RecordingPins>();
    Make();
  }
  // Waits (bounded) until the emitter holds more than n events; the event at index n.
  std::optional<internal::event> EventAt(size_t n) {
    if (!emitter->WaitCount(n + 1)) return std::nullopt;
    return emitter->all()[n];
  }
};

TEST_F(SessionTest, TransitionTable) {
  using Action = std::function<void(SessionTest&, FakeSession&)>;
  struct Row {
    std::string name;
    phase from;
    Action act;
    std::string event;  // Summary of the event the action gives; empty: none
    std::string sent;   // "type reason-or-empty" of the message to the host; empty: none
  };
  auto hostEnds = [](base::Error err) {
    return [err](SessionTest&, FakeSession& s) { s.EndWith(err); };
  };
  auto page = [](std::function<base::Error(ViewerService&, const std::string&)> op, bool wantErr) {
    return [op, wantErr](SessionTest& t, FakeSession& s) {
      base::Error err = op(*t.svc, s.sid());
      EXPECT_EQ(static_cast<bool>(err), wantErr) << err.Text();
    };
  };
  auto sendIce = [](ViewerService& v, const std::string& sid) {
    return v.SendIce(sid, PageCandidate());
  };
  auto iceDone = [](ViewerService& v, const std::string& sid) { return v.SendIceDone(sid); };
  auto activate = [](ViewerService& v, const std::string& sid) { return v.Activate(sid); };
  auto answer = [](ViewerService& v, const std::string& sid) {
    return v.SendAnswer(sid, GoodSDP());
  };
  auto cancel = [](ViewerService& v, const std::string& sid) { return v.Cancel(sid); };
  auto endWith = [](std::string reason) {
    return [reason](ViewerService& v, const std::string& sid) { return v.End(sid, reason); };
  };
  auto offer = [](bool restart) {
    return [restart](SessionTest&, FakeSession& s) { s.Offer(GoodSDP(), restart); };
  };
  Action hostCandidate = [](SessionTest&, FakeSession& s) { s.HostCandidate(); };
  Action hostDone = [](SessionTest&, FakeSession& s) { s.HostDone(); };
  Action shutdown = [](SessionTest& t, FakeSession&) { t.stop(); };
  (void)hostDone;
  const std::string violation = "viewer.ended reason=error code=bad_request";

  const std::vector<Row> rows = {
      {"requested: host accepts", phaseRequested, [](SessionTest&, FakeSession& s) { s.Accept(); },
       "viewer.accepted", ""},
      {"requested: host refuses", phaseRequested,
       hostEnds(signalclient::NewRejectedError({kep::RejectDenied})),
       "viewer.rejected reason=denied", ""},
      {"requested: no decision in time", phaseRequested,
       hostEnds(base::Errorf("no session.accept within 1m15s: %w", signalclient::ErrTimeout)),
       "viewer.rejected reason=timeout", ""},
      {"requested: connection lost", phaseRequested, hostEnds(signalclient::ErrDisconnected),
       "viewer.ended reason=error code=internal", ""},
      {"requested: Cancel", phaseRequested, page(cancel, false), "viewer.ended reason=user",
       "session.cancel user"},
      {"requested: End", phaseRequested, page(endWith("user"), true), violation,
       "session.cancel user"},
      {"accepted: valid offer", phaseAccepted, offer(false), "viewer.offer", ""},
      {"accepted: offer without fingerprint", phaseAccepted,
       [](SessionTest&, FakeSession& s) { s.Offer("v=0\r\n"); }, violation, "session.end error"},
      {"accepted: 15 s without an offer", phaseAccepted,
       [](SessionTest& t, FakeSession&) { t.clock.Advance(base::seconds(15)); },
       "viewer.ended reason=timeout", "session.end timeout"},
      {"accepted: host candidate", phaseAccepted, hostCandidate, violation, "session.end error"},
      {"offered: SendAnswer", phaseOffered, page(answer, false), "", "sdp.answer"},
      {"offered: host candidate", phaseOffered, hostCandidate, "viewer.ice candidate", ""},
      {"offered: host end of candidates", phaseOffered, hostDone, "viewer.ice done", ""},
      {"offered: another offer", phaseOffered, offer(false), violation, "session.end error"},
      {"offered: page candidate", phaseOffered, page(sendIce, true), violation,
       "session.end error"},
      {"offered: page end of candidates", phaseOffered, page(iceDone, true), violation,
       "session.end error"},
      {"offered: Activate", phaseOffered, page(activate, true), violation, "session.end error"},
      {"answered: host candidate", phaseAnswered, hostCandidate, "viewer.ice candidate", ""},
      {"answered: host end of candidates", phaseAnswered, hostDone, "viewer.ice done", ""},
      {"answered: offer with ICE restart", phaseAnswered, offer(true), "viewer.offer restart", ""},
      {"answered: offer without restart", phaseAnswered, offer(false), violation,
       "session.end error"},
      {"answered: SendIce", phaseAnswered, page(sendIce, false), "", "ice.candidate"},
      {"answered: SendIceDone", phaseAnswered, page(iceDone, false), "", "ice.done"},
      {"answered: Activate", phaseAnswered, page(activate, false), "", ""},
      {"answered: second SendAnswer", phaseAnswered, page(answer, true), violation,
       "session.end error"},
      {"accepted: End timeout", phaseAccepted, page(endWith("timeout"), false),
       "viewer.ended reason=timeout", "session.end timeout"},
      {"offered: End error", phaseOffered, page(endWith("error"), false),
       "viewer.ended reason=error", "session.end error"},
      {"answered: End user", phaseAnswered, page(endWith("user"), false),
       "viewer.ended reason=user", "session.end user"},
      {"accepted: Cancel", phaseAccepted, page(cancel, false), "viewer.ended reason=user",
       "session.end user"},
      {"answered: Cancel", phaseAnswered, page(cancel, false), "viewer.ended reason=user",
       "session.end user"},
      {"offered: host ends", phaseOffered,
       hostEnds(signalclient::NewEndedError({kep::EndUser, true})), "viewer.ended reason=user", ""},
      {"answered: relay failure", phaseAnswered,
       hostEnds(signalclient::NewRelayFailError({kep::CodeOffline, {}, {}})),
       "viewer.ended reason=error code=offline", ""},
      {"answered: send fails", phaseAnswered,
       [](SessionTest& t, FakeSession& s) {
         s.FailSends(base::Errorf("signalclient: send: %w", kep::ErrBusy));
         EXPECT_TRUE(t.svc->SendIce(s.sid(), PageCandidate()));
       },
       "viewer.ended reason=error code=busy", "session.end error"},
      {"requested: shutdown", phaseRequested, shutdown, "viewer.ended reason=error code=internal",
       "session.cancel user"},
      {"answered: shutdown", phaseAnswered, shutdown, "viewer.ended reason=error code=internal",
       "session.end error"},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fresh();
    auto s = Reach(row.from);
    ASSERT_NE(s, nullptr);
    const size_t before = emitter->all().size();
    const size_t sentBefore = s->sent().size();
    row.act(*this, *s);
    const bool down = row.name.find("shutdown") != std::string::npos;
    if (!row.event.empty()) {
      std::optional<internal::event> ev;
      if (down) {
        // The outbox stops with the service's token: the final event is pushed, and either
        // emitted before the outbox saw the end or left in it.
        ASSERT_TRUE(s->WaitSent(sentBefore + 1));
        ASSERT_TRUE(internal::access::out(*svc).waitStopped(testutil::kWait));
        auto all = emitter->all();
        for (auto& e : internal::access::out(*svc).left()) all.push_back(e);
        if (all.size() > before) ev = all[before];
      } else {
        ev = EventAt(before);
      }
      ASSERT_TRUE(ev.has_value());
      EXPECT_EQ(Summary(*ev), row.event);
    }
    if (!row.sent.empty()) {
      ASSERT_TRUE(s->WaitSent(sentBefore + 1));
      const Sent got = s->sent()[sentBefore];
      const bool final = got.type == "session.end" || got.type == "session.cancel";
      EXPECT_EQ(final ? got.type + " " + got.body : got.type, row.sent);
    }
    if (row.sent.empty() || row.event.empty()) {
      // Settle: an asynchronous end would have shown by the time the host's next message is
      // relayed, or the page's own call returned.
      if (row.event.empty()) {
        EXPECT_EQ(emitter->all().size(), before);
      }
      if (row.sent.empty()) {
        EXPECT_EQ(s->sent().size(), sentBefore);
      }
    }
    if (row.name == "answered: Activate") {
      std::lock_guard lock(pins->mu);
      ASSERT_EQ(pins->set.size(), 1u);
      EXPECT_EQ(pins->set[0].first, "123456786");
    }
  }
}

}  // namespace
}  // namespace kestrova::bridge
