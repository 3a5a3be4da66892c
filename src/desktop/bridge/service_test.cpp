// The service: argument checks, the single session slot, key-change confirmation, relay
// servers, transport reports, the outbox, page errors and the JSON the pages see.
#include <thread>

#include "base/format.h"
#include "desktop/bridge/bridge_test_util.h"

namespace kestrova::bridge {
namespace {

using ::kestrova::testing::IsError;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testutil::FakeSession;
using testutil::GoodSDP;
using testutil::Sent;

class ServiceTest : public testutil::BridgeFixture {};

base::Error KeyChanged(std::string id) {
  std::array<uint8_t, 32> key{};
  key.fill(9);
  return base::Errorf(
      "bridge: request session: %w",
      app::NewKeyChangedError(
          {id, "OLD-FP", "NEW-FP", key,
           base::Errorf("signalclient: request session with %s: %w", id, kep::ErrKeyChanged)}));
}

TEST_F(ServiceTest, ConstructorNeedsSignalingAndEmitter) {
  Config cfg;
  cfg.Emitter = emitter;
  auto s = NewViewerService(base::Context(), cfg);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "bridge: new viewer service: signaling and emitter are required");
}

TEST_F(ServiceTest, ConnectChecksItsArguments) {
  struct Case {
    std::string peer;
    std::vector<std::string> caps;
    std::string text;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"123456786",
       {"input.control"},
       "bridge: connect: \"screen.view\" is required: bridge: bad argument"},
      {"123456786",
       {"screen.view", "screen.view"},
       "bridge: connect: capability \"screen.view\": bridge: bad argument"},
      {"123456786",
       {"screen.view", "mind.read"},
       "bridge: connect: capability \"mind.read\": bridge: bad argument"},
      {"123456787", {"screen.view"}, ""},  // wrong check digit: see below
      {"123456786", {}, "bridge: connect: \"screen.view\" is required: bridge: bad argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer + " " + ::testing::PrintToString(c.caps));
    auto sid = svc->Connect(c.peer, c.caps, "Ana");
    ASSERT_FALSE(sid);
    EXPECT_THAT(sid.error(), IsError(ErrBadArgument));
    EXPECT_EQ(ErrorCode(sid.error()), "bad_request");
    EXPECT_EQ(MarshalError(sid.error()), R"({"code":"bad_request"})");
    if (!c.text.empty()) {
      EXPECT_EQ(sid.error().Text(), c.text);
    } else {
      EXPECT_THAT(sid.error().Text(), HasSubstr("bridge: connect: bridge: bad argument: parse ID"));
    }
  }
  std::lock_guard lock(signaling->mu_);
  EXPECT_TRUE(signaling->calls.empty());
}

TEST_F(ServiceTest, ConnectPassesCapsInOrderAndTheIDInWireForm) {
  auto sid = svc->Connect(" 123-456 786 ", {"screen.view", "audio.listen"}, "Ana");
  ASSERT_TRUE(sid) << sid.error().Text();
  EXPECT_EQ(sid->size(), 22u);
  {
    std::lock_guard lock(signaling->mu_);
    ASSERT_EQ(signaling->calls.size(), 1u);
    EXPECT_EQ(signaling->calls[0].peer, "123456786");
    EXPECT_THAT(signaling->calls[0].caps, ElementsAre(kep::CapScreenView, kep::CapAudioListen));
    EXPECT_EQ(signaling->calls[0].name, "Ana");
  }
  auto sas = emitter->WaitFor(kEventSAS);
  ASSERT_TRUE(sas);
  EXPECT_EQ(PayloadJSON(*sas), R"({"sid":")" + *sid +
                                   R"(","sas":"123 456","peer_id":"123456786",)"
                                   R"("fingerprint":"FP-HOST","pin":"none","view_only":false})");
}

TEST_F(ServiceTest, BusyWhilePendingAndWhileCurrent) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  signaling->holdNext = [&](const base::Context&) {
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  std::thread first([&] { EXPECT_TRUE(svc->Connect("123456786", {"screen.view"}, "Ana")); });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return entered; });
  }
  auto busy = svc->Connect("123456786", {"screen.view"}, "Ana");
  ASSERT_FALSE(busy);
  EXPECT_THAT(busy.error(), IsError(ErrSessionOpen));
  EXPECT_EQ(ErrorCode(busy.error()), "busy");
  {
    std::lock_guard lock(m);
    release = true;
    cv.notify_all();
  }
  first.join();
  auto again = svc->Connect("123456786", {"screen.view"}, "Ana");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "bridge: a viewer session is already open");

  std::string sid = signaling->last->sid();
  ASSERT_OK(svc->Cancel(sid));
  EXPECT_TRUE(svc->Connect("123456786", {"screen.view"}, "Ana"));
}

TEST_F(ServiceTest, FailedRequestLeavesTheServiceIdle) {
  signaling->nextErr =
      base::Errorf("bridge: request session: signalclient: request session with 123456786: %w",
                   signalclient::ErrPartnerOffline);
  auto sid = svc->Connect("123456786", {"screen.view"}, "Ana");
  ASSERT_FALSE(sid);
  EXPECT_THAT(sid.error().Text(), HasSubstr("bridge: connect: bridge: request session: "));
  EXPECT_EQ(ErrorCode(sid.error()), "offline");
  EXPECT_FALSE(internal::access::pending(*svc));
  EXPECT_TRUE(svc->Connect("123456786", {"screen.view"}, "Ana"));
}

TEST_F(ServiceTest, KeyChangeConfirmation) {
  // The failure is noted; the page sees both fingerprints.
  signaling->nextErr = KeyChanged("123456786");
  auto sid = svc->Connect("123456786", {"screen.view"}, "Ana");
  ASSERT_FALSE(sid);
  EXPECT_EQ(MarshalError(sid.error()),
            R"({"code":"key_changed","new_fingerprint":"NEW-FP","old_fingerprint":"OLD-FP"})");

  // Another device, a bad ID, or too late: refused, and the record stays.
  EXPECT_THAT(svc->ConfirmKeyChange("987654321x"), IsError(ErrBadArgument));
  EXPECT_THAT(svc->ConfirmKeyChange("987654329"), IsError(ErrNoSession));
  clock.Advance(base::seconds(301));
  base::Error late = svc->ConfirmKeyChange("123456786");
  EXPECT_THAT(late, IsError(ErrNoSession));
  EXPECT_EQ(ErrorCode(late), "bad_request");

  // At 300 s it passes, once.
  signaling->nextErr = KeyChanged("123456786");
  ASSERT_FALSE(svc->Connect("123456786", {"screen.view"}, "Ana"));
  clock.Advance(base::seconds(300));
  ASSERT_OK(svc->ConfirmKeyChange("123-456-786"));
  EXPECT_THAT(svc->ConfirmKeyChange("123456786"), IsError(ErrNoSession));
  {
    std::lock_guard lock(trust->mu);
    ASSERT_EQ(trust->allowed.size(), 1u);
    EXPECT_EQ(trust->allowed[0].first, "123456786");
    EXPECT_EQ(trust->allowed[0].second[0], 9);
  }
  EXPECT_EQ(internal::access::confirmed(*svc), "123456786");

  // The next request is marked replacing: a matching pin shows as "none"; Activate pins the
  // key and drops the confirmation.
  int clearsBefore;
  {
    std::lock_guard lock(trust->mu);
    clearsBefore = trust->clears;
  }
  signaling->pin = signalclient::PinMatch;
  auto s = Connect();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(internal::access::confirmed(*svc), "");
  auto sas = emitter->WaitFor(kEventSAS);
  ASSERT_TRUE(sas);
  EXPECT_EQ(std::get<SASPayload>(*sas).pin, "none");
  s->Accept();
  auto acc = emitter->WaitFor(kEventAccepted);
  ASSERT_TRUE(acc);
  EXPECT_EQ(std::get<AcceptedPayload>(*acc).pin, "none");
  s->Offer(GoodSDP());
  ASSERT_TRUE(emitter->WaitFor(kEventOffer));
  ASSERT_OK(svc->SendAnswer(s->sid(), GoodSDP()));
  ASSERT_OK(svc->Activate(s->sid()));
  std::lock_guard lock(trust->mu);
  EXPECT_EQ(trust->clears, clearsBefore + 1);
}

TEST_F(ServiceTest, FailedConnectClearsAConfirmation) {
  signaling->nextErr = KeyChanged("123456786");
  ASSERT_FALSE(svc->Connect("123456786", {"screen.view"}, "Ana"));
  ASSERT_OK(svc->ConfirmKeyChange("123456786"));
  signaling->nextErr = base::Errorf("x: %w", signalclient::ErrPartnerOffline);
  ASSERT_FALSE(svc->Connect("987654329", {"screen.view"}, "Ana"));
  EXPECT_EQ(internal::access::confirmed(*svc), "");
  std::lock_guard lock(trust->mu);
  EXPECT_GE(trust->clears, 2);  // at each failed request
}

TEST_F(ServiceTest, ConfirmWithoutTrustIsRefused) {
  stop();
  svc.reset();
  trust = nullptr;
  Make();
  base::Error err = svc->ConfirmKeyChange("123456786");
  EXPECT_EQ(err.Text(), "bridge: confirm key change: no pin store: bridge: bad argument");
}

TEST_F(ServiceTest, IceServers) {
  EXPECT_TRUE(svc->IceServers().empty());
  EXPECT_EQ(IceServersJSON(svc->IceServers()), "[]");
  turn = {kep::TURNInfo{{}, "u", "c", 60}, true};
  EXPECT_TRUE(svc->IceServers().empty());
  turn = {kep::TURNInfo{{"turn:a", "turns:b"}, "u", "c", 60}, true};
  EXPECT_EQ(IceServersJSON(svc->IceServers()),
            R"([{"urls":["turn:a","turns:b"],"username":"u","credential":"c"}])");
  turn.second = false;
  EXPECT_TRUE(svc->IceServers().empty());
}

TEST_F(ServiceTest, ReportTransport) {
  auto s = Reach(internal::phaseOffered);
  ASSERT_NE(s, nullptr);
  base::Error early = svc->ReportTransport(s->sid(), "host", "host");
  EXPECT_EQ(early.Text(),
            "bridge: report transport before the answer: bridge: no such viewer session");
  ASSERT_OK(svc->SendAnswer(s->sid(), GoodSDP()));
  EXPECT_OK(svc->ReportTransport(s->sid(), "relay", "host"));
  EXPECT_OK(svc->ReportTransport(s->sid(), "host", "srflx"));
  EXPECT_OK(svc->ReportTransport(s->sid(), "prflx", "relay"));
  base::Error bad = svc->ReportTransport(s->sid(), "tcp", "host");
  EXPECT_EQ(bad.Text(), "bridge: report transport: candidate type: bridge: bad argument");
  EXPECT_THAT(svc->ReportTransport("AAAAAAAAAAAAAAAAAAAAAA", "host", "host"),
              IsError(ErrNoSession));
  std::lock_guard lock(signaling->mu_);
  EXPECT_THAT(transports, ElementsAre(std::pair<std::string, bool>{s->sid(), true},
                                      std::pair<std::string, bool>{s->sid(), false},
                                      std::pair<std::string, bool>{s->sid(), true}));
}

TEST_F(ServiceTest, EndChecksTheReasonAndTheSid) {
  auto s = Reach(internal::phaseAccepted);
  ASSERT_NE(s, nullptr);
  base::Error bad = svc->End(s->sid(), "bored");
  EXPECT_EQ(bad.Text(), "bridge: end: reason \"bored\": bridge: bad argument");
  EXPECT_THAT(svc->End("nope", "user"), IsError(ErrNoSession));
  EXPECT_THAT(svc->SendAnswer("nope", GoodSDP()), IsError(ErrNoSession));
  ASSERT_OK(svc->End(s->sid(), "user"));
  EXPECT_EQ(svc->End(s->sid(), "user").Text(), "bridge: no such viewer session");
}

TEST_F(ServiceTest, EmitterFailureDoesNotStopLaterEvents) {
  emitter->throwOn = std::string(kEventSAS);
  auto s = Connect();
  ASSERT_NE(s, nullptr);
  s->Accept();
  ASSERT_TRUE(emitter->WaitFor(kEventAccepted));
  EXPECT_THAT(emitter->names(), ElementsAre("viewer.accepted"));
  bool logged = false;
  for (const auto& l : logs->Lines()) {
    logged = logged || (l.find("\"msg\":\"viewer bridge: emitter panicked\",\"event\":"
                               "\"viewer.sas\",\"panic\":") != std::string::npos);
  }
  EXPECT_TRUE(logged);
}

TEST_F(ServiceTest, ViewOnlyAndPinStateComeFromTheSession) {
  signaling->viewOnly = true;
  signaling->pin = signalclient::PinMatch;
  auto s = Connect();
  ASSERT_NE(s, nullptr);
  auto sas = emitter->WaitFor(kEventSAS);
  ASSERT_TRUE(sas);
  EXPECT_TRUE(std::get<SASPayload>(*sas).view_only);
  EXPECT_EQ(std::get<SASPayload>(*sas).pin, "match");
}

TEST(ErrorCodeTest, Table) {
  struct Case {
    base::Error err;
    std::string code;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {ErrSessionOpen, "busy"},
      {base::Errorf("x: %w", ErrNotAllowed), "bad_request"},
      {base::Errorf("x: %w", signalclient::ErrPartnerOffline), "offline"},
      {signalclient::NewRelayFailError({kep::CodeOffline, {}, {}}), "offline"},
      {base::Errorf("x: %w", signalclient::ErrNotHost), "not_a_host"},
      {base::Errorf("x: %w", signalclient::ErrTimeout), "timeout"},
      {base::DeadlineExceeded, "timeout"},
      {base::Errorf("x: %w", kep::ErrCertRevoked), "cert_revoked"},
      {app::ErrNotConnectedSignaling, "internal"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorCode(c.err), c.code) << c.err.Text();
  }
  EXPECT_EQ(MarshalError(ErrSessionOpen), R"({"code":"busy"})");
}

TEST(PayloadTest, OptionalMembersAreLeftOut) {
  EXPECT_EQ(PayloadJSON(EndedPayload{"S", "user", "", "", 0}), R"({"sid":"S","reason":"user"})");
  EXPECT_EQ(PayloadJSON(EndedPayload{"S", "error", "rate_limited", "rate_limited", 2}),
            R"({"sid":"S","reason":"error","code":"rate_limited","relay_reason":"rate_limited",)"
            R"("retry_after":2})");
  EXPECT_EQ(PayloadJSON(ICEPayload{"S", true, std::nullopt}), R"({"sid":"S","done":true})");
  EXPECT_EQ(PayloadJSON(ICEPayload{"S", false, Candidate{"c", "0", 1, "u"}}),
            R"({"sid":"S","done":false,"candidate":{"candidate":"c","sdp_mid":"0",)"
            R"("sdp_mline_index":1,"ufrag":"u"}})");
  EXPECT_EQ(PayloadJSON(AcceptedPayload{"S", {}, "H", {}, "F", "match"}),
            R"({"sid":"S","granted":[],"host_name":"H","features":[],"fingerprint":"F",)"
            R"("pin":"match"})");
  EXPECT_EQ(PayloadJSON(OfferPayload{"S", "v=0", true}),
            R"({"sid":"S","sdp":"v=0","ice_restart":true})");
  EXPECT_EQ(PayloadJSON(RejectedPayload{"S", "denied"}), R"({"sid":"S","reason":"denied"})");
}

TEST(PinTextTest, Table) {
  using internal::pinText;
  EXPECT_EQ(pinText(signalclient::PinNone, false), "none");
  EXPECT_EQ(pinText(signalclient::PinNone, true), "none");
  EXPECT_EQ(pinText(signalclient::PinMatch, true), "none");
  EXPECT_EQ(pinText(signalclient::PinMatch, false), "match");
  EXPECT_EQ(pinText(signalclient::PinChanged, true), "changed");
  EXPECT_EQ(pinText(static_cast<signalclient::PinState>(9), false), "unknown");
}

}  // namespace
}  // namespace kestrova::bridge
