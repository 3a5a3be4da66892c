#include "desktop/accountclient/accountclient.h"

#include <gtest/gtest.h>

#include "base/task.h"
#include "desktop/accountclient/accountclient_internal.h"
#include "kep/b64u.h"
#include "testing/devservice/devservice.h"
#include "testing/error_matchers.h"

namespace kestrova::accountclient {
namespace {

using base::Context;
using testing::devservice::AccountAnswer;
using testing::devservice::DevService;

constexpr std::string_view kDeviceID = "100000006";

TEST(AllowedPathTest, Table) {
  struct Case {
    std::string path;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"/v1/account", true},
      {"/v1/teams", true},
      {"/v1/account/devices/123", true},
      {"/v1/teams/abc/members/x", true},
      {"/v1/account?x=1&y=2", true},
      {"/v1/teams/t?q=a:b", true},
      {"/v1/account/a!b", true},
      {"/v1/account/", false},
      {"/v1/teams/", false},
      {"/v1/accounts", false},
      {"/v1/teamsx/a", false},
      {"/v1/account//x", false},
      {"/v1/account/./x", false},
      {"/v1/account/../teams", false},
      {"/v1/account/x/..", false},
      {"/v1/account/%41", false},
      {"/v1/account/a b", false},
      {"/v1/account#x", false},
      {"/v1/account?a?b", false},
      {"/v1/account/a\\b", false},
      {"/v1/account/\x7f", false},
      {"/v1/account/\xc3\xa9", false},
      {"/v1/pki/challenge", false},
      {"v1/account", false},
      {"", false},
      {"/v1/account/" + std::string(500, 'a'), true},   // 512 bytes
      {"/v1/account/" + std::string(501, 'a'), false},  // 513 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(AllowedPath(c.path), c.allowed) << c.path;
}

TEST(RequestURITest, EscapesThePathLikeTheRequestLine) {
  EXPECT_EQ(internal::RequestURI("/v1/teams/a!b"), "/v1/teams/a%21b");
  EXPECT_EQ(internal::RequestURI("/v1/a*'()[]\"<>^`{|}"),
            "/v1/a%2A%27%28%29%5B%5D%22%3C%3E%5E%60%7B%7C%7D");
  EXPECT_EQ(internal::RequestURI("/v1/a-_.~$&+,:;=@"), "/v1/a-_.~$&+,:;=@");
  EXPECT_EQ(internal::RequestURI("/v1/account?x=!&y=%"), "/v1/account?x=!&y=%");
  EXPECT_EQ(internal::RequestURI("/v1/account?"), "/v1/account");
  EXPECT_EQ(internal::CleanPath("/a//b/./c/../d/"), "/a/b/d");
  EXPECT_EQ(internal::CleanPath("/.."), "/");
  EXPECT_EQ(internal::CleanPath(""), ".");
}

TEST(AnswerTest, APIErrorTakesCodeAndMessageOnlyWithACode) {
  struct Case {
    std::string body;
    std::string code, message;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"code":"rate_limited","message":"slow down"})", "rate_limited", "slow down"},
           {R"({"message":"slow down"})", "internal", ""},
           {R"({"code":"","message":"x"})", "internal", ""},
           {R"({"code":7,"message":"x"})", "internal", ""},
           {"not json", "internal", ""},
           {R"(["code"])", "internal", ""},
           {"", "internal", ""},
       }) {
    base::Error err = internal::MakeAPIError(429, c.body);
    const APIError* e = base::As<APIError>(err);
    ASSERT_NE(e, nullptr) << c.body;
    EXPECT_EQ(e->Status, 429);
    EXPECT_EQ(e->Code, c.code) << c.body;
    EXPECT_EQ(e->Message, c.message) << c.body;
    EXPECT_EQ(err.Text(), "accountclient: HTTP 429 " + c.code + ": " + c.message);
  }
}

TEST(AnswerTest, NonceMustBeStrictAndExactly32Bytes) {
  const std::string good = kep::EncodeB64u(crypto::Bytes(32, 7));
  EXPECT_THAT(internal::DecodeNonce(R"({"nonce":")" + good + R"(","expires":1.5})"),
              testing::HoldsValue(crypto::Bytes(32, 7)));
  EXPECT_THAT(
      internal::DecodeNonce(R"({"nonce":")" + kep::EncodeB64u(crypto::Bytes(31, 7)) + R"("})"),
      testing::IsError(ErrBadNonce));
  EXPECT_THAT(internal::DecodeNonce("{}"), testing::IsError(ErrBadNonce));
  for (std::string bad : {R"({"nonce":")" + good + R"(="})", std::string(R"({"nonce":5})"),
                          std::string("[]"), std::string("{")}) {
    auto r = internal::DecodeNonce(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Text().starts_with("accountclient: decode answer: ")) << r.error().Text();
  }
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto svc = DevService::New();
    ASSERT_TRUE(svc) << svc.error().Text();
    svc_ = std::move(*svc);
    ASSERT_OK(svc_->Start());
    svc_->RegisterDevice(kDeviceID, key_.Public());
    auto c = Client::New(svc_->BaseURL(), Auth(), nullptr, nullptr);
    ASSERT_TRUE(c) << c.error().Text();
    client_ = *c;
  }

  APIAuth Auth() { return {std::string(kDeviceID), Sign(), svc_->Pki().Roots()}; }
  Signer Sign() {
    return [key = key_](crypto::ByteView msg) -> base::Result<crypto::Bytes> {
      auto sig = key.Sign(msg);
      return crypto::Bytes(sig.begin(), sig.end());
    };
  }
  testing::devservice::AccountAPI& API() { return svc_->Accounts(); }
  // The last request the account API received.
  testing::devservice::AccountRequest Last() {
    auto all = API().Requests();
    EXPECT_FALSE(all.empty());
    return all.empty() ? testing::devservice::AccountRequest{} : all.back();
  }

  crypto::Ed25519Key key_ = crypto::Ed25519Key::Generate();
  std::unique_ptr<DevService> svc_;
  std::shared_ptr<Client> client_;
  Context ctx_;
};

TEST_F(ClientTest, SignedGetWithQueryAndBangVerifiesOverTheRequestLine) {
  API().Script("GET", "/v1/teams/a%21b?x=1&y=!", AccountAnswer::JSON(200, R"({"ok":true})"));
  auto r = client_->Do(ctx_, "GET", "/v1/teams/a!b?x=1&y=!", "", "");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->ContentType, "application/json");
  EXPECT_EQ(r->Body, R"({"ok":true})");
  auto req = Last();
  EXPECT_EQ(req.target, "/v1/teams/a%21b?x=1&y=!");
  EXPECT_EQ(req.device, kDeviceID) << req.auth_error;
  EXPECT_EQ(req.header.Get("User-Agent"), "kestrova-client");
  EXPECT_EQ(req.header.Get("Accept"), "application/json");
  EXPECT_FALSE(req.header.Has("Content-Type"));
  // The proof's form: exactly these three parts.
  const std::string auth = req.header.Get("KEP-Auth");
  ASSERT_EQ(auth.size(), std::string("id=100000006, nonce=, sig=").size() + 43 + 86) << auth;
  EXPECT_TRUE(auth.starts_with("id=100000006, nonce=")) << auth;
  // One nonce from the account resource, unsigned.
  auto all = API().Requests();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].path, testing::devservice::kAccountNoncePath);
  EXPECT_FALSE(all[0].header.Has("KEP-Auth"));
  EXPECT_EQ(all[0].header.Get("User-Agent"), "kestrova-client");
}

TEST_F(ClientTest, ProofsAreSingleUseAndCoverTheBody) {
  const std::string body = R"({"role":"member"})";
  API().Script("PUT", "/v1/teams/t/members/m", AccountAnswer::JSON(200, "{}"));
  auto r = client_->Do(ctx_, "PUT", "/v1/teams/t/members/m", body, "");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Status, 200);
  auto req = Last();
  EXPECT_EQ(req.device, kDeviceID) << req.auth_error;
  EXPECT_EQ(req.header.Get("Content-Type"), "application/json");
  // Every request takes its own nonce.
  ASSERT_TRUE(client_->Do(ctx_, "GET", "/v1/account", "", ""));
  EXPECT_EQ(API().Count(testing::devservice::kAccountNoncePath), 2u);
}

TEST_F(ClientTest, NonceResourcesGoUnsigned) {
  auto r = client_->Do(ctx_, "POST", "/v1/pki/challenge", "", "");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Status, 200);
  auto pkiReqs = svc_->Pki().Requests();
  ASSERT_EQ(pkiReqs.size(), 1u);
  EXPECT_FALSE(pkiReqs[0].header.Has("KEP-Auth"));
  auto n = client_->Do(ctx_, "POST", "/v1/account/nonce", "", "");
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(n->Status, 200);
  ASSERT_EQ(API().Requests().size(), 1u);
  EXPECT_FALSE(Last().header.Has("KEP-Auth"));
}

TEST_F(ClientTest, RequestBodyLimitIsCheckedBeforeAnyTraffic) {
  API().Script("PUT", "/v1/account/blob", AccountAnswer::JSON(200, "{}"));
  const std::string full(kMaxRequestBody, 'x');
  auto r = client_->Do(ctx_, "PUT", "/v1/account/blob", full, "application/octet-stream");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Status, 200);
  auto req = Last();
  EXPECT_EQ(req.body.size(), kMaxRequestBody);
  EXPECT_EQ(req.device, kDeviceID) << req.auth_error;
  EXPECT_EQ(req.header.Get("Content-Type"), "application/octet-stream");

  const size_t before = API().Requests().size();
  EXPECT_THAT(client_->Do(ctx_, "PUT", "/v1/account/blob", full + "x", ""),
              testing::IsError(ErrBodyTooLarge));
  EXPECT_EQ(API().Requests().size(), before);
}

TEST_F(ClientTest, RefusalsBeforeSending) {
  auto r = client_->Do(ctx_, "get", "/v1/account", "", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), R"(accountclient: method not allowed: "get")");
  EXPECT_THAT(r, testing::IsError(ErrMethodNotAllowed));
  r = client_->Do(ctx_, "HEAD", "/v1/account", "", "");
  EXPECT_THAT(r, testing::IsError(ErrMethodNotAllowed));
  r = client_->Do(ctx_, "GET", "/v1/account/", "", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), R"(accountclient: path not allowed: "/v1/account/")");
  EXPECT_THAT(client_->Do(ctx_, "GET", "/v1/pki/crl", "", ""), testing::IsError(ErrPathNotAllowed));
  EXPECT_TRUE(API().Requests().empty());
}

TEST_F(ClientTest, AnswerLimitIsCheckedWhileReading) {
  API().Script("GET", "/v1/account/big", AccountAnswer::JSON(200, std::string(kMaxAnswer, 'a')));
  API().Script("GET", "/v1/account/big",
               AccountAnswer::JSON(200, std::string(kMaxAnswer + 1, 'a')));
  auto r = client_->Do(ctx_, "GET", "/v1/account/big", "", "");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Body.size(), kMaxAnswer);
  r = client_->Do(ctx_, "GET", "/v1/account/big", "", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "accountclient: answer too large");
}

TEST_F(ClientTest, RedirectIsReturnedNotFollowed) {
  AccountAnswer redirect = AccountAnswer::JSON(302, "");
  redirect.headers = {{"Location", "/v1/account"}};
  API().Script("GET", "/v1/account/moved", redirect);
  API().Script("POST", "/v1/account/logout", redirect);
  auto r = client_->Do(ctx_, "GET", "/v1/account/moved", "", "");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Status, 302);
  EXPECT_EQ(API().Count("/v1/account"), 0u);
  // Through call it is an error answer.
  base::Error err = client_->Logout(ctx_);
  const APIError* e = base::As<APIError>(err);
  ASSERT_NE(e, nullptr) << err.Text();
  EXPECT_EQ(e->Status, 302);
  EXPECT_EQ(e->Code, "internal");
  EXPECT_EQ(API().Count("/v1/account"), 0u);
}

TEST_F(ClientTest, ErrorAnswersBecomeAPIErrorsThroughCall) {
  API().Script("POST", "/v1/account/logout",
               AccountAnswer::Error(429, "rate_limited", "try again later"));
  API().Script("POST", "/v1/account/logout", AccountAnswer::JSON(429, R"({"message":"no"})"));
  base::Error err = client_->Logout(ctx_);
  EXPECT_EQ(err.Text(), "accountclient: HTTP 429 rate_limited: try again later");
  err = client_->Logout(ctx_);
  EXPECT_EQ(err.Text(), "accountclient: HTTP 429 internal: ");
  EXPECT_OK(client_->Logout(ctx_));
}

TEST_F(ClientTest, First404OfTheAccountNonceSwitchesToTheChallengeForGood) {
  API().SetNonceResource(false);
  auto r = client_->Do(ctx_, "GET", "/v1/account", "", "");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Status, 401);  // no profile: but the proof verified
  EXPECT_EQ(Last().device, kDeviceID) << Last().auth_error;
  EXPECT_TRUE(client_->UsesChallengeNonces());
  API().SetNonceResource(true);
  ASSERT_TRUE(client_->Do(ctx_, "GET", "/v1/account", "", ""));
  EXPECT_EQ(Last().device, kDeviceID) << Last().auth_error;
  EXPECT_EQ(API().Count(testing::devservice::kAccountNoncePath), 1u);
  EXPECT_EQ(svc_->Pki().Count(testing::kPkiChallengePath), 2u);
}

TEST_F(ClientTest, RequestsRacingOnTheFirst404BothFallBack) {
  API().SetNonceResource(false);
  base::TaskGroup tasks;
  for (int i = 0; i < 2; ++i) {
    tasks.Go([this](const Context& ctx) -> base::Error {
      auto r = client_->Do(ctx, "GET", "/v1/account", "", "");
      if (!r) return r.error();
      return r->Status == 401 ? base::Error{} : base::Errorf("status %d", r->Status);
    });
  }
  EXPECT_OK(tasks.Wait());
  for (const auto& req : API().Requests()) {
    if (req.path == "/v1/account") {
      EXPECT_EQ(req.device, kDeviceID) << req.auth_error;
    }
  }
  EXPECT_EQ(API().Count("/v1/account"), 2u);
  EXPECT_TRUE(client_->UsesChallengeNonces());
}

TEST_F(ClientTest, A500FromTheNonceFailsTheRequestWithoutSwitching) {
  API().Script("POST", "/v1/account/nonce", AccountAnswer::JSON(500, "oops"));
  auto r = client_->Do(ctx_, "GET", "/v1/account", "", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "accountclient: KEP-Auth nonce: accountclient: HTTP 500 internal: ");
  EXPECT_FALSE(client_->UsesChallengeNonces());
  EXPECT_EQ(API().Count("/v1/account"), 0u);
  API().Script(
      "POST", "/v1/account/nonce",
      AccountAnswer::JSON(200, R"({"nonce":")" + kep::EncodeB64u(crypto::Bytes(31, 1)) + R"("})"));
  EXPECT_THAT(client_->Do(ctx_, "GET", "/v1/account", "", ""), testing::IsError(ErrBadNonce));
}

TEST_F(ClientTest, LinkSendsAProofOverTheChallenge) {
  const crypto::Bytes user(16, 0x42);
  API().SetProfile({{user, "ada@example.org", "Ada"}});
  auto r = client_->Link(ctx_, user, kDeviceID, "Ada's laptop", Sign());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->ID, kDeviceID);
  EXPECT_EQ(r->Name, "Ada's laptop");
  EXPECT_GT(r->LinkedAt, 0);
  auto links = API().Links();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].device, kDeviceID);
  auto req = Last();
  EXPECT_EQ(req.path, "/v1/account/devices/link");
  EXPECT_EQ(req.device, kDeviceID) << req.auth_error;
  EXPECT_TRUE(req.body.starts_with(R"({"name":"Ada's laptop","nonce":")")) << req.body;
}

TEST_F(ClientTest, LinkRefusals) {
  const crypto::Bytes user(16, 0x42);
  API().SetProfile({{user, "ada@example.org", "Ada"}});
  for (std::string name :
       {std::string(), std::string(65, 'a'), std::string("a\u200Fb"), std::string("a\nb")}) {
    EXPECT_THAT(client_->Link(ctx_, user, kDeviceID, name, Sign()),
                testing::IsError(ErrInvalidDeviceName));
  }
  EXPECT_EQ(svc_->Pki().Count(testing::kPkiChallengePath), 0u);
  EXPECT_TRUE(client_->Link(ctx_, user, kDeviceID, std::string(64, 'a'), Sign()));

  const size_t challenges = svc_->Pki().Count(testing::kPkiChallengePath);
  const size_t links = API().Count("/v1/account/devices/link");
  auto r = client_->Link(ctx_, crypto::Bytes(15, 1), kDeviceID, "laptop", Sign());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("accountclient: link: link signed bytes: "))
      << r.error().Text();
  EXPECT_EQ(svc_->Pki().Count(testing::kPkiChallengePath), challenges + 1);
  EXPECT_EQ(API().Count("/v1/account/devices/link"), links);

  Signer failing = [](crypto::ByteView) -> base::Result<crypto::Bytes> {
    return base::Fail(base::Error::New("key gone"));
  };
  r = client_->Link(ctx_, user, kDeviceID, "laptop", failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "accountclient: link: sign: key gone");
}

TEST_F(ClientTest, SignerFailureAbortsBeforeSending) {
  APIAuth auth = Auth();
  auth.Sign = [](crypto::ByteView) -> base::Result<crypto::Bytes> {
    throw std::runtime_error("boom");
  };
  auto c = Client::New(svc_->BaseURL(), auth, nullptr, nullptr);
  ASSERT_TRUE(c) << c.error().Text();
  auto r = (*c)->Do(ctx_, "GET", "/v1/account", "", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("accountclient: KEP-Auth: sign: ")) << r.error().Text();
  EXPECT_EQ(API().Count("/v1/account"), 0u);
}

TEST_F(ClientTest, UnsignedClientSendsNoProof) {
  API().SetRequireAuth(false);
  net::TlsConfig tls;
  tls.root_cas = svc_->Pki().Roots();
  auto c = Client::New(svc_->BaseURL() + "/", std::nullopt, &tls, nullptr);
  ASSERT_TRUE(c) << c.error().Text();
  auto r = (*c)->Do(ctx_, "GET", "/v1/account", "", "");
  ASSERT_TRUE(r) << r.error().Text();
  auto req = Last();
  EXPECT_FALSE(req.header.Has("KEP-Auth"));
  EXPECT_NE(req.header.Get("User-Agent"), "kestrova-client");
  EXPECT_EQ(API().Count(testing::devservice::kAccountNoncePath), 0u);
  EXPECT_THAT((*c)->AuthHeader(ctx_, "GET", "/v1/account"), testing::IsError(ErrNoAuth));
}

TEST_F(ClientTest, TransportFailureNamesMethodAndPath) {
  svc_->Close();
  auto r = client_->Do(ctx_, "POST", "/v1/account/nonce?x=1", "", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("accountclient: POST /v1/account/nonce: "))
      << r.error().Text();
}

TEST_F(ClientTest, AuthHeaderSignsGetsOfAbsolutePaths) {
  auto h = client_->AuthHeader(ctx_, "GET", "/v1/signal");
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_TRUE(h->Get("KEP-Auth").starts_with("id=100000006, nonce="));
  EXPECT_EQ(h->Get("User-Agent"), "kestrova-client");
  auto bad = client_->AuthHeader(ctx_, "POST", "/v1/signal");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            R"(accountclient: AuthHeader signs a GET of an absolute path, got POST "/v1/signal")");
  EXPECT_FALSE(client_->AuthHeader(ctx_, "GET", "v1/signal"));
  EXPECT_FALSE(client_->AuthHeader(ctx_, "GET", "/" + std::string(512, 'a')));
}

TEST_F(ClientTest, ACurrentIDIsAskedAtEveryRequest) {
  std::string id;
  APIAuth auth = Auth();
  auth.DeviceID.clear();
  auth.CurrentID = [&id] { return id; };
  auto c = Client::New(svc_->BaseURL(), auth, nullptr, nullptr);
  ASSERT_OK(c);
  API().Script("GET", "/v1/teams", AccountAnswer::JSON(200, R"({"ok":true})"));
  // Not enrolled yet: nothing to sign with.
  EXPECT_THAT((*c)->Do(ctx_, "GET", "/v1/teams", "", ""), testing::IsError(ErrAPIConfig));
  id = std::string(kDeviceID);
  ASSERT_OK((*c)->Do(ctx_, "GET", "/v1/teams", "", ""));
  EXPECT_EQ(Last().device, kDeviceID) << Last().auth_error;
}

TEST(NewTest, Refusals) {
  auto roots = std::make_shared<net::CertPool>();
  Signer sign = [](crypto::ByteView) -> base::Result<crypto::Bytes> { return crypto::Bytes(64); };
  for (std::string url : {"http://h", "https://", "https://h/x", "https://h?x", "https://u@h",
                          "https://h/?", "ftp://h", "::"}) {
    EXPECT_THAT(Client::New(url, APIAuth{"100000006", sign, roots}, nullptr, nullptr),
                testing::IsError(ErrBaseURL))
        << url;
  }
  EXPECT_TRUE(Client::New("https://h:8443", APIAuth{"100000006", sign, roots}, nullptr, nullptr));
  EXPECT_THAT(Client::New("https://h", APIAuth{"100000005", sign, roots}, nullptr, nullptr),
              testing::IsError(ErrAPIConfig));
  EXPECT_THAT(Client::New("https://h", APIAuth{"100000006", nullptr, roots}, nullptr, nullptr),
              testing::IsError(ErrAPIConfig));
  EXPECT_THAT(Client::New("https://h", std::nullopt, nullptr, nullptr),
              testing::IsError(ErrTLSRoots));
  net::TlsConfig tls;
  EXPECT_THAT(Client::New("https://h", std::nullopt, &tls, nullptr), testing::IsError(ErrTLSRoots));
  tls.root_cas = roots;
  tls.insecure_skip_verify = true;
  EXPECT_THAT(Client::New("https://h", std::nullopt, &tls, nullptr),
              testing::IsError(ErrInsecureTLS));
  EXPECT_TRUE(
      Client::New("https://h", std::nullopt, nullptr, std::make_shared<net::HttpTransport>()));
}

}  // namespace
}  // namespace kestrova::accountclient
