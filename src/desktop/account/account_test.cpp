#include "desktop/account/account.h"

#include <gtest/gtest.h>

#include <thread>

#include "desktop/account/account_internal.h"
#include "desktop/account/fake.h"
#include "kep/b64u.h"
#include "testing/devservice/devservice.h"
#include "testing/error_matchers.h"

namespace kestrova::account {
namespace {

using testing::devservice::AccountAnswer;
using testing::devservice::DevService;

constexpr std::string_view kDeviceID = "100000006";
constexpr std::string_view kOtherID = "123456786";

TEST(RulesTest, Widening) {
  struct Case {
    std::string method, path;
    std::optional<std::string> action;
  };
  for (const auto& c : std::vector<Case>{
           {"PUT", "/v1/account/contacts/c_1-x/devices", "account_share_contact"},
           {"GET", "/v1/account/contacts/c1/devices", std::nullopt},
           {"PUT", "/v1/account/contacts/c.1/devices", std::nullopt},
           {"PUT", "/v1/account/contacts//devices", std::nullopt},
           {"PUT", "/v1/teams/t1/devices/123", "account_share_team"},
           {"PUT", "/v1/teams/t1/devices/12a", std::nullopt},
           {"POST", "/v1/account/invites/accept", "account_accept_invite"},
           {"POST", "/v1/account/handoff/start", "account_sign_in"},
           {"POST", "/v1/account/handoff/approve", "account_approve_handoff"},
           {"POST", "/v1/account/stepup/start", "account_step_up"},
           {"POST", "/v1/account/stepup/start\n", std::nullopt},
           {"post", "/v1/account/stepup/start", std::nullopt},
       }) {
    EXPECT_EQ(internal::WideningAction(c.method, c.path), c.action) << c.method << " " << c.path;
  }
}

TEST(RulesTest, Sensitive) {
  struct Case {
    std::string method, path, body;
    bool sensitive;
  };
  const std::string own(kDeviceID), other(kOtherID);
  for (const auto& c : std::vector<Case>{
           {"GET", "/v1/account/export", "", true},
           {"DELETE", "/v1/account", "", true},
           {"GET", "/v1/account", "", false},
           {"DELETE", "/v1/account/passkeys/pk_1", "", true},
           {"POST", "/v1/account/passkeys/review", "", true},
           {"POST", "/v1/account/passkey/options", "", true},
           {"POST", "/v1/account/passkey/register", "", true},
           {"POST", "/v1/account/passkey/other", "", false},
           {"DELETE", "/v1/account/devices/" + own, "", false},
           {"DELETE", "/v1/account/devices/" + other, "", true},
           {"DELETE", "/v1/account/sessions/" + own, "", false},
           {"DELETE", "/v1/account/sessions/" + other, "", true},
           {"DELETE", "/v1/teams/t1", "", true},
           {"PUT", "/v1/teams/t1/members/m1", R"({"role":"owner"})", true},
           {"PUT", "/v1/teams/t1/members/m1", R"({"role":"admin","x":[1,2]})", false},
           {"PUT", "/v1/teams/t1/members/m1", R"({})", false},
           {"PUT", "/v1/teams/t1/members/m1", R"({"Role":"owner"})", false},
           {"PUT", "/v1/teams/t1/members/m1", R"({"role":"admin","n":1.5})", true},
           {"PUT", "/v1/teams/t1/members/m1", R"({"role":"admin","role":"admin"})", true},
           {"PUT", "/v1/teams/t1/members/m1", R"({"role":7})", true},
           {"PUT", "/v1/teams/t1/members/m1", "{", true},
           {"PUT", "/v1/teams/t1/members/m1", "[]", true},
           {"PUT", "/v1/teams/t1/members/m1", "", true},
           {"PUT", "/v1/teams/t1/members/m1",
            R"({"role":"admin","pad":")" + std::string(65536, 'a') + "\"}", true},
           {"POST", "/v1/account/email/start", R"({"purpose":"email_change"})", true},
           {"POST", "/v1/account/email/start", R"({"purpose":"step_up"})", true},
           {"POST", "/v1/account/email/start", R"({"purpose":"sign_in"})", false},
           {"POST", "/v1/account/email/start", R"({})", false},
           {"POST", "/v1/account/email/start", "nope", true},
           {"POST", "/v1/account/email/verify", "", true},
           {"GET", "/v1/account/email/verify", "", false},
       }) {
    EXPECT_EQ(internal::Sensitive(c.method, c.path, c.body, own), c.sensitive)
        << c.method << " " << c.path << " " << c.body.substr(0, 60);
  }
}

TEST(RulesTest, VerifyURL) {
  auto host = [](std::string_view h) { return h == "go.kestrova.test"; };
  struct Case {
    std::string url, requiredPath;
    bool accepted;
  };
  for (const auto& c : std::vector<Case>{
           {"https://go.kestrova.test/stepup#c=ABCD-EFGH", "/stepup", true},
           {"https://go.kestrova.test:443/stepup#c=ABCD-EFGH", "/stepup", false},
           {"https://go.kestrova.test:/stepup#c=ABCD-EFGH", "/stepup", false},
           {"https://go.kestrova.test/stepup?x=1#c=ABCD-EFGH", "/stepup", false},
           {"https://go.kestrova.test/stepup?#c=ABCD-EFGH", "/stepup", false},
           {"https://go.kestrova.test/other#c=ABCD-EFGH", "/stepup", false},
           {"https://go.kestrova.test/step%75p#c=ABCD-EFGH", "/stepup", false},
           {"https://go.kestrova.test/stepup#c=abcd-EFGH", "/stepup", false},
           {"https://go.kestrova.test/stepup#c=ABCD-EFGHI", "/stepup", false},
           {"https://go.kestrova.test/stepup", "/stepup", false},
           {"https://evil.test/stepup#c=ABCD-EFGH", "/stepup", false},
           {"https://u@go.kestrova.test/stepup#c=ABCD-EFGH", "/stepup", false},
           {"http://go.kestrova.test/stepup#c=ABCD-EFGH", "/stepup", false},
           {"https://go.kestrova.test/signin?h=1", "", true},
           {"https://go.kestrova.test:8443/anything?x#y", "", true},
           {"https://evil.test/signin", "", false},
           {"not a url", "", false},
       }) {
    EXPECT_EQ(internal::AcceptVerifyURL(c.url, c.requiredPath, host), c.accepted) << c.url;
  }
  EXPECT_TRUE(internal::AcceptVerifyURL("https://any.test/x", "", nullptr));
}

TEST(RulesTest, AvatarReferencesAndTypes) {
  EXPECT_TRUE(internal::ValidAvatarRef(std::string(43, 'a')));
  EXPECT_TRUE(internal::ValidAvatarRef(std::string(41, 'Z') + "-_"));
  EXPECT_FALSE(internal::ValidAvatarRef(std::string(42, 'a')));
  EXPECT_FALSE(internal::ValidAvatarRef(std::string(44, 'a')));
  EXPECT_FALSE(internal::ValidAvatarRef(std::string(42, 'a') + "\n"));
  EXPECT_FALSE(internal::ValidAvatarRef(std::string(42, 'a') + "="));
  EXPECT_EQ(internal::AvatarMime("\x89PNG\r\n"), "image/png");
  EXPECT_EQ(internal::AvatarMime("\xFF\xD8\xFF\xE0"), "image/jpeg");
  EXPECT_EQ(internal::AvatarMime("GIF89a"), "");
  EXPECT_EQ(internal::AvatarMime("\x89PN"), "");
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto svc = DevService::New();
    ASSERT_TRUE(svc) << svc.error().Text();
    dev_ = std::move(*svc);
    ASSERT_OK(dev_->Start());
    dev_->RegisterDevice(kDeviceID, key_.Public());
    auto c = accountclient::Client::New(
        dev_->BaseURL(),
        accountclient::APIAuth{std::string(kDeviceID), Sign(), dev_->Pki().Roots()}, nullptr,
        nullptr);
    ASSERT_TRUE(c) << c.error().Text();
    client_ = *c;
    MakeService(nullptr);
  }

  void MakeService(std::function<base::Error(const base::Context&)> syncer) {
    Config cfg;
    cfg.api = ClientAPI(client_);
    cfg.guard = guard_;
    cfg.emitter = emitter_;
    cfg.syncer = std::move(syncer);
    cfg.device_id = [] { return std::string(kDeviceID); };
    cfg.sign = Sign();
    cfg.open_url = [this](std::string_view url) {
      opened_.emplace_back(url);
      return base::Error{};
    };
    cfg.verify_host = [this](std::string_view h) { return h == dev_->Accounts().WebHost(); };
    auto s = Service::New(std::move(cfg));
    ASSERT_TRUE(s) << s.error().Text();
    svc_ = *s;
  }

  accountclient::Signer Sign() {
    return [key = key_](crypto::ByteView msg) -> base::Result<crypto::Bytes> {
      auto sig = key.Sign(msg);
      return crypto::Bytes(sig.begin(), sig.end());
    };
  }
  testing::devservice::AccountAPI& API() { return dev_->Accounts(); }
  void SignIn() { API().SetProfile({{user_, "ada@example.org", "Ada"}}); }

  crypto::Ed25519Key key_ = crypto::Ed25519Key::Generate();
  crypto::Bytes user_ = crypto::Bytes(16, 0x42);
  std::unique_ptr<DevService> dev_;
  std::shared_ptr<accountclient::Client> client_;
  std::shared_ptr<FakeGuard> guard_ = std::make_shared<FakeGuard>();
  std::shared_ptr<RecordingEmitter> emitter_ = std::make_shared<RecordingEmitter>();
  std::vector<std::string> opened_;
  std::shared_ptr<Service> svc_;
};

TEST_F(ServiceTest, NewNeedsTheRequiredParts) {
  Config cfg;
  EXPECT_THAT(Service::New(cfg), testing::IsError(ErrIncompleteConfig));
  cfg.api = ClientAPI(client_);
  cfg.guard = guard_;
  cfg.emitter = emitter_;
  cfg.device_id = [] { return std::string(kDeviceID); };
  EXPECT_THAT(Service::New(cfg), testing::IsError(ErrIncompleteConfig));  // no signer
  cfg.sign = Sign();
  EXPECT_TRUE(Service::New(cfg));
}

TEST_F(ServiceTest, FeedAppliesAccountMessages) {
  EXPECT_EQ(svc_->GetState().JSON(), R"({"available":false,"signed_in":false,"linked":false})");
  base::Queue<std::shared_ptr<const kep::Message>> q(8);
  auto st = std::make_shared<kep::AccountState>();
  st->SignedIn = true;
  st->User = kep::AccountUser{kep::B64u{user_}, "Ada", kep::B64u{crypto::Bytes(32, 1)}};
  st->Linked = true;
  st->Assurance = kep::AssurancePasskey;
  st->Expires = 1700000000;
  ASSERT_OK(q.Send(base::Context::Background(), st));
  auto ch = std::make_shared<kep::AccountChanged>();
  ch->Scope = kep::ScopeTeams;
  ch->Team = kep::B64u{crypto::Bytes(16, 2)};
  ASSERT_OK(q.Send(base::Context::Background(), ch));
  auto pr = std::make_shared<kep::Presence>();
  pr->RID = 3;
  pr->Full = true;
  pr->Devices = {{std::string(kOtherID), true, 0}, {std::string(kDeviceID), false, 99}};
  ASSERT_OK(q.Send(base::Context::Background(), pr));
  auto out = std::make_shared<kep::AccountState>();  // signed out: no user
  ASSERT_OK(q.Send(base::Context::Background(), out));
  ASSERT_OK(q.Send(base::Context::Background(), std::make_shared<kep::PresenceSync>()));
  q.Close();
  svc_->Feed(base::Context::Background(), q);

  const std::string userText = kep::EncodeB64u(user_);
  const std::string avatar = kep::EncodeB64u(crypto::Bytes(32, 1));
  auto events = emitter_->Events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].first, "account:state");
  EXPECT_EQ(events[0].second, R"({"available":true,"signed_in":true,"user_id":")" + userText +
                                  R"(","name":"Ada","avatar":")" + avatar +
                                  R"(","linked":true,"assurance":"passkey","expires":1700000000})");
  EXPECT_EQ(events[1].first, "account:changed");
  EXPECT_EQ(events[1].second,
            R"({"scope":"teams","team":")" + kep::EncodeB64u(crypto::Bytes(16, 2)) + "\"}");
  EXPECT_EQ(events[2].first, "account:presence");
  EXPECT_EQ(events[2].second, R"({"rid":3,"full":true,"devices":[{"id":")" + std::string(kOtherID) +
                                  R"(","online":true},{"id":")" + std::string(kDeviceID) +
                                  R"(","online":false,"last_seen":99}]})");
  EXPECT_EQ(events[3].second, R"({"available":true,"signed_in":false,"linked":false})");
  EXPECT_EQ(svc_->GetState().JSON(), events[3].second);
}

TEST_F(ServiceTest, RequestRefusesPathsBeforeAnyTraffic) {
  EXPECT_THAT(svc_->Request("POST", "/v1/pki/challenge", ""), testing::IsError(ErrPathNotAllowed));
  EXPECT_THAT(svc_->Request("GET", "/v1/account/", ""), testing::IsError(ErrPathNotAllowed));
  EXPECT_THAT(svc_->Request("POST", "/v1/account/devices/link", "{}"),
              testing::IsError(ErrUseLink));
  EXPECT_THAT(svc_->Request("POST", "/v1/account/devices/link?x=1", "{}"),
              testing::IsError(ErrUseLink));
  EXPECT_TRUE(API().Requests().empty());
}

TEST_F(ServiceTest, WideningRequestsAreRefusedDuringControl) {
  const std::string path = "/v1/account/contacts/c1/devices";
  API().Script("PUT", path, AccountAnswer::JSON(200, "{}"));
  guard_->SetControlActive(true);
  auto r = svc_->Request("PUT", path, "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "desktop account: refused during a remote session: " + ErrFakeControlActive.Text());
  EXPECT_THAT(r, testing::IsError(ErrRefused));
  EXPECT_THAT(r, testing::IsError(ErrFakeControlActive));
  EXPECT_EQ(API().Count(path), 0u);
  // GET on the same path is never checked.
  API().Script("GET", path, AccountAnswer::JSON(200, "[]"));
  auto g = svc_->Request("GET", path, "");
  ASSERT_TRUE(g) << g.error().Text();
  EXPECT_EQ(g->status, 200);
  EXPECT_EQ(g->body, "[]");
  EXPECT_EQ(guard_->Asked(), std::vector<std::string>{"account_share_contact"});

  guard_->SetControlActive(false);
  auto ok = svc_->Request("PUT", path, "{}");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->JSON(), R"({"status":200,"body":"{}"})");
}

TEST_F(ServiceTest, OwnDeviceDeletionIsNotSensitive) {
  guard_->SetControlActive(true);
  auto own = svc_->Request("DELETE", "/v1/account/devices/" + std::string(kDeviceID), "");
  ASSERT_TRUE(own) << own.error().Text();
  EXPECT_EQ(own->status, 404);  // not linked: the service's answer goes to the page
  EXPECT_TRUE(guard_->Asked().empty());
  auto other = svc_->Request("DELETE", "/v1/account/devices/" + std::string(kOtherID), "");
  EXPECT_THAT(other, testing::IsError(ErrRefused));
  EXPECT_EQ(guard_->Asked(), std::vector<std::string>{"account_sensitive"});
}

TEST_F(ServiceTest, StepUpSignInPageIsRememberedAndOpenedOnlyExactly) {
  EXPECT_THAT(svc_->OpenBrowser("https://go.kestrova.test/stepup#c=ABCD-EFGH"),
              testing::IsError(ErrNotSignInPage));
  auto r = svc_->Request("POST", "/v1/account/stepup/start", "");
  ASSERT_TRUE(r) << r.error().Text();
  const std::string url = svc_->VerifyURL();
  ASSERT_TRUE(url.starts_with("https://go.kestrova.test/stepup#c=")) << url << " " << r->body;
  std::string off = url;
  off.back() = off.back() == 'A' ? 'B' : 'A';
  EXPECT_THAT(svc_->OpenBrowser(off), testing::IsError(ErrNotSignInPage));
  EXPECT_OK(svc_->OpenBrowser(url));
  EXPECT_OK(svc_->OpenBrowser(url));  // opening keeps it
  EXPECT_EQ(opened_, (std::vector<std::string>{url, url}));

  // A start whose page fails a check clears the remembered one.
  API().Script(
      "POST", "/v1/account/stepup/start",
      AccountAnswer::JSON(200, R"({"verify_url":"https://go.kestrova.test/stepup#c=abcd-EFGH"})"));
  ASSERT_TRUE(svc_->Request("POST", "/v1/account/stepup/start", ""));
  EXPECT_EQ(svc_->VerifyURL(), "");
  EXPECT_THAT(svc_->OpenBrowser(url), testing::IsError(ErrNotSignInPage));

  // A handoff page needs no particular path; a non-200 start leaves it unchanged.
  ASSERT_TRUE(svc_->Request("POST", "/v1/account/handoff/start", ""));
  const std::string handoff = svc_->VerifyURL();
  EXPECT_TRUE(handoff.starts_with("https://go.kestrova.test/signin?h=")) << handoff;
  API().Script("POST", "/v1/account/handoff/start", AccountAnswer::Error(429, "rate_limited", ""));
  auto limited = svc_->Request("POST", "/v1/account/handoff/start", "");
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429);
  EXPECT_EQ(svc_->VerifyURL(), handoff);
}

TEST_F(ServiceTest, OpenBrowserWithoutBrowser) {
  Config cfg;
  cfg.api = ClientAPI(client_);
  cfg.guard = guard_;
  cfg.emitter = emitter_;
  cfg.device_id = [] { return std::string(kDeviceID); };
  cfg.sign = Sign();
  auto s = Service::New(cfg);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Request("POST", "/v1/account/handoff/start", ""));
  EXPECT_THAT((*s)->OpenBrowser((*s)->VerifyURL()), testing::IsError(ErrNoBrowser));
}

TEST_F(ServiceTest, Avatars) {
  auto b64 = [](std::string_view s) { return crypto::EncodeStdBase64(crypto::AsBytes(s)); };
  EXPECT_THAT(svc_->PutAvatar(b64("GIF89a....")), testing::IsError(ErrAvatarType));
  EXPECT_THAT(svc_->PutAvatar(""), testing::IsError(ErrBadAvatar));
  EXPECT_THAT(svc_->PutAvatar("iVBORx=="), testing::IsError(ErrBadAvatar));  // trailing bits
  std::string png = "\x89PNG" + std::string(kMaxAvatar - 4, 'p');
  EXPECT_THAT(svc_->PutAvatar(b64(png + "x")), testing::IsError(ErrBadAvatar));
  EXPECT_THAT(svc_->PutAvatar(std::string(349532, 'A')), testing::IsError(ErrAvatarTooLarge));
  EXPECT_TRUE(API().Requests().empty());

  auto put = svc_->PutAvatar(b64(png));
  ASSERT_TRUE(put) << put.error().Text();
  EXPECT_EQ(put->status, 200);
  auto last = API().Requests().back();
  EXPECT_EQ(last.header.Get("Content-Type"), "image/png");
  EXPECT_EQ(last.body, png);
  const std::string ref = kep::EncodeB64u(crypto::Sha256(crypto::AsBytes(png)));
  EXPECT_EQ(put->body, R"({"avatar":")" + ref + "\"}");

  auto got = svc_->GetAvatar(ref);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->mime, "image/png");
  EXPECT_EQ(got->data, b64(png));

  auto missing = svc_->GetAvatar(std::string(43, 'a'));
  ASSERT_TRUE(missing) << missing.error().Text();
  EXPECT_EQ(missing->JSON(), R"({"status":404,"mime":"","data":""})");
  for (std::string bad :
       {std::string(42, 'a'), std::string(44, 'a'), std::string(43, 'a') + "\n"}) {
    EXPECT_THAT(svc_->GetAvatar(bad), testing::IsError(ErrBadAvatarRef));
  }
  AccountAnswer gif;
  gif.content_type = "image/png";
  gif.body = "GIF89a";
  API().Script("GET", "/v1/account/avatars/" + std::string(43, 'b'), gif);
  EXPECT_THAT(svc_->GetAvatar(std::string(43, 'b')), testing::IsError(ErrNoPicture));
}

TEST_F(ServiceTest, LinkThisDeviceAfterConfirmation) {
  SignIn();
  EXPECT_OK(svc_->LinkThisDevice("Ada's laptop"));
  auto links = API().Links();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].device, kDeviceID);
  EXPECT_EQ(links[0].name, "Ada's laptop");
  EXPECT_EQ(links[0].user_id, user_);
  EXPECT_EQ(guard_->Asked(), (std::vector<std::string>{"account_link", "account_link"}));
  EXPECT_EQ(guard_->Confirmations(), std::vector<std::string>{"ada@example.org"});
}

TEST_F(ServiceTest, LinkThisDeviceRefusals) {
  SignIn();
  EXPECT_THAT(svc_->LinkThisDevice(std::string(65, 'a')), testing::IsError(ErrInvalidDeviceName));
  EXPECT_THAT(svc_->LinkThisDevice("a\u202Eb"), testing::IsError(ErrInvalidDeviceName));
  EXPECT_TRUE(API().Requests().empty());

  guard_->SetControlActive(true);
  EXPECT_THAT(svc_->LinkThisDevice("laptop"), testing::IsError(ErrRefused));
  EXPECT_TRUE(API().Requests().empty());
  guard_->SetControlActive(false);

  API().Script("GET", "/v1/account",
               AccountAnswer::JSON(200, R"({"id":")" + kep::EncodeB64u(user_) + R"("})"));
  base::Error err = svc_->LinkThisDevice("laptop");
  EXPECT_EQ(err.Text(), "desktop account: profile unavailable (HTTP 200)");
  API().Script("GET", "/v1/account",
               AccountAnswer::JSON(200, R"({"id":")" + kep::EncodeB64u(crypto::Bytes(15, 1)) +
                                            R"(","email":"a@b"})"));
  EXPECT_THAT(svc_->LinkThisDevice("laptop"), testing::IsError(ErrProfileUnavailable));
  API().SetProfile(std::nullopt);
  err = svc_->LinkThisDevice("laptop");
  EXPECT_EQ(err.Text(), "desktop account: profile unavailable (HTTP 401)");
  SignIn();

  guard_->SetConfirm(false);
  err = svc_->LinkThisDevice("laptop");
  EXPECT_EQ(err.Text(), "desktop account: not confirmed: " + ErrFakeNotConfirmed.Text());
  guard_->SetConfirm(true);

  // Control starts while the user is confirming: the second check refuses the link.
  guard_->OnConfirm([this] { guard_->SetControlActive(true); });
  EXPECT_THAT(svc_->LinkThisDevice("laptop"), testing::IsError(ErrRefused));
  EXPECT_EQ(API().Count("/v1/account/devices/link"), 0u);
  EXPECT_TRUE(API().Links().empty());
}

TEST_F(ServiceTest, SyncPresence) {
  EXPECT_THAT(svc_->SyncPresence(), testing::IsError(ErrNoSignaling));
  int calls = 0;
  MakeService([&](const base::Context& ctx) {
    ++calls;
    EXPECT_TRUE(ctx.Deadline().has_value());
    return base::Error{};
  });
  EXPECT_OK(svc_->SyncPresence());
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace kestrova::account
