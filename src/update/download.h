// Moving update data between the publisher and the local disk, and proving it again before
// it is installed.
//
// Transport is ordinary HTTPS with the system's roots and no client certificate: what makes a
// download trustworthy is the manifest's signature and the size and SHA-256 the signed manifest
// gives for each file. Only a file of exactly the signed size and digest ever carries its
// final name.
//
// One update base, an https origin derived from the server URL, serves both the manifests
// (base/<channel>/update.json and update.json.sig) and the release files (base/<version>/<name>).
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "update/decide.h"
#include "update/manifest.h"
#include "update/signature.h"
#include "update/version.h"

namespace kestrova::net {
class Client;
}

namespace kestrova::update {

class FS;

inline constexpr std::string_view kManifestName = "update.json";
inline constexpr std::string_view kSignatureName = "update.json.sig";
// The whole-request time-out of the client the program downloads updates with.
inline constexpr base::Duration kDownloadTimeout = base::seconds(600);

// A byte stream. Read returns the number of bytes read, 0 only at the end (or for an empty
// buffer), or an error.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

// A response body: a stream the caller closes (closing twice does nothing).
class Body : public Reader {
 public:
  virtual void Close() = 0;
};

class Getter {
 public:
  virtual ~Getter() = default;
  // The body of a successful response to a GET of url, or an error. Bound to ctx.
  virtual base::Result<std::unique_ptr<Body>> Get(const base::Context& ctx,
                                                  std::string_view url) = 0;
};

// Fetches over HTTP with the one header "Cache-Control: no-cache". Only a 200 answer is
// returned; any other status closes the body and fails "update: get %s: status %d". Redirects
// (301, 302, 303, 307 and 308) are followed up to 10 times and only to https URLs; the 11th
// fails "update: get %s: stopped after 10 redirects". Transport failures, the client's time-out
// and a cancelled ctx fail "update: get %s: %w".
class HTTPGetter final : public Getter {
 public:
  // client null: a client with the system's roots and kDownloadTimeout for each request.
  explicit HTTPGetter(std::shared_ptr<const net::Client> client = nullptr);
  base::Result<std::unique_ptr<Body>> Get(const base::Context& ctx, std::string_view url) override;

 private:
  std::shared_ptr<const net::Client> client_;
};

// "https://dl." + the server's host name after its first label, + ":" + port when the server
// URL names one; the first label must be "api", "edge" or "go". Empty when none can be derived
// (updating is then off).
std::string DownloadBase(std::string_view serverURL);

// An https origin: scheme https, a host, no user information, no path beyond one "/", no
// query and no fragment. Otherwise "%w: %q" with ErrBadBase.
base::Error CheckBase(std::string_view base);

// base + "/" + channel + "/update.json" and the same with "update.json.sig".
std::pair<std::string, std::string> ManifestURLs(std::string_view base, std::string_view channel);

struct FetchedManifest {
  std::string manifest;
  std::string signature;
};

// One channel's manifest (at most kMaxManifestBytes) and signature (at most
// kMaxSignatureBytes), unverified: pass them to VerifyManifest. Fails on a bad base, a channel
// that is not ValidManifestChannel ("update: channel %q", before any request), the getter's
// errors unwrapped, and "update: read %s: %w" (the cause for an oversized body being
// "longer than %d bytes").
base::Result<FetchedManifest> FetchManifest(const base::Context& ctx, Getter& getter,
                                            std::string_view base, std::string_view channel);

// Creates dst exclusively (mode 0600 while it is written) from src in one streamed pass of
// writing and hashing, reading at most file.Size + 1 bytes. The count and SHA-256 must equal
// file's (ErrFileMismatch otherwise); then the file gets mode, is flushed and closed. On any
// failure after dst was created, dst is deleted: no partial or unverified file stays.
base::Error CopyVerified(Reader& src, const std::filesystem::path& dst, const File& file,
                         std::filesystem::perms mode = std::filesystem::perms(0600));

// Fetches base + "/" + file.Path into dir (made 0700) through dir/<name>.part, which a
// previous attempt may have left and which is deleted first, and renames the verified file to
// dir/<name>, replacing one of that name. Returns the final path.
base::Result<std::filesystem::path> Download(const base::Context& ctx, Getter& getter,
                                             std::string_view base,
                                             const std::filesystem::path& dir, const File& file);

// The last element of path, its size and lower-case SHA-256, for files up to kMaxFileSize;
// "update: %s is larger than %d bytes" beyond.
base::Result<File> HashFile(const std::filesystem::path& path);

// Downloads the offered file into root/<version> and stores the manifest and signature bytes
// beside it ("update.json", "update.json.sig", 0600). Returns the staging directory. Nothing
// is cleaned up on failure; a retry overwrites what it finds.
base::Result<std::filesystem::path> Stage(const base::Context& ctx, Getter& getter,
                                          std::string_view base, const std::filesystem::path& root,
                                          std::string_view manifest, std::string_view signature,
                                          const Offer& offer);

struct StagedUpdate {
  Manifest manifest;
  File file;                         // the manifest's entry for the program
  std::filesystem::path executable;  // the staged program file
};

// Verifies a staging directory again from disk: the stored manifest and signature must pass
// VerifyManifest, the version must be above running (ErrNotNewer "%s, running %s") and the
// manifest must list the program for os and arch (ErrNoPlatformFile "%s/%s"). The staged
// executable itself is checked while InstallStaged copies it.
base::Result<StagedUpdate> VerifyStaged(const std::filesystem::path& dir,
                                        std::span<const PublicKey> keys, std::string_view os,
                                        std::string_view arch, const Version& running);

// VerifyStaged, then replaces executable through a Replacer on fs with the staged copy (whose
// size and digest are checked while it is copied) and confirms the replacement.
base::Result<StagedUpdate> InstallStaged(const std::filesystem::path& dir,
                                         const std::filesystem::path& executable, FS& fs,
                                         std::span<const PublicKey> keys, const Version& running,
                                         std::string_view os, std::string_view arch);

namespace internal {
// base with exactly one trailing "/" removed, "/", then path.
std::string joinURL(std::string_view base, std::string_view path);
// All of r if it holds at most limit bytes; "longer than %d bytes" otherwise; read errors
// unwrapped.
base::Result<std::string> readBounded(Reader& r, size_t limit);
// The target of a redirect from current to location (absolute, scheme-relative,
// absolute-path or relative-path reference).
base::Result<std::string> resolveRedirect(std::string_view current, std::string_view location);
}  // namespace internal

}  // namespace kestrova::update
