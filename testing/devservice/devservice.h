// The local development service: one TLS server on loopback carrying the PKI endpoints of
// FakePki and the signalling endpoint "/v1/signal" (handshake, then the request/relay traffic of
// connected devices). The demo and the end-to-end tests start it; tests script it.
//
//   auto svc = DevService::New({.clock = &clock});
//   ASSERT_TRUE(svc); ASSERT_FALSE((*svc)->Start());
//   ... dial (*svc)->SignalURL() trusting (*svc)->Pki().Roots() ...
//   auto conn = (*svc)->WaitConn();          // the server side of the connection
//   conn->Send(R"({"t":"ping","ts":1})");     // raw frames, or SendMessage of a kep record
//
// Scripting: the next handshakes follow the queued HandshakeScripts (ScriptHandshake), later
// ones the defaults (SetDefaultHandshake). Every verified login is recorded (Logins), with the
// channel binding the server derived from its own TLS state.
//
// Threads: one per connection (the HTTP server's); every method may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "kep/account.h"
#include "kep/messages.h"
#include "platform/net/http.h"
#include "platform/net/websocket.h"
#include "testing/devservice/accounts.h"
#include "testing/devservice/tlog.h"
#include "testing/fakepki.h"

namespace kestrova::testing::devservice {

inline constexpr std::string_view kSignalPath = "/v1/signal";
inline constexpr std::string_view kCRLPath = "/v1/pki/crl";

// How one handshake goes. The defaults give a normal login.
struct HandshakeScript {
  // Raw frames sent right after the hello arrives, before the challenge.
  std::vector<std::string> before_challenge;
  // Sent instead of the challenge (an "error", a "welcome", ...); the handshake then waits for
  // the client to go.
  std::optional<std::string> instead_of_challenge;
  std::string challenge_proto = "kep/1";
  // Server time minus the client's clock (the service's clock) at the challenge and welcome.
  base::Duration challenge_offset{};
  // A server time sent as it is (Unix milliseconds) instead of the clock plus the offset: values
  // no duration can hold.
  std::optional<int64_t> challenge_server_millis;
  base::Duration welcome_offset{};
  // Sent instead of the welcome.
  std::optional<std::string> instead_of_welcome;
  std::optional<std::string> welcome_id;  // default: the authenticated ID
  std::vector<kep::Feature> welcome_features = {kep::FeatureAccountV1, kep::FeatureSessionBeaconV1};
  int64_t beacon_interval = 0;
  kep::TURNInfo turn = {{"turn:127.0.0.1:3478"}, "user", "secret", 600};
};

// A login the service verified.
struct Login {
  std::string id;
  crypto::Bytes binding;  // the exporter value of the server's own TLS state (zero in API mode)
  bool client_certificate = false;
  std::string user_agent;
  std::vector<kep::Feature> features;  // offered in the hello
  std::string label;
  kep::AppInfo app;
};

class DevService;

// The server side of one signalling connection after its handshake.
class SignalConn {
 public:
  const Login& login() const { return login_; }
  // Sends one raw text frame.
  base::Error Send(std::string_view raw);
  base::Error SendMessage(const kep::Message& msg);
  // The next frame the client sent after its handshake (pings included unless answered
  // automatically), waiting at most timeout in real time.
  std::optional<std::string> Next(base::Duration timeout = base::seconds(10));
  // Closes the connection without a close frame.
  void Drop();
  // True once the connection has ended.
  bool Ended() const;
  bool WaitEnded(base::Duration timeout = base::seconds(10)) const;
  // When true (the default), pings are answered with a pong and not queued.
  void SetAutoPong(bool on);
  // When true (default false), lookups, TURN refreshes and presence syncs are answered by the
  // service, relays are routed to the addressed device (or answered "relay.fail" offline), and
  // none of them is queued.
  void SetAutoAnswer(bool on);

 private:
  friend class DevService;
  Login login_;
  std::unique_ptr<net::WebSocket> ws_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<std::string> received_;
  bool ended_ = false;
  bool auto_pong_ = true;
  bool auto_answer_ = false;
};

struct Options {
  // The clock the service's time and certificates follow; null: the system clock.
  base::Clock* clock = nullptr;
  FakePkiOptions pki;
  // Told every verified login, after it is recorded and before its welcome goes out; runs on
  // the connection's thread and must not block.
  std::function<void(const Login&)> on_login;
  // The transparency log's signing key; unset: a fresh one.
  std::optional<crypto::Ed25519Key> tlog_key;
  AccountOptions accounts;
  // Whether each connection answers and routes by itself from its first frame on
  // (SignalConn::SetAutoAnswer), as the service program does for real clients.
  bool auto_answer = false;
  // Sent right after the welcome to every connection that negotiated "account.v1", as a
  // service tells a device where it stands with accounts once it is online (the desktop's
  // account area is offered only after such a message). Unset: nothing is sent.
  std::optional<kep::AccountState> account_state;
};

class DevService {
 public:
  static base::Result<std::unique_ptr<DevService>> New(Options options = {});
  ~DevService();
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  base::Error Start(std::string_view address = "127.0.0.1:0");
  void Close();

  FakePki& Pki() { return *pki_; }
  // The transparency log of the device certificates Pki issues.
  TransparencyLog& Transparency() { return *tlog_; }
  // The account API; its proofs are checked with the keys given to RegisterDevice.
  AccountAPI& Accounts() { return *accounts_; }
  // "https://127.0.0.1:<port>": the base URL of the account API and the PKI.
  std::string BaseURL() const;
  std::string Addr() const;
  // "wss://127.0.0.1:<port>/v1/signal".
  std::string SignalURL() const;

  void ScriptHandshake(HandshakeScript s);
  void SetDefaultHandshake(HandshakeScript s);
  // The device key used to check logins without a client certificate (API mode).
  void RegisterDevice(std::string_view id, crypto::ByteView pub);
  // A chain the service hands out in lookup answers for id.
  void SetLookupChain(std::string_view id, std::vector<crypto::Bytes> chain);
  // Pushes an account message ("account.state", "account.changed", "presence") to every live
  // signalling connection of device id; returns how many it was sent to.
  size_t SendAccount(std::string_view id, const kep::Message& msg);

  // The body of the next answers of GET "/v1/pki/crl". Unset: a list minted at each request by
  // the Device CA, dated now, revoking the serials given to Revoke.
  void SetCRLBody(std::optional<std::string> body);
  // Adds a serial number (hexadecimal) to the minted list.
  void Revoke(std::string serialHex);
  // "https://<addr>/v1/pki/crl".
  std::string CRLURL() const;
  size_t CRLRequests() const;

  std::vector<Login> Logins() const;
  // The number of WebSocket upgrades received on the signalling path.
  size_t Upgrades() const;
  // Raw frames each handshake received, in order (hello, auth, ...).
  std::vector<std::vector<std::string>> HandshakeFrames() const;
  // Waits (real time) for the next established connection not yet handed out.
  std::shared_ptr<SignalConn> WaitConn(base::Duration timeout = base::seconds(10));

 private:
  explicit DevService(Options options);
  void ServeSignal(const base::Context& ctx, const net::ServerRequest& req, net::ResponseWriter& w);
  void ServeConn(const base::Context& ctx, const std::shared_ptr<SignalConn>& conn);
  // Answers a request the service itself handles; false when msg is not one.
  bool Answer(SignalConn& conn, std::string_view raw);
  base::Time Now() const;

  Options options_;
  base::Clock& clock_;
  std::unique_ptr<FakePki> pki_;
  std::unique_ptr<TransparencyLog> tlog_;
  std::unique_ptr<AccountAPI> accounts_;
  std::unique_ptr<net::HttpServer> server_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<HandshakeScript> scripts_;
  HandshakeScript defaults_;
  std::map<std::string, crypto::Bytes, std::less<>> registered_;
  std::map<std::string, std::vector<crypto::Bytes>, std::less<>> lookup_chains_;
  std::vector<Login> logins_;
  std::optional<std::string> crl_body_;
  std::vector<std::string> revoked_;
  size_t crl_requests_ = 0;
  std::vector<std::vector<std::string>> frames_;
  size_t upgrades_ = 0;
  // Connections not yet taken by WaitConn; at most kKeptFresh of them ended at the front.
  static constexpr size_t kKeptFresh = 64;
  std::deque<std::shared_ptr<SignalConn>> fresh_;
  std::vector<std::shared_ptr<SignalConn>> all_;
};

}  // namespace kestrova::testing::devservice
