#include "update/download.h"

#include <algorithm>
#include <array>

#include "base/format.h"
#include "fsutil/file.h"
#include "fsutil/fileops.h"
#include "fsutil/fsutil.h"
#include "platform/crypto/crypto.h"
#include "platform/net/http.h"
#include "update/errors.h"
#include "update/platform.h"
#include "update/replace.h"

namespace kestrova::update {
namespace {

constexpr size_t kCopyBuffer = 64 * 1024;
constexpr int kMaxRedirects = 10;

std::string hexLower(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Hexadecimal digits of either case into exactly 32 bytes.
std::optional<std::array<uint8_t, 32>> decodeDigest(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::array<uint8_t, 32> out{};
  for (size_t i = 0; i < 32; ++i) {
    const int hi = nibble(text[2 * i]);
    const int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

// A network response body as a Body: the end of the stream reads as 0.
class netBody final : public Body {
 public:
  explicit netBody(std::unique_ptr<net::Body> body) : body_(std::move(body)) {}
  ~netBody() override { Close(); }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return size_t{0};
    auto n = body_->Read(buf);
    if (!n) {
      if (base::Is(n.error(), net::ErrEOF)) return size_t{0};
      return base::Fail(n.error());
    }
    return *n;
  }
  void Close() override {
    if (!closed_) {
      closed_ = true;
      body_->Close();
    }
  }

 private:
  std::unique_ptr<net::Body> body_;
  bool closed_ = false;
};

// Closes a body on every way out of a scope.
struct closeOnExit {
  Body* body;
  ~closeOnExit() {
    if (body != nullptr) body->Close();
  }
};

// An open file as a Reader.
class fileReader final : public Reader {
 public:
  explicit fileReader(fsutil::File& f) : f_(f) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return f_.Read(buf); }

 private:
  fsutil::File& f_;
};

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::shared_ptr<const net::Client> defaultClient() {
  static const auto client = std::make_shared<const net::Client>(nullptr, kDownloadTimeout);
  return client;
}

// Reads the whole file name in dir, at most limit bytes; texts name the file alone.
base::Result<std::string> readStaged(const std::filesystem::path& dir, std::string_view name,
                                     size_t limit) {
  auto f = fsutil::File::OpenRegular(dir / name);
  if (!f) return base::Fail(base::Errorf("update: open %s: %w", name, f.error()));
  fileReader r(*f);
  auto data = internal::readBounded(r, limit);
  if (!data) return base::Fail(base::Errorf("update: read %s: %w", name, data.error()));
  return data;
}

}  // namespace

HTTPGetter::HTTPGetter(std::shared_ptr<const net::Client> client)
    : client_(client ? std::move(client) : defaultClient()) {}

base::Result<std::unique_ptr<Body>> HTTPGetter::Get(const base::Context& ctx,
                                                    std::string_view url) {
  std::string current(url);
  for (int redirects = 0;;) {
    auto u = net::ParseURL(current);
    if (!u) return base::Fail(base::Errorf("update: request %s: %w", url, u.error()));
    net::Request req;
    req.method = "GET";
    req.url = std::move(*u);
    req.header.Set("Cache-Control", "no-cache");
    auto resp = client_->Do(ctx, req);
    if (!resp) return base::Fail(base::Errorf("update: get %s: %w", url, resp.error()));
    auto body = std::make_unique<netBody>(std::move(resp->body));
    const int status = resp->status_code;
    const std::string location = resp->header.Get("Location");
    if (isRedirect(status) && !location.empty()) {
      body->Close();
      if (redirects == kMaxRedirects) {
        return base::Fail(
            base::Errorf("update: get %s: stopped after %d redirects", url, kMaxRedirects));
      }
      auto next = internal::resolveRedirect(current, location);
      if (!next) return base::Fail(base::Errorf("update: get %s: %w", url, next.error()));
      auto nextURL = net::ParseURL(*next);
      if (!nextURL || nextURL->scheme != "https") {
        return base::Fail(base::Errorf("update: get %s: redirect to %q is not https", url, *next));
      }
      current = std::move(*next);
      ++redirects;
      continue;
    }
    if (status != 200) {
      body->Close();
      return base::Fail(base::Errorf("update: get %s: status %d", url, status));
    }
    return std::unique_ptr<Body>(std::move(body));
  }
}

std::string DownloadBase(std::string_view serverURL) {
  auto u = net::ParseURL(serverURL);
  if (!u || u->scheme != "https" || u->host.empty()) return "";
  const std::string host = u->Hostname();
  const std::string port = u->Port();
  const size_t dot = host.find('.');
  if (dot == std::string::npos) return "";
  const std::string_view first = std::string_view(host).substr(0, dot);
  const std::string_view rest = std::string_view(host).substr(dot + 1);
  if ((first != "api" && first != "edge" && first != "go") || rest.empty()) return "";
  std::string base = "https://dl." + std::string(rest);
  if (!port.empty()) base += ":" + port;
  return base;
}

base::Error CheckBase(std::string_view base) {
  auto u = net::ParseURL(base);
  // A "?" or "#" with nothing after it parses as an empty query or fragment, but a path
  // joined behind it would land in that query or fragment: refused as well.
  if (!u || u->scheme != "https" || u->host.empty() || u->has_user ||
      (!u->raw_path.empty() && u->raw_path != "/") || !u->raw_query.empty() || u->force_query ||
      !u->fragment.empty() || base.find_first_of("?#") != std::string_view::npos) {
    return base::Errorf("%w: %q", ErrBadBase, base);
  }
  return {};
}

std::pair<std::string, std::string> ManifestURLs(std::string_view base, std::string_view channel) {
  const std::string dir = std::string(channel) + "/";
  return {internal::joinURL(base, dir + std::string(kManifestName)),
          internal::joinURL(base, dir + std::string(kSignatureName))};
}

namespace internal {

std::string joinURL(std::string_view base, std::string_view path) {
  if (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/" + std::string(path);
}

base::Result<std::string> readBounded(Reader& r, size_t limit) {
  std::string out;
  std::array<uint8_t, 4096> buf;
  while (out.size() <= limit) {
    const size_t want = std::min(buf.size(), limit + 1 - out.size());
    auto n = r.Read(std::span(buf).first(want));
    if (!n) return base::Fail(n.error());
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return base::Fail(base::Errorf("longer than %d bytes", limit));
}

base::Result<std::string> resolveRedirect(std::string_view current, std::string_view location) {
  auto loc = net::ParseURL(location);
  if (!loc) return base::Fail(base::Errorf("bad redirect location %q", location));
  if (!loc->scheme.empty()) return std::string(location);
  auto cur = net::ParseURL(current);
  if (!cur) return base::Fail(cur.error());
  const std::string origin = cur->scheme + "://" + cur->host;
  if (location.starts_with("//")) return cur->scheme + ":" + std::string(location);
  if (location.starts_with("/")) return origin + std::string(location);
  const std::string path = cur->raw_path.empty() ? "/" : cur->raw_path;
  if (location.starts_with("?")) return origin + path + std::string(location);
  return origin + path.substr(0, path.rfind('/') + 1) + std::string(location);
}

}  // namespace internal

base::Result<FetchedManifest> FetchManifest(const base::Context& ctx, Getter& getter,
                                            std::string_view base, std::string_view channel) {
  if (base::Error err = CheckBase(base)) return base::Fail(err);
  if (!ValidManifestChannel(channel)) {
    return base::Fail(base::Errorf("update: channel %q", channel));
  }
  const auto [manifestURL, signatureURL] = ManifestURLs(base, channel);
  auto fetch = [&](const std::string& url, size_t limit) -> base::Result<std::string> {
    auto body = getter.Get(ctx, url);
    if (!body) return base::Fail(body.error());
    closeOnExit closer{body->get()};
    auto data = internal::readBounded(**body, limit);
    if (!data) return base::Fail(base::Errorf("update: read %s: %w", url, data.error()));
    return data;
  };
  FetchedManifest out;
  auto manifest = fetch(manifestURL, kMaxManifestBytes);
  if (!manifest) return base::Fail(manifest.error());
  out.manifest = std::move(*manifest);
  auto signature = fetch(signatureURL, kMaxSignatureBytes);
  if (!signature) return base::Fail(signature.error());
  out.signature = std::move(*signature);
  return out;
}

base::Error CopyVerified(Reader& src, const std::filesystem::path& dst, const File& file,
                         std::filesystem::perms mode) {
  if (file.Size < 1 || file.Size > kMaxFileSize) {
    return base::Errorf("%w: size %d", ErrFileMismatch, file.Size);
  }
  const auto want = decodeDigest(file.SHA256);
  if (!want) return base::Errorf("%w: sha256 %q", ErrFileMismatch, file.SHA256);
  auto opened = fsutil::File::Open(
      dst, fsutil::kOpenWrite | fsutil::kOpenCreate | fsutil::kOpenExclusive, 0600);
  if (!opened) return base::Errorf("update: create %s: %w", dst.string(), opened.error());
  fsutil::File f = std::move(*opened);
  // From here on no failure leaves the file behind.
  auto discard = [&](base::Error err) {
    base::IgnoreError(f.Close(), "the file is deleted; its close result no longer matters");
    base::IgnoreError(fsutil::RemoveFile(dst), "nothing more can be done if this fails too");
    return err;
  };
  std::vector<uint8_t> buf(kCopyBuffer);
  crypto::Sha256Hasher hasher;
  const int64_t cap = file.Size + 1;
  int64_t copied = 0;
  while (copied < cap) {
    const size_t want_n = static_cast<size_t>(std::min<int64_t>(buf.size(), cap - copied));
    auto n = src.Read(std::span(buf).first(want_n));
    if (!n) return discard(base::Errorf("update: copy to %s: %w", dst.string(), n.error()));
    if (*n == 0) break;
    const std::span<const uint8_t> chunk(buf.data(), *n);
    if (base::Error err = f.WriteAll(chunk)) {
      return discard(base::Errorf("update: copy to %s: %w", dst.string(), err));
    }
    hasher.Update(chunk);
    copied += static_cast<int64_t>(*n);
  }
  if (copied != file.Size) {
    return discard(base::Errorf("%w: %d bytes, want %d", ErrFileMismatch, copied, file.Size));
  }
  const auto got = hasher.Finish();
  if (got != *want) {
    return discard(
        base::Errorf("%w: sha256 %s, want %s", ErrFileMismatch, hexLower(got), file.SHA256));
  }
  std::error_code ec;
  std::filesystem::permissions(dst, mode, ec);
  if (ec) {
    return discard(base::Errorf("update: set the mode of %s: %w", dst.string(),
                                base::Error::System(ec, "chmod " + dst.string())));
  }
  if (base::Error err = f.Sync()) {
    return discard(base::Errorf("update: flush %s: %w", dst.string(), err));
  }
  if (base::Error err = f.Close()) {
    return discard(base::Errorf("update: close %s: %w", dst.string(), err));
  }
  return {};
}

base::Result<std::filesystem::path> Download(const base::Context& ctx, Getter& getter,
                                             std::string_view base,
                                             const std::filesystem::path& dir, const File& file) {
  if (base::Error err = CheckBase(base)) return base::Fail(err);
  if (!internal::matchPath(file.Path) || !internal::matchName(file.Name)) {
    return base::Fail(base::Errorf("update: bad file path %q", file.Path));
  }
  if (base::Error err = fsutil::MkdirAll(dir, 0700)) {
    return base::Fail(base::Errorf("update: create %s: %w", dir.string(), err));
  }
  auto body = getter.Get(ctx, internal::joinURL(base, file.Path));
  if (!body) return base::Fail(body.error());
  closeOnExit closer{body->get()};
  const std::filesystem::path part = dir / (file.Name + ".part");
  base::IgnoreError(fsutil::RemoveFileIfExists(part),
                    "a leftover of an earlier attempt; the create reports");
  if (base::Error err = CopyVerified(**body, part, file)) return base::Fail(err);
  const std::filesystem::path final_path = dir / file.Name;
  if (base::Error err = fsutil::RenameFile(part, final_path)) {
    base::IgnoreError(fsutil::RemoveFile(part), "the rename's error is the one reported");
    return base::Fail(base::Errorf("update: keep %s: %w", final_path.string(), err));
  }
  return final_path;
}

base::Result<File> HashFile(const std::filesystem::path& path) {
  auto opened = fsutil::File::Open(path, fsutil::kOpenRead);
  if (!opened)
    return base::Fail(base::Errorf("update: open %s: %w", path.string(), opened.error()));
  fsutil::File f = std::move(*opened);
  // A file already too large is refused without reading it; one that grows while it is read
  // is still stopped one byte past the limit below.
  if (auto size = f.Size(); size && *size > kMaxFileSize) {
    return base::Fail(
        base::Errorf("update: %s is larger than %d bytes", path.string(), kMaxFileSize));
  }
  std::vector<uint8_t> buf(256 * 1024);
  crypto::Sha256Hasher hasher;
  const int64_t cap = kMaxFileSize + 1;
  int64_t total = 0;
  while (total < cap) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(buf.size(), cap - total));
    auto n = f.Read(std::span(buf).first(want));
    if (!n) return base::Fail(base::Errorf("update: read %s: %w", path.string(), n.error()));
    if (*n == 0) break;
    hasher.Update(std::span<const uint8_t>(buf.data(), *n));
    total += static_cast<int64_t>(*n);
  }
  if (total > kMaxFileSize) {
    return base::Fail(
        base::Errorf("update: %s is larger than %d bytes", path.string(), kMaxFileSize));
  }
  File out;
  out.Name = path.filename().string();
  out.Size = total;
  out.SHA256 = hexLower(hasher.Finish());
  return out;
}

base::Result<std::filesystem::path> Stage(const base::Context& ctx, Getter& getter,
                                          std::string_view base, const std::filesystem::path& root,
                                          std::string_view manifest, std::string_view signature,
                                          const Offer& offer) {
  if (auto v = ParseVersion(offer.Version); !v) return base::Fail(v.error());
  const std::filesystem::path dir = root / offer.Version;
  if (base::Error err = fsutil::MkdirAll(dir, 0700)) {
    return base::Fail(base::Errorf("update: create %s: %w", dir.string(), err));
  }
  auto downloaded = Download(ctx, getter, base, dir, offer.File);
  if (!downloaded) return base::Fail(downloaded.error());
  if (base::Error err = fsutil::WriteFileAtomic(dir / kManifestName, manifest, 0600)) {
    return base::Fail(base::Errorf("update: store the manifest: %w", err));
  }
  if (base::Error err = fsutil::WriteFileAtomic(dir / kSignatureName, signature, 0600)) {
    return base::Fail(base::Errorf("update: store the signature: %w", err));
  }
  return dir;
}

base::Result<StagedUpdate> VerifyStaged(const std::filesystem::path& dir,
                                        std::span<const PublicKey> keys, std::string_view os,
                                        std::string_view arch, const Version& running) {
  auto manifest = readStaged(dir, kManifestName, kMaxManifestBytes);
  if (!manifest) return base::Fail(manifest.error());
  auto signature = readStaged(dir, kSignatureName, kMaxSignatureBytes);
  if (!signature) return base::Fail(signature.error());
  auto m = VerifyManifest(crypto::AsBytes(*manifest), crypto::AsBytes(*signature), keys);
  if (!m) return base::Fail(m.error());
  if (m->ParsedVersion().Compare(running) <= 0) {
    return base::Fail(
        base::Errorf("%w: %s, running %s", ErrNotNewer, m->Version, running.String()));
  }
  auto entry = m->FileFor(kExecutableName, os, arch);
  if (!entry) return base::Fail(base::Errorf("%w: %s/%s", ErrNoPlatformFile, os, arch));
  StagedUpdate out{std::move(*m), std::move(*entry), dir / kExecutableName};
  return out;
}

base::Result<StagedUpdate> InstallStaged(const std::filesystem::path& dir,
                                         const std::filesystem::path& executable, FS& fs,
                                         std::span<const PublicKey> keys, const Version& running,
                                         std::string_view os, std::string_view arch) {
  auto staged = VerifyStaged(dir, keys, os, arch, running);
  if (!staged) return base::Fail(staged.error());
  // The stage may sit in a folder its user can write while an elevated copy installs it:
  // a link or a named pipe planted there is refused rather than followed or waited on.
  auto opened = fsutil::File::OpenRegular(staged->executable);
  if (!opened) {
    return base::Fail(base::Errorf("update: open the staged executable: %w", opened.error()));
  }
  fsutil::File f = std::move(*opened);
  fileReader src(f);
  std::filesystem::path exeDir = executable.parent_path();
  if (exeDir.empty()) exeDir = ".";
  Replacer r{&fs, exeDir, executable.filename().string()};
  if (base::Error err = r.Replace(src, staged->file, running.String(), staged->manifest.Version)) {
    return base::Fail(err);
  }
  if (base::Error err = r.Confirm()) {
    return base::Fail(base::Errorf("update: close the journal: %w", err));
  }
  return staged;
}

}  // namespace kestrova::update
