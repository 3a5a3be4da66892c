// Readers of the members of the identity's own JSON documents ("cert.json" and the PKI
// answers), with one wording for a member of the wrong type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kep/jcs.h"

namespace kestrova::identity {

// "member %q: cannot read <kind> as <want>".
base::Error WrongType(std::string_view key, const kep::jsonValue& v, std::string_view want);
// "cannot read <kind> as an object".
base::Error NotObject(const kep::jsonValue& v);

base::Error ReadString(const kep::jsonMember& m, std::string& out);
// An integer written without fraction or exponent.
base::Error ReadInteger(const kep::jsonMember& m, int64_t& out);
base::Error ReadBool(const kep::jsonMember& m, bool& out);
// An array of strings; out is left unchanged on failure.
base::Error ReadStrings(const kep::jsonMember& m, std::vector<std::string>& out);

}  // namespace kestrova::identity
