// Pieces of the account API client that tests and the fuzz target reach directly.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "desktop/accountclient/accountclient.h"
#include "platform/crypto/crypto.h"

namespace kestrova::accountclient::internal {

// Lexical cleaning of a slash-separated path: repeated "/" collapsed, "." and ".." segments
// resolved, a trailing "/" dropped ("" becomes ".").
std::string CleanPath(std::string_view path);
// The path as a request line carries it: every byte outside the unreserved characters and
// "$&+,/:;=@" as "%XX" with upper-case digits ("!" as "%21").
std::string EscapePath(std::string_view path);
// The request URI of a path that may carry "?query": the escaped path part, then "?" and the
// query as given when the query is not empty.
std::string RequestURI(std::string_view path);

// The APIError of an answer: code and message from a JSON object with a non-empty "code",
// else code "internal" and no message.
base::Error MakeAPIError(int status, std::string_view body);
// The 32-byte nonce of a nonce answer {"nonce": "<base64url>"}.
base::Result<crypto::Bytes> DecodeNonce(std::string_view body);
// A link answer {"id", "name", "linked_at"}.
base::Result<LinkResult> DecodeLinkResult(std::string_view body);

}  // namespace kestrova::accountclient::internal
