// What the account service reads from the pages and from the service's answers: request bodies
// judged by the sensitive rules, paths judged with the own-device exemption, sign-in page URLs,
// avatar bytes and references. The exemption holds exactly for this device's own ID, an
// accepted step-up page always carries a fragment and no query, and a recognised avatar type
// always starts with its magic bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "desktop/account/account.h"
#include "desktop/account/account_internal.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ai = kestrova::account::internal;
  const std::string_view in = kestrova::fuzz::AsText(data, size);

  static_cast<void>(ai::Sensitive("PUT", "/v1/teams/t/members/m", in, "100000006"));
  static_cast<void>(ai::Sensitive("POST", "/v1/account/email/start", in, "100000006"));

  const std::string path = "/v1/account/devices/" + std::string(in);
  const bool digits = !in.empty() && in.find_first_not_of("0123456789") == std::string_view::npos;
  if (digits) {
    FUZZ_CHECK(!ai::Sensitive("DELETE", path, "", in), std::string(in));
    FUZZ_CHECK(ai::Sensitive("DELETE", path, "", std::string(in) + "0"), std::string(in));
  }

  if (ai::AcceptVerifyURL(in, "/stepup", nullptr)) {
    const size_t hash = in.find('#');
    FUZZ_CHECK(hash != std::string_view::npos, std::string(in));
    FUZZ_CHECK(in.substr(0, hash).find('?') == std::string_view::npos, std::string(in));
  }
  const std::string_view mime = ai::AvatarMime(in);
  if (mime == "image/png") FUZZ_CHECK(in.starts_with("\x89PNG"), std::string(in));
  if (mime == "image/jpeg") FUZZ_CHECK(in.starts_with("\xFF\xD8\xFF"), std::string(in));
  if (ai::ValidAvatarRef(in)) FUZZ_CHECK(in.size() == 43, std::string(in));
  return 0;
}
