// "update.json" as fetched (after its signature), and version texts: a manifest that parses
// keeps every promise of the checks, and a version that parses prints back to the same text.
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "update/manifest.h"
#include "update/version.h"

using namespace kestrova;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  if (size <= 80) {
    if (auto v = update::ParseVersion(text)) {
      FUZZ_CHECK(v->String() == text, "version does not print back: " + v->String());
      FUZZ_CHECK(v->Compare(*v) == 0, std::string("version differs from itself"));
    }
  }
  auto m = update::Parse(text);
  if (!m) return 0;
  FUZZ_CHECK(size <= update::kMaxManifestBytes, std::string("oversized manifest parsed"));
  FUZZ_CHECK(m->ParsedVersion().String() == m->Version, "version text changed: " + m->Version);
  FUZZ_CHECK(!m->ParsedVersion().IsDev(), std::string("development version offered"));
  FUZZ_CHECK(m->ParsedMinSupported().Compare(m->ParsedVersion()) <= 0,
             std::string("min_supported above version"));
  FUZZ_CHECK(!m->Files.empty() && m->Files.size() <= update::kMaxManifestFiles,
             std::string("file count out of range"));
  for (const update::File& f : m->Files) {
    FUZZ_CHECK(f.Size >= 1 && f.Size <= update::kMaxFileSize, std::string("size out of range"));
    FUZZ_CHECK(f.Path == m->Version + "/" + f.Name, "path " + f.Path);
    FUZZ_CHECK(f.Name.find('/') == std::string::npos && f.Name != "." && f.Name != "..",
               "unsafe name " + f.Name);
    auto found = m->FileFor(f.Name, f.OS, f.Arch);
    FUZZ_CHECK(found.has_value() && *found == f, "duplicate entry " + f.Name);
  }
  return 0;
}
