#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/random.h"
#include "kep/envelope.h"
#include "kep/sas.h"
#include "signalclient/client.h"
#include "signalclient/client_test_util.h"
#include "signalclient/session.h"
#include "signalclient/session_internal.h"
#include "testing/crl.h"

namespace kestrova::signalclient {
namespace {

using testutil::MakeID;
using testutil::TestDevice;

// Pins by ID; an ID in failing makes the pin source fail, and onPinned runs at every question.
class ScriptedPins final : public Pins {
 public:
  base::Result<std::optional<crypto::Bytes>> Pinned(std::string_view id) const override {
    std::function<void(std::string_view)> hook;
    std::optional<crypto::Bytes> out;
    {
      std::lock_guard lock(mu);
      if (failing.contains(std::string(id)))
        return base::Fail(base::Error::New("pin store broken"));
      if (auto it = pins.find(std::string(id)); it != pins.end()) out = it->second;
      hook = onPinned;
    }
    if (hook) hook(id);
    return out;
  }
  mutable std::mutex mu;
  std::map<std::string, crypto::Bytes> pins;
  std::set<std::string> failing;
  std::function<void(std::string_view)> onPinned;
};

struct Viewer {
  std::shared_ptr<TestDevice> dev;
  std::vector<crypto::Bytes> chain;
  std::string id() const { return dev->ID(); }
};

// How a test request differs from a good one.
struct Req {
  kep::SessionID sid{};
  std::vector<std::string> protos = {"kep/1"};
  std::vector<kep::Cap> caps = {kep::CapScreenView, kep::CapInputControl};
  int64_t seq = 1;
  base::Duration tsOffset{};
  const TestDevice* signer = nullptr;  // another key signs
  std::optional<std::string> to;
  std::string type = "session.request";
  std::optional<std::string> body;  // instead of the request body
};

// The client under test is the host (`device` of the fixture). Viewers are scripted by hand:
// their envelopes are handed to the client's relay handling as the dispatch task would, and what
// the host sends back is read from the service's side of its connection.
class IncomingTest : public testutil::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    if (HasFatalFailure()) return;
    start = clock.Now();
    pins = std::make_shared<ScriptedPins>();
    cfg.Pins = pins;
    cfg.Transparency = transparency;
    auto h = Client::dial(base::Context(), cfg, {});
    ASSERT_TRUE(h) << h.error().Text();
    host = std::move(*h);
    hostConn = svc().WaitConn();
    ASSERT_TRUE(hostConn);
    // The ping timer counts from start only once it is armed.
    ASSERT_TRUE(waitUntil([&] { return host->impl().pingTimersArmed.load() >= 1; }));
    settle();
  }
  void TearDown() override {
    if (host) (void)host->Close();
    ServiceFixture::TearDown();
  }

 public:
  Viewer viewer(std::string_view prefix, const testing::IssueOptions& opts = {}) {
    Viewer v{std::make_shared<TestDevice>(MakeID(prefix)), {}};
    auto chain = svc().Pki().Issue(v.dev->PublicKey(), v.dev->ID(), opts);
    EXPECT_TRUE(chain) << chain.error().Text();
    if (chain) v.chain = *chain;
    v.dev->SetChain(v.chain);
    return v;
  }
  static kep::SessionID newSID() {
    kep::SessionID sid{};
    base::RandomFill(sid);
    return sid;
  }
  std::string requestBody(const Viewer& v, const Req& r) {
    kep::SessionRequest req;
    req.ViewerName = "Alice";
    req.Caps = r.caps;
    req.Client = {"kestrova", "1.2.3", "linux"};
    req.Protos = r.protos;
    req.Features = {};
    req.Chain = v.chain;
    req.Reason = "printer setup";
    auto b = kep::MarshalSessionBody(req);
    EXPECT_TRUE(b) << b.error().Text();
    return b ? *b : "";
  }
  // A relay from v carrying one signed envelope of v.
  kep::RelayDeliver relay(const Viewer& v, Req r) {
    if (r.sid == kep::SessionID{}) r.sid = newSID();
    kep::Envelope e;
    e.V = kep::kEnvelopeVersion;
    e.SID = r.sid;
    e.From = v.id();
    e.To = r.to.value_or(device->ID());
    e.FromPub = v.dev->PublicKey();
    e.Seq = r.seq;
    e.TS = base::UnixMilli(clock.Now() + r.tsOffset);
    e.Type = r.type;
    e.Body = r.body ? *r.body : requestBody(v, r);
    auto sb = e.SignedBytes();
    EXPECT_TRUE(sb) << sb.error().Text();
    auto sig =
        (r.signer ? r.signer : v.dev.get())
            ->Sign(crypto::ByteView(reinterpret_cast<const uint8_t*>(sb->data()), sb->size()));
    e.Sig = *sig;
    auto raw = e.Marshal();
    EXPECT_TRUE(raw) << raw.error().Text();
    kep::RelayDeliver d;
    d.From = v.id();
    d.Env = *raw;
    return d;
  }
  void deliver(const kep::RelayDeliver& d) { host->sessions().processRelay(base::Context(), d); }
  kep::SessionID send(const Viewer& v, Req r = {}) {
    if (r.sid == kep::SessionID{}) r.sid = newSID();
    deliver(relay(v, r));
    return r.sid;
  }

  // The envelopes the host relayed since the last call. A pong with a fresh mark follows them
  // on the connection, so everything before it has arrived.
  std::vector<kep::Envelope> sent() {
    kep::Pong mark;
    mark.TS = ++marks;
    EXPECT_FALSE(host->impl().reply(base::Context(), mark));
    std::vector<kep::Envelope> out;
    for (;;) {
      auto f = hostConn->Next();
      if (!f) {
        ADD_FAILURE() << "the mark did not come back";
        return out;
      }
      auto m = kep::parseMessage(*f, kep::MessageSide::kClient);
      if (!m) continue;
      if (const auto* p = dynamic_cast<const kep::Pong*>(m->get()); p && p->TS == marks) return out;
      if (const auto* r = dynamic_cast<const kep::RelaySend*>(m->get())) {
        auto e = r->Envelope();
        EXPECT_TRUE(e) << e.error().Text();
        if (e) {
          EXPECT_EQ(r->To, e->To);
          out.push_back(*e);
        }
      }
    }
  }
  std::vector<Event> events() {
    std::vector<Event> out;
    while (auto e = host->Events().TryRecv()) out.push_back(*e);
    return out;
  }
  std::vector<std::string> newLogs() {
    auto all = logs->Lines();
    std::vector<std::string> out(all.begin() + static_cast<std::ptrdiff_t>(logMark), all.end());
    logMark = all.size();
    return out;
  }
  static bool has(const std::vector<std::string>& lines, std::string_view msg) {
    for (const auto& l : lines) {
      if (l.find("\"msg\":\"" + std::string(msg) + "\"") != std::string::npos) return true;
    }
    return false;
  }
  // Forgets what the host sent, raised and logged so far.
  void settle() {
    (void)sent();
    (void)events();
    (void)newLogs();
  }
  std::shared_ptr<IncomingRequest> take() {
    auto r = host->Incoming().TryRecv();
    return r ? *r : nullptr;
  }
  // Refuses every request still queued, so the next ones meet no prompts.
  void clearPrompts() {
    while (auto r = take()) {
      if (r->State() == State::Prompting) {
        EXPECT_FALSE(r->Reject(base::Context(), "paused"));
      }
    }
  }
  // Admits a request of v and takes it from the queue.
  std::shared_ptr<IncomingRequest> admitted(const Viewer& v, Req r = {}) {
    const kep::SessionID sid = send(v, r);
    auto in = take();
    EXPECT_TRUE(in) << "request of " << v.id() << " not offered";
    if (in) {
      EXPECT_EQ(in->SID(), sid);
    }
    return in;
  }
  // A viewer's "session.cancel" of its prompt.
  void cancel(const Viewer& v, const kep::SessionID& sid) {
    send(v, {.sid = sid, .seq = 2, .type = "session.cancel", .body = R"({"reason":"user"})"});
  }
  void installCRL(std::vector<std::string> serials) {
    auto der = testing::MintCRL({.this_update = clock.Now(), .revoked = std::move(serials)},
                                svc().Pki().DeviceCA());
    ASSERT_TRUE(der);
    ASSERT_FALSE(host->impl().crl->install(*der));
  }
  static std::string serialOf(const Viewer& v) {
    return crypto::Certificate::ParseDER(v.chain[0])->SerialHex();
  }
  // Moves the fake clock by d in 5 s steps; at each 25 s ping tick waits until the host has
  // pinged and heard the pong, so the connection lives through it.
  void advance(base::Duration d) {
    auto& impl = host->impl();
    while (d > base::Duration(0)) {
      const base::Duration step = std::min(d, base::Duration(base::seconds(5)));
      const base::Duration before = clock.Now() - start;
      d -= step;
      const bool tick =
          (before + step) / internal::kPingInterval > before / internal::kPingInterval;
      const int armed = impl.pingTimersArmed.load();
      const int64_t heard = impl.framesRead.load();
      clock.Advance(step);
      if (!tick) continue;
      ASSERT_TRUE(waitUntil([&] { return impl.pingTimersArmed.load() > armed; }));
      ASSERT_TRUE(waitUntil([&] { return impl.framesRead.load() > heard; }));
    }
  }
  static bool waitUntil(const std::function<bool()>& ok) {
    for (int i = 0; i < 10000; ++i) {
      if (ok()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ok();
  }

  std::shared_ptr<ScriptedPins> pins;
  std::optional<TransparencyConfig> transparency;  // set before SetUp dials
  std::unique_ptr<Client> host;
  std::shared_ptr<testing::devservice::SignalConn> hostConn;
  base::Time start{};
  int64_t marks = 0;
  size_t logMark = 0;
  int nextViewer = 10000000;
  std::vector<std::shared_ptr<IncomingRequest>> keep;  // sessions a test ends itself
  Viewer fresh(const testing::IssueOptions& opts = {}) {
    return viewer(std::to_string(++nextViewer), opts);
  }
};

// One row of what a request meets: arrange prepares the host (and may send requests of its
// own) and returns the relay whose outcome is judged.
struct Outcome {
  std::string name;
  std::function<kep::RelayDeliver(IncomingTest&)> arrange;
  std::optional<std::string> reply;  // the reason of the one "session.reject" sent
  std::optional<EventKind> event;    // the one event raised
  base::Error eventErr;              // matched by that event's error
  std::string log;                   // logged while the relay was handled
  bool offered = false;              // put on the incoming queue
  std::string why;                   // the reason of an early drop
};

TEST_F(IncomingTest, OutcomeOfEachRequest) {
  const base::Duration hour = base::hours(1);
  const testing::IssueOptions expired{.lifetime = hour, .not_before = clock.Now() - 2 * hour};
  const std::vector<Outcome> rows = {
      {"relay malformed",
       [](IncomingTest& t) {
         auto d = t.relay(t.fresh(), {});
         d.Env = R"({"v":1})";
         return d;
       },
       std::nullopt, EventEnvelopeRejected, kep::ErrBadEnvelope, "incoming envelope rejected"},
      {"sender mismatch",
       [](IncomingTest& t) {
         auto d = t.relay(t.fresh(), {});
         d.From = t.fresh().id();
         return d;
       },
       std::nullopt, EventEnvelopeRejected, kep::ErrBadEnvelope, "incoming envelope rejected"},
      {"answered before",
       [&](IncomingTest& t) {
         Viewer v = t.fresh(expired);
         auto d = t.relay(v, {});
         t.deliver(d);
         return d;
       },
       std::nullopt, EventEnvelopeRejected, kep::ErrReplay, "incoming envelope rejected"},
      {"unknown session",
       [](IncomingTest& t) {
         return t.relay(t.fresh(),
                        {.seq = 2, .type = "session.cancel", .body = R"({"reason":"user"})"});
       },
       std::nullopt, EventEnvelopeRejected, kep::ErrReplay, "incoming envelope rejected"},
      {"dropped early: chain-failure budget",
       [&](IncomingTest& t) {
         Viewer v = t.fresh(expired);
         for (int i = 0; i < 3; ++i) t.send(v);
         return t.relay(v, {});
       },
       std::nullopt,
       std::nullopt,
       {},
       "session.request dropped before verification",
       false,
       "sender exceeded the chain-failure budget"},
      {"dropped early: share of the replay guard",
       [](IncomingTest& t) {
         Viewer v = t.fresh();
         for (int i = 0; i < 256; ++i) t.host->impl().sids.charge(v.id());
         return t.relay(v, {});
       },
       std::nullopt,
       std::nullopt,
       {},
       "session.request dropped before verification",
       false,
       "sender holds its share of the replay guard"},
      {"verification failed, chain not the cause",
       [](IncomingTest& t) {
         Viewer other = t.fresh();
         return t.relay(t.fresh(), {.signer = other.dev.get()});
       },
       std::nullopt, EventEnvelopeRejected, kep::ErrBadSignature, "incoming envelope rejected"},
      {"chain invalid", [&](IncomingTest& t) { return t.relay(t.fresh(expired), {}); },
       "cert_invalid", EventEnvelopeRejected, kep::ErrCertInvalid, "incoming envelope rejected"},
      {"chain revoked",
       [](IncomingTest& t) {
         Viewer v = t.fresh();
         t.installCRL({serialOf(v)});
         return t.relay(v, {});
       },
       "cert_revoked", EventEnvelopeRejected, kep::ErrCertRevoked, "incoming envelope rejected"},
      {"peer record failed",
       [](IncomingTest& t) {
         Viewer v = t.fresh();
         std::lock_guard lock(t.pins->mu);
         t.pins->failing.insert(v.id());
         return t.relay(v, {});
       },
       std::nullopt,
       EventEnvelopeRejected,
       {},
       "incoming envelope rejected"},
      {"key changed",
       [](IncomingTest& t) {
         Viewer v = t.fresh();
         std::lock_guard lock(t.pins->mu);
         t.pins->pins[v.id()] = crypto::Bytes(32, 7);
         return t.relay(v, {});
       },
       "key_changed", EventKeyChanged, kep::ErrKeyChanged},
      {"no kep/1", [](IncomingTest& t) { return t.relay(t.fresh(), {.protos = {"kep/2"}}); },
       "unsupported_version"},
      {"busy: the viewer's first request still prompts",
       [](IncomingTest& t) {
         Viewer v = t.fresh();
         t.admitted(v);
         return t.relay(v, {});
       },
       "busy"},
      {"rate limited",
       [](IncomingTest& t) {
         Viewer v = t.fresh();
         EXPECT_FALSE(t.admitted(v)->Reject(base::Context(), "paused"));
         return t.relay(v, {});
       },
       "rate_limited",
       std::nullopt,
       {},
       "session.request rejected: rate limited"},
      {"revocation changed and chain fails",
       [](IncomingTest& t) {
         Viewer v = t.fresh();
         // A list arrives while the request is being checked.
         std::lock_guard lock(t.pins->mu);
         t.pins->onPinned = [&t, v, done = false](std::string_view id) mutable {
           if (id != v.id() || done) return;
           done = true;
           t.installCRL({serialOf(v)});
         };
         return t.relay(v, {});
       },
       "cert_revoked",
       std::nullopt,
       {},
       "session ended"},
      {"incoming queue full",
       [](IncomingTest& t) {
         // The host has taken none of three requests whose prompts have ended since.
         for (int i = 0; i < 3; ++i) {
           Viewer v = t.fresh();
           t.cancel(v, t.send(v));
         }
         EXPECT_EQ(t.host->Incoming().Len(), 3u);
         return t.relay(t.fresh(), {});
       },
       "busy",
       std::nullopt,
       {},
       "session ended"},
      {"offered to the host",
       [](IncomingTest& t) { return t.relay(t.fresh(), {}); },
       std::nullopt,
       std::nullopt,
       {},
       "",
       true},
      // Which answer wins when several apply.
      {"throttled beats bad chain",
       [&](IncomingTest& t) {
         Viewer v = t.fresh();
         EXPECT_FALSE(t.admitted(v)->Reject(base::Context(), "paused"));
         t.send(v);  // rate limited twice: the throttle stops answering
         t.send(v);
         Viewer bad = t.viewer(v.id().substr(0, 8), expired);
         return t.relay(bad, {});
       },
       std::nullopt,
       std::nullopt,
       {},
       "session.request dropped before verification",
       false,
       "sender is throttled"},
      {"key_changed beats version",
       [](IncomingTest& t) {
         Viewer v = t.fresh();
         std::lock_guard lock(t.pins->mu);
         t.pins->pins[v.id()] = crypto::Bytes(32, 7);
         return t.relay(v, {.protos = {"kep/2"}});
       },
       "key_changed", EventKeyChanged, kep::ErrKeyChanged},
      {"version beats busy",
       [](IncomingTest& t) {
         Viewer v = t.fresh();
         t.admitted(v);
         return t.relay(v, {.protos = {"kep/9"}});
       },
       "unsupported_version"},
      {"busy beats rate limit",
       [](IncomingTest& t) {
         Viewer v = t.fresh();
         EXPECT_FALSE(t.admitted(v)->Reject(base::Context(), "paused"));
         auto a = t.admitted(t.fresh());
         EXPECT_FALSE(a->Accept(base::Context(), {kep::CapScreenView}, "Desk"));
         t.keep.push_back(a);
         return t.relay(v, {});
       },
       "busy"},
  };
  for (const Outcome& row : rows) {
    SCOPED_TRACE(row.name);
    kep::RelayDeliver d = row.arrange(*this);
    if (HasFatalFailure()) return;
    settle();
    const size_t before = host->Incoming().Len();
    deliver(d);
    auto out = sent();
    auto evs = events();
    auto lines = newLogs();
    auto env = d.Envelope();
    if (row.reply) {
      EXPECT_EQ(out.size(), 1u);
    }
    if (row.reply && !out.empty()) {
      EXPECT_EQ(out[0].Type, "session.reject");
      EXPECT_EQ(out[0].Body, R"({"reason":")" + *row.reply + "\"}");
      EXPECT_EQ(out[0].Seq, 1);
      EXPECT_EQ(out[0].To, d.From);
      EXPECT_TRUE(env && out[0].SID == env->SID);
    } else if (!row.reply) {
      EXPECT_TRUE(out.empty()) << out[0].Type << " " << out[0].Body;
    }
    if (row.event) {
      EXPECT_EQ(evs.size(), 1u);
    }
    if (row.event && !evs.empty()) {
      EXPECT_EQ(evs[0].Kind, *row.event);
      if (row.eventErr) {
        EXPECT_TRUE(base::Is(evs[0].Err, row.eventErr)) << evs[0].Err.Text();
      }
      EXPECT_EQ(evs[0].Kind == EventKeyChanged, evs[0].Peer != nullptr);
      if (evs[0].Peer) {
        EXPECT_EQ(evs[0].Peer->Pin, PinChanged);
      }
    } else if (!row.event) {
      EXPECT_TRUE(evs.empty()) << evs[0].Err.Text();
    }
    if (!row.log.empty()) {
      EXPECT_TRUE(has(lines, row.log)) << ::testing::PrintToString(lines);
    }
    if (!row.why.empty()) {
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find("\"why\":\"" + row.why + "\"") != std::string::npos;
      })) << ::testing::PrintToString(lines);
    }
    EXPECT_EQ(host->Incoming().Len(), before + (row.offered ? 1 : 0));
    // Close what the row left behind: queued prompts and an accepted session.
    clearPrompts();
    for (const auto& a : keep) {
      if (a->State() == State::Accepted) {
        EXPECT_FALSE(a->End(base::Context(), "user"));
      }
    }
    keep.clear();
    {
      std::lock_guard lock(pins->mu);
      pins->onPinned = nullptr;
    }
    settle();
  }
}

TEST_F(IncomingTest, RelayedRequestIsOfferedAndAccepted) {
  Viewer v = fresh();
  const kep::SessionID sid = newSID();
  // Through the service and the client's dispatch task, as every relay arrives.
  ASSERT_FALSE(hostConn->SendMessage(relay(
      v, {.sid = sid, .caps = {kep::CapScreenView, kep::CapInputControl, kep::CapFileUpload}})));
  auto [ctx, cancel] = base::WithTimeout(base::Context(), base::SystemClock(), base::seconds(10));
  auto got = host->Incoming().Recv(ctx);
  cancel();
  ASSERT_TRUE(got);
  std::shared_ptr<IncomingRequest> in = *got;
  EXPECT_EQ(in->SID(), sid);
  EXPECT_EQ(in->Role(), Role::Host);
  EXPECT_EQ(in->State(), State::Prompting);
  EXPECT_EQ(in->ViewerName(), "Alice");
  EXPECT_EQ(in->Reason(), "printer setup");
  EXPECT_EQ(in->Client(), (kep::ClientInfo{"kestrova", "1.2.3", "linux"}));
  EXPECT_EQ(in->Caps(),
            (std::vector<kep::Cap>{kep::CapScreenView, kep::CapInputControl, kep::CapFileUpload}));
  EXPECT_EQ(in->Chain(), v.chain);
  auto sas = kep::SAS(sid, device->PublicKey(), v.dev->PublicKey());
  ASSERT_TRUE(sas);
  EXPECT_EQ(in->SAS(), *sas);
  const Peer p = in->Peer();
  EXPECT_EQ(p.ID, v.id());
  EXPECT_EQ(crypto::Bytes(p.Key.begin(), p.Key.end()), v.dev->PublicKey());
  EXPECT_EQ(p.Pin, PinNone);
  EXPECT_TRUE(p.RevocationUnknown) << "no list has been fetched";
  EXPECT_EQ(p.Revocation(), std::make_pair(false, true));

  // Grants the host may not give leave the prompt waiting and send nothing.
  const std::vector<std::vector<kep::Cap>> bad = {
      {kep::CapScreenView, kep::CapClipboardRead},  // not asked
      {kep::CapInputControl},                       // no view
      {kep::CapScreenView, kep::CapFileUpload},     // per item, never granted up front
  };
  for (const auto& g : bad) {
    base::Error err = in->Accept(base::Context(), g, "Front desk");
    EXPECT_TRUE(base::Is(err, kep::ErrBadMessage)) << err.Text();
    EXPECT_EQ(err.Text().rfind("signalclient: accept: ", 0), 0u) << err.Text();
  }
  base::Error noName = in->Accept(base::Context(), {kep::CapScreenView}, "");
  EXPECT_TRUE(base::Is(noName, kep::ErrBadMessage)) << noName.Text();
  EXPECT_EQ(in->State(), State::Prompting);
  EXPECT_TRUE(sent().empty());

  ASSERT_FALSE(
      in->Accept(base::Context(), {kep::CapScreenView, kep::CapInputControl}, "Front desk"));
  EXPECT_EQ(in->State(), State::Accepted);
  EXPECT_FALSE(in->Await(base::Context()));
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Type, "session.accept");
  EXPECT_EQ(out[0].Seq, 1);
  EXPECT_EQ(out[0].To, v.id());
  auto body = kep::ParseSessionBody(out[0].Type, out[0].Body);
  ASSERT_TRUE(body) << body.error().Text();
  const auto* a = dynamic_cast<const kep::SessionAccept*>(body->get());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Proto, "kep/1");
  EXPECT_EQ(a->HostName, "Front desk");
  EXPECT_EQ(a->Granted, (std::vector<kep::Cap>{kep::CapScreenView, kep::CapInputControl}));
  EXPECT_EQ(a->Chain, device->Chain());
  ASSERT_TRUE(in->Accepted());
  EXPECT_EQ(in->Accepted()->HostName, "Front desk");

  EXPECT_EQ(in->Accept(base::Context(), {kep::CapScreenView}, "Front desk").Text(),
            "signalclient: accept in state accepted: signalclient: session ended");
  EXPECT_EQ(in->Reject(base::Context(), "denied").Text(),
            "signalclient: reject in state accepted: signalclient: session ended");
  EXPECT_TRUE(sent().empty());
}

TEST_F(IncomingTest, AcceptWhileAnotherHostSessionIsActiveRefusesBusy) {
  Viewer a = fresh(), b = fresh();
  auto first = admitted(a);
  auto second = admitted(b);
  ASSERT_TRUE(first && second);
  ASSERT_FALSE(first->Accept(base::Context(), {kep::CapScreenView}, "Desk"));
  base::Error err = second->Accept(base::Context(), {kep::CapScreenView}, "Desk");
  EXPECT_EQ(err.Text(), "signalclient: accept: another host session is active: kep: busy");
  EXPECT_TRUE(base::Is(err, kep::ErrBusy));
  EXPECT_TRUE(second->Done().Done());
  EXPECT_TRUE(base::Is(second->Err(), kep::ErrBusy));
  auto out = sent();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Type, "session.accept");
  EXPECT_EQ(out[1].To, b.id());
  EXPECT_EQ(out[1].Type, "session.reject");
  EXPECT_EQ(out[1].Body, R"({"reason":"busy"})");
}

TEST_F(IncomingTest, UnansweredPromptIsRefusedAfter60Seconds) {
  Viewer v = fresh();
  auto in = admitted(v);
  ASSERT_TRUE(in);
  advance(base::seconds(55));
  EXPECT_EQ(in->State(), State::Prompting);
  advance(base::seconds(5));
  EXPECT_TRUE(in->Done().WaitFor(base::seconds(10)));
  EXPECT_EQ(in->Err().Text(), "no decision within 1m0s: signalclient: timeout");
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Type, "session.reject");
  EXPECT_EQ(out[0].Body, R"({"reason":"timeout"})");
  EXPECT_EQ(in->Accept(base::Context(), {kep::CapScreenView}, "Desk").Text(),
            "signalclient: accept in state ended: signalclient: session ended: no decision within "
            "1m0s: signalclient: timeout");
  EXPECT_TRUE(sent().empty());
}

TEST_F(IncomingTest, RejectTellsTheViewerAndDenialsHoldItOff) {
  struct Case {
    std::string reason;
    std::optional<std::string> next;  // the answer to the viewer's next request 31 s later
  };
  const std::vector<Case> cases = {
      {"denied", "rate_limited"},
      {"blocked", "rate_limited"},
      {"paused", std::nullopt},  // offered again
  };
  std::vector<Viewer> viewers;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    Viewer v = fresh();
    viewers.push_back(v);
    auto in = admitted(v);
    ASSERT_TRUE(in);
    ASSERT_FALSE(in->Reject(base::Context(), c.reason));
    auto rej = base::As<RejectedError>(in->Err());
    ASSERT_TRUE(rej) << in->Err().Text();
    EXPECT_EQ(rej->Reason, c.reason);
    EXPECT_TRUE(in->Done().Done());
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].Body, R"({"reason":")" + c.reason + "\"}");
    EXPECT_EQ(in->Reject(base::Context(), c.reason).Text(),
              "signalclient: reject in state ended: signalclient: session ended");
  }
  advance(base::seconds(31));  // past the pause after every prompt
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].reason);
    send(viewers[i]);
    auto out = sent();
    if (cases[i].next) {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].Body, R"({"reason":")" + *cases[i].next + "\"}");
    } else {
      EXPECT_TRUE(out.empty());
      EXPECT_TRUE(take());
    }
  }

  auto in = admitted(fresh());
  ASSERT_TRUE(in);
  base::Error err = in->Reject(base::Context(), "cancelled");
  EXPECT_EQ(err.Text(), "signalclient: reject reason \"cancelled\": kep: bad message");
  EXPECT_EQ(in->State(), State::Prompting);
}

TEST_F(IncomingTest, NewRevocationListWithdrawsAWaitingPrompt) {
  Viewer revoked = fresh(), kept = fresh();
  auto gone = admitted(revoked);
  auto stays = admitted(kept);
  ASSERT_TRUE(gone && stays);
  installCRL({serialOf(revoked)});
  // The revocation task's pass after a refresh.
  ASSERT_TRUE(host->impl().crl->wake().TrySend(1));
  ASSERT_TRUE(gone->Done().WaitFor(base::seconds(10)));
  EXPECT_TRUE(base::Is(gone->Err(), kep::ErrCertRevoked)) << gone->Err().Text();
  EXPECT_EQ(gone->Err().Text().rfind("partner " + revoked.id() + " no longer verifies: ", 0), 0u)
      << gone->Err().Text();
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].To, revoked.id());
  EXPECT_EQ(out[0].Body, R"({"reason":"cert_revoked"})");
  EXPECT_EQ(stays->State(), State::Prompting);
  EXPECT_EQ(gone->Peer().Revocation(), std::make_pair(true, false));
  EXPECT_EQ(stays->Peer().Revocation(), std::make_pair(false, false));
}

TEST_F(IncomingTest, AcceptVerifiesTheViewerOnceMore) {
  Viewer v = fresh();
  auto in = admitted(v);
  ASSERT_TRUE(in);
  installCRL({serialOf(v)});  // not yet seen by any pass
  base::Error err = in->Accept(base::Context(), {kep::CapScreenView}, "Desk");
  EXPECT_TRUE(base::Is(err, kep::ErrCertRevoked)) << err.Text();
  EXPECT_EQ(
      err.Text().rfind("signalclient: accept: partner " + v.id() + " no longer verifies: ", 0), 0u)
      << err.Text();
  EXPECT_EQ(in->State(), State::Ended);
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Body, R"({"reason":"cert_revoked"})");
}

// A refusal of an unverifiable sender goes only to a fresh first envelope.
TEST_F(IncomingTest, CertificateRefusalOnlyForAFreshFirstEnvelope) {
  const base::Duration hour = base::hours(1);
  const testing::IssueOptions expired{.lifetime = hour, .not_before = clock.Now() - 2 * hour};
  struct Case {
    std::string name;
    Req req;
    bool reply;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"seq 2",
       {.seq = 2},
       false,
       "session.reject not sent: session.request with a seq other than 1"},
      {"1 ms too old",
       {.tsOffset = -base::milliseconds(120001)},
       false,
       "session.reject not sent: request is outside the clock window"},
      {"exactly as old as allowed", {.tsOffset = -base::milliseconds(120000)}, true, ""},
      {"exactly as new as allowed", {.tsOffset = base::milliseconds(120000)}, true, ""},
      {"1 ms too new",
       {.tsOffset = base::milliseconds(120001)},
       false,
       "session.reject not sent: request is outside the clock window"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    send(fresh(expired), c.req);
    EXPECT_EQ(sent().size(), c.reply ? 1u : 0u);
    auto lines = newLogs();
    if (!c.log.empty()) {
      EXPECT_TRUE(has(lines, c.log)) << ::testing::PrintToString(lines);
    }
    EXPECT_EQ(events().size(), 1u);
  }
}

TEST_F(IncomingTest, NearlyFullReplayGuardDropsRequestsBeforeVerification) {
  kep::ReplayGuard& guard = host->impl().guard();
  const std::string other = MakeID("99999999");
  while (guard.Len() < 61439) ASSERT_FALSE(guard.Register(newSID(), other));
  send(fresh());  // the 61440th entry
  ASSERT_TRUE(take());
  settle();
  send(fresh());
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(events().empty());
  auto lines = newLogs();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("replay guard is nearly full"), std::string::npos) << lines[0];
  EXPECT_EQ(host->Incoming().Len(), 0u);
}

TEST_F(IncomingTest, RequestsOutliveTheirClient) {
  auto held = admitted(fresh());
  ASSERT_TRUE(held);
  send(fresh());  // left on the queue, never taken
  ASSERT_EQ(host->Incoming().Len(), 1u);
  host.reset();
  EXPECT_TRUE(held->Done().Done());
  EXPECT_TRUE(base::Is(held->Err(), ErrClosed)) << held->Err().Text();
  EXPECT_TRUE(base::Is(held->Accept(base::Context(), {kep::CapScreenView}, "Desk"), ErrClosed));
  EXPECT_TRUE(base::Is(held->Reject(base::Context(), "denied"), ErrClosed));
}

// ---- Transparency checks of admitted requests

class IncomingTransparencyTest : public IncomingTest {
 protected:
  void SetUp() override {
    transparency = TransparencyConfig{.Source = log, .Keys = {crypto::Bytes(32, 7)}};
    IncomingTest::SetUp();
  }
  // The next transparency event, waiting in real time: the check runs on a task of its own.
  std::optional<Event> transparencyEvent() {
    for (int i = 0; i < 50; ++i) {
      auto [ctx, cancel] =
          base::WithTimeout(base::Context(), base::SystemClock(), base::seconds(10));
      auto e = host->Events().Recv(ctx);
      cancel();
      if (!e) return std::nullopt;
      if (e->Kind == EventTransparency) return *e;
    }
    return std::nullopt;
  }
  std::shared_ptr<testutil::UnreachableLog> log = std::make_shared<testutil::UnreachableLog>();
};

TEST_F(IncomingTransparencyTest, AnAdmittedRequestIsCheckedAndTheResultRaised) {
  auto v = fresh();
  auto in = admitted(v);
  ASSERT_TRUE(in);
  keep.push_back(in);
  auto ev = transparencyEvent();
  ASSERT_TRUE(ev);
  ASSERT_TRUE(ev->Transparency);
  const TransparencyResult& r = *ev->Transparency;
  EXPECT_EQ(r.PeerID, v.id());
  EXPECT_EQ(r.CertKey, kep::TLogCertKey(v.chain[0]));
  EXPECT_EQ(r.Outcome, TransparencyUnavailable);
  EXPECT_EQ(r.Code, "head_unavailable");
  EXPECT_EQ(log->heads.load(), 1);
  EXPECT_TRUE(logged("transparency check not possible"));
}

TEST_F(IncomingTransparencyTest, ARefusedRequestStartsNoCheck) {
  auto v = fresh();
  auto in = admitted(v);  // holds the one prompt a viewer may have
  ASSERT_TRUE(in);
  keep.push_back(in);
  ASSERT_TRUE(transparencyEvent());
  send(v, {});  // a second prompt from the same viewer is refused
  EXPECT_FALSE(take());
  EXPECT_EQ(log->heads.load(), 1);
}

class TransparencyConfigTest : public testutil::ServiceFixture {};

TEST_F(TransparencyConfigTest, KeysDecideWhetherTheClientChecksOrFailsToStart) {
  auto& f = *this;
  auto log = std::make_shared<testutil::UnreachableLog>();

  f.cfg.Transparency = TransparencyConfig{.Source = log, .Keys = {crypto::Bytes(31, 7)}};
  auto bad = Client::dial(base::Context(), f.cfg, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("signalclient: pinned log key: ", 0), 0u)
      << bad.error().Text();

  f.cfg.Transparency = TransparencyConfig{.Source = nullptr, .Keys = {crypto::Bytes(32, 7)}};
  auto noSource = Client::dial(base::Context(), f.cfg, {});
  ASSERT_FALSE(noSource);
  EXPECT_EQ(noSource.error().Text(), "signalclient: Config.Transparency needs a Source");

  f.cfg.Transparency = TransparencyConfig{.Source = log};
  auto off = Client::dial(base::Context(), f.cfg, {});
  ASSERT_TRUE(off) << off.error().Text();
  EXPECT_TRUE(logged("transparency check off: no pinned log key"));
  EXPECT_FALSE((*off)->Close());
}

}  // namespace
}  // namespace kestrova::signalclient
