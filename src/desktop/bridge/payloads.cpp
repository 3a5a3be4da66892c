// The JSON of the events and results the pages receive, and the adapters to the program's
// signalling client, pin store and page emitter.
#include <utility>

#include "base/json.h"
#include "desktop/bridge/bridge.h"

namespace kestrova::bridge {
namespace {

void strings(base::JSONWriter& w, std::string_view key, const std::vector<std::string>& list) {
  w.Key(key).BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

void write(base::JSONWriter& w, const SASPayload& p) {
  w.Key("sid").String(p.sid);
  w.Key("sas").String(p.sas);
  w.Key("peer_id").String(p.peer_id);
  w.Key("fingerprint").String(p.fingerprint);
  w.Key("pin").String(p.pin);
  w.Key("view_only").Bool(p.view_only);
}

void write(base::JSONWriter& w, const AcceptedPayload& p) {
  w.Key("sid").String(p.sid);
  strings(w, "granted", p.granted);
  w.Key("host_name").String(p.host_name);
  strings(w, "features", p.features);
  w.Key("fingerprint").String(p.fingerprint);
  w.Key("pin").String(p.pin);
}

void write(base::JSONWriter& w, const OfferPayload& p) {
  w.Key("sid").String(p.sid);
  w.Key("sdp").String(p.sdp);
  w.Key("ice_restart").Bool(p.ice_restart);
}

void write(base::JSONWriter& w, const ICEPayload& p) {
  w.Key("sid").String(p.sid);
  w.Key("done").Bool(p.done);
  if (p.candidate && !p.done) {
    w.Key("candidate").BeginObject();
    w.Key("candidate").String(p.candidate->candidate);
    w.Key("sdp_mid").String(p.candidate->sdp_mid);
    w.Key("sdp_mline_index").Int(p.candidate->sdp_mline_index);
    w.Key("ufrag").String(p.candidate->ufrag);
    w.EndObject();
  }
}

void write(base::JSONWriter& w, const RejectedPayload& p) {
  w.Key("sid").String(p.sid);
  w.Key("reason").String(p.reason);
}

void write(base::JSONWriter& w, const EndedPayload& p) {
  w.Key("sid").String(p.sid);
  w.Key("reason").String(p.reason);
  if (!p.code.empty()) w.Key("code").String(p.code);
  if (!p.relay_reason.empty()) w.Key("relay_reason").String(p.relay_reason);
  if (p.retry_after != 0) w.Key("retry_after").Int(p.retry_after);
}

// ---- Adapters

class clientSession final : public Session, public ViewOnlySession {
 public:
  explicit clientSession(std::shared_ptr<signalclient::Session> s) : s_(std::move(s)) {}
  std::shared_ptr<const kep::SessionAccept> Accepted() const override { return s_->Accepted(); }
  base::Error Await(const base::Context& ctx) override { return s_->Await(ctx); }
  base::Error Cancel(const base::Context& ctx) override { return s_->Cancel(ctx); }
  base::Context Done() const override { return s_->Done(); }
  base::Error End(const base::Context& ctx, std::string_view reason) override {
    return s_->End(ctx, reason);
  }
  base::Error Err() const override { return s_->Err(); }
  base::Queue<signalclient::Message>& Messages() override { return s_->Messages(); }
  signalclient::Peer Peer() const override { return s_->Peer(); }
  std::string SAS() const override { return s_->SAS(); }
  kep::SessionID SID() const override { return s_->SID(); }
  base::Error Send(const base::Context& ctx, std::string_view type,
                   std::string_view body) override {
    return s_->Send(ctx, type, body);
  }
  bool ViewOnly() const override { return s_->ViewOnly(); }

 private:
  const std::shared_ptr<signalclient::Session> s_;
};

class funcSignaling final : public Signaling {
 public:
  explicit funcSignaling(RequestFunc f) : f_(std::move(f)) {}
  base::Result<std::shared_ptr<Session>> RequestSession(const base::Context& ctx,
                                                        std::string_view peerID,
                                                        std::vector<kep::Cap> caps,
                                                        std::string_view viewerName) override {
    auto s = f_(ctx, peerID, std::move(caps), viewerName);
    if (!s) return base::Fail(s.error());
    return SessionFrom(std::move(*s));
  }

 private:
  RequestFunc f_;
};

class funcPins final : public PinStore {
 public:
  explicit funcPins(std::function<base::Result<std::shared_ptr<identity::PinStore>>()> f)
      : f_(std::move(f)) {}
  base::Error Set(std::string_view id, crypto::ByteView key) override {
    auto store = f_();
    if (!store) return store.error();
    if (!*store) return base::Error::New("bridge: no pin store is open");
    return (*store)->Set(id, key);
  }

 private:
  std::function<base::Result<std::shared_ptr<identity::PinStore>>()> f_;
};

class funcEmitter final : public Emitter {
 public:
  explicit funcEmitter(std::function<void(std::string_view, const std::string&)> f)
      : f_(std::move(f)) {}
  void Emit(std::string_view name, const Payload& payload) override {
    f_(name, PayloadJSON(payload));
  }

 private:
  std::function<void(std::string_view, const std::string&)> f_;
};

}  // namespace

std::string PayloadJSON(const Payload& p) {
  base::JSONWriter w;
  w.BeginObject();
  std::visit([&](const auto& v) { write(w, v); }, p);
  w.EndObject();
  return w.Take();
}

std::string IceServersJSON(const std::vector<IceServer>& list) {
  base::JSONWriter w;
  w.BeginArray();
  for (const IceServer& s : list) {
    w.BeginObject();
    strings(w, "urls", s.URLs);
    w.Key("username").String(s.Username);
    w.Key("credential").String(s.Credential);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

std::shared_ptr<Signaling> SignalingFrom(RequestFunc request) {
  return std::make_shared<funcSignaling>(std::move(request));
}

std::shared_ptr<Session> SessionFrom(std::shared_ptr<signalclient::Session> s) {
  if (!s) return nullptr;
  return std::make_shared<clientSession>(std::move(s));
}

std::shared_ptr<PinStore> PinsFrom(
    std::function<base::Result<std::shared_ptr<identity::PinStore>>()> store) {
  return std::make_shared<funcPins>(std::move(store));
}

std::shared_ptr<Emitter> EmitterFrom(
    std::function<void(std::string_view name, const std::string& payload)> emit) {
  return std::make_shared<funcEmitter>(std::move(emit));
}

}  // namespace kestrova::bridge
