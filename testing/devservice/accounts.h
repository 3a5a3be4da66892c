// The account API of the local development service: the resources under "/v1/account" and
// "/v1/teams" that the desktop program's account client and account service call.
//
// It checks what the real service checks of a request: the "KEP-Auth" proof over the request
// line it received (device ID, a single-use nonce from "/v1/account/nonce" or
// "/v1/pki/challenge", the signature of the device's registered key over method, target and
// body digest), and the device-link proof over the link bytes with a challenge nonce.
//
// Built in: both nonce resources (the account one can be switched to answer 404), the profile
// "GET /v1/account", device linking and unlinking, avatars (upload, then download by reference),
// session-history uploads (stored, 1 to 20 well-formed records a request, else 400),
// handoff and step-up starts answering a sign-in page on "go." plus the service's domain, and
// logout. A scripted table answers any other resource, or replaces a built-in answer once.
//
//   AccountAPI& api = svc->Accounts();
//   api.SetProfile({{user_id, "ada@example.org", "Ada"}});
//   api.Script("GET", "/v1/teams", AccountAnswer::JSON(200, R"({"teams":[]})"));
//
// Threads: requests are served on the HTTP server's threads; every method may be called from
// any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/time.h"
#include "platform/crypto/crypto.h"
#include "platform/net/http.h"
#include "testing/fakepki.h"

namespace kestrova::testing::devservice {

inline constexpr std::string_view kAccountNoncePath = "/v1/account/nonce";

// A canned answer.
struct AccountAnswer {
  int status = 200;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  static AccountAnswer JSON(int status, std::string body);
  // {"code","message"}.
  static AccountAnswer Error(int status, std::string_view code, std::string_view message);
};

// A request as the service received it.
struct AccountRequest {
  std::string method;
  std::string target;  // as in the request line
  std::string path;    // decoded path
  net::Header header;
  std::string body;
  // The device whose proof verified; empty when none was sent or it failed.
  std::string device;
  // Why a sent proof failed; empty when it verified or none was sent.
  std::string auth_error;
};

// The signed-in account the profile resource describes.
struct AccountProfile {
  crypto::Bytes user_id;  // 16 bytes
  std::string email;
  std::string name;
  // "history_days" of the profile; left out when absent. Above 0 the session history is on;
  // otherwise uploads are refused with 403 "permission_denied".
  std::optional<int64_t> history_days;
};

// One session-history record uploaded through "POST /v1/account/history".
struct HistoryUpload {
  std::string device;  // the proving device; empty when unauthenticated requests are served
  std::string record;  // the record's JSON text as received
};

// A device linked through "/v1/account/devices/link".
struct DeviceLink {
  std::string device;
  std::string name;
  crypto::Bytes user_id;
  int64_t linked_at = 0;  // Unix milliseconds
};

struct AccountOptions {
  // Sign-in pages of handoff and step-up are on "go." followed by this domain.
  std::string web_domain = "kestrova.test";
  // How long an account nonce can be used.
  base::Duration nonce_lifetime = std::chrono::minutes(5);
  // Requests without KEP-Auth that came with a valid device chain on the TLS connection count
  // as that device's, as on the edge (a device reaches it with its certificate instead of the
  // signed header). Off: only KEP-Auth proves a device.
  bool client_certificates = false;
};

class AccountAPI {
 public:
  // device_key: the registered Ed25519 public key of a device ID, if any. pki issues and takes
  // back the challenge nonces. clock dates nonces and links.
  AccountAPI(FakePki& pki, std::function<std::optional<crypto::Bytes>(std::string_view)> device_key,
             base::Clock& clock, AccountOptions options = {});

  // Registers the resources on server (before it starts).
  void Install(net::HttpServer& server);

  // The profile; none (the default) answers "GET /v1/account" with 401 "auth_required".
  void SetProfile(std::optional<AccountProfile> profile);
  // Off: "/v1/account/nonce" answers 404, as an older service does. On by default.
  void SetNonceResource(bool on);
  // Off: requests without a verified proof are served too. On by default.
  void SetRequireAuth(bool on);
  // The next request with method and target (the request line's target, or its path alone)
  // gets answer instead of the built-in handling; several answers of one key are used in order.
  // The proof is still checked first.
  void Script(std::string method, std::string target, AccountAnswer answer);

  std::vector<AccountRequest> Requests() const;
  // Requests received to a decoded path.
  size_t Count(std::string_view path) const;
  std::vector<DeviceLink> Links() const;
  // The session-history records stored so far, in order of arrival.
  std::vector<HistoryUpload> History() const;
  // The stored avatar of a reference: content type and bytes.
  std::optional<std::pair<std::string, std::string>> Avatar(std::string_view ref) const;
  // "go." followed by the web domain.
  std::string WebHost() const;

 private:
  void Serve(const net::ServerRequest& req, net::ResponseWriter& w);
  // The device ID of a valid proof, or why it is not valid.
  base::Result<std::string> CheckAuth(const net::ServerRequest& req);
  // The device ID of the valid device chain the TLS client presented, or why it is not valid.
  base::Result<std::string> CheckCertificate(const net::ServerRequest& req);
  bool ConsumeAccountNonce(std::string_view text);
  AccountAnswer BuiltIn(const net::ServerRequest& req, const std::string& device);
  AccountAnswer Link(const net::ServerRequest& req, const std::string& device);
  AccountAnswer History(const net::ServerRequest& req, const std::string& device);
  base::Time Now() const { return clock_.Now(); }

  FakePki& pki_;
  std::function<std::optional<crypto::Bytes>(std::string_view)> device_key_;
  base::Clock& clock_;
  const AccountOptions options_;

  mutable std::mutex mu_;
  std::optional<AccountProfile> profile_;
  bool nonce_resource_ = true;
  bool require_auth_ = true;
  std::map<std::string, std::deque<AccountAnswer>, std::less<>> scripts_;
  std::map<std::string, base::Time, std::less<>> nonces_;  // text -> expiry
  std::vector<AccountRequest> requests_;
  std::vector<DeviceLink> links_;
  std::vector<HistoryUpload> history_;
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> avatars_;
};

}  // namespace kestrova::testing::devservice
