// The language of the operating system's user interface, as a short lower-case primary
// subtag ("de", "uk"), for the readers that choose texts when the user's own language
// setting leaves it open; and the normalisation of language names given elsewhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/langsource/langsource.h"

namespace kestrova::syslang {

// The primary subtag of a language name or tag: white space trimmed, "_" read as "-", the
// part before the first "-", lower-cased; answered only when it has 2 or 3 letters a-z,
// otherwise empty. " pt_BR " -> "pt", "EN-us" -> "en", "english" -> "".
std::string FromName(std::string_view name);

// The user-interface language of the current user, or empty when it cannot be told: the
// source's preferred name through FromName when that gives a tag, else its default language
// identifier looked up by primary language.
std::string Tag(langsource::Source& source);
// The same with this system's source.
std::string Tag();

// The tag of a language identifier's primary language (its low 10 bits), or empty for one
// outside the table.
std::string_view PrimaryTag(uint16_t languageID);

// Whether readers must use English texts instead of this tag's own ("ru").
bool IsHidden(std::string_view tag);

}  // namespace kestrova::syslang
