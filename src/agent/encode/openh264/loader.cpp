#include "agent/encode/openh264/loader.h"

#include <wels/codec_api.h>
#include <wels/codec_ver.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "agent/encode/encode.h"
#include "base/format.h"
#include "base/random.h"
#include "fsutil/file.h"
#include "fsutil/fileops.h"
#include "platform/crypto/crypto.h"
#include "platform/net/http.h"

namespace kestrova::openh264 {

namespace fs = std::filesystem;

const std::vector<Artifact>& PinnedTable() {
  // Empty until digests are verified against the vendor's published files; the distribution's
  // library is the source on Linux meanwhile.
  static const std::vector<Artifact> table;
  return table;
}

const char* BuildOS() { return "linux"; }
const char* BuildArch() {
#if defined(__aarch64__)
  return "arm64";
#else
  return "amd64";
#endif
}

base::Result<Artifact> ArtifactFor(const std::string& os, const std::string& arch,
                                   const std::vector<Artifact>& table) {
  for (const Artifact& a : table) {
    if (a.TargetOS == os && a.TargetArch == arch) return a;
  }
  return base::Fail(base::Errorf("%w: %s/%s", ErrNoArtifact, os, arch));
}

std::string LibVersion::String() const {
  return base::Sprintf("%d.%d.%d.%d", Major, Minor, Revision, Reserved);
}

std::string HeaderVersion() {
  return base::Sprintf("%d.%d.%d", OPENH264_MAJOR, OPENH264_MINOR, OPENH264_REVISION);
}

namespace {

std::string hexOf(const std::array<uint8_t, 32>& d) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(64);
  for (uint8_t b : d) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

std::string sha256Hex(std::span<const uint8_t> data) { return hexOf(crypto::Sha256(data)); }

// The bytes of the file at path, read without following a final link, with their digest. On
// Linux nothing can keep other writers away from a file, so the bytes themselves are what is
// checked and later loaded.
struct heldFile {
  std::vector<uint8_t> bytes;
  std::string Sum;
};

base::Result<heldFile> holdFile(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) {
    return base::Fail(base::Errorf("openh264: resolve %s: %w", path.string(),
                                   base::Error::System(ec, "absolute")));
  }
  if (abs.string().find('\0') != std::string::npos) {
    return base::Fail(
        base::Errorf("openh264: path %s: %w", abs.string(), base::Error::New("embedded NUL")));
  }
  auto bytes = dynlib::ReadNoFollow(abs, kMaxLibraryBytes);
  if (!bytes) {
    if (base::Is(bytes.error(), dynlib::ErrTooLarge)) {
      return base::Fail(
          base::Errorf("openh264: %s is larger than %d bytes", abs.string(), kMaxLibraryBytes));
    }
    return base::Fail(base::Errorf("openh264: open %s: %w", abs.string(), bytes.error()));
  }
  heldFile h;
  h.Sum = sha256Hex(*bytes);
  h.bytes = std::move(*bytes);
  return h;
}

bool unsafeName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return true;
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) return true;
  return fs::path(name).filename().string() != name;
}

base::Result<bool> askConsent(const Loader& l, const base::Context& ctx, const Notice& n) {
  if (!l.Consent) return base::Fail(ErrDeclined);
  base::Result<bool> answer = false;
  try {
    answer = l.Consent(ctx, n);
  } catch (...) {
    return base::Fail(base::Errorf("%w: consent function panicked: %v", ErrDeclined,
                                   encode::internal::FaultText(std::current_exception())));
  }
  if (!answer) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    return base::Fail(base::Errorf("%w: consent: %w", ErrDeclined, answer.error()));
  }
  if (!*answer) return base::Fail(ErrDeclined);
  return true;
}

base::Result<std::string> download(const base::Context& parent, base::Clock& clock,
                                   const net::Client& client, const std::string& address) {
  auto [ctx, cancel] = base::WithTimeout(parent, clock, std::chrono::seconds(120));
  struct Releaser {
    base::CancelFunc& c;
    ~Releaser() { c(); }
  } release{cancel};
  auto url = net::ParseURL(address);
  if (!url) return base::Fail(base::Errorf("openh264: request %s: %w", address, url.error()));
  net::Request req;
  req.method = "GET";
  req.url = *url;
  req.header.Set("User-Agent", kUserAgent);
  auto resp = client.Do(ctx, req);
  if (!resp) return base::Fail(base::Errorf("openh264: download %s: %w", address, resp.error()));
  struct BodyCloser {
    net::Response& r;
    ~BodyCloser() {
      if (r.body) r.body->Close();
    }
  } closer{*resp};
  if (resp->status_code != 200) {
    return base::Fail(base::Errorf("openh264: download %s: HTTP %d", address, resp->status_code));
  }
  if (resp->content_length > kMaxDownloadBytes) {
    return base::Fail(base::Errorf("openh264: %s announces %d bytes, limit %d", address,
                                   resp->content_length, kMaxDownloadBytes));
  }
  auto body = resp->ReadBody(static_cast<size_t>(kMaxDownloadBytes) + 1);
  if (!body) return base::Fail(base::Errorf("openh264: read %s: %w", address, body.error()));
  if (static_cast<int64_t>(body->size()) > kMaxDownloadBytes) {
    return base::Fail(base::Errorf("openh264: %s exceeds %d bytes", address, kMaxDownloadBytes));
  }
  return std::move(*body);
}

void sweepStaleTemps(const fs::path& dir, const std::string& library, base::Clock& clock) {
  std::error_code ec;
  const std::string prefix = library + ".";
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() + 4 || name.rfind(prefix, 0) != 0 || !name.ends_with(".tmp")) {
      continue;
    }
    std::error_code sec;
    if (!fs::is_regular_file(fs::symlink_status(it->path(), sec))) continue;
    auto mtime = fs::last_write_time(it->path(), sec);
    if (sec) continue;
    auto age = clock.Now() - std::chrono::file_clock::to_sys(mtime);
    if (age > std::chrono::hours(1))
      base::IgnoreError(fsutil::RemoveFile(it->path()), "best effort");
  }
}

base::Error verifyInstalled(const base::Context& ctx, base::Clock& clock, const fs::path& path,
                            const std::string& want) {
  base::Error last;
  for (int i = 0; i < 8; ++i) {
    if (i > 0) {
      if (base::Error e = clock.Sleep(ctx, std::chrono::milliseconds(25 * i))) {
        return base::Errorf("openh264: verify %s: %w", path.string(), e);
      }
    }
    auto h = holdFile(path);
    if (!h) {
      last = h.error();
      continue;
    }
    if (h->Sum == want) return {};
    return base::Errorf("%w: installed file %s is %s", ErrDigestMismatch, path.string(), h->Sum);
  }
  return base::Errorf("openh264: verify %s: %w", path.string(), last);
}

base::Error installFile(const base::Context& ctx, base::Clock& clock, const fs::path& dir,
                        const fs::path& target, std::span<const uint8_t> bytes,
                        const std::string& want) {
  fs::path tmp;
  fsutil::File f;
  for (int attempt = 0;; ++attempt) {
    tmp = dir / (target.filename().string() + "." + base::RandomDigits() + ".tmp");
    auto opened = fsutil::File::Open(
        tmp, fsutil::kOpenWrite | fsutil::kOpenCreate | fsutil::kOpenExclusive, 0600);
    if (opened) {
      f = std::move(*opened);
      break;
    }
    if (!base::IsExist(opened.error()) || attempt >= 16) {
      return base::Errorf("openh264: temp file in %s: %w", dir.string(), opened.error());
    }
  }
  struct Remover {
    const fs::path& p;
    ~Remover() {
      std::error_code ec;
      fs::remove(p, ec);  // gone already after a successful rename
    }
  } remover{tmp};
  base::Error werr = f.WriteAll(bytes);
  if (!werr) werr = f.Sync();
  base::Error cerr = f.Close();
  if (!werr) werr = cerr;
  if (werr) return base::Errorf("openh264: write %s: %w", tmp.string(), werr);

  base::Error last;
  bool renamed = false;
  for (int i = 0; i < 8; ++i) {
    if (i > 0) {
      if (base::Error e = clock.Sleep(ctx, std::chrono::milliseconds(25 * i))) {
        return base::Errorf("openh264: install %s: %w (last rename error: %w)", target.string(), e,
                            last);
      }
    }
    last = fsutil::RenameFile(tmp, target);
    if (!last) {
      renamed = true;
      break;
    }
    // Another installer may have put the same file there first.
    if (auto h = holdFile(target); h && h->Sum == want) return {};
  }
  if (!renamed) return base::Errorf("openh264: install %s: %w", target.string(), last);
  return verifyInstalled(ctx, clock, target, want);
}

// Loads bytes already checked and binds the entry points; the reported version must equal
// want and the header's version (the parameter structures are laid out by the header).
base::Result<LibraryPtr> loadChecked(const fs::path& abs, const std::vector<uint8_t>& bytes,
                                     const Artifact& row) {
  auto mod = dynlib::LoadSealed(bytes, abs.filename().string());
  if (!mod) return base::Fail(base::Errorf("openh264: load %s: %w", abs.string(), mod.error()));
  auto lib = std::make_shared<Library>();
  void* syms[3] = {};
  const char* names[3] = {"WelsCreateSVCEncoder", "WelsDestroySVCEncoder", "WelsGetCodecVersionEx"};
  for (int i = 0; i < 3; ++i) {
    auto s = (*mod)->Symbol(names[i]);
    if (!s) return base::Fail(base::Errorf("openh264: dlsym %s: %w", names[i], s.error()));
    syms[i] = *s;
  }
  lib->Create = reinterpret_cast<int (*)(ISVCEncoder**)>(syms[0]);
  lib->Destroy = reinterpret_cast<void (*)(ISVCEncoder*)>(syms[1]);
  auto getVersion = reinterpret_cast<void (*)(OpenH264Version*)>(syms[2]);
  OpenH264Version v{};
  getVersion(&v);
  lib->Version = LibVersion{v.uMajor, v.uMinor, v.uRevision, v.uReserved};
  std::string got = base::Sprintf("%d.%d.%d", v.uMajor, v.uMinor, v.uRevision);
  if (got != row.Version) {
    return base::Fail(base::Errorf("openh264: %s reports version %s, the pinned table says %s",
                                   abs.string(), got, row.Version));
  }
  if (got != HeaderVersion()) {
    return base::Fail(base::Errorf("openh264: %s reports version %s, this program is built for %s",
                                   abs.string(), got, HeaderVersion()));
  }
  lib->Path = abs;
  lib->Artifact = row;
  lib->Module = std::move(*mod);
  return LibraryPtr(std::move(lib));
}

}  // namespace

base::Result<fs::path> Loader::Ensure(const base::Context& ctx) const {
  base::Clock& clock = *Clock;
  openh264::Artifact row;
  if (Artifact) {
    row = *Artifact;
  } else {
    auto r = ArtifactFor(BuildOS(), BuildArch(), Table);
    if (!r) return base::Fail(r.error());
    row = *r;
  }
  if (Dir.empty()) return base::Fail(base::Error::New("openh264: loader has no data directory"));
  for (const std::string* name : {&row.Library, &row.Archive}) {
    if (unsafeName(*name)) {
      return base::Fail(base::Errorf("openh264: unsafe artifact file name %q", *name));
    }
  }
  const fs::path target = Dir / row.Library;
  if (auto h = holdFile(target); h && h->Sum == row.LibrarySHA256) return target;

  const std::string address =
      (BaseURL.empty() ? std::string(kDefaultBaseURL) : BaseURL) + row.Archive;
  Notice notice{kAttribution, row.Version, address, kMaxDownloadBytes};
  if (auto ok = askConsent(*this, ctx, notice); !ok) return base::Fail(ok.error());

  if (base::Error e = fsutil::MkdirAll(Dir, 0700)) {
    return base::Fail(base::Errorf("openh264: create %s: %w", Dir.string(), e));
  }
  sweepStaleTemps(Dir, row.Library, clock);

  std::shared_ptr<net::Client> client = Client;
  if (!client) client = std::make_shared<net::Client>(nullptr, std::chrono::seconds(120), &clock);
  auto archive = download(ctx, clock, *client, address);
  if (!archive) return base::Fail(archive.error());
  std::span<const uint8_t> archiveBytes(reinterpret_cast<const uint8_t*>(archive->data()),
                                        archive->size());
  if (std::string sum = sha256Hex(archiveBytes); sum != row.ArchiveSHA256) {
    return base::Fail(base::Errorf("%w: archive %s is %s, want %s", ErrDigestMismatch, row.Archive,
                                   sum, row.ArchiveSHA256));
  }
  auto lib = dynlib::Bunzip2(archiveBytes, static_cast<size_t>(kMaxLibraryBytes));
  if (!lib) {
    if (base::Is(lib.error(), dynlib::ErrTooLarge)) {
      return base::Fail(base::Errorf("openh264: %s unpacks to more than %d bytes", row.Archive,
                                     kMaxLibraryBytes));
    }
    return base::Fail(base::Errorf("openh264: unpack %s: %w", row.Archive, lib.error()));
  }
  if (std::string sum = sha256Hex(*lib); sum != row.LibrarySHA256) {
    return base::Fail(base::Errorf("%w: library %s is %s, want %s", ErrDigestMismatch, row.Library,
                                   sum, row.LibrarySHA256));
  }
  if (base::Error e = installFile(ctx, clock, Dir, target, *lib, row.LibrarySHA256)) {
    return base::Fail(e);
  }
  return target;
}

base::Result<LibraryPtr> OpenLibrary(const fs::path& path, const std::vector<Artifact>& table) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) {
    return base::Fail(base::Errorf("openh264: resolve %s: %w", path.string(),
                                   base::Error::System(ec, "absolute")));
  }
  auto held = holdFile(abs);
  if (!held) return base::Fail(held.error());
  const Artifact* row = nullptr;
  for (const Artifact& a : table) {
    if (a.TargetOS == BuildOS() && a.TargetArch == BuildArch() && a.LibrarySHA256 == held->Sum) {
      row = &a;
      break;
    }
  }
  if (row == nullptr) {
    return base::Fail(base::Errorf("%w: %s is %s", ErrDigestMismatch, abs.string(), held->Sum));
  }
  return loadChecked(abs, held->bytes, *row);
}

base::Result<LibraryPtr> OpenSystemLibrary(const SystemSource& src) {
  // The distribution installs the library behind a version symlink in a root-owned folder:
  // resolve that once, then check and read the real file without following anything more.
  auto real = fsutil::RealPath(src.Path);
  if (!real) {
    return base::Fail(base::Errorf("openh264: resolve %s: %w", src.Path.string(), real.error()));
  }
  constexpr unsigned kGroupOrOtherWrite = 0022;  // the POSIX group and other write bits
  for (const fs::path& p : {*real, real->parent_path()}) {
    auto own = src.OwnerOf(p);
    if (!own) return base::Fail(base::Errorf("openh264: stat %s: %w", p.string(), own.error()));
    if (own->uid != 0 || (own->mode & kGroupOrOtherWrite) != 0) {
      return base::Fail(base::Errorf(
          "openh264: %s is not owned by root or may be written by others", p.string()));
    }
  }
  auto held = holdFile(*real);
  if (!held) return base::Fail(held.error());
  Artifact row{HeaderVersion(),           BuildOS(), BuildArch(), "", "",
               real->filename().string(), held->Sum};
  return loadChecked(*real, held->bytes, row);
}

base::Result<fs::path> DefaultDir() {
  fs::path base;
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x != nullptr && x[0] == '/') {
    base = x;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    base = fs::path(home) / ".cache";
  } else {
    return base::Fail(base::Error::New("neither $XDG_CACHE_HOME nor $HOME is defined"));
  }
  return base / "Kestrova" / "openh264";
}

}  // namespace kestrova::openh264
