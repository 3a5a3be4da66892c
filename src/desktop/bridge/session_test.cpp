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

TEST_F(SessionTest, OfferTimerCountsFromAcceptance) {
  // An offer at 14.9 s moves the session on; the timer no longer matters.
  auto s = Reach(phaseAccepted);
  ASSERT_NE(s, nullptr);
  clock.Advance(base::milliseconds(14900));
  s->Offer(GoodSDP());
  ASSERT_TRUE(emitter->WaitFor(kEventOffer));
  clock.Advance(base::seconds(1));
  s->HostCandidate();
  ASSERT_TRUE(emitter->WaitFor(kEventICE));
  ASSERT_OK(svc->End(s->sid(), "user"));
  auto fin = Final();
  ASSERT_TRUE(fin);
  EXPECT_EQ(Summary(*fin), "viewer.ended reason=user");

  // None by 15 s: too late.
  Fresh();
  s = Reach(phaseAccepted);
  ASSERT_NE(s, nullptr);
  clock.Advance(base::seconds(15));
  ASSERT_TRUE(s->WaitSent(1));
  EXPECT_EQ(s->sent()[0], (Sent{"session.end", "timeout"}));
  s->Offer(GoodSDP());
  EXPECT_THAT(svc->SendAnswer(s->sid(), GoodSDP()), IsError(ErrNoSession));
  fin = Final();
  ASSERT_TRUE(fin);
  EXPECT_EQ(Summary(*fin), "viewer.ended reason=timeout");
}

TEST_F(SessionTest, PageCandidatesAreRateLimited) {
  // 64 at one instant pass, the 65th ends the session.
  auto s = Reach(phaseAnswered);
  ASSERT_NE(s, nullptr);
  for (int i = 0; i < 64; ++i) ASSERT_OK(svc->SendIce(s->sid(), PageCandidate())) << i;
  base::Error err = svc->SendIce(s->sid(), PageCandidate());
  EXPECT_EQ(err.Text(), "bridge: ice.candidate rate: bridge: operation not allowed; session ended");
  EXPECT_EQ(ErrorCode(err), "bad_request");
  auto fin = Final();
  ASSERT_TRUE(fin);
  EXPECT_EQ(Summary(*fin), "viewer.ended reason=error code=rate_limited");
  EXPECT_EQ(s->sent().back(), (Sent{"session.end", "error"}));

  // A 65th 50 ms later passes: 20 per second refill one token in 50 ms.
  Fresh();
  s = Reach(phaseAnswered);
  ASSERT_NE(s, nullptr);
  for (int i = 0; i < 64; ++i) ASSERT_OK(svc->SendIce(s->sid(), PageCandidate())) << i;
  clock.Advance(base::milliseconds(50));
  EXPECT_OK(svc->SendIce(s->sid(), PageCandidate()));
  EXPECT_THAT(svc->SendIce(s->sid(), PageCandidate()), IsError(ErrNotAllowed));
}

TEST_F(SessionTest, PageInputThatFailsItsOwnChecksEndsTheSession) {
  struct Case {
    std::string name;
    phase from;
    std::function<base::Error(ViewerService&, const std::string&)> op;
    std::string text;
    std::string code;
  };
  const std::string big(65537 - GoodSDP().size(), 'x');
  const std::vector<Case> cases = {
      {"answer of 65537 bytes", phaseOffered,
       [&](ViewerService& v, const std::string& sid) { return v.SendAnswer(sid, GoodSDP() + big); },
       "bridge: answer too large: bridge: operation not allowed; session ended", "too_large"},
      {"answer without fingerprint", phaseOffered,
       [](ViewerService& v, const std::string& sid) { return v.SendAnswer(sid, "v=0\r\n"); },
       "bridge: answer fingerprint: bridge: operation not allowed; session ended", "bad_request"},
      {"candidate of 4097 bytes", phaseAnswered,
       [](ViewerService& v, const std::string& sid) {
         return v.SendIce(sid, {std::string(2048, 'c'), "0", 0, std::string(2048, 'u')});
       },
       "bridge: candidate too large: bridge: operation not allowed; session ended", "too_large"},
      {"candidate with bad fields", phaseAnswered,
       [](ViewerService& v, const std::string& sid) {
         return v.SendIce(sid, {"candidate:1", "0", 70000, "u"});
       },
       "bridge: candidate fields: bridge: operation not allowed; session ended", "bad_request"},
      {"Activate with a changed key", phaseAnswered,
       [](ViewerService& v, const std::string& sid) { return v.Activate(sid); },
       "bridge: activate with a changed key: bridge: operation not allowed; session ended",
       "bad_request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    signaling->pin = signalclient::PinChanged;
    auto s = Reach(c.from);
    ASSERT_NE(s, nullptr);
    base::Error err = c.op(*svc, s->sid());
    EXPECT_EQ(err.Text(), c.text);
    auto fin = Final();
    ASSERT_TRUE(fin);
    EXPECT_EQ(Summary(*fin), "viewer.ended reason=error code=" + c.code);
    EXPECT_EQ(s->sent().back(), (Sent{"session.end", "error"}));
    EXPECT_THAT(svc->Activate(s->sid()), IsError(ErrNoSession));
  }
  // 4096 bytes pass.
  Fresh();
  auto s = Reach(phaseAnswered);
  ASSERT_NE(s, nullptr);
  EXPECT_OK(svc->SendIce(s->sid(), {std::string(2048, 'c'), "", 0, std::string(2048, 'u')}));
}

TEST_F(SessionTest, RelayFailureCarriesItsRetryDelay) {
  auto s = Reach(phaseAccepted);
  ASSERT_NE(s, nullptr);
  s->EndWith(signalclient::NewRelayFailError(
      {kep::CodeRateLimited, kep::RelayFailRateLimited, base::milliseconds(1200)}));
  auto fin = Final();
  ASSERT_TRUE(fin);
  EXPECT_EQ(PayloadJSON(fin->payload), R"({"sid":")" + s->sid() +
                                           R"(","reason":"error","code":"rate_limited",)"
                                           R"("relay_reason":"rate_limited","retry_after":2})");
  EXPECT_TRUE(s->sent().empty());
}

TEST_F(SessionTest, FailedPinStoreKeepsTheSession) {
  pins->fail = base::Error::New("disk full");
  auto s = Reach(phaseAnswered);
  ASSERT_NE(s, nullptr);
  base::Error err = svc->Activate(s->sid());
  EXPECT_EQ(err.Text(), "bridge: store the pin of the host: disk full");
  EXPECT_OK(svc->SendIceDone(s->sid()));
  pins->fail = {};
  EXPECT_OK(svc->Activate(s->sid()));
  EXPECT_OK(svc->Activate(s->sid()));  // again: the same pin again
  std::lock_guard lock(pins->mu);
  EXPECT_EQ(pins->set.size(), 2u);
}

TEST_F(SessionTest, ConcurrentCancelsEndOnce) {
  for (phase from : {phaseRequested, phaseAnswered}) {
    Fresh();
    auto s = Reach(from);
    ASSERT_NE(s, nullptr);
    std::atomic<int> ok{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 2; ++i) {
      ts.emplace_back([&] {
        base::Error err = svc->Cancel(s->sid());
        if (!err) {
          ++ok;
        } else {
          EXPECT_EQ(err.Text(), "bridge: no such viewer session");
        }
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(ok.load(), 1);
    ASSERT_TRUE(Final());
    ASSERT_TRUE(s->WaitSent(from == phaseAnswered ? 2 : 1));
    EXPECT_EQ(CountOf(kEventEnded), 1u);
    EXPECT_EQ(s->sent().back(),
              (Sent{from == phaseRequested ? "session.cancel" : "session.end", "user"}));
  }
}

TEST_F(SessionTest, WithdrawingARequestTheHostJustAcceptedEndsIt) {
  // The host's acceptance reached the signalling session but not yet the session's task: the
  // request can no longer be withdrawn, so the accepted session is ended instead.
  auto s = Connect();
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(emitter->WaitFor(kEventSAS));
  s->Accept({"screen.view"}, "Desk", /*wake=*/false);
  ASSERT_OK(svc->Cancel(s->sid()));
  ASSERT_TRUE(s->WaitSent(1));
  EXPECT_EQ(s->sent()[0], (Sent{"session.end", "user"}));
}

TEST_F(SessionTest, EventsKeepPhaseOrderUnderConcurrency) {
  for (int round = 0; round < 5; ++round) {
    Fresh();
    auto s = Reach(phaseAnswered);
    ASSERT_NE(s, nullptr);
    std::thread host([&] {
      for (int i = 0; i < 40; ++i) {
        if (i == 20) s->Offer(GoodSDP(), true);
        s->HostCandidate();
      }
      s->HostDone();
    });
    std::thread pageIce([&] {
      for (int i = 0; i < 60; ++i) {
        if (svc->SendIce(s->sid(), PageCandidate())) break;
      }
    });
    std::thread pageAnswer([&] {
      for (int i = 0; i < 60; ++i) {
        base::Error err = svc->SendAnswer(s->sid(), GoodSDP());
        if (err && base::Is(err, ErrNoSession)) break;
      }
    });
    std::thread canceller([&] {
      for (int i = 0; i < 3; ++i) (void)svc->Cancel(s->sid());
    });
    host.join();
    pageIce.join();
    pageAnswer.join();
    canceller.join();
    ASSERT_TRUE(Final());
    // Give the host's last relays the chance to show up (they must not, after the end).
    auto events = emitter->all();
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events[0].name, kEventSAS);
    EXPECT_EQ(events[1].name, kEventAccepted);
    EXPECT_EQ(events[2].name, kEventOffer);
    size_t finals = 0;
    for (size_t i = 0; i < events.size(); ++i) {
      const bool fin = events[i].name == kEventEnded || events[i].name == kEventRejected;
      finals += fin;
      if (fin) {
        EXPECT_EQ(i, events.size() - 1) << "an event after the end";
      }
    }
    EXPECT_EQ(finals, 1u);
    // The page's messages reach the host in the order their checks passed: never a candidate
    // before the answer that allowed it.
    auto sent = s->sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].type, "sdp.answer");
  }
}

}  // namespace
}  // namespace kestrova::bridge
