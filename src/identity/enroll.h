// Enrolment with the service's PKI over HTTPS: the challenge, the certificate signing request
// and its proof of key possession, the request and answer bodies of "/v1/pki/enroll" and
// "/v1/pki/renew", the service's error answers, and the checks an answer must pass before its
// certificate replaces the held one.
//
// Every request is a POST to "https://" + host[:port] of the service's base URL followed by the
// path; answers are read up to 65536 bytes, and redirects are never followed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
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

}  // namespace kestrova::identity
