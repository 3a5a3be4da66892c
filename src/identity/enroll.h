// Enrolment with the service's PKI over HTTPS: the challenge, the certificate signing request
// and its proof of key possession, the request and answer bodies of "/v1/pki/enroll" and
// "/v1/pki/renew", the service's error answers, and the checks an answer must pass before its
// certificate replaces the held one.
//
// Every request is a POST to "https://" + host[:port] of the service's base URL followed by the
// path; answers are read up to 65536 bytes, and redirects are never followed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "kep/jcs.h"
#include "platform/crypto/crypto.h"
#include "platform/net/http.h"

namespace kestrova::identity {

class Device;

inline constexpr std::string_view kChallengePath = "/v1/pki/challenge";
inline constexpr std::string_view kEnrollPath = "/v1/pki/enroll";
inline constexpr std::string_view kRenewPath = "/v1/pki/renew";

// Largest answer body read from the service.
inline constexpr size_t kMaxAnswerBytes = 65536;
// Bounds of the texts kept from an error answer.
inline constexpr size_t kMaxServerCodeBytes = 64;
inline constexpr size_t kMaxServerMessageBytes = 256;
// The range of an honoured "Retry-After" (whole seconds).
inline constexpr int64_t kMaxRetryAfterSeconds = 86400;

// An error answer of the service (any status but 200) as callers see it: find it with
// base::As<ServerError> anywhere in an operation's error.
struct ServerError {
  int Status = 0;
  // The body's "code" and "message" (cut to 64 and 256 bytes); empty when the body is not such
  // an object.
  std::string Code;
  std::string Message;
  // From "Retry-After" in its integer form (1 to 86400 s); zero when absent or out of range.
  base::Duration RetryAfter{};
};

// The error value of e; its text is "identity: server answered %d %q: %q" (status, code,
// message).
base::Error serverErrorValue(ServerError e);
// Builds the ServerError of an answer from its status, body and "Retry-After" header value.
base::Error serverError(int status, std::string_view body, std::string_view retryAfter);
// The integer form of "Retry-After": digits only, white space around them ignored, 1 to 86400
// seconds. Anything else (an HTTP date, 0, a sign, a fraction) gives zero.
base::Duration parseRetryAfter(std::string_view value);

// ---- Bodies

// The answer of "/v1/pki/challenge".
struct challenge {
  std::string nonce;  // unpadded base64url of 32 bytes, kept as received
  int64_t expires = 0;
};

struct enrollRequest {
  std::string csr;  // base64url of the CSR DER
  std::string nonce;
  std::string nonceSig;  // base64url of the 64-byte enrolment proof
  std::string platform;
  std::string appVersion;
  bool ephemeral = false;  // written only when true
};

struct renewRequest {
  std::string id;
  std::string nonce;
  std::string nonceSig;  // base64url of the 64-byte renewal proof
};

// The answer of "/v1/pki/enroll" and "/v1/pki/renew".
struct certResponse {
  std::string id;
  std::vector<std::string> chain;  // base64url DER, leaf first
  int64_t renewAfter = 0;          // Unix milliseconds; 0 or less: none
  bool ephemeral = false;
};

// Compact JSON with the members in their fixed order.
std::string encodeEnrollRequest(const enrollRequest& r);
std::string encodeRenewRequest(const renewRequest& r);
// Unknown members are ignored, a null member keeps its zero value, a member of another JSON type
// fails.
base::Error decodeChallenge(const kep::jsonValue& v, challenge& out);
base::Error decodeCertResponse(const kep::jsonValue& v, certResponse& out);

// ---- Requests

// Checks the client and the service's base URL (https, a host, nothing but an optional "/"
// after it) and returns the request prefix "https://" + host[:port].
base::Result<std::string> checkRequest(const net::Client* client, std::string_view baseURL);

// Fills the caller's record from the JSON value of a 200 answer.
using answerDecoder = std::function<base::Error(const kep::jsonValue&)>;

// One JSON POST of body (none: no body and no Content-Type) to url. A 200 answer is decoded
// with decode; any other status gives a ServerError.
base::Error post(const base::Context& ctx, const net::Client& client, std::string_view url,
                 const std::string* body, const answerDecoder& decode);

// ---- Certificate signing request

// Signs the DER bytes given with the key whose public half went into the request.
using csrSigner = std::function<std::array<uint8_t, 64>(crypto::ByteView tbs)>;

// A PKCS#10 request (DER) for the 32-byte Ed25519 public key pub, with an empty subject and no
// attributes or extensions, signed (pure Ed25519) by sign.
base::Result<crypto::Bytes> createCSR(crypto::ByteView pub, const csrSigner& sign);

// ---- Operations of the device

// Obtains a certificate and makes it the held one. With a held certificate, the answer must name
// the same device ID, and an ephemeral one that has ended (or ends within 60 s) is refused with
// ErrEphemeralExpired before any request. platform and appVersion are required.
base::Error Enroll(Device& dev, const base::Context& ctx, const net::Client* client,
                   std::string_view baseURL, std::string_view platform,
                   std::string_view appVersion);
// Renews over mutual TLS: client must be the edge client, whose TLS presents the held
// certificate.
base::Error Renew(Device& dev, const base::Context& ctx, const net::Client* client,
                  std::string_view baseURL);
// Renews with a signed challenge (for the API client, where no client certificate is sent).
base::Error RenewSigned(Device& dev, const base::Context& ctx, const net::Client* client,
                        std::string_view baseURL);

// Checks a certificate answer against the expected key and ID (none: any valid ID) and, when
// every check passes, writes "cert.json" and replaces the held certificate. Nothing is kept
// otherwise.
base::Error accept(Device& dev, const certResponse& resp, crypto::ByteView pub,
                   const std::optional<std::string>& expectID);

}  // namespace kestrova::identity
