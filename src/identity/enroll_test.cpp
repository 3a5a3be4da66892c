#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/clock.h"
#include "base/context.h"
#include "base/format.h"
#include "identity/apiclient.h"
#include "identity/device.h"
#include "identity/edgetls.h"
#include "identity/enroll_internal.h"
#include "identity/ephemeral.h"
#include "identity/files.h"
#include "identity/keystore/keystore.h"
#include "identity/pkiworld_test.h"
#include "kep/auth.h"
#include "kep/b64u.h"
#include "kep/cert.h"
#include "kep/codes.h"
#include "kep/id.h"
#include "kep/jcs.h"
#include "kep/msgcodec.h"
#include "platform/crypto/x509.h"
#include "platform/sealer/fake.h"
#include "testing/child_process.h"
#include "testing/error_matchers.h"
#include "testing/fakepki.h"
#include "testing/temp_dir.h"

namespace kestrova::identity {
namespace {

namespace fs = std::filesystem;
using testing::FakePki;
using testing::IssueOptions;
using testing::PkiAnswer;
using testing::PkiScript;

using testworld::kDay;
using testworld::kPlatform;
using testworld::kVersion;
using testworld::PkiWorld;
using testworld::ReadText;

// ---- Service errors

TEST(ServerErrorTest, TextFieldsAndBounds) {
  base::Error err =
      serverError(429, R"({"code":"rate_limited","message":"slow down","extra":[1.5]})", "120");
  EXPECT_EQ(err.Text(), "identity: server answered 429 \"rate_limited\": \"slow down\"");
  const ServerError* se = base::As<ServerError>(base::Errorf("identity: renew: %w", err));
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Status, 429);
  EXPECT_EQ(se->Code, "rate_limited");
  EXPECT_EQ(se->Message, "slow down");
  EXPECT_EQ(se->RetryAfter, base::seconds(120));

  // Long texts are cut to 64 and 256 bytes.
  const std::string longCode(100, 'c'), longMessage(300, 'm');
  base::Error cut =
      serverError(503, R"({"code":")" + longCode + R"(","message":")" + longMessage + "\"}", "");
  se = base::As<ServerError>(cut);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Code, std::string(64, 'c'));
  EXPECT_EQ(se->Message, std::string(256, 'm'));
  EXPECT_EQ(se->RetryAfter, base::Duration::zero());

  // A body that is not the error object gives no texts.
  for (std::string_view body : {"", "<html>busy</html>", "[1]", R"({"code":5,"message":"m"})",
                                R"({"code":"c","message":true})", "\"text\""}) {
    base::Error plain = serverError(502, body, "");
    se = base::As<ServerError>(plain);
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->Code, "") << body;
    EXPECT_EQ(se->Message, "") << body;
  }
  EXPECT_EQ(serverError(404, "", "").Text(), R"(identity: server answered 404 "": "")");
  // Texts are quoted, so a hostile message cannot forge lines of a log.
  EXPECT_EQ(serverError(400, R"({"code":"x\ny","message":"a\"b"})", "").Text(),
            R"(identity: server answered 400 "x\ny": "a\"b")");
}

TEST(ServerErrorTest, RetryAfterIntegerFormOnly) {
  struct Case {
    std::string_view header;
    int64_t seconds;
  } cases[] = {
      {"120", 120}, {" 120\t", 120},
      {"1", 1},     {"86400", 86400},
      {"007", 7},   {"0", 0},
      {"86401", 0}, {"99999999999999999999999", 0},
      {"-5", 0},    {"+5", 0},
      {"1.5", 0},   {"12 0", 0},
      {"", 0},      {"Wed, 21 Oct 2015 07:28:00 GMT", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseRetryAfter(c.header), base::seconds(c.seconds)) << c.header;
  }
}

// ---- Bodies

TEST(EnrollBodiesTest, RequestsInFixedOrder) {
  enrollRequest r{.csr = "Y3Ny",
                  .nonce = "bm9uY2U",
                  .nonceSig = "c2ln",
                  .platform = "linux",
                  .appVersion = "1.4.2"};
  EXPECT_EQ(encodeEnrollRequest(r),
            R"({"csr":"Y3Ny","nonce":"bm9uY2U","nonce_sig":"c2ln","platform":"linux",)"
            R"("app_version":"1.4.2"})");
  r.ephemeral = true;
  EXPECT_EQ(encodeEnrollRequest(r),
            R"({"csr":"Y3Ny","nonce":"bm9uY2U","nonce_sig":"c2ln","platform":"linux",)"
            R"("app_version":"1.4.2","ephemeral":true})");
  EXPECT_EQ(encodeRenewRequest({.id = "123456786", .nonce = "bg", .nonceSig = "cw"}),
            R"({"id":"123456786","nonce":"bg","nonce_sig":"cw"})");
}

TEST(EnrollBodiesTest, CertAnswerDecoding) {
  auto decode = [](std::string_view text, certResponse& out) {
    auto v = kep::parseJSONMode(text, true);
    return v ? decodeCertResponse(*v, out) : v.error();
  };
  certResponse r;
  ASSERT_FALSE(decode(R"({"id":"123456786","chain":["YQ","Yg"],"renew_after":1700000000000,)"
                      R"("ephemeral":true,"unknown":{"x":1.25}})",
                      r));
  EXPECT_EQ(r.id, "123456786");
  EXPECT_EQ(r.chain, (std::vector<std::string>{"YQ", "Yg"}));
  EXPECT_EQ(r.renewAfter, 1700000000000);
  EXPECT_TRUE(r.ephemeral);

  certResponse n;
  ASSERT_FALSE(decode(R"({"id":null,"renew_after":null})", n));
  EXPECT_EQ(n.id, "");
  EXPECT_EQ(n.renewAfter, 0);

  for (std::string_view bad :
       {R"({"id":123456786})", R"({"chain":"YQ"})", R"({"chain":["YQ",1]})",
        R"({"renew_after":"soon"})", R"({"renew_after":1.5})", R"({"ephemeral":1})", "[]"}) {
    certResponse x;
    EXPECT_TRUE(decode(bad, x)) << bad;
  }
}

// ---- Base URL

TEST(CheckRequestTest, OnlyHttpsHostAndPort) {
  net::Client client;
  EXPECT_EQ(checkRequest(nullptr, "https://pki.test").error().Text(), "nil HTTP client");
  struct Good {
    std::string_view url, prefix;
  } good[] = {
      {"https://pki.test", "https://pki.test"},
      {"https://pki.test/", "https://pki.test"},
      {"https://pki.test:8443", "https://pki.test:8443"},
      {"HTTPS://pki.test:8443/", "https://pki.test:8443"},
      {"https://[::1]:8443", "https://[::1]:8443"},
  };
  for (const Good& g : good) {
    auto prefix = checkRequest(&client, g.url);
    ASSERT_TRUE(prefix) << g.url << ": " << prefix.error().Text();
    EXPECT_EQ(*prefix, g.prefix);
  }
  for (std::string_view bad :
       {"http://pki.test", "wss://pki.test", "https://pki.test/v1", "https://pki.test//",
        "https://pki.test?x=1", "https://pki.test/?", "https://user@pki.test",
        "https://user:pw@pki.test", "https://pki.test#top", "https://", "https://:443", "pki.test",
        "/v1/pki"}) {
    auto prefix = checkRequest(&client, bad);
    ASSERT_FALSE(prefix) << bad;
    EXPECT_EQ(prefix.error().Text(), base::Sprintf("base URL %q must be https://host[:port]", bad));
  }
  auto unparsable = checkRequest(&client, "https://pki.test:port");
  ASSERT_FALSE(unparsable);
  EXPECT_TRUE(unparsable.error().Text().starts_with("base URL: ")) << unparsable.error().Text();
}

// ---- Certificate signing request

TEST(CreateCSRTest, EmptySubjectEd25519SignedBySigner) {
  crypto::Ed25519Key key = crypto::Ed25519Key::Generate();
  const auto pub = key.Public();
  auto der = createCSR(pub, [&](crypto::ByteView tbs) { return key.Sign(tbs); });
  ASSERT_TRUE(der) << der.error().Text();

  auto req = crypto::ParseCSR(*der);
  ASSERT_TRUE(req) << req.error().Text();
  EXPECT_EQ(req->version, 0);
  EXPECT_EQ(req->subject_attributes, 0);
  EXPECT_EQ(req->attributes, 0);
  EXPECT_TRUE(req->ed25519_key);
  EXPECT_EQ(req->ed25519_public_key, crypto::Bytes(pub.begin(), pub.end()));
  EXPECT_TRUE(req->ed25519_signature_ok);

  // A signer holding another key makes no request at all.
  crypto::Ed25519Key other = crypto::Ed25519Key::Generate();
  EXPECT_FALSE(createCSR(pub, [&](crypto::ByteView tbs) { return other.Sign(tbs); }));
  EXPECT_FALSE(createCSR(crypto::Bytes(31), [&](crypto::ByteView tbs) { return key.Sign(tbs); }));
}

// ---- Enrolment against the fake PKI

class EnrollTest : public ::testing::Test {
 protected:
  void SetUp() override { w_.Setup(); }
  PkiWorld w_;
};

TEST_F(EnrollTest, FirstEnrolmentWritesCertJsonWithAssignedID) {
  ASSERT_FALSE(w_.dev->Enrolled());
  base::Error err = w_.Enroll();
  ASSERT_FALSE(err) << err.Text();

  auto assigned = w_.pki->IDOf(w_.Pub());
  ASSERT_TRUE(assigned);
  EXPECT_TRUE(kep::ValidID(*assigned));
  EXPECT_EQ(w_.dev->ID(), *assigned);
  EXPECT_EQ(w_.dev->Chain().size(), 2u);
  const certFile stored = w_.StoredCert();
  EXPECT_EQ(stored.v, 1);
  EXPECT_EQ(stored.id, *assigned);
  ASSERT_EQ(stored.chain.size(), 2u);
  EXPECT_EQ(*kep::DecodeB64u(stored.chain[0]), w_.dev->Chain()[0]);
  // A 30-day certificate and no "renew_after": renewal after two thirds.
  EXPECT_EQ(w_.dev->RenewAfter(), w_.clock.Now() + 20 * kDay);
  EXPECT_EQ(w_.dev->NotAfter(), w_.clock.Now() + 30 * kDay);

  // The exchange: a challenge with no body, then the enrol request.
  auto reqs = w_.pki->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/v1/pki/challenge");
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].header.Get("Accept"), "application/json");
  EXPECT_FALSE(reqs[0].header.Has("Content-Type"));
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[1].path, "/v1/pki/enroll");
  EXPECT_EQ(reqs[1].header.Get("Accept"), "application/json");
  EXPECT_EQ(reqs[1].header.Get("Content-Type"), "application/json");
  auto body = kep::parseJSON(reqs[1].body);
  ASSERT_TRUE(body);
  EXPECT_EQ(kep::member(*body, "platform")->s, kPlatform);
  EXPECT_EQ(kep::member(*body, "app_version")->s, kVersion);
  EXPECT_EQ(kep::member(*body, "id"), nullptr);
}

TEST_F(EnrollTest, RequiredArgumentsAndBaseURLBeforeAnyRequest) {
  for (auto [platform, version] :
       {std::pair<std::string_view, std::string_view>{"", "1.0"}, {"linux", ""}}) {
    base::Error err = Enroll(*w_.dev, base::Context(), &*w_.client, w_.url, platform, version);
    EXPECT_EQ(err.Text(), "identity: enroll: platform and app version are required");
  }
  base::Error err = Enroll(*w_.dev, base::Context(), nullptr, w_.url, kPlatform, kVersion);
  EXPECT_EQ(err.Text(), "identity: enroll: nil HTTP client");
  for (const std::string& bad : {"http://" + w_.pki->Addr(), w_.url + "/v1", w_.url + "?a=b",
                                 "https://me@" + w_.pki->Addr(), w_.url + "#f"}) {
    err = Enroll(*w_.dev, base::Context(), &*w_.client, bad, kPlatform, kVersion);
    EXPECT_EQ(err.Text(),
              base::Sprintf("identity: enroll: base URL %q must be https://host[:port]", bad));
  }
  err = Renew(*w_.dev, base::Context(), &*w_.client, w_.url + "/x");
  EXPECT_EQ(err.Text(), base::Sprintf("identity: renew: base URL %q must be https://host[:port]",
                                      w_.url + "/x"));
  EXPECT_TRUE(w_.pki->Requests().empty());
  EXPECT_FALSE(w_.dev->Enrolled());
}

TEST_F(EnrollTest, ShortChallengeNonce) {
  w_.pki->Script(
      testing::kPkiChallengePath,
      {.answer = PkiAnswer{.body = R"({"nonce":")" + kep::EncodeB64u(crypto::Bytes(31, 7)) +
                                   R"(","expires":1})"}});
  base::Error err = w_.Enroll();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("identity: enroll: challenge nonce: ")) << err.Text();
  EXPECT_EQ(w_.pki->Count(testing::kPkiEnrollPath), 0u);
  EXPECT_FALSE(w_.dev->Enrolled());
}

TEST_F(EnrollTest, ServerErrorsReachTheCaller) {
  // 429 with Retry-After and an error body.
  w_.pki->Script(testing::kPkiEnrollPath,
                 {.answer = PkiAnswer::Error(429, "rate_limited", "slow down", "120")});
  base::Error err = w_.Enroll();
  EXPECT_EQ(err.Text(),
            "identity: enroll: identity: server answered 429 \"rate_limited\": \"slow down\"");
  const ServerError* se = base::As<ServerError>(err);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Status, 429);
  EXPECT_EQ(se->RetryAfter, base::seconds(120));

  // A failed challenge names its step.
  w_.pki->Script(testing::kPkiChallengePath,
                 {.answer = PkiAnswer::Error(503, "maintenance", "back soon", "86401")});
  err = w_.Enroll();
  EXPECT_EQ(err.Text(),
            "identity: enroll: challenge: identity: server answered 503 \"maintenance\": "
            "\"back soon\"");
  ASSERT_NE(base::As<ServerError>(err), nullptr);
  EXPECT_EQ(base::As<ServerError>(err)->RetryAfter, base::Duration::zero());

  // Redirects are answers, never followed; so is any status but 200.
  for (int status : {302, 201, 204}) {
    w_.pki->Script(testing::kPkiEnrollPath,
                   {.answer = status == 302 ? PkiAnswer::Redirect(302, w_.url + "/elsewhere")
                                            : PkiAnswer{.status = status}});
    err = w_.Enroll();
    se = base::As<ServerError>(err);
    ASSERT_NE(se, nullptr) << err.Text();
    EXPECT_EQ(se->Status, status);
  }
  EXPECT_EQ(w_.pki->Count(testing::kPkiEnrollPath), 4u);
  EXPECT_FALSE(w_.dev->Enrolled());
  EXPECT_FALSE(fs::exists(w_.tmp.path() / "id" / std::string(kCertFile)));
}

TEST_F(EnrollTest, AnswerSizeLimit) {
  w_.EnrolDirect("123456786");
  // One byte over the limit fails on the size; exactly the limit is read (and then fails to
  // decode, being no object).
  w_.pki->Script(testing::kPkiRenewPath, {.answer = PkiAnswer::Oversized(65537)});
  base::Error err = RenewSigned(*w_.dev, base::Context(), &*w_.client, w_.url);
  EXPECT_EQ(err.Text(), "identity: renew: POST /v1/pki/renew: response exceeds 65536 bytes");
  w_.pki->Script(testing::kPkiRenewPath, {.answer = PkiAnswer::Oversized(65536)});
  err = RenewSigned(*w_.dev, base::Context(), &*w_.client, w_.url);
  EXPECT_EQ(err.Text(),
            "identity: renew: POST /v1/pki/renew: decode response: cannot read string as an "
            "object");
  // The same limit applies to error answers.
  w_.pki->Script(testing::kPkiEnrollPath,
                 {.answer = PkiAnswer{.status = 500, .body = std::string(70000, 'x')}});
  err = w_.Enroll();
  EXPECT_EQ(err.Text(), "identity: enroll: POST /v1/pki/enroll: response exceeds 65536 bytes");
  EXPECT_EQ(w_.dev->ID(), "123456786");
}

TEST_F(EnrollTest, ChainLengthAndEntries) {
  w_.pki->Script(testing::kPkiEnrollPath, {.issue = {.extra_chain_certs = 3}});
  base::Error err = w_.Enroll();
  EXPECT_EQ(err.Text(),
            "identity: enroll: chain has 5 certificates: kep: certificate invalid: malformed");
  EXPECT_THAT(err, testing::IsError(kep::ErrCertMalformed));
  EXPECT_FALSE(w_.dev->Enrolled());

  // Four entries (leaf, Device CA, root, root) are accepted; two are kept.
  w_.pki->Script(testing::kPkiEnrollPath, {.issue = {.extra_chain_certs = 2}});
  err = w_.Enroll();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(w_.dev->Chain().size(), 2u);
  EXPECT_EQ(w_.StoredCert().chain.size(), 2u);
}

TEST_F(EnrollTest, AnswersThatAreRefused) {
  w_.EnrolDirect("123456786");
  const std::string before = ReadText(w_.tmp.path() / "id" / std::string(kCertFile));
  auto chain = w_.pki->Issue(w_.Pub(), "123456786");
  ASSERT_TRUE(chain);
  const std::string leaf = kep::EncodeB64u((*chain)[0]);
  const std::string ca = kep::EncodeB64u((*chain)[1]);
  // A certificate for another key, for the same ID.
  auto foreign = w_.pki->Issue(crypto::Ed25519Key::Generate().Public(), "123456786");
  ASSERT_TRUE(foreign);

  struct Case {
    std::string body;
    std::string want;
    base::Error sentinel;
  } cases[] = {
      {R"({"id":"123-456-786","chain":[")" + leaf + R"(",")" + ca + R"("]})",
       "identity: renew: response id \"123-456-786\": kep: invalid device ID", kep::ErrInvalidID},
      {R"({"id":"123456786","chain":[")" + leaf + R"("]})",
       "identity: renew: chain has 1 certificates: kep: certificate invalid: malformed",
       kep::ErrCertMalformed},
      {R"({"id":"123456786","chain":[")" + leaf + R"(","a+b"]})", "", kep::ErrInvalidB64u},
      {R"({"id":"123456786","chain":[")" + kep::EncodeB64u((*foreign)[0]) + R"(",")" + ca +
           R"("]})",
       "", kep::ErrSenderKeyMismatch},
      {R"({"id":"123456786","chain":[")" + leaf + R"(",")" + ca + R"("],"ephemeral":"yes"})",
       "identity: renew: POST /v1/pki/renew: decode response: member \"ephemeral\": cannot "
       "read string as boolean",
       base::Error()},
  };
  for (const Case& c : cases) {
    w_.pki->Script(testing::kPkiRenewPath, {.answer = PkiAnswer{.body = c.body}});
    base::Error err = RenewSigned(*w_.dev, base::Context(), &*w_.client, w_.url);
    ASSERT_TRUE(err) << c.body;
    if (!c.want.empty()) {
      EXPECT_EQ(err.Text(), c.want);
    }
    if (c.sentinel) {
      EXPECT_THAT(err, testing::IsError(c.sentinel));
    }
  }
  // Nothing was kept.
  EXPECT_EQ(ReadText(w_.tmp.path() / "id" / std::string(kCertFile)), before);
  EXPECT_EQ(w_.dev->Chain()[0], (*kep::DecodeB64u(w_.StoredCert().chain[0])));
}

TEST_F(EnrollTest, DifferentIDIsRefusedAndTheOldCertificateKept) {
  ASSERT_FALSE(w_.Enroll());
  const std::string id = w_.dev->ID();
  const auto chain = w_.dev->Chain();
  const std::string other = id == "987654329" ? "123456786" : "987654329";

  w_.pki->Script(testing::kPkiEnrollPath, {.issue = {.id = other}});
  base::Error err = w_.Enroll();
  EXPECT_EQ(err.Text(), base::Sprintf("identity: enroll: got %s, this key is bound to %s: "
                                      "identity: server returned a different device ID",
                                      other, id));
  EXPECT_THAT(err, testing::IsError(ErrIDMismatch));
  EXPECT_EQ(w_.dev->ID(), id);
  EXPECT_EQ(w_.dev->Chain(), chain);
  EXPECT_EQ(w_.StoredCert().id, id);
}

TEST_F(EnrollTest, ExpiredCertificateReEnrolsForTheSameID) {
  w_.EnrolDirect("123456786");
  w_.clock.Advance(31 * kDay);
  ASSERT_LT(w_.dev->NotAfter(), w_.clock.Now());

  // The request names no ID, but an answer with another ID is refused.
  w_.pki->Script(testing::kPkiEnrollPath, {.issue = {.id = "987654329"}});
  base::Error err = w_.Enroll();
  EXPECT_THAT(err, testing::IsError(ErrIDMismatch));
  auto reqs = w_.pki->Requests();
  auto body = kep::parseJSON(reqs.back().body);
  ASSERT_TRUE(body);
  EXPECT_EQ(kep::member(*body, "id"), nullptr);

  err = w_.Enroll();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(w_.dev->ID(), "123456786");
  EXPECT_GT(w_.dev->NotAfter(), w_.clock.Now());
}

TEST_F(EnrollTest, EndedEphemeralDeviceIsRefusedWithoutRequest) {
  w_.EnrolDirect("123456786", {.lifetime = base::hours(8)}, /*ephemeral=*/true);
  ASSERT_TRUE(w_.dev->Ephemeral());
  // 61 s before the end it may still enrol (the service decides).
  w_.clock.Advance(base::hours(8) - base::seconds(61));
  w_.pki->Script(testing::kPkiEnrollPath, {.answer = PkiAnswer::Error(403, "ephemeral", "no")});
  base::Error err = w_.Enroll();
  ASSERT_NE(base::As<ServerError>(err), nullptr) << err.Text();
  const size_t requests = w_.pki->Requests().size();

  w_.clock.Advance(base::seconds(31));  // ends in 30 s
  err = w_.Enroll();
  EXPECT_EQ(err.Text(), base::Sprintf("identity: enroll: 123456786 ended at %s: identity: "
                                      "ephemeral device expired",
                                      base::FormatRFC3339(w_.dev->NotAfter())));
  EXPECT_THAT(err, testing::IsError(ErrEphemeralExpired));
  EXPECT_EQ(w_.pki->Requests().size(), requests);
  EXPECT_EQ(w_.dev->ID(), "123456786");
}

TEST_F(EnrollTest, RenewSignedKeepsIDAndReplacesCertificate) {
  w_.EnrolDirect("123456786");
  const auto oldChain = w_.dev->Chain();
  w_.clock.Advance(21 * kDay);
  base::Error err = RenewSigned(*w_.dev, base::Context(), &*w_.client, w_.url);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(w_.dev->ID(), "123456786");
  EXPECT_NE(w_.dev->Chain(), oldChain);
  EXPECT_EQ(w_.dev->NotAfter(), w_.clock.Now() + 30 * kDay);
  EXPECT_EQ(*kep::DecodeB64u(w_.StoredCert().chain[0]), w_.dev->Chain()[0]);

  auto reqs = w_.pki->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/v1/pki/challenge");
  EXPECT_EQ(reqs[1].path, "/v1/pki/renew");
  EXPECT_EQ(reqs[1].header.Get("Content-Type"), "application/json");
  auto body = kep::parseJSON(reqs[1].body);
  ASSERT_TRUE(body);
  EXPECT_EQ(kep::member(*body, "id")->s, "123456786");

  // The service may not move the key to another ID on renewal either.
  w_.pki->Script(testing::kPkiRenewPath, {.issue = {.id = "987654329"}});
  err = RenewSigned(*w_.dev, base::Context(), &*w_.client, w_.url);
  EXPECT_THAT(err, testing::IsError(ErrIDMismatch));
  EXPECT_EQ(w_.dev->ID(), "123456786");
}

TEST_F(EnrollTest, RenewOverMutualTLS) {
  auto edge = EdgeClient(w_.dev, "127.0.0.1", nullptr);
  ASSERT_TRUE(edge) << edge.error().Text();
  base::Error err = Renew(*w_.dev, base::Context(), &*edge, w_.url);
  EXPECT_EQ(err.Text(), "identity: renew: identity: device is not enrolled");
  EXPECT_TRUE(w_.pki->Requests().empty());

  w_.EnrolDirect("123456786");
  const auto oldChain = w_.dev->Chain();
  w_.clock.Advance(kDay);
  err = Renew(*w_.dev, base::Context(), &*edge, w_.url);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_NE(w_.dev->Chain(), oldChain);
  EXPECT_EQ(w_.dev->ID(), "123456786");
  auto reqs = w_.pki->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/pki/renew");
  EXPECT_TRUE(reqs[0].client_certificate);
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_FALSE(reqs[0].header.Has("Content-Type"));
  EXPECT_EQ(reqs[0].header.Get("Accept"), "application/json");
}

// ---- The fake service's own checks (what makes the tests above meaningful)

TEST_F(EnrollTest, FakeServiceChecksNoncesProofsAndCertificates) {
  auto postRaw = [&](std::string_view path, const std::string* body) {
    return post(base::Context(), *w_.client, w_.url + std::string(path), body,
                [](const kep::jsonValue&) { return base::Error(); });
  };
  auto status = [](const base::Error& err) {
    const ServerError* se = base::As<ServerError>(err);
    return se ? se->Status : 0;
  };
  auto freshNonce = [&] {
    challenge ch;
    base::Error err = post(base::Context(), *w_.client, w_.url + "/v1/pki/challenge", nullptr,
                           [&](const kep::jsonValue& v) { return decodeChallenge(v, ch); });
    EXPECT_FALSE(err) << err.Text();
    return ch.nonce;
  };
  crypto::Ed25519Key key = crypto::Ed25519Key::Generate();
  auto csr = createCSR(key.Public(), [&](crypto::ByteView tbs) { return key.Sign(tbs); });
  ASSERT_TRUE(csr);
  auto enrolBody = [&](const std::string& nonce, const crypto::Ed25519Key& signer) {
    auto msg = kep::EnrollSignedBytes(*kep::DecodeB64u(nonce), *csr);
    return encodeEnrollRequest({.csr = kep::EncodeB64u(*csr),
                                .nonce = nonce,
                                .nonceSig = kep::EncodeB64u(signer.Sign(*msg)),
                                .platform = "linux",
                                .appVersion = "1"});
  };

  std::string nonce = freshNonce();
  std::string body = enrolBody(nonce, crypto::Ed25519Key::Generate());
  EXPECT_EQ(status(postRaw("/v1/pki/enroll", &body)), 403);  // proof by another key
  body = enrolBody(nonce, key);
  EXPECT_EQ(status(postRaw("/v1/pki/enroll", &body)), 403);  // the nonce was used
  nonce = freshNonce();
  w_.clock.Advance(base::minutes(6));
  body = enrolBody(nonce, key);
  EXPECT_EQ(status(postRaw("/v1/pki/enroll", &body)), 403);  // expired
  body = enrolBody(freshNonce(), key);
  EXPECT_FALSE(postRaw("/v1/pki/enroll", &body));
  ASSERT_TRUE(w_.pki->IDOf(key.Public()));

  // Renewal: signed for an unknown device, or with no client certificate at all.
  body = encodeRenewRequest({.id = "987654329", .nonce = freshNonce(), .nonceSig = "AA"});
  EXPECT_EQ(status(postRaw("/v1/pki/renew", &body)), 404);
  EXPECT_EQ(status(postRaw("/v1/pki/renew", nullptr)), 401);
  EXPECT_FALSE(w_.pki->Requests().back().client_certificate);

  // Transport failures name the step and the path.
  w_.pki->Close();
  base::Error err = w_.Enroll();
  EXPECT_TRUE(err.Text().starts_with("identity: enroll: challenge: POST /v1/pki/challenge: "))
      << err.Text();
}

// ---- The process-wide ephemeral request (checked in fresh processes, as it is never undone)

KESTROVA_TEST_CHILD(enroll_ephemeral_member) {
  const bool useEphemeral = testing::ChildArgs().at(0) == "ephemeral";
  if (useEphemeral) UseEphemeralEnrollment();
  PkiWorld w;
  w.Setup();
  if (!w.dev || !w.client) {
    std::printf("setup failed\n");
    return 1;
  }
  if (base::Error err = w.Enroll()) {
    std::printf("enroll: %s\n", err.Text().c_str());
    return 1;
  }
  auto reqs = w.pki->Requests();
  auto body = kep::parseJSON(reqs.back().body);
  const kep::jsonValue* eph = body ? kep::member(*body, "ephemeral") : nullptr;
  const std::string sent = eph == nullptr ? "absent" : (eph->b ? "true" : "false");
  std::printf("sent %s held %s\n", sent.c_str(), w.dev->Ephemeral() ? "true" : "false");
  return 0;
}

TEST(EnrollEphemeralTest, FirstEnrolmentAsksForTemporaryDeviceOnlyWhenSet) {
  {
    auto child = testing::ChildProcess::Start("enroll_ephemeral_member", {"ephemeral"});
    EXPECT_EQ(child.ReadLine(), "sent true held true");
    EXPECT_EQ(child.Wait(), 0);
  }
  {
    auto child = testing::ChildProcess::Start("enroll_ephemeral_member", {"plain"});
    EXPECT_EQ(child.ReadLine(), "sent absent held false");
    EXPECT_EQ(child.Wait(), 0);
  }
}

}  // namespace
}  // namespace kestrova::identity
