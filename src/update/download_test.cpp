#include "update/download.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "platform/net/http.h"
#include "testing/error_matchers.h"
#include "testing/pki.h"
#include "testing/temp_dir.h"
#include "testing/update_signer.h"
#include "update/errors.h"
#include "update/replace.h"
#include "update/update_test_util.h"

namespace kestrova::update {
namespace {

namespace fs = std::filesystem;
using base::Context;
using testing::IsError;

const std::string kBase = "https://dl.example.com";

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void WriteAll(const fs::path& p, std::string_view data) {
  std::ofstream(p, std::ios::binary) << data;
}
size_t Entries(const fs::path& dir) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

// ---- The update base

TEST(DownloadBaseTest, DerivesFromServerURL) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://api.example.com", "https://dl.example.com"},
      {"https://edge.eu.example.com/v1?x=1#f", "https://dl.eu.example.com"},
      {"https://go.example.com:8443", "https://dl.example.com:8443"},
      {"HTTPS://user:pw@api.example.com/", "https://dl.example.com"},
      {"https://API.example.com", ""},
      {"https://apiexample.com", ""},
      {"https://api", ""},
      {"https://api.", ""},
      {"https://api.:443", ""},
      {"http://api.example.com", ""},
      {"https://www.example.com", ""},
      {"https://", ""},
      {"", ""},
      {"not a url", ""},
  };
  for (const auto& [server, want] : cases) EXPECT_EQ(DownloadBase(server), want) << server;
}

TEST(DownloadBaseTest, CheckBase) {
  for (const std::string ok : {"https://dl.example.com", "https://dl.example.com/",
                               "https://dl.example.com:8443", "HTTPS://dl.example.com"}) {
    EXPECT_OK(CheckBase(ok)) << ok;
  }
  for (const std::string bad :
       {"", "http://dl.example.com", "https://dl.example.com/updates", "https://dl.example.com//",
        "https://dl.example.com/?x=1", "https://dl.example.com?", "https://dl.example.com#f",
        "https://dl.example.com/#", "https://u@dl.example.com", "https:///", "dl.example.com"}) {
    base::Error err = CheckBase(bad);
    EXPECT_THAT(err, IsError(ErrBadBase)) << bad;
    if (err) {
      EXPECT_EQ(err.Text(), "update: the download base must be an https origin: \"" + bad + "\"");
    }
  }
}

TEST(DownloadBaseTest, ManifestURLsWithOrWithoutSlash) {
  const auto want = std::make_pair(std::string("https://dl.example.com/stable/update.json"),
                                   std::string("https://dl.example.com/stable/update.json.sig"));
  EXPECT_EQ(ManifestURLs("https://dl.example.com", "stable"), want);
  EXPECT_EQ(ManifestURLs("https://dl.example.com/", "stable"), want);
  EXPECT_EQ(internal::joinURL("https://dl.example.com/", "1.2.0/kestrova"),
            "https://dl.example.com/1.2.0/kestrova");
}

// ---- A getter serving fixed answers

class StringBody final : public Body {
 public:
  StringBody(std::string data, std::atomic<int>* closes)
      : data_(std::move(data)), closes_(closes) {}
  ~StringBody() override { Close(); }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    const size_t n = std::min(buf.size(), data_.size() - at_);
    std::copy_n(data_.data() + at_, n, buf.data());
    at_ += n;
    return n;
  }
  void Close() override {
    if (!closed_) ++*closes_;
    closed_ = true;
  }

 private:
  std::string data_;
  size_t at_ = 0;
  std::atomic<int>* closes_;
  bool closed_ = false;
};

struct FakeGetter final : Getter {
  std::map<std::string, std::string> bodies;
  std::vector<std::string> requests;
  std::atomic<int> closes{0};

  base::Result<std::unique_ptr<Body>> Get(const Context&, std::string_view url) override {
    requests.emplace_back(url);
    auto it = bodies.find(std::string(url));
    if (it == bodies.end()) {
      return base::Fail(base::Errorf("update: get %s: status %d", url, 404));
    }
    return std::unique_ptr<Body>(std::make_unique<StringBody>(it->second, &closes));
  }
};

TEST(FetchManifestTest, FetchesBothWithCaps) {
  FakeGetter g;
  g.bodies[kBase + "/stable/update.json"] = std::string(65536, 'm');
  g.bodies[kBase + "/stable/update.json.sig"] = std::string(1024, 's');
  auto got = FetchManifest(Context::Background(), g, kBase + "/", "stable");
  ASSERT_OK(got);
  EXPECT_EQ(got->manifest.size(), 65536u);
  EXPECT_EQ(got->signature.size(), 1024u);
  EXPECT_EQ(g.closes, 2);

  g.bodies[kBase + "/stable/update.json"] = std::string(65537, 'm');
  auto big = FetchManifest(Context::Background(), g, kBase, "stable");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(),
            "update: read " + kBase + "/stable/update.json: longer than 65536 bytes");
  EXPECT_EQ(g.closes, 3);

  g.bodies[kBase + "/stable/update.json"] = "{}";
  g.bodies[kBase + "/stable/update.json.sig"] = std::string(1025, 's');
  auto bigSig = FetchManifest(Context::Background(), g, kBase, "stable");
  ASSERT_FALSE(bigSig);
  EXPECT_EQ(bigSig.error().Text(),
            "update: read " + kBase + "/stable/update.json.sig: longer than 1024 bytes");
  EXPECT_EQ(g.closes, 5);
}

TEST(FetchManifestTest, RefusesBeforeAnyRequest) {
  FakeGetter g;
  auto beta = FetchManifest(Context::Background(), g, kBase, "beta");
  ASSERT_FALSE(beta);
  EXPECT_EQ(beta.error().Text(), "update: channel \"beta\"");
  EXPECT_THAT(FetchManifest(Context::Background(), g, "http://dl.example.com", "stable"),
              IsError(ErrBadBase));
  EXPECT_TRUE(g.requests.empty());
  // The getter's own error is returned as it is.
  auto missing = FetchManifest(Context::Background(), g, kBase, "android");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "update: get https://dl.example.com/android/update.json: status 404");
}

// ---- HTTPGetter over a scripted transport

class TrackedBody final : public net::Body {
 public:
  TrackedBody(std::string data, std::atomic<int>* closes)
      : data_(std::move(data)), closes_(closes) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (at_ == data_.size()) return base::Fail(net::ErrEOF);
    const size_t n = std::min(buf.size(), data_.size() - at_);
    std::copy_n(data_.data() + at_, n, buf.data());
    at_ += n;
    return n;
  }
  void Close() override { ++*closes_; }

 private:
  std::string data_;
  size_t at_ = 0;
  std::atomic<int>* closes_;
};

struct ScriptedTransport final : net::Transport {
  struct Answer {
    int status;
    std::string location;
    std::string body;
  };
  std::map<std::string, Answer> answers;  // by URL
  std::vector<net::Request> seen;
  std::atomic<int> closes{0};

  base::Result<net::Response> RoundTrip(const Context&, const net::Request& req) override {
    seen.push_back(req);
    auto it = answers.find(req.url.String());
    if (it == answers.end()) return base::Fail(base::Error::New("connection refused"));
    net::Response r;
    r.status_code = it->second.status;
    if (!it->second.location.empty()) r.header.Set("Location", it->second.location);
    r.body = std::make_unique<TrackedBody>(it->second.body, &closes);
    return r;
  }
};

TEST(HTTPGetterTest, StatusesHeaderAndClosing) {
  auto t = std::make_shared<ScriptedTransport>();
  t->answers["https://dl.test/ok"] = {200, "", "hello"};
  t->answers["https://dl.test/missing"] = {404, "", "not found"};
  t->answers["https://dl.test/cached"] = {304, "", ""};
  t->answers["https://dl.test/nowhere"] = {302, "", ""};  // a redirect without a target
  HTTPGetter g(std::make_shared<net::Client>(t));

  auto ok = g.Get(Context::Background(), "https://dl.test/ok");
  ASSERT_OK(ok);
  auto text = internal::readBounded(**ok, 100);
  ASSERT_OK(text);
  EXPECT_EQ(*text, "hello");
  ASSERT_EQ(t->seen.size(), 1u);
  EXPECT_EQ(t->seen[0].method, "GET");
  EXPECT_EQ(t->seen[0].header.entries(),
            (std::vector<std::pair<std::string, std::string>>{{"Cache-Control", "no-cache"}}));
  (*ok)->Close();
  (*ok)->Close();
  EXPECT_EQ(t->closes, 1);

  for (const auto& [path, status] : std::vector<std::pair<std::string, int>>{
           {"missing", 404}, {"cached", 304}, {"nowhere", 302}}) {
    const int before = t->closes;
    auto r = g.Get(Context::Background(), "https://dl.test/" + path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(),
              "update: get https://dl.test/" + path + ": status " + std::to_string(status));
    EXPECT_EQ(t->closes, before + 1) << path;
  }
  auto refused = g.Get(Context::Background(), "https://dl.test/down");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "update: get https://dl.test/down: Get \"https://dl.test/down\": connection refused");
  auto bad = g.Get(Context::Background(), "https://dl.test/\x01");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("update: request https://dl.test/\x01: "));
}

TEST(HTTPGetterTest, RedirectRules) {
  auto t = std::make_shared<ScriptedTransport>();
  t->answers["https://dl.test/a/start"] = {301, "next", ""};  // relative path
  t->answers["https://dl.test/a/next"] = {307, "/b/abs?q=1", ""};
  t->answers["https://dl.test/b/abs?q=1"] = {308, "//cdn.test/c", ""};
  t->answers["https://cdn.test/c"] = {303, "https://cdn.test/final", ""};
  t->answers["https://cdn.test/final"] = {200, "", "done"};
  t->answers["https://dl.test/plain"] = {302, "http://dl.test/final", ""};
  HTTPGetter g(std::make_shared<net::Client>(t));

  auto ok = g.Get(Context::Background(), "https://dl.test/a/start");
  ASSERT_OK(ok);
  EXPECT_EQ(*internal::readBounded(**ok, 10), "done");
  ASSERT_EQ(t->seen.size(), 5u);
  for (const net::Request& r : t->seen) EXPECT_EQ(r.header.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(t->closes, 4);  // every redirect's body

  auto plain = g.Get(Context::Background(), "https://dl.test/plain");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Text(),
            "update: get https://dl.test/plain: redirect to \"http://dl.test/final\" is not https");
}

// ---- HTTPGetter against a loopback HTTPS server with a test CA

struct TLSServer {
  testing::TestPki pki;
  std::unique_ptr<net::HttpServer> server;
  std::mutex mu;
  std::vector<std::string> cache_control;

  TLSServer() {
    auto minted = testing::MintChain("dl.test", {"dl.test"});
    EXPECT_TRUE(minted);
    pki = std::move(*minted);
    net::TlsConfig tls;
    tls.certificates = {
        net::TlsCertificate::FromKey(pki.leaf.key, {pki.leaf.der, pki.intermediate.der})};
    server = std::make_unique<net::HttpServer>(net::ServerOptions{.tls = tls});
    // /r/<n> redirects to /r/<n-1> until /r/0, which answers.
    for (int i = 0; i <= 11; ++i) {
      server->Handle(
          "GET", "/r/" + std::to_string(i),
          [this, i](const Context&, const net::ServerRequest& req, net::ResponseWriter& w) {
            {
              std::lock_guard lock(mu);
              cache_control.push_back(req.header.Get("Cache-Control"));
            }
            if (i == 0) {
              w.Write("arrived");
              return;
            }
            w.header().Set("Location", "/r/" + std::to_string(i - 1));
            w.WriteHeader(302);
          });
    }
    server->Handle("GET", "/to-http",
                   [](const Context&, const net::ServerRequest&, net::ResponseWriter& w) {
                     w.header().Set("Location", "http://dl.test/r/0");
                     w.WriteHeader(301);
                   });
    server->Handle("GET", "/gone",
                   [](const Context&, const net::ServerRequest&, net::ResponseWriter& w) {
                     w.WriteHeader(404);
                   });
    EXPECT_FALSE(server->Start("127.0.0.1:0"));
  }

  std::shared_ptr<const net::Client> Client() {
    net::TransportOptions opt;
    const std::string addr = server->Addr();
    opt.dial_context = [addr](const Context& ctx, std::string_view, std::string_view) {
      return net::Dialer{}.DialContext(ctx, "tcp", addr);
    };
    auto pool = std::make_shared<net::CertPool>();
    pool->AddCert(pki.root.cert);
    opt.tls_config.root_cas = pool;
    return std::make_shared<net::Client>(std::make_shared<net::HttpTransport>(opt),
                                         kDownloadTimeout);
  }
};

TEST(HTTPGetterTest, LoopbackHTTPS) {
  TLSServer srv;
  HTTPGetter g(srv.Client());
  auto ten = g.Get(Context::Background(), "https://dl.test/r/10");
  ASSERT_OK(ten);
  EXPECT_EQ(*internal::readBounded(**ten, 100), "arrived");
  {
    std::lock_guard lock(srv.mu);
    EXPECT_EQ(srv.cache_control, std::vector<std::string>(11, "no-cache"));
  }
  auto eleven = g.Get(Context::Background(), "https://dl.test/r/11");
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().Text(), "update: get https://dl.test/r/11: stopped after 10 redirects");
  auto http = g.Get(Context::Background(), "https://dl.test/to-http");
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error().Text(),
            "update: get https://dl.test/to-http: redirect to \"http://dl.test/r/0\" is not https");
  auto gone = g.Get(Context::Background(), "https://dl.test/gone");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "update: get https://dl.test/gone: status 404");

  // A server the system's roots do not trust is refused.
  HTTPGetter untrusted(nullptr);
  net::TransportOptions opt;
  const std::string addr = srv.server->Addr();
  opt.dial_context = [addr](const Context& ctx, std::string_view, std::string_view) {
    return net::Dialer{}.DialContext(ctx, "tcp", addr);
  };
  HTTPGetter systemRoots(std::make_shared<net::Client>(std::make_shared<net::HttpTransport>(opt)));
  auto refused = systemRoots.Get(Context::Background(), "https://dl.test/r/0");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("update: get https://dl.test/r/0: "));
}

// ---- CopyVerified and Download

File FileOf(std::string_view content, std::string name = "kestrova",
            std::string version = "1.2.0") {
  return File{name,
              "linux",
              "amd64",
              version + "/" + name,
              static_cast<int64_t>(content.size()),
              testutil::HexDigest(content)};
}

struct StringReader final : Reader {
  std::string data;
  size_t at = 0;
  size_t reads = 0;
  explicit StringReader(std::string d) : data(std::move(d)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    ++reads;
    const size_t n = std::min(buf.size(), data.size() - at);
    std::copy_n(data.data() + at, n, buf.data());
    at += n;
    return n;
  }
};

TEST(CopyVerifiedTest, OnlyAMatchingFileStays) {
  testing::TempDir dir;
  const std::string content = "the new program";
  const File file = FileOf(content);
  {
    StringReader src(content);
    ASSERT_OK(CopyVerified(src, dir / "out", file));
    EXPECT_EQ(ReadAll(dir / "out"), content);
    EXPECT_EQ(fs::status(dir / "out").permissions(), fs::perms(0600));
  }
  {
    StringReader src(content);
    base::Error exists = CopyVerified(src, dir / "out", file);
    EXPECT_TRUE(exists.Text().starts_with("update: create " + (dir / "out").string() + ": "));
    EXPECT_EQ(ReadAll(dir / "out"), content);  // the existing file is untouched
    fs::remove(dir / "out");
  }
  {
    StringReader src(content);
    ASSERT_OK(CopyVerified(src, dir / "exe", file, fs::perms(0755)));
    EXPECT_EQ(fs::status(dir / "exe").permissions(), fs::perms(0755));
    fs::remove(dir / "exe");
  }
  struct Case {
    std::string source;
    File file;
    std::string want;
  };
  File zero = file;
  zero.Size = 0;
  File huge = file;
  huge.Size = kMaxFileSize + 1;
  File short_digest = file;
  short_digest.SHA256.pop_back();
  File bad_hex = file;
  bad_hex.SHA256[0] = 'g';
  const std::string wrong = "the new progran";
  const std::vector<Case> cases = {
      {content + "X" + std::string(100000, 'y'), file,
       "update: file does not match the signed size and hash: 16 bytes, want 15"},
      {content.substr(1), file,
       "update: file does not match the signed size and hash: 14 bytes, want 15"},
      {wrong, file,
       "update: file does not match the signed size and hash: sha256 " +
           testutil::HexDigest(wrong) + ", want " + file.SHA256},
      {content, zero, "update: file does not match the signed size and hash: size 0"},
      {content, huge, "update: file does not match the signed size and hash: size 536870913"},
      {content, short_digest,
       "update: file does not match the signed size and hash: sha256 \"" + short_digest.SHA256 +
           "\""},
      {content, bad_hex,
       "update: file does not match the signed size and hash: sha256 \"" + bad_hex.SHA256 + "\""},
  };
  for (const Case& c : cases) {
    StringReader src(c.source);
    base::Error err = CopyVerified(src, dir / "out", c.file);
    EXPECT_THAT(err, IsError(ErrFileMismatch));
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(Entries(dir.path()), 0u) << c.want;
  }
  // A longer source is read only one byte past the signed size.
  StringReader longer(content + std::string(1 << 20, 'z'));
  (void)CopyVerified(longer, dir / "out", file);  // fails as above
  EXPECT_EQ(longer.at, content.size() + 1);
  // An upper-case digest of the right bytes is accepted.
  File upper = file;
  for (char& c : upper.SHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  StringReader src(content);
  EXPECT_OK(CopyVerified(src, dir / "upper", upper));
}

struct FailingReader final : Reader {
  base::Result<size_t> Read(std::span<uint8_t>) override {
    return base::Fail(base::Error::New("connection reset"));
  }
};

TEST(CopyVerifiedTest, ReadFailureRemovesTheFile) {
  testing::TempDir dir;
  FailingReader src;
  base::Error err = CopyVerified(src, dir / "out", FileOf("x"));
  EXPECT_EQ(err.Text(), "update: copy to " + (dir / "out").string() + ": connection reset");
  EXPECT_EQ(Entries(dir.path()), 0u);
}

TEST(DownloadTest, PartFileAndFinalName) {
  testing::TempDir root;
  const fs::path dir = root / "sub" / "1.2.0";
  const std::string content = "release bytes";
  const File file = FileOf(content);
  FakeGetter g;
  g.bodies[kBase + "/1.2.0/kestrova"] = content;

  fs::create_directories(dir);
  WriteAll(dir / "kestrova.part", "stale partial");
  WriteAll(dir / "kestrova", "an earlier download");
  auto got = Download(Context::Background(), g, kBase + "/", dir, file);
  ASSERT_OK(got);
  EXPECT_EQ(*got, dir / "kestrova");
  EXPECT_EQ(ReadAll(dir / "kestrova"), content);
  EXPECT_FALSE(fs::exists(dir / "kestrova.part"));
  EXPECT_EQ(g.requests, std::vector<std::string>{kBase + "/1.2.0/kestrova"});
  EXPECT_EQ(g.closes, 1);

  // A body one byte too long: nothing stays under either name.
  fs::remove(dir / "kestrova");
  g.bodies[kBase + "/1.2.0/kestrova"] = content + "!";
  auto longer = Download(Context::Background(), g, kBase, dir, file);
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().Text(),
            "update: file does not match the signed size and hash: 14 bytes, want 13");
  EXPECT_EQ(Entries(dir), 0u);
  EXPECT_EQ(g.closes, 2);

  // A fresh directory is made 0700.
  g.bodies[kBase + "/1.2.0/kestrova"] = content;
  const fs::path fresh = root / "fresh" / "1.2.0";
  ASSERT_OK(Download(Context::Background(), g, kBase, fresh, file));
  EXPECT_EQ(fs::status(fresh).permissions(), fs::perms(0700));

  File bad = file;
  bad.Path = "../kestrova";
  auto badPath = Download(Context::Background(), g, kBase, dir, bad);
  ASSERT_FALSE(badPath);
  EXPECT_EQ(badPath.error().Text(), "update: bad file path \"../kestrova\"");
  EXPECT_THAT(Download(Context::Background(), g, "https://x.test/y", dir, file),
              IsError(ErrBadBase));
}

// ---- HashFile

TEST(HashFileTest, EmptyNormalAndOversized) {
  testing::TempDir dir;
  WriteAll(dir / "empty", "");
  auto empty = HashFile(dir / "empty");
  ASSERT_OK(empty);
  EXPECT_EQ(*empty, (File{"empty", "", "", "", 0,
                          "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}));
  WriteAll(dir / "abc", "abc");
  EXPECT_EQ(HashFile(dir / "abc")->SHA256,
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // Sparse, so the test costs reading time only.
  {
    std::ofstream f(dir / "big", std::ios::binary);
    f.seekp(kMaxFileSize);
    f.put('x');
  }
  ASSERT_EQ(fs::file_size(dir / "big"), uint64_t{536870913});
  auto big = HashFile(dir / "big");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(),
            "update: " + (dir / "big").string() + " is larger than 536870912 bytes");

  auto missing = HashFile(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error()));
  EXPECT_TRUE(missing.error().Text().starts_with("update: open " + (dir / "missing").string()));
}

// ---- Staging, verification from disk and installation

struct StagedFixture {
  testing::UpdateSigner signer{5};
  std::vector<PublicKey> keys{signer.Public()};
  testing::TempDir root;
  FakeGetter getter;
  std::string content = "#!/bin/sh\necho 1.2.0\n";
  std::string manifest = testutil::ManifestText("1.2.0", content);
  std::string signature = signer.SignatureFile(manifest);

  base::Result<fs::path> StageIt() {
    getter.bodies[kBase + "/1.2.0/kestrova"] = content;
    auto m = VerifyManifest(testutil::Bytes(manifest), testutil::Bytes(signature), keys);
    EXPECT_TRUE(m);
    Offer offer{"1.2.0", "", false, false, *m->FileFor("kestrova", "linux", "amd64")};
    return Stage(Context::Background(), getter, kBase, root / "updates", manifest, signature,
                 offer);
  }
};

TEST(StageTest, StagesAndVerifies) {
  StagedFixture f;
  auto dir = f.StageIt();
  ASSERT_OK(dir);
  EXPECT_EQ(*dir, f.root / "updates" / "1.2.0");
  EXPECT_EQ(ReadAll(*dir / "update.json"), f.manifest);
  EXPECT_EQ(ReadAll(*dir / "update.json.sig"), f.signature);
  EXPECT_EQ(ReadAll(*dir / "kestrova"), f.content);
  for (const char* name : {"update.json", "update.json.sig", "kestrova"}) {
    EXPECT_EQ(fs::status(*dir / name).permissions(), fs::perms(0600)) << name;
  }
  EXPECT_EQ(fs::status(*dir).permissions(), fs::perms(0700));
  // A retry overwrites what it finds.
  ASSERT_OK(f.StageIt());

  auto staged = VerifyStaged(*dir, f.keys, "linux", "amd64", *ParseVersion("1.1.0"));
  ASSERT_OK(staged);
  EXPECT_EQ(staged->manifest.Version, "1.2.0");
  EXPECT_EQ(staged->file.Size, static_cast<int64_t>(f.content.size()));
  EXPECT_EQ(staged->executable, *dir / "kestrova");

  auto same = VerifyStaged(*dir, f.keys, "linux", "amd64", *ParseVersion("1.2.0"));
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().Text(),
            "update: the staged version is not newer than the running one: 1.2.0, running 1.2.0");
  auto arm = VerifyStaged(*dir, f.keys, "linux", "arm64", *ParseVersion("1.1.0"));
  ASSERT_FALSE(arm);
  EXPECT_EQ(arm.error().Text(), "update: the release has no file for this platform: linux/arm64");
  EXPECT_EQ(VerifyStaged(*dir, {}, "linux", "amd64", *ParseVersion("1.1.0")).error(), ErrNoKeys);

  // An altered manifest fails on its signature.
  std::string altered = f.manifest;
  altered.back() = ' ';
  WriteAll(*dir / "update.json", altered);
  auto tampered = VerifyStaged(*dir, f.keys, "linux", "amd64", *ParseVersion("1.1.0"));
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error(), ErrBadSignature);

  WriteAll(*dir / "update.json", std::string(65537, ' '));
  auto big = VerifyStaged(*dir, f.keys, "linux", "amd64", *ParseVersion("1.1.0"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "update: read update.json: longer than 65536 bytes");
  fs::remove(*dir / "update.json");
  auto gone = VerifyStaged(*dir, f.keys, "linux", "amd64", *ParseVersion("1.1.0"));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Text().starts_with("update: open update.json: "));
  EXPECT_TRUE(base::IsNotExist(gone.error()));
}

TEST(StageTest, FailuresLeaveWhatWasMade) {
  StagedFixture f;
  Offer offer{"1.2", "", false, false, FileOf("x")};
  auto bad = Stage(Context::Background(), f.getter, kBase, f.root / "updates", "", "", offer);
  EXPECT_THAT(bad, IsError(ErrNotSemver));
  offer.Version = "1.2.0";
  auto missing = Stage(Context::Background(), f.getter, kBase, f.root / "updates", "", "", offer);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "update: get https://dl.example.com/1.2.0/kestrova: status 404");
  EXPECT_TRUE(fs::is_directory(f.root / "updates" / "1.2.0"));
}

TEST(InstallStagedTest, InstallsAndRefusesAlteredCopies) {
  StagedFixture f;
  auto dir = f.StageIt();
  ASSERT_OK(dir);
  const fs::path bin = f.root / "bin";
  fs::create_directories(bin);
  WriteAll(bin / "kestrova", "old program");
  OSFS osfs;

  // Altered after the download: refused by the copy, the executable unchanged.
  WriteAll(*dir / "kestrova", "#!/bin/sh\necho 6.6.6\n");
  auto altered =
      InstallStaged(*dir, bin / "kestrova", osfs, f.keys, *ParseVersion("1.1.0"), "linux", "amd64");
  ASSERT_FALSE(altered);
  EXPECT_THAT(altered.error(), IsError(ErrFileMismatch));
  EXPECT_EQ(ReadAll(bin / "kestrova"), "old program");
  EXPECT_EQ(Entries(bin), 1u);

  WriteAll(*dir / "kestrova", f.content);
  auto done =
      InstallStaged(*dir, bin / "kestrova", osfs, f.keys, *ParseVersion("1.1.0"), "linux", "amd64");
  ASSERT_OK(done);
  EXPECT_EQ(done->executable, *dir / "kestrova");
  EXPECT_EQ(ReadAll(bin / "kestrova"), f.content);
  EXPECT_EQ(ReadAll(bin / "kestrova.old"), "old program");
  EXPECT_FALSE(fs::exists(bin / "kestrova.update"));  // confirmed
  EXPECT_EQ(fs::status(bin / "kestrova").permissions(), fs::perms(0755));
  EXPECT_TRUE(fs::exists(*dir / "kestrova"));  // the staged copy stays

  fs::remove(*dir / "kestrova");
  auto noExe =
      InstallStaged(*dir, bin / "kestrova", osfs, f.keys, *ParseVersion("1.1.0"), "linux", "amd64");
  ASSERT_FALSE(noExe);
  EXPECT_TRUE(noExe.error().Text().starts_with("update: open the staged executable: "));

  // Links planted in the stage are not followed, even to files of the signed content.
  WriteAll(f.root / "elsewhere", f.content);
  fs::create_symlink(f.root / "elsewhere", *dir / "kestrova");
  auto linkedExe =
      InstallStaged(*dir, bin / "kestrova", osfs, f.keys, *ParseVersion("1.1.0"), "linux", "amd64");
  ASSERT_FALSE(linkedExe);
  EXPECT_TRUE(linkedExe.error().Text().starts_with("update: open the staged executable: "));
  fs::remove(*dir / "kestrova");
  WriteAll(*dir / "kestrova", f.content);
  fs::rename(*dir / "update.json", f.root / "update.json");
  fs::create_symlink(f.root / "update.json", *dir / "update.json");
  auto linkedManifest =
      InstallStaged(*dir, bin / "kestrova", osfs, f.keys, *ParseVersion("1.1.0"), "linux", "amd64");
  ASSERT_FALSE(linkedManifest);
  EXPECT_TRUE(linkedManifest.error().Text().starts_with("update: open update.json: "));
  EXPECT_EQ(ReadAll(bin / "kestrova"), f.content);
  EXPECT_EQ(ReadAll(bin / "kestrova.old"), "old program");
}

}  // namespace
}  // namespace kestrova::update
