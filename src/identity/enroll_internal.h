// The steps of enrolment and renewal under the public operations: the service's error
// answers, the request and answer bodies, the requests themselves, the certificate signing
// request and the checks of an answer. For this package and its tests.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "identity/enroll.h"
#include "kep/jcs.h"
#include "platform/crypto/crypto.h"
#include "platform/net/http.h"

namespace kestrova::identity {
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

// Checks a certificate answer against the expected key and ID (none: any valid ID) and, when
// every check passes, writes "cert.json" and replaces the held certificate. Nothing is kept
// otherwise.
base::Error accept(Device& dev, const certResponse& resp, crypto::ByteView pub,
                   const std::optional<std::string>& expectID);

}  // namespace kestrova::identity
