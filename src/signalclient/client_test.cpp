#include "signalclient/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/format.h"
#include "base/task.h"
#include "kep/account.h"
#include "signalclient/client_test_util.h"
#include "signalclient/loops_internal.h"

namespace kestrova::signalclient {
namespace {

using testing::devservice::HandshakeScript;
using testing::devservice::SignalConn;

// Waits in real time for another thread to reach a state (never for a timer).
bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 10000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

class ClientTest : public testutil::ServiceFixture {
 protected:
  std::unique_ptr<Client> dial(std::vector<kep::Feature> features = {kep::FeatureAccountV1,
                                                                     kep::FeatureSessionBeaconV1}) {
    auto c = Client::dial(base::Context(), cfg, std::move(features));
    EXPECT_TRUE(c) << c.error().Text();
    if (!c) return nullptr;
    server = svc().WaitConn();
    EXPECT_TRUE(server);
    return std::move(*c);
  }
  // Waits until the serve loop armed its n-th ping timer and every write of the client has
  // finished: a write's 10 s limit is a timer too, and advancing past it while the write's
  // bookkeeping is still running would end the connection as if the write had stalled. What
  // stays armed is the ping timer and the revocation-list timer.
  void waitArmed(Client& c, int n) {
    ASSERT_TRUE(eventually([&] { return c.impl().pingTimersArmed.load() >= n; }));
    ASSERT_TRUE(eventually([&] { return clock.Pending() <= 2; }));
  }
  Event nextEvent(Client& c) {
    auto ev = c.Events().Recv(base::Context());
    EXPECT_TRUE(ev);
    return ev ? *ev : Event{};
  }
  // Every frame the client had sent before this point has been handled by the server, and
  // every frame the server sent before has been handled by the client's reader.
  void sync(int64_t ts = 4242) {
    ASSERT_FALSE(server->Send(base::Sprintf(R"({"t":"ping","ts":%d})", ts)));
    for (;;) {
      auto f = server->Next();
      ASSERT_TRUE(f);
      if (f->find(base::Sprintf(R"("ts":%d)", ts)) != std::string::npos) break;
    }
  }
  int countLogs(std::string_view msg) {
    int n = 0;
    for (const auto& l : logs->Lines())
      n += l.find("\"msg\":\"" + std::string(msg) + "\"") != std::string::npos;
    return n;
  }
  std::shared_ptr<SignalConn> server;
};

TEST_F(ClientTest, DialFailureStartsNothing) {
  cfg.URL = "wss://" + svc().Addr() + "/v1/elsewhere";
  auto c = Client::dial(base::Context(), cfg, {});
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Text().starts_with("signalclient: connect: dial wss://"))
      << c.error().Text();

  Config bad = cfg;
  bad.Roots = nullptr;
  auto v = Client::dial(base::Context(), bad, {});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "signalclient: Config.Roots is required");
}

TEST_F(ClientTest, SilentServerIsDroppedAtTheThirdTick) {
  auto c = dial();
  ASSERT_TRUE(c);
  EXPECT_EQ(nextEvent(*c).Kind, EventConnected);
  server->SetAutoPong(false);
  waitArmed(*c, 1);
  clock.Advance(base::seconds(25));
  ASSERT_TRUE(server->Next());  // first ping
  waitArmed(*c, 2);
  clock.Advance(base::seconds(25));
  ASSERT_TRUE(server->Next());  // second ping, still connected
  EXPECT_FALSE(server->Ended());
  waitArmed(*c, 3);
  clock.Advance(base::seconds(25));
  Event ev = nextEvent(*c);
  EXPECT_EQ(ev.Kind, EventDisconnected);
  EXPECT_EQ(ev.Err.Text(), "no message from the server after 2 pings: signalclient: disconnected");
  EXPECT_TRUE(base::Is(ev.Err, ErrDisconnected));
  EXPECT_TRUE(server->WaitEnded());
  EXPECT_FALSE(c->TURN().second);
}

TEST_F(ClientTest, ServerThatAnswersPingsKeepsTheConnection) {
  auto c = dial();
  ASSERT_TRUE(c);
  server->SetAutoPong(false);
  for (int i = 1; i <= 5; ++i) {
    waitArmed(*c, i);
    clock.Advance(base::seconds(25));
    auto ping = server->Next();
    ASSERT_TRUE(ping);
    auto parsed = kep::parseMessage(*ping, kep::MessageSide::kClient);
    ASSERT_TRUE(parsed);
    const auto* p = dynamic_cast<const kep::Ping*>(parsed->get());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->TS, base::UnixMilli(clock.Now()));
    ASSERT_FALSE(server->Send(base::Sprintf(R"({"t":"pong","ts":%d})", p->TS)));
    sync(1000 + i);  // the pong reached the client before the next tick
  }
  EXPECT_FALSE(server->Ended());
}

TEST_F(ClientTest, BackoffContinuesAfterAShortConnectionAndRestartsAfterALongOne) {
  auto c = dial();
  ASSERT_TRUE(c);
  auto& impl = c->impl();
  // Keeps the connection for d (its ticks answered), then drops it from the server side.
  auto liveFor = [&](base::Duration d, int armedAtStart) {
    int armed = armedAtStart;
    base::Duration left = d;
    while (left >= base::seconds(25)) {
      waitArmed(*c, armed);
      clock.Advance(base::seconds(25));
      left -= base::seconds(25);
      waitArmed(*c, ++armed);
      sync();
    }
    waitArmed(*c, armed);
    clock.Advance(left);
    server->Drop();
  };
  // The client has taken the new connection (and stamped its start) once it reports it.
  auto connected = [&] {
    for (;;) {
      Event ev = nextEvent(*c);
      if (ev.Kind == EventConnected) return;
    }
  };
  auto waitBackoff = [&](int n) {
    EXPECT_TRUE(eventually([&] { return impl.backoffWaits.load() >= n; }));
    return base::Duration(impl.lastBackoffNanos.load());
  };
  auto within = [](base::Duration d, double lo, double hi) {
    return d >= base::Duration(static_cast<int64_t>(lo * 1e9)) &&
           d <= base::Duration(static_cast<int64_t>(hi * 1e9));
  };
  connected();
  liveFor(base::seconds(60), 1);
  base::Duration d1 = waitBackoff(1);
  EXPECT_TRUE(within(d1, 0.8, 1.2)) << base::FormatDuration(d1);
  clock.Advance(d1);
  server = svc().WaitConn();
  ASSERT_TRUE(server);
  connected();

  liveFor(base::seconds(59), 4);
  base::Duration d2 = waitBackoff(2);
  EXPECT_TRUE(within(d2, 1.6, 2.4)) << base::FormatDuration(d2);  // n stayed at 1
  clock.Advance(d2);
  server = svc().WaitConn();
  ASSERT_TRUE(server);
  connected();

  liveFor(base::seconds(60), 7);
  base::Duration d3 = waitBackoff(3);
  EXPECT_TRUE(within(d3, 0.8, 1.2)) << base::FormatDuration(d3);
}

TEST(Backoff, DelaysAndJitter) {
  const double xs[] = {0, 0.5, 0.999999};
  for (int n = 0; n < 9; ++n) {
    const double base = n < 6 ? double(1 << n) : 60;
    for (double x : xs) {
      const base::Duration d = internal::backoffDelay(n, x);
      EXPECT_NEAR(std::chrono::duration<double>(d).count(), std::min(60.0, base * (0.8 + 0.4 * x)),
                  1e-6);
    }
  }
  EXPECT_EQ(internal::backoffDelay(0, 2.0), base::milliseconds(1000));  // out of range: 0.5
  EXPECT_EQ(internal::backoffDelay(6, 0.999), base::seconds(60));
}

TEST_F(ClientTest, RequestsRoundTrip) {
  auto other = std::make_shared<testutil::TestDevice>(testutil::MakeID("55544433"));
  auto otherChain = svc().Pki().Issue(other->PublicKey(), other->ID());
  ASSERT_TRUE(otherChain);
  svc().SetLookupChain(other->ID(), *otherChain);
  HandshakeScript s;
  s.beacon_interval = 30;
  svc().ScriptHandshake(s);
  auto c = dial();
  ASSERT_TRUE(c);
  server->SetAutoAnswer(true);

  const std::string typed =
      other->ID().substr(0, 3) + "-" + other->ID().substr(3, 3) + " " + other->ID().substr(6);
  auto r = c->Lookup(base::Context(), typed);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->ID, other->ID());
  EXPECT_EQ(r->Platform, "linux");
  ASSERT_TRUE(r->Peer);
  EXPECT_EQ(crypto::Bytes(r->Peer->Key.begin(), r->Peer->Key.end()), other->PublicKey());
  EXPECT_TRUE(r->Peer->RevocationUnknown);  // no list could be fetched

  auto noChain = c->Lookup(base::Context(), testutil::MakeID("77766655"));
  ASSERT_TRUE(noChain) << noChain.error().Text();
  EXPECT_FALSE(noChain->Peer);

  auto welcomeTurn = c->TURN();
  ASSERT_TRUE(welcomeTurn.second);
  auto fresh = c->RefreshTURN(base::Context());
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_EQ(fresh->Username, "fresh-user");
  EXPECT_EQ(c->TURN().first, welcomeTurn.first);

  ASSERT_TRUE(c->AccountEnabled());
  ASSERT_FALSE(c->PresenceSync(base::Context()));
  auto presence = c->Account().Recv(base::Context());
  ASSERT_TRUE(presence);
  EXPECT_EQ((*presence)->MessageType(), "presence");

  EXPECT_EQ(c->BeaconInterval(), base::seconds(30));
  auto beacon = kep::parseMessage(
      R"({"t":"session.beacon","sid":"AAECAwQFBgcICQoLDA0ODw","role":"host","phase":"alive",)"
      R"("mode":"screen","route":"p2p","client":{"version":"1.4.2","platform":"linux"}})",
      kep::MessageSide::kClient);
  ASSERT_TRUE(beacon);
  ASSERT_FALSE(c->SendBeacon(base::Context(), dynamic_cast<const kep::SessionBeacon&>(**beacon)));
  auto sent = server->Next();
  ASSERT_TRUE(sent);
  EXPECT_NE(sent->find("\"t\":\"session.beacon\""), std::string::npos);
}

TEST_F(ClientTest, LookupRefusals) {
  auto c = dial();
  ASSERT_TRUE(c);
  const std::string asked = testutil::MakeID("11122233");
  const std::string other = testutil::MakeID("44455566");
  base::TaskGroup g;
  base::Result<LookupResult> got = base::Fail(base::Error());
  g.Go([&](const base::Context&) {
    got = c->Lookup(base::Context(), asked);
    return base::Error();
  });
  auto ridOf = [&]() -> int64_t {
    auto req = server->Next();
    EXPECT_TRUE(req);
    if (!req) return -1;
    auto parsed = kep::parseMessage(*req, kep::MessageSide::kClient);
    EXPECT_TRUE(parsed) << *req;
    const auto* l = parsed ? dynamic_cast<const kep::Lookup*>(parsed->get()) : nullptr;
    EXPECT_NE(l, nullptr) << *req;
    return l ? l->RID : -1;
  };
  ASSERT_FALSE(server->Send(base::Sprintf(
      R"({"t":"lookup.result","rid":%d,"id":"%s","online":true,"revoked":false,"chain":[]})",
      ridOf(), other)));
  (void)g.Wait();
  ASSERT_FALSE(got);
  EXPECT_EQ(
      got.error().Text(),
      base::Sprintf("signalclient: lookup %s answered for %s: kep: bad message", asked, other));

  // A server error answers the request; the connection stays.
  g.Go([&](const base::Context&) {
    got = c->Lookup(base::Context(), asked);
    return base::Error();
  });
  ASSERT_FALSE(server->Send(base::Sprintf(
      R"({"t":"error","rid":%d,"code":"not_found","message":"no such device","fatal":false})",
      ridOf())));
  (void)g.Wait();
  ASSERT_FALSE(got);
  ASSERT_NE(base::As<ServerError>(got.error()), nullptr);
  EXPECT_EQ(base::As<ServerError>(got.error())->Code, kep::CodeNotFound);

  // The connection drops while the lookup waits.
  g.Go([&](const base::Context&) {
    got = c->Lookup(base::Context(), asked);
    return base::Error();
  });
  EXPECT_GT(ridOf(), 0);
  server->Drop();
  (void)g.Wait();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrDisconnected));
  EXPECT_EQ(got.error().Text(),
            base::Sprintf("signalclient: lookup %s: lookup: signalclient: disconnected", asked));

  auto badID = c->Lookup(base::Context(), "12");
  ASSERT_FALSE(badID);
  EXPECT_TRUE(badID.error().Text().starts_with("signalclient: lookup: "));
}

TEST_F(ClientTest, RoutingOfServerMessages) {
  auto c = dial({});
  ASSERT_TRUE(c);
  // Without account.v1 account messages are dropped; a reply for no request goes silently.
  ASSERT_FALSE(server->Send(R"({"t":"presence","full":true,"devices":[]})"));
  ASSERT_FALSE(server->Send(
      R"({"t":"turn.credentials","rid":99,"urls":["turn:x"],"username":"u","credential":"c","ttl":1})"));
  ASSERT_FALSE(server->Send(R"({"t":"welcome","id":"x"})"));
  ASSERT_FALSE(server->Send(R"({"t":"no.such.type"})"));
  ASSERT_FALSE(server->Send(R"({"t":"error","code":"rate_limited","message":"m","fatal":false})"));
  sync();
  EXPECT_EQ(countLogs("account message without account.v1 ignored"), 1);
  EXPECT_EQ(countLogs("malformed server message dropped"), 1);
  EXPECT_EQ(countLogs("server error"), 1);
  EXPECT_FALSE(server->Ended());

  auto presence = c->PresenceSync(base::Context());
  EXPECT_TRUE(base::Is(presence, ErrNotAllowed));

  // A fatal error ends the connection and the event carries it.
  EXPECT_EQ(nextEvent(*c).Kind, EventConnected);
  ASSERT_FALSE(server->Send(R"({"t":"error","code":"unauthorized","message":"bye","fatal":true})"));
  Event ev = nextEvent(*c);
  EXPECT_EQ(ev.Kind, EventDisconnected);
  ASSERT_NE(base::As<ServerError>(ev.Err), nullptr);
  EXPECT_TRUE(base::As<ServerError>(ev.Err)->Fatal);
  EXPECT_EQ(ev.Code, kep::CodeInternal);  // a server error wraps no protocol sentinel
}

TEST_F(ClientTest, FullRelayQueueDropsTheNewest) {
  auto c = dial();
  ASSERT_TRUE(c);
  std::atomic<int> handled{0};
  auto [release, doRelease] = base::WithCancel(base::Context());
  c->impl().setHooks({.processRelay = [&](const base::Context&, const kep::RelayDeliver&) {
    ++handled;
    release.Wait();
  }});
  const std::string relay = R"({"t":"relay","from":")" + device->ID() + R"(","env":{"v":1}})";
  ASSERT_FALSE(server->Send(relay));
  ASSERT_TRUE(eventually([&] { return handled.load() == 1; }));
  for (size_t i = 0; i < internal::kRelayQueue + 1; ++i) ASSERT_FALSE(server->Send(relay));
  sync();
  EXPECT_EQ(countLogs("relay dropped: queue full"), 1);
  EXPECT_FALSE(server->Ended());
  doRelease();
  ASSERT_TRUE(eventually([&] { return handled.load() == 1 + int(internal::kRelayQueue); }));
  ASSERT_FALSE(c->Close());  // the dispatch task stops using release before it goes away
}

TEST_F(ClientTest, CloseFailsAWaitingRequestAndIsFinal) {
  auto c = dial();
  ASSERT_TRUE(c);
  base::TaskGroup g;
  base::Result<kep::TURNInfo> got = base::Fail(base::Error());
  g.Go([&](const base::Context&) {
    got = c->RefreshTURN(base::Context());
    return base::Error();
  });
  ASSERT_TRUE(server->Next());
  ASSERT_FALSE(c->Close());
  ASSERT_FALSE(c->Close());
  (void)g.Wait();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrClosed)) << got.error().Text();
  EXPECT_TRUE(base::Is(c->PresenceSync(base::Context()), ErrClosed));
  EXPECT_TRUE(server->WaitEnded());
}

TEST_F(ClientTest, WithoutAConnectionRepliesAndBeaconsDoNotWait) {
  HandshakeScript s;
  s.beacon_interval = 30;
  svc().ScriptHandshake(s);
  auto c = dial();
  ASSERT_TRUE(c);
  EXPECT_EQ(nextEvent(*c).Kind, EventConnected);
  server->Drop();
  EXPECT_EQ(nextEvent(*c).Kind, EventDisconnected);
  kep::Pong pong;
  pong.TS = 1;
  base::Error err = c->impl().reply(base::Context(), pong);
  EXPECT_TRUE(base::Is(err, ErrNotSent)) << err.Text();
  kep::SessionBeacon beacon;
  EXPECT_TRUE(base::Is(c->SendBeacon(base::Context(), beacon), ErrNotAllowed));
  EXPECT_FALSE(c->TURN().second);
  // A send waits for the next connection until the caller gives up.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  kep::PresenceSync ps;
  EXPECT_EQ(c->impl().send(ctx, ps).Text(),
            "send presence.sync: wait for connection: context canceled");
}

}  // namespace
}  // namespace kestrova::signalclient
