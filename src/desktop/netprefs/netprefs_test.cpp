#include "desktop/netprefs/netprefs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "base/format.h"
#include "identity/keystore/fake.h"
#include "platform/crypto/crypto.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"

namespace kestrova::netprefs {
namespace {

namespace fs = std::filesystem;
using kestrova::keystore::FakeKeyStore;
using kestrova::testing::TempDir;

std::string Str(const std::optional<net::Url>& u) { return u ? u->String() : "none"; }

TEST(NetprefsProxyTest, ParseProxy) {
  struct Case {
    std::string in;
    std::string want;  // URL or error text
  };
  const std::string inv = ": netprefs: invalid preference";
  const Case cases[] = {
      {"http://proxy:3128", "http://proxy:3128/"},
      {"http://proxy:3128/", "http://proxy:3128/"},
      {"HTTP://Proxy:3128", "http://Proxy:3128/"},
      {"socks5://10.0.0.1:1080", "socks5://10.0.0.1:1080/"},
      {"http://[::1]:8080", "http://[::1]:8080/"},
      {"", "proxy address length" + inv},
      {"http://" + std::string(504, 'a') + ":1", "proxy address length" + inv},  // 513 bytes
      {"https://proxy:443", "proxy scheme \"https\"" + inv},
      {"proxy:3128", "proxy scheme \"proxy\"" + inv},
      {"http://user:pw@proxy:3128", "proxy address carries user information" + inv},
      {"http://proxy:3128/x", "proxy address has a path, query or fragment" + inv},
      {"http://proxy:3128?a=b", "proxy address has a path, query or fragment" + inv},
      {"http://proxy:3128#f", "proxy address has a path, query or fragment" + inv},
      {"http://proxy", "proxy address needs host and port" + inv},
      {"http://:3128", "proxy address needs host and port" + inv},
      {"http://proxy:03128", "proxy port \"03128\"" + inv},
      {"http://proxy:0", "proxy port \"0\"" + inv},
      {"http://proxy:65536", "proxy port \"65536\"" + inv},
      {"http://proxy:", "proxy port \"\"" + inv},
      {"http://proxy:+80", "proxy address" + inv},
      {"http:proxy:80", "proxy address has a path, query or fragment" + inv},
      {"http://a\\b:80", "proxy address" + inv},
      {"http://a b:80", "proxy address" + inv},
      {"http://[9[]:8", "proxy host" + inv},
      {"http://[::1]]:8", "proxy address" + inv},
      {"http://[1>a]:80", "proxy host" + inv},
      {"http://[10.0.0.1]:80", "proxy host" + inv},
  };
  for (const auto& c : cases) {
    auto u = ParseProxy(c.in);
    if (u) {
      EXPECT_EQ(u->String(), c.want) << c.in;
      EXPECT_EQ(u->raw_path, "/");
    } else {
      EXPECT_EQ(u.error().Text(), c.want) << c.in;
      EXPECT_THAT(u, testing::IsError(ErrInvalid)) << c.in;
    }
  }
  // 512 bytes is not refused for its length.
  const std::string long_ok = "http://" + std::string(500, 'a') + ":3128";
  ASSERT_EQ(long_ok.size(), 512u);
  EXPECT_TRUE(ParseProxy(long_ok));
}

TEST(NetprefsProxyTest, FromWinINET) {
  struct Case {
    bool enabled;
    std::string server;
    std::string want;
  };
  const Case cases[] = {
      {true, "proxy:8080", "http://proxy:8080/"},
      {true, "  proxy:8080  ", "http://proxy:8080/"},
      {false, "proxy:8080", "none"},
      {true, "   ", "none"},
      {true, "proxy", "none"},
      {true, "http=h1:80;https=h2:443", "http://h2:443/"},
      {true, "HTTPS=h2:443;http=h1:80", "http://h2:443/"},
      {true, "ftp=f:21;socks=s:1080", "socks5://s:1080/"},
      {true, "https=bad;http=h1:80", "http://h1:80/"},
      {true, "https=h2:1; https=h3:2", "http://h3:2/"},
      {true, "noequals;http= h1:80 ", "http://h1:80/"},
      {true, "http =h1:80", "none"},
      {true, "ftp=f:21", "none"},
      {true, "https=;http=", "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Str(FromWinINET(c.enabled, c.server)), c.want) << c.server;
  }
}

TEST(NetprefsProxyTest, FromEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {{}, "none"},
      {{{"http_proxy", "proxy:3128"}}, "http://proxy:3128/"},
      {{{"HTTP_PROXY", "http://up:1"}, {"https_proxy", "http://secure:2"}}, "http://secure:2/"},
      {{{"https_proxy", "http://lower:1"}, {"HTTPS_PROXY", "http://upper:2"}}, "http://lower:1/"},
      {{{"https_proxy", "https://tls:443"}, {"http_proxy", "http://plain:80"}}, "http://plain:80/"},
      {{{"all_proxy", "socks5://s:1080"}}, "socks5://s:1080/"},
      {{{"http_proxy", "  "}, {"ALL_PROXY", "socks5://s:1080"}}, "socks5://s:1080/"},
      {{{"http_proxy", "http://user:pw@p:1"}}, "none"},
  };
  for (const auto& c : cases) {
    auto lookup = [&c](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(Str(FromEnvironment(lookup)), c.want);
  }
}

TEST(NetprefsProxyTest, ValidateWeakeningAndProxyChoice) {
  struct Case {
    std::string mode;
    std::string url;
    std::string err;
  };
  const Case cases[] = {
      {"none", "", ""},
      {"system", "", ""},
      {"custom", "http://p:1", ""},
      {"none", "http://stale:1", ""},
      {"Custom", "http://p:1", "proxy mode \"Custom\": netprefs: invalid preference"},
      {"custom", "", "proxy address is empty for mode \"custom\": netprefs: invalid preference"},
      {"none", "ftp://p:1", "proxy scheme \"ftp\": netprefs: invalid preference"},
  };
  for (const auto& c : cases) {
    Prefs p;
    p.proxy_mode = c.mode;
    p.proxy_url = c.url;
    base::Error err = p.Validate();
    EXPECT_EQ(err ? err.Text() : "", c.err) << c.mode << " " << c.url;
  }

  Prefs paused;
  paused.paused_incoming = true;
  paused.force_turn = true;
  EXPECT_EQ(Weakening(paused, Prefs{}),
            (std::vector<std::string>{"network.paused_incoming", "network.force_turn"}));
  Prefs custom;
  custom.proxy_mode = "custom";
  custom.proxy_url = "http://p:1";
  EXPECT_EQ(Weakening(custom, Prefs{}), std::vector<std::string>{"network.proxy"});
  Prefs custom2 = custom;
  custom2.proxy_url = "http://q:1";
  EXPECT_EQ(Weakening(custom, custom2), std::vector<std::string>{"network.proxy"});
  Prefs none_stale;
  none_stale.proxy_url = "http://x:1";
  EXPECT_TRUE(Weakening(Prefs{}, none_stale).empty());
  EXPECT_TRUE(Weakening(Prefs{}, paused).empty());

  const net::Url target = *net::ParseURL("https://edge.example:443/");
  auto fallback = [](const net::Url&) -> std::optional<net::Url> {
    return *net::ParseURL("http://sys:1/");
  };
  EXPECT_EQ(Str(custom.Proxy(fallback)(target)), "http://p:1/");
  Prefs bad = custom;
  bad.proxy_url = "http://p";
  EXPECT_EQ(bad.Proxy(fallback), nullptr);
  Prefs sys;
  sys.proxy_mode = "system";
  EXPECT_EQ(Str(sys.Proxy(fallback)(target)), "http://sys:1/");
  EXPECT_EQ(Prefs{}.Proxy(fallback), nullptr);

  SystemSource source = [] { return std::optional<net::Url>(*net::ParseURL("http://sys:2/")); };
  EXPECT_EQ(Str(custom.SignalProxy(source)), "http://p:1/");
  EXPECT_EQ(Str(bad.SignalProxy(source)), "none");
  EXPECT_EQ(Str(sys.SignalProxy(source)), "http://sys:2/");
  EXPECT_EQ(Str(sys.SignalProxy(nullptr)), "none");
  EXPECT_EQ(Str(Prefs{}.SignalProxy(source)), "none");
  EXPECT_EQ(custom.Strengthening(), Prefs{});
  EXPECT_EQ(paused.Strengthening(), paused);
}

// A store with a signer keyed like the settings' keyed signature, and an anchor in a fake key
// store with failure injection.
class NetprefsStoreTest : public ::testing::Test {
 protected:
  NetprefsStoreTest()
      : keys_(std::make_shared<FakeKeyStore>()), path_(dir_ / "cfg" / "network.json") {}

  static base::Result<std::vector<uint8_t>> Sign(std::span<const uint8_t> payload) {
    const std::vector<uint8_t> key(32, 3);
    std::string msg = "netprefs";
    msg.push_back('\0');
    msg.append(reinterpret_cast<const char*>(payload.data()), payload.size());
    auto mac = crypto::HmacSha256(key, crypto::AsBytes(msg));
    return std::vector<uint8_t>(mac.begin(), mac.end());
  }

  std::pair<std::unique_ptr<Store>, base::Error> Open(bool anchored = true) {
    std::vector<Option> opts{WithSigner(Sign)};
    if (anchored) opts.push_back(WithAnchor(KeystoreAnchor(keys_, "netprefs.gen")));
    return Store::Open(path_.string(), std::move(opts));
  }

  void SetAnchor(uint64_t gen, uint8_t flags) {
    std::vector<uint8_t> b(9);
    for (int i = 7; i >= 0; --i, gen >>= 8) b[i] = static_cast<uint8_t>(gen & 0xFF);
    b[8] = flags;
    keys_->Put("netprefs.gen", b);
  }
  uint64_t AnchorGen() const {
    auto b = keys_->Peek("netprefs.gen");
    uint64_t g = 0;
    for (size_t i = 0; i < 8 && i < b.size(); ++i) g = (g << 8) | b[i];
    return g;
  }

  std::string ReadFile() const {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  void WriteFile(std::string_view data) {
    fs::create_directories(path_.parent_path());
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << data;
  }
  // A correctly signed file of p at generation gen, written by a store of its own.
  void WriteSigned(const Prefs& p, uint64_t gen) {
    auto keys = std::make_shared<FakeKeyStore>();
    std::vector<uint8_t> b(9, 0);
    uint64_t g = gen - 1;
    for (int i = 7; i >= 0; --i, g >>= 8) b[i] = static_cast<uint8_t>(g & 0xFF);
    keys->Put("a", b);
    fs::remove(path_);
    auto [s, err] =
        Store::Open(path_.string(), {WithSigner(Sign), WithAnchor(KeystoreAnchor(keys, "a"))});
    ASSERT_FALSE(s->Update(p).second);
  }

  TempDir dir_;
  std::shared_ptr<FakeKeyStore> keys_;
  fs::path path_;
};

TEST_F(NetprefsStoreTest, NoFileNoAnchor) {
  auto [s, err] = Open();
  EXPECT_FALSE(err);
  EXPECT_EQ(s->Get(), Default());
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(NetprefsStoreTest, FileMissingWhileTheAnchorHoldsAGeneration) {
  SetAnchor(5, 1);
  auto [s, err] = Open();
  ASSERT_TRUE(err);
  EXPECT_THAT(err, testing::IsError(ErrVerification));
  EXPECT_EQ(ReasonOf(err), "file_missing");
  EXPECT_EQ(err.Text(), "netprefs: network.json failed verification (file_missing)");
  EXPECT_EQ(base::As<IntegrityError>(err)->cause, base::Error());
  EXPECT_TRUE(s->Get().paused_incoming);
  EXPECT_EQ(s->Get().proxy_mode, "none");
  EXPECT_EQ(AnchorGen(), 6u);
  EXPECT_NE(ReadFile().find("\"generation\": 6"), std::string::npos);
}

TEST_F(NetprefsStoreTest, WrittenFormAndRoundTrip) {
  auto [s, err] = Open();
  Prefs p;
  p.force_turn = true;
  p.proxy_mode = "custom";
  p.proxy_url = "http://p:1/?<&>";
  EXPECT_TRUE(s->Update(p).second);  // refused: query
  p.proxy_url = "http://p:1";
  auto [now, uerr] = s->Update(p);
  ASSERT_FALSE(uerr) << uerr.Text();
  EXPECT_EQ(now, p);
  const std::string text = ReadFile();
  EXPECT_TRUE(text.starts_with(
      "{\n  \"paused_incoming\": false,\n  \"force_turn\": true,\n  \"proxy_mode\": \"custom\",\n"
      "  \"proxy_url\": \"http://p:1\",\n  \"generation\": 1,\n  \"mac\": \""))
      << text;
  EXPECT_TRUE(text.ends_with("\"\n}\n"));
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto [again, oerr] = Open();
  EXPECT_FALSE(oerr) << oerr.Text();
  EXPECT_EQ(again->Get(), p);
  EXPECT_EQ(again->Get(), s->Get());
}

TEST_F(NetprefsStoreTest, MACChecks) {
  Prefs p;
  p.paused_incoming = true;
  p.proxy_mode = "custom";
  p.proxy_url = "http://p:1";
  WriteSigned(p, 1);
  const std::string good = ReadFile();
  const size_t at = good.find("\"mac\": \"") + 8;
  const std::string mac = good.substr(at, 64);
  struct Case {
    std::string name;
    std::string text;
    std::string reason;
  };
  std::string upper = mac;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string flipped = mac;
  flipped[0] = flipped[0] == 'a' ? 'b' : 'a';
  const Case cases[] = {
      {"as written", good, ""},
      {"upper-case MAC", std::string(good).replace(at, 64, upper), ""},
      {"odd digits", std::string(good).replace(at, 64, mac.substr(0, 63)), "mac_mismatch"},
      {"other MAC", std::string(good).replace(at, 64, flipped), "mac_mismatch"},
      {"no MAC", std::string(good).replace(at, 64, ""), "mac_missing"},
      {"reordered members",
       "{\"mac\":\"" + mac +
           "\",\"generation\":1,\"proxy_url\":\"http://p:1\",\"proxy_mode\":"
           "\"custom\",\"force_turn\":false,\"paused_incoming\":true,\"x\":1}",
       ""},
      {"flag changed",
       std::string(good).replace(good.find("\"force_turn\": false"), 19, "\"force_turn\": true "),
       "mac_mismatch"},
  };
  for (const auto& c : cases) {
    keys_->Put("netprefs.gen", {});  // no anchor generation
    WriteFile(c.text);
    auto [s, err] = Open();
    EXPECT_EQ(ReasonOf(err), c.reason) << c.name;
    if (c.reason.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
      EXPECT_EQ(s->Get(), p) << c.name;
    } else {
      // Salvaged flags kept, the proxy dropped, a fresh signed file written.
      EXPECT_THAT(err, testing::IsError(ErrVerification)) << c.name;
      EXPECT_TRUE(s->Get().paused_incoming) << c.name;
      EXPECT_EQ(s->Get().proxy_mode, "none") << c.name;
      auto [again, aerr] = Open();
      EXPECT_FALSE(aerr) << c.name << ": " << aerr.Text();
    }
  }
}

TEST_F(NetprefsStoreTest, DamagedFiles) {
  struct Case {
    std::string name;
    std::string text;
    std::string reason;
    Prefs want;
    std::string cause_prefix;
  };
  Prefs turn;
  turn.force_turn = true;
  const Case cases[] = {
      {"not JSON", "garbage", "corrupt", Prefs{}, "decode "},
      {"paused is a string",
       R"({"paused_incoming": "yes", "force_turn": true, "proxy_mode": "system"})", "corrupt", turn,
       "decode "},
      {"mode in other case",
       R"({"paused_incoming": false, "force_turn": true, "proxy_mode": "Custom", "proxy_url": "http://p:1"})",
       "invalid", turn, "check "},
  };
  for (const auto& c : cases) {
    WriteFile(c.text);
    auto [s, err] = Store::Open(path_.string());  // unsigned: the content alone decides
    EXPECT_EQ(ReasonOf(err), c.reason) << c.name;
    EXPECT_THAT(err, testing::IsError(ErrDamaged)) << c.name;
    EXPECT_EQ(s->Get(), c.want) << c.name;
    const IntegrityError* ie = base::As<IntegrityError>(err);
    ASSERT_NE(ie, nullptr);
    EXPECT_TRUE(ie->cause.Text().starts_with(c.cause_prefix + path_.string())) << ie->cause.Text();
    EXPECT_EQ(err.Text(), base::Sprintf("%v (%s): %v", ie->kind, ie->reason, ie->cause));
  }
  // An oversized file is unreadable: corrupt, nothing rewritten.
  WriteFile(std::string((1 << 20) + 1, ' '));
  auto [big, berr] = Open();
  EXPECT_EQ(ReasonOf(berr), "corrupt");
  EXPECT_EQ(fs::file_size(path_), (1u << 20) + 1);
  // A directory in its place: corrupt too.
  fs::remove(path_);
  fs::create_directory(path_);
  SetAnchor(2, 2);
  auto [d, derr] = Open();
  EXPECT_EQ(ReasonOf(derr), "corrupt");
  EXPECT_TRUE(d->Get().force_turn);
}

TEST_F(NetprefsStoreTest, Rollback) {
  Prefs old;
  old.force_turn = true;
  old.proxy_mode = "custom";
  old.proxy_url = "http://p:1";
  WriteSigned(old, 3);
  SetAnchor(7, 1);
  auto [s, err] = Open();
  EXPECT_EQ(ReasonOf(err), "rollback");
  EXPECT_THAT(err, testing::IsError(ErrVerification));
  Prefs want;
  want.paused_incoming = true;
  want.force_turn = true;
  EXPECT_EQ(s->Get(), want);
  EXPECT_EQ(AnchorGen(), 8u);
  EXPECT_NE(ReadFile().find("\"generation\": 8"), std::string::npos);
}

TEST_F(NetprefsStoreTest, AnchorRules) {
  // An anchor of 8 or 10 bytes counts as none; an unsigned-era file is brought under the anchor.
  for (size_t n : {8u, 10u}) {
    keys_->Put("netprefs.gen", std::vector<uint8_t>(n, 0xFF));
    WriteSigned(Prefs{}, 1);
    auto [s, err] = Open();
    EXPECT_FALSE(err) << n << ": " << err.Text();
  }
  auto [unsigned_store, uerr] = Store::Open(path_.string());
  fs::remove(path_);
  Prefs p;
  p.paused_incoming = true;
  ASSERT_FALSE(unsigned_store->Update(p).second);
  EXPECT_EQ(ReadFile().find("\"mac\""), std::string::npos);
  EXPECT_EQ(ReadFile().find("\"generation\""), std::string::npos);
  keys_->Put("netprefs.gen", std::vector<uint8_t>(9, 0));
  // Without a MAC the signed store reports it; an anchor load failure is reported after a
  // file that passes.
  auto [s1, e1] = Open();
  EXPECT_EQ(ReasonOf(e1), "mac_missing");
  const base::Error io = base::Error::New("vault locked");
  keys_->FailLoad("netprefs.gen", io);
  auto [s2, e2] = Open();
  EXPECT_EQ(ReasonOf(e2), "anchor_error");
  EXPECT_THAT(e2, testing::IsError(ErrDamaged));
  EXPECT_THAT(e2, testing::IsError(io));
  EXPECT_EQ(e2.Text(),
            "netprefs: damaged network.json (anchor_error): load netprefs.gen: vault locked");
  EXPECT_TRUE(s2->Get().paused_incoming);
  fs::remove(path_);
  auto [s3, e3] = Open();
  EXPECT_EQ(ReasonOf(e3), "anchor_error");
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(ReasonOf(base::Error::New("other")), "");
}

TEST_F(NetprefsStoreTest, SignerFailure) {
  WriteSigned(Prefs{}, 1);
  const std::string before = ReadFile();
  auto [s, err] = Store::Open(
      path_.string(), {WithSigner([](std::span<const uint8_t>) {
        return base::Result<std::vector<uint8_t>>(base::Fail(base::Error::New("no signing key")));
      })});
  EXPECT_EQ(ReasonOf(err), "sign_error");
  EXPECT_EQ(
      err.Text(),
      "netprefs: network.json failed verification (sign_error): sign preferences: no signing key");
  EXPECT_EQ(ReadFile(), before);
}

TEST_F(NetprefsStoreTest, AnchorSaveFailureRestoresTheOldPreferences) {
  auto [s, err] = Open();
  Prefs first;
  first.paused_incoming = true;
  ASSERT_FALSE(s->Update(first).second);
  EXPECT_EQ(AnchorGen(), 1u);
  const base::Error io = base::Error::New("vault full");
  keys_->FailSave("netprefs.gen", io);
  Prefs next;
  next.proxy_mode = "system";
  auto [now, uerr] = s->Update(next);
  EXPECT_THAT(uerr, testing::IsError(io));
  EXPECT_EQ(uerr.Text(), "save netprefs.gen: vault full");
  EXPECT_EQ(now, first);
  EXPECT_EQ(s->Get(), first);
  EXPECT_EQ(AnchorGen(), 1u);
  EXPECT_NE(ReadFile().find("\"generation\": 3"), std::string::npos);
  keys_->FailSave("netprefs.gen", {});
  auto [reopened, rerr] = Open();
  EXPECT_FALSE(rerr) << rerr.Text();
  EXPECT_EQ(reopened->Get(), first);
  // Validation failures change nothing and write nothing.
  const std::string before = ReadFile();
  Prefs bad;
  bad.proxy_mode = "custom";
  auto [kept, verr] = s->Update(bad);
  EXPECT_EQ(verr.Text(),
            "proxy address is empty for mode \"custom\": netprefs: invalid preference");
  EXPECT_EQ(kept, first);
  EXPECT_EQ(ReadFile(), before);
}

TEST(NetprefsSalvageTest, KeepsWhatDecodes) {
  EXPECT_EQ(internal::salvage("nope"), Default());
  EXPECT_EQ(internal::salvage("null"), Default());
  Prefs p = internal::salvage(
      R"({"paused_incoming": "x", "force_turn": true, "proxy_mode": "custom", "proxy_url": "http://p:1"})");
  EXPECT_FALSE(p.paused_incoming);
  EXPECT_TRUE(p.force_turn);
  EXPECT_EQ(p.proxy_mode, "custom");
  EXPECT_EQ(p.proxy_url, "http://p:1");
  // A pair that does not validate, or a member of the wrong type, drops the proxy.
  EXPECT_EQ(internal::salvage(R"({"proxy_mode": "custom", "proxy_url": ""})").proxy_mode, "none");
  EXPECT_EQ(internal::salvage(R"({"proxy_mode": "system", "proxy_url": 5})").proxy_mode, "none");
  EXPECT_EQ(internal::salvage(R"({"Proxy_Mode": "system"})").proxy_mode, "none");
  EXPECT_EQ(internal::salvage(R"({"proxy_mode": "system"})").proxy_mode, "system");
}

}  // namespace
}  // namespace kestrova::netprefs
