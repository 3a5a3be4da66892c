// One connect: TLS 1.3 (directly or through a proxy), the WebSocket, and the signalling
// handshake that proves the device key bound to this very TLS connection.
#include <algorithm>

#include "base/format.h"
#include "kep/auth.h"
#include "kep/cert.h"
#include "kep/labels.h"
#include "signalclient/client_internal.h"
#include "signalclient/proxy_internal.h"

namespace kestrova::signalclient::internal {

client::client(config cfg)
    : cfg_(std::move(cfg)),
      guard_(kep::NewReplayGuard(cfg_.clock, 65536, base::hours(49) + base::minutes(4),
                                 base::hours(49) + base::minutes(4))) {}

void client::emit(EventKind kind, base::Error err, kep::Code code, std::shared_ptr<const Peer> peer,
                  base::Duration offset, std::shared_ptr<const TransparencyResult> tr) {
  if (err && code.empty()) code = kep::ErrorCode(err);
  Event ev{.Kind = kind,
           .Err = std::move(err),
           .Code = std::move(code),
           .Peer = std::move(peer),
           .ClockOffset = offset,
           .Transparency = std::move(tr)};
  if (!events_.TrySend(std::move(ev))) {
    cfg_.logger.Warn("event dropped: queue full", {{"kind", static_cast<int>(kind)}});
  }
}

base::Error wsConn::write(const base::Context& ctx, std::string_view data) {
  auto [wctx, cancel] = base::WithTimeout(ctx, *clock, kWriteTimeout);
  base::Error err = ws->WriteText(wctx, data);
  cancel();
  if (err) return base::Errorf("websocket write: %w", err);
  return {};
}

base::Result<std::string> wsConn::read(const base::Context& ctx) {
  auto msg = ws->Read(ctx);
  if (!msg) return base::Fail(base::Errorf("websocket read: %w", msg.error()));
  if (msg->type != net::MessageType::kText) {
    return base::Fail(base::Errorf("websocket read: binary frame: %w", kep::ErrBadMessage));
  }
  return std::move(msg->data);
}

net::TlsConfig client::tlsConfig() const {
  net::TlsConfig t = cfg_.c.TLS ? *cfg_.c.TLS : net::TlsConfig{};
  t.min_version = net::kVersionTLS13;
  if (t.max_version != 0 && t.max_version < net::kVersionTLS13) t.max_version = net::kVersionTLS13;
  t.insecure_skip_verify = false;
  t.next_protos = {"http/1.1"};
  if (t.server_name.empty()) t.server_name = cfg_.url.Hostname();
  t.root_cas = cfg_.c.Roots;
  if (!t.time) t.time = [clock = cfg_.clock] { return clock->Now(); };
  if (cfg_.c.APIMode) {
    t.root_cas = cfg_.c.APIRoots;
    t.certificates.clear();
    t.get_client_certificate = nullptr;
    return t;
  }
  auto own = t.verify_connection;
  t.verify_connection = [roots = cfg_.c.Roots, clock = cfg_.clock, name = t.server_name,
                         own](const net::ConnectionState& st) -> base::Error {
    auto leaf = kep::VerifyServiceChain(st.peer_certificates, &roots->certs(), clock->Now(), name);
    if (!leaf) return base::Errorf("edge certificate: %w", leaf.error());
    if (own) return own(st);
    return {};
  };
  if (t.certificates.empty() && !t.get_client_certificate) {
    t.get_client_certificate =
        [dev = cfg_.c.Device](
            const net::CertificateRequestInfo&) -> base::Result<net::TlsCertificate> {
      std::vector<crypto::Bytes> chain = dev->Chain();
      if (chain.empty())
        return base::Fail(base::Error::New("signalclient: device has no certificate"));
      auto key = dev->TLSKey();
      if (!key) return base::Fail(base::Errorf("signalclient: device key: %w", key.error()));
      const auto pub = key->Public();
      const crypto::Bytes want = dev->PublicKey();
      if (!crypto::ConstantTimeEqual(pub, want)) {
        return base::Fail(base::Errorf("signalclient: device key: %w", kep::ErrInvalidKey));
      }
      return net::TlsCertificate::FromKey(*key, std::move(chain));
    };
  }
  return t;
}

base::Result<std::shared_ptr<wsConn>> client::connect(const base::Context& parent) {
  auto [ctx, cancel] = base::WithTimeout(parent, *cfg_.clock, kConnectTimeout);
  struct canceler {
    base::CancelFunc f;
    ~canceler() { f(); }
  } cancelGuard{cancel};

  const net::TlsConfig tls = tlsConfig();
  const std::optional<std::string> proxy =
      cfg_.c.Proxy ? cfg_.c.Proxy() : std::optional<std::string>();
  base::Clock& clock = *cfg_.clock;
  const std::string connectAddr = cfg_.c.ConnectAddr;

  net::TransportOptions topt;
  topt.dial_tls_context = [&, tls](const base::Context& dctx, std::string_view,
                                   std::string_view address) -> base::Result<net::ConnPtr> {
    auto raw = dialThrough(dctx, proxy, connectAddr.empty() ? address : connectAddr, clock);
    if (!raw) return base::Fail(raw.error());
    auto conn = net::TlsClient(dctx, std::move(*raw), tls);  // closes raw on failure
    if (!conn) return base::Fail(conn.error());
    return net::ConnPtr(std::move(*conn));
  };
  topt.max_idle_conns = 0;
  topt.disable_keep_alives = true;
  topt.clock = cfg_.clock;
  net::HttpTransport transport(topt);

  net::WebSocketDialOptions wopt;
  wopt.transport = &transport;
  if (cfg_.c.APIMode) {
    wopt.header.Set("User-Agent",
                    "kestrova/" + cfg_.c.App.version + " (" + cfg_.c.App.platform + ")");
  }
  const std::string masked = cfg_.url.Redacted();
  auto ws = net::WebSocketDial(ctx, cfg_.url.String(), wopt);
  transport.CloseIdleConnections();
  if (!ws) return base::Fail(base::Errorf("dial %s: %w", masked, ws.error()));
  auto conn = std::make_shared<wsConn>();
  conn->ws = std::move(*ws);
  conn->clock = cfg_.clock;
  conn->ws->SetReadLimit(kReadLimit);

  const auto& st = conn->ws->tls();
  if (!st || st->version != net::kVersionTLS13) {
    base::IgnoreError(conn->ws->Close(net::kClosePolicyViolation, "tls 1.3 required"),
                      "refusing anyway");
    return base::Fail(base::Errorf("dial %s: no TLS 1.3 state: %w", masked, ErrHandshakeFailed));
  }
  crypto::Bytes binding(kep::kChannelBindingSize, 0);
  if (!cfg_.c.APIMode) {
    auto ekm =
        st->ExportKeyingMaterial(kep::kLabelSignalBinding, std::nullopt, kep::kChannelBindingSize);
    if (!ekm) {
      base::IgnoreError(conn->ws->Close(net::kCloseInternalError, ""),
                        "the exporter error is what counts");
      return base::Fail(base::Errorf("TLS exporter: %w", ekm.error()));
    }
    binding = std::move(*ekm);
  }
  if (base::Error err = handshake(ctx, *conn, binding)) {
    base::IgnoreError(conn->ws->Close(net::kClosePolicyViolation, "handshake failed"),
                      "the cause counts");
    return base::Fail(err);
  }
  return conn;
}

base::Error client::handshake(const base::Context& ctx, wsConn& conn, crypto::ByteView binding) {
  const signalclient::Device& dev = *cfg_.c.Device;
  const std::string id = dev.ID();
  kep::Hello hello;
  hello.Protos = {"kep/1"};
  hello.ID = id;
  hello.App = cfg_.c.App;
  hello.Label = cfg_.c.Label;
  hello.Features = features;
  auto helloBytes = kep::MarshalMessage(hello);
  if (!helloBytes) return base::Errorf("hello: %w", helloBytes.error());
  if (base::Error err = conn.write(ctx, *helloBytes)) return base::Errorf("send hello: %w", err);

  auto first = readHandshake(ctx, conn);
  if (!first) return base::Errorf("await challenge: %w", first.error());
  const auto* challenge = dynamic_cast<const kep::Challenge*>(first->get());
  if (!challenge) {
    return base::Errorf("await challenge: got %q: %w", (*first)->MessageType(), ErrHandshakeFailed);
  }
  if (challenge->Proto != "kep/1") {
    return base::Errorf("challenge proto %q was not offered: %w", challenge->Proto,
                        ErrHandshakeFailed);
  }
  if (base::Error err = setClockOffset(challenge->ServerTime)) {
    return base::Errorf("challenge: %w", err);
  }
  auto proof = kep::AuthSignedBytes(challenge->Nonce.bytes, id, binding);
  if (!proof) return base::Errorf("auth: %w", proof.error());
  auto sig = dev.Sign(*proof);
  if (!sig) return base::Errorf("auth: sign: %w", sig.error());
  if (base::Error err = kep::VerifyProof(dev.PublicKey(), *proof, *sig)) {
    return base::Errorf("auth: device signature does not verify: %w", err);
  }
  kep::Auth auth;
  auth.Sig.bytes = std::move(*sig);
  auto authBytes = kep::MarshalMessage(auth);
  if (!authBytes) return base::Errorf("auth: %w", authBytes.error());
  if (base::Error err = conn.write(ctx, *authBytes)) return base::Errorf("send auth: %w", err);

  auto second = readHandshake(ctx, conn);
  if (!second) return base::Errorf("await welcome: %w", second.error());
  const auto* welcome = dynamic_cast<const kep::Welcome*>(second->get());
  if (!welcome) {
    return base::Errorf("await welcome: got %q: %w", (*second)->MessageType(), ErrHandshakeFailed);
  }
  if (welcome->ID != id) {
    return base::Errorf("welcome for %s, device is %s: %w", welcome->ID, id, ErrHandshakeFailed);
  }
  if (base::Error err = setClockOffset(welcome->ServerTime))
    return base::Errorf("welcome: %w", err);
  conn.welcome = *welcome;
  const bool account = kep::HasFeature(features, kep::FeatureAccountV1) &&
                       kep::HasFeature(welcome->Features, kep::FeatureAccountV1);
  accountOn.store(account);
  int64_t beacon = 0;
  if (kep::HasFeature(features, kep::FeatureSessionBeaconV1) &&
      kep::HasFeature(welcome->Features, kep::FeatureSessionBeaconV1) &&
      welcome->Limits.BeaconInterval > 0) {
    beacon = welcome->Limits.BeaconInterval;
  }
  beaconSeconds.store(beacon);
  conn.proto = challenge->Proto;
  conn.since = cfg_.clock->Now();
  return {};
}

base::Result<std::unique_ptr<kep::Message>> client::readHandshake(const base::Context& ctx,
                                                                  wsConn& conn) {
  for (;;) {
    auto data = conn.read(ctx);
    if (!data) return base::Fail(data.error());
    auto msg = kep::ParseServerMessage(*data);
    if (!msg) {
      if (base::Is(msg.error(), kep::ErrUnknownType)) continue;
      return base::Fail(base::Errorf("%w: %w", ErrHandshakeFailed, msg.error()));
    }
    if (const auto* e = dynamic_cast<const kep::ErrorMessage*>(msg->get())) {
      return base::Fail(base::Errorf("%w: %w", ErrHandshakeFailed,
                                     NewServerError({e->Code, e->Message, e->Fatal})));
    }
    if (dynamic_cast<const kep::Ping*>(msg->get()) || dynamic_cast<const kep::Pong*>(msg->get())) {
      continue;
    }
    return std::move(*msg);
  }
}

base::Error client::setClockOffset(int64_t serverMillis) {
  // In milliseconds first: a server time far from now (any 64-bit value can arrive) must be
  // refused, not overflow the nanosecond arithmetic.
  const int64_t limitMs = std::chrono::duration_cast<base::milliseconds>(kMaxClockOffset).count();
  int64_t diffMs = 0;
  if (__builtin_sub_overflow(serverMillis, base::UnixMilli(cfg_.clock->Now()), &diffMs) ||
      diffMs > limitMs + 1 || diffMs < -limitMs - 1) {
    cfg_.logger.Warn("server time is implausible; handshake refused",
                     {{"server_time_ms", serverMillis}});
    return base::Errorf("server time %d ms is implausible, limit %s from the local clock: %w",
                        serverMillis, base::FormatDuration(kMaxClockOffset), ErrHandshakeFailed);
  }
  const base::Duration offset = base::FromUnixMilli(serverMillis) - cfg_.clock->Now();
  if (offset > kMaxClockOffset || offset < -kMaxClockOffset) {
    cfg_.logger.Warn("server time is implausible; handshake refused",
                     {{"offset", base::FormatDuration(offset)}});
    return base::Errorf("server time differs from the local clock by %s, limit %s: %w",
                        base::FormatDuration(offset), base::FormatDuration(kMaxClockOffset),
                        ErrHandshakeFailed);
  }
  guard_->SetClockOffset(offset);
  if (offset > kClockOffsetWarning || offset < -kClockOffsetWarning) {
    cfg_.logger.Warn("local clock differs from the server", {{"offset", offset}});
    emit(EventClockOffset, {}, {}, nullptr, offset);
  }
  return {};
}

base::Result<crypto::Certificate> verifyOwnChain(const config& cfg) {
  const std::vector<crypto::Bytes> chain = cfg.c.Device->Chain();
  kep::DeviceChainOptions opts;
  opts.ExpectID = cfg.c.Device->ID();
  opts.ExpectPub = cfg.c.Device->PublicKey();
  // The device does not check its own certificate against the lists.
  opts.IsRevoked = [](const crypto::Certificate&) { return false; };
  auto dc = kep::VerifyDeviceChain(chain, &cfg.c.Roots->certs(), cfg.clock->Now(), opts);
  if (!dc) return base::Fail(base::Errorf("signalclient: own device chain: %w", dc.error()));
  return std::move(dc->CA);
}

std::function<crypto::Certificate()> currentOwnCA(const config& cfg, crypto::Certificate current) {
  struct state {
    std::mutex mu;
    std::vector<crypto::Bytes> chain;
    crypto::Certificate ca;
  };
  auto s = std::make_shared<state>();
  s->chain = cfg.c.Device->Chain();
  s->ca = std::move(current);
  return [s, cfg]() -> crypto::Certificate {
    std::lock_guard lock(s->mu);
    std::vector<crypto::Bytes> chain = cfg.c.Device->Chain();
    if (chain != s->chain) {
      s->chain = std::move(chain);
      auto ca = verifyOwnChain(cfg);
      if (ca) {
        s->ca = std::move(*ca);
      } else {
        cfg.logger.Warn("local device chain does not verify; keeping the previous Device CA",
                        {{"err", ca.error()}});
      }
    }
    return s->ca;
  };
}

}  // namespace kestrova::signalclient::internal
