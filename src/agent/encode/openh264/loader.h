// Finding, fetching and loading the OpenH264 library, which the program does not carry.
//
// Two sources exist. The distribution's own library (installed by the package manager, owned by
// root) is used when its version equals the header this program is built against, because the
// encoder's parameter structures are laid out by that header. The vendor's published build is
// fetched into a per-user folder only after the user agrees, and only for a platform whose
// archive and library digests are pinned in the table: a platform without a pinned row is
// refused before any question or network traffic, so downloaded code is never loaded unchecked.
//
// Whatever the source, a library is read once through a descriptor that does not follow links,
// hashed, and the hashed bytes themselves are loaded (see platform/dynlib), so the code that
// runs is the code that was checked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/dynlib/dynlib.h"

namespace kestrova::net {
class Client;
}
class ISVCEncoder;  // the codec's encoder object (wels/codec_api.h)

namespace kestrova::openh264 {

inline const base::Error ErrDeclined = base::Error::New("openh264: download declined");
inline const base::Error ErrDigestMismatch =
    base::Error::New("openh264: SHA-256 does not match the pinned value");
inline const base::Error ErrNoArtifact =
    base::Error::New("openh264: no pinned binary for this platform");

inline constexpr int64_t kMaxDownloadBytes = 16 * 1024 * 1024;
inline constexpr int64_t kMaxLibraryBytes = 32 * 1024 * 1024;
inline constexpr char kAttribution[] = "OpenH264 Video Codec provided by Cisco Systems, Inc.";
inline constexpr char kDefaultBaseURL[] = "http://ciscobinary.openh264.org/";
inline constexpr char kUserAgent[] = "Kestrova";

// One row of the pinned table. Digests are 64 lower-case hexadecimal digits.
struct Artifact {
  std::string Version;
  std::string TargetOS;
  std::string TargetArch;
  std::string Archive;
  std::string ArchiveSHA256;
  std::string Library;
  std::string LibrarySHA256;
  friend bool operator==(const Artifact&, const Artifact&) = default;
};

// The rows whose digests were verified against the vendor's published files. A row is added
// only with digests checked against the real files; there is no placeholder and no switch that
// skips the check.
const std::vector<Artifact>& PinnedTable();

// The row of table for os/arch; none wraps ErrNoArtifact ("%w: %s/%s").
base::Result<Artifact> ArtifactFor(const std::string& os, const std::string& arch,
                                   const std::vector<Artifact>& table = PinnedTable());

// This build's platform names in the table.
const char* BuildOS();
const char* BuildArch();

// What the download question shows.
struct Notice {
  std::string Attribution;
  std::string Version;
  std::string URL;
  int64_t MaxBytes = 0;
};

// Asks the user. An error counts as a decline (or, when ctx has ended, as ctx's error).
using ConsentFunc = std::function<base::Result<bool>(const base::Context& ctx, const Notice&)>;

// The configuration of a fetch; keeps nothing between calls (the folder's content is the state).
struct Loader {
  std::filesystem::path Dir;  // required
  ConsentFunc Consent;        // absent: every download is declined
  std::string BaseURL;        // empty: kDefaultBaseURL; the archive name is appended as is
  std::shared_ptr<net::Client> Client;         // absent: a fresh client with a 120 s time-out
  std::optional<openh264::Artifact> Artifact;  // replaces the table lookup
  std::vector<openh264::Artifact> Table = PinnedTable();
  base::Clock* Clock = &base::SystemClock();  // ages temporaries, paces retries; never null

  // The installed library's path once a file with the pinned digest lies there, downloading
  // and installing it first (after the user agrees) when needed. ctx bounds the question, the
  // download and the install's waits.
  base::Result<std::filesystem::path> Ensure(const base::Context& ctx) const;
};

// The version a library reports about itself.
struct LibVersion {
  uint32_t Major = 0;
  uint32_t Minor = 0;
  uint32_t Revision = 0;
  uint32_t Reserved = 0;
  std::string String() const;
};

// The header version this program is compiled against ("2.3.1").
std::string HeaderVersion();

// A loaded library, shared by every encoder made from it and never unloaded.
struct Library {
  std::filesystem::path Path;
  LibVersion Version;
  openh264::Artifact Artifact;
  // The two entry points, typed as in the codec's header.
  int (*Create)(ISVCEncoder** encoder) = nullptr;
  void (*Destroy)(ISVCEncoder* encoder) = nullptr;
  std::shared_ptr<dynlib::Module> Module;
};
using LibraryPtr = std::shared_ptr<const Library>;

// Loads a file whose digest is pinned for this platform in table. A symbolic link at path is
// refused, as is a library reporting a version other than its row's or the header's.
base::Result<LibraryPtr> OpenLibrary(const std::filesystem::path& path,
                                     const std::vector<Artifact>& table = PinnedTable());

// The distribution's library. Accepted only when the file and its folder belong to root and no
// one else may write them, and when it reports the header's version.
struct SystemSource {
  std::filesystem::path Path = "/usr/lib/x86_64-linux-gnu/libopenh264.so.7";
  // Reads owner and mode without following a final link; tests replace it (they run as root).
  std::function<base::Result<dynlib::Ownership>(const std::filesystem::path&)> OwnerOf =
      dynlib::OwnerOf;
};
base::Result<LibraryPtr> OpenSystemLibrary(const SystemSource& src = {});

// $XDG_CACHE_HOME (or ~/.cache)/Kestrova/openh264.
base::Result<std::filesystem::path> DefaultDir();

}  // namespace kestrova::openh264
