#include "kep/auth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kep/b64u.h"
#include "kep/codes.h"
#include "kep/envelope.h"
#include "kep/labels.h"
#include "testing/error_matchers.h"

namespace kestrova::kep {
namespace {

constexpr std::string_view kAuthID = "123456786";

crypto::Bytes FromHex(std::string_view hex) {
  crypto::Bytes out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The first key of RFC 8032's test vectors as seed || public.
crypto::Bytes RFCKey() {
  crypto::Bytes k = FromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const crypto::Bytes pub =
      FromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  k.insert(k.end(), pub.begin(), pub.end());
  return k;
}

crypto::Bytes Concat(std::initializer_list<crypto::ByteView> parts) {
  crypto::Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const crypto::Bytes kNonce(32, 0xAA);
const crypto::Bytes kBinding(32, 0xBB);

// Signatures computed independently of this code base over the documented layouts; they pin
// the four labels and the field order.
TEST(ProofTest, GoldenVectors) {
  const crypto::Bytes priv = RFCKey();
  const crypto::ByteView pub = crypto::ByteView(priv).last(32);
  const crypto::Bytes csr = {'c', 's', 'r', '-', 'd', 'e', 'r'};
  const std::string body = R"({"a":1})";

  struct Case {
    const char* name;
    base::Result<crypto::Bytes> bytes;
    crypto::Bytes want;
    const char* sig;
  };
  const std::vector<Case> cases = {
      {"login", AuthSignedBytes(kNonce, kAuthID, kBinding),
       Concat({crypto::AsBytes(kLabelLogin), kNonce, crypto::AsBytes(kAuthID), kBinding}),
       "TlHWPbE--eWk9u3a5Hk5hWixi3Kgj8ABogxDUDIe03jU_Y04aurwlOcSXxWDiXa2TLi5nkQvoRz5TSvv51PFBw"},
      {"enroll", EnrollSignedBytes(kNonce, csr),
       Concat({crypto::AsBytes(kLabelEnroll), kNonce, crypto::Sha256(csr)}),
       "g9mtl95Q0NNTLDvEKhfBqgUv-93dFwhb-EYVt1tvyiTuHnJKz9Ul6fKViwGnX-eAlYqGUP9kK-9WVvLHCDCNDg"},
      {"renew", RenewSignedBytes(kNonce, kAuthID),
       Concat({crypto::AsBytes(kLabelRenew), kNonce, crypto::AsBytes(kAuthID)}),
       "fSZR9IE2H7U6At5bryil3IKHyWaGebXorXjV6JSRasxy5QuEy7slWU5Iib-dOeAksZ4aAckvHTqg9X51LfLSCQ"},
      {"http", HTTPSignedBytes(kNonce, "POST", "/v1/account?x=1", crypto::AsBytes(body)),
       Concat({crypto::AsBytes(kLabelHTTP), kNonce, crypto::AsBytes("POST /v1/account?x=1"),
               crypto::Sha256(crypto::AsBytes(body))}),
       "Lf4U47aiUhcCdg5ixzgEt8-wa6nF-zlAAUJATyWX3Gm8iU-0VeG4rBLEySUYxmk5ZEMKI-a-UzD6xfFEgo44BQ"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.bytes) << c.name;
    EXPECT_EQ(*c.bytes, c.want) << c.name;
    auto sig = SignProof(priv, *c.bytes);
    ASSERT_TRUE(sig) << c.name;
    EXPECT_EQ(EncodeB64u(*sig), c.sig) << c.name;
    EXPECT_FALSE(VerifyProof(pub, *c.bytes, *sig)) << c.name;
  }
  EXPECT_EQ(cases[0].bytes->size(), 83u);
  EXPECT_EQ(cases[1].bytes->size(), 76u);
  EXPECT_EQ(cases[2].bytes->size(), 52u);
  EXPECT_EQ(cases[3].bytes->size(), 75u + 4 + 15);
}

TEST(ProofTest, FixedLengths) {
  for (size_t csrSize : {1, 100, 5000}) {
    EXPECT_EQ(EnrollSignedBytes(kNonce, crypto::Bytes(csrSize, 7))->size(), 76u);
  }
  struct Req {
    std::string method, path;
    size_t body;
  };
  const std::vector<Req> reqs = {
      {"GET", "/v1/account", 0},
      {"A", "/", 1},
      {std::string(16, 'Z'), "/" + std::string(2047, '~'), 10000},
  };
  for (const Req& r : reqs) {
    auto b = HTTPSignedBytes(kNonce, r.method, r.path, crypto::Bytes(r.body, 1));
    ASSERT_TRUE(b) << r.method;
    EXPECT_EQ(b->size(), 75 + r.method.size() + r.path.size()) << r.method;
  }
  // An empty body signs the digest of the empty string.
  auto empty = HTTPSignedBytes(kNonce, "GET", "/v1/account", {});
  ASSERT_TRUE(empty);
  const auto emptyDigest = crypto::Sha256({});
  EXPECT_TRUE(std::equal(emptyDigest.begin(), emptyDigest.end(), empty->end() - 32));
}

TEST(ProofTest, BuilderErrors) {
  const crypto::Bytes n31(31, 1), n33(33, 1);
  struct Case {
    const char* name;
    base::Error err;
    std::string text;
    base::Error sentinel;
  };
  const std::vector<Case> cases = {
      // The nonce is checked before anything else (here the ID is bad too).
      {"auth nonce", AuthSignedBytes(n31, "bad", kBinding).error(),
       "auth signed bytes: nonce is 31 bytes, want 32: kep: bad message", ErrBadMessage},
      {"enroll nonce", EnrollSignedBytes(n33, {}).error(),
       "enroll signed bytes: nonce is 33 bytes, want 32: kep: bad message", ErrBadMessage},
      {"renew nonce", RenewSignedBytes({}, "bad").error(),
       "renew signed bytes: nonce is 0 bytes, want 32: kep: bad message", ErrBadMessage},
      {"http nonce", HTTPSignedBytes(n31, "get", "", {}).error(),
       "HTTP signed bytes: nonce is 31 bytes, want 32: kep: bad message", ErrBadMessage},
      {"auth display ID", AuthSignedBytes(kNonce, "123-456-786", kBinding).error(),
       "auth signed bytes: id \"123-456-786\": kep: invalid device ID", ErrInvalidID},
      {"auth check digit", AuthSignedBytes(kNonce, "123456787", n31).error(),
       "auth signed bytes: id \"123456787\": kep: invalid device ID", ErrInvalidID},
      {"auth binding", AuthSignedBytes(kNonce, kAuthID, n31).error(),
       "auth signed bytes: binding is 31 bytes, want 32: kep: bad message", ErrBadMessage},
      {"enroll CSR", EnrollSignedBytes(kNonce, {}).error(),
       "enroll signed bytes: empty CSR: kep: bad message", ErrBadMessage},
      {"renew ID", RenewSignedBytes(kNonce, "023456789").error(),
       "renew signed bytes: id \"023456789\": kep: invalid device ID", ErrInvalidID},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.Text(), c.text) << c.name;
    EXPECT_THAT(c.err, testing::IsError(c.sentinel)) << c.name;
    EXPECT_EQ(ErrorCode(c.err), CodeBadRequest) << c.name;
  }
}

TEST(ProofTest, HTTPMethodAndPath) {
  struct Case {
    std::string method, path;
    std::string text;  // empty: accepted
  };
  const std::string long2048 = "/" + std::string(2047, 'a');
  const std::vector<Case> cases = {
      {"GET", "/v1/account", ""},
      {"DELETE", "/v1/devices/123456786?force=1&x=%20", ""},
      {"GET", long2048, ""},
      {"get", "/v1/account", "HTTP signed bytes: method \"get\": kep: bad message"},
      {"", "/v1/account", "HTTP signed bytes: method \"\": kep: bad message"},
      {std::string(17, 'A'), "/",
       "HTTP signed bytes: method \"AAAAAAAAAAAAAAAAA\": kep: bad message"},
      {"GE T", "/", "HTTP signed bytes: method \"GE T\": kep: bad message"},
      {"GET", "", "HTTP signed bytes: path \"\": kep: bad message"},
      {"GET", "v1/account", "HTTP signed bytes: path \"v1/account\": kep: bad message"},
      {"GET", "/v1/a b", "HTTP signed bytes: path \"/v1/a b\": kep: bad message"},
      {"GET", "/v1/\x7f", "HTTP signed bytes: path \"/v1/\\x7f\": kep: bad message"},
      {"GET", "/v1/\xc3\xa9", "HTTP signed bytes: path \"/v1/é\": kep: bad message"},
      {"GET", "/v1/\n", "HTTP signed bytes: path \"/v1/\\n\": kep: bad message"},
      {"GET", long2048 + "a", "*"},
  };
  for (const Case& c : cases) {
    auto b = HTTPSignedBytes(kNonce, c.method, c.path, {});
    if (c.text.empty()) {
      EXPECT_TRUE(b) << c.method << " " << c.path;
      continue;
    }
    ASSERT_FALSE(b) << c.method << " " << c.path;
    EXPECT_THAT(b.error(), testing::IsError(ErrBadMessage));
    if (c.text == "*") {
      EXPECT_TRUE(b.error().Text().starts_with("HTTP signed bytes: path \"/aaa"));
    } else {
      EXPECT_EQ(b.error().Text(), c.text);
    }
  }
}

TEST(ProofTest, SignAndVerifyErrors) {
  const auto key = crypto::Ed25519Key::Generate();
  const auto pub = key.Public();
  const auto seed = key.Seed();
  crypto::Bytes priv(seed.span().begin(), seed.span().end());
  priv.insert(priv.end(), pub.begin(), pub.end());
  const crypto::Bytes msg = RenewSignedBytes(kNonce, kAuthID).value();

  auto shortKey = SignProof(crypto::ByteView(priv).first(32), msg);
  EXPECT_EQ(shortKey.error().Text(),
            "sign proof: private key is 32 bytes, want 64: kep: invalid key");
  EXPECT_EQ(ErrorCode(shortKey.error()), CodeBadRequest);

  crypto::Bytes mixed = priv;
  mixed[40] ^= 1;  // public half of no seed
  EXPECT_THAT(SignProof(mixed, msg).error(), testing::IsError(ErrInvalidKey));

  const crypto::Bytes sig = SignProof(priv, msg).value();
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_FALSE(VerifyProof(pub, msg, sig));

  // A short signature reads like one that does not verify.
  const base::Error short63 = VerifyProof(pub, msg, crypto::ByteView(sig).first(63));
  EXPECT_EQ(short63.Text(), "verify proof: kep: bad signature");
  EXPECT_EQ(ErrorCode(short63), CodeBadSignature);
  crypto::Bytes long65 = sig;
  long65.push_back(0);
  EXPECT_EQ(VerifyProof(pub, msg, long65).Text(), "verify proof: kep: bad signature");
  crypto::Bytes flipped = sig;
  flipped[0] ^= 1;
  EXPECT_EQ(VerifyProof(pub, msg, flipped).Text(), "verify proof: kep: bad signature");
  const auto otherPub = crypto::Ed25519Key::Generate().Public();
  EXPECT_THAT(VerifyProof(otherPub, msg, sig), testing::IsError(ErrBadSignature));

  // The key length is reported first, even with a bad signature.
  const base::Error shortPub =
      VerifyProof(crypto::ByteView(pub).first(31), msg, crypto::ByteView(sig).first(63));
  EXPECT_EQ(shortPub.Text(), "verify proof: public key is 31 bytes, want 32: kep: invalid key");
  EXPECT_EQ(ErrorCode(shortPub), CodeBadRequest);
}

// The labels keep the purposes apart: a signature over one proof's bytes (or an envelope's)
// never verifies over another's for the same nonce, device and key.
TEST(ProofTest, NoCrossPurposeVerification) {
  const crypto::Bytes priv = RFCKey();
  const crypto::ByteView pub = crypto::ByteView(priv).last(32);
  const std::vector<crypto::Bytes> messages = {
      AuthSignedBytes(kNonce, kAuthID, kBinding).value(),
      EnrollSignedBytes(kNonce, crypto::AsBytes(kAuthID)).value(),
      RenewSignedBytes(kNonce, kAuthID).value(),
      HTTPSignedBytes(kNonce, "GET", "/", {}).value(),
  };
  std::vector<crypto::Bytes> sigs;
  for (const auto& m : messages) sigs.push_back(SignProof(priv, m).value());

  Envelope env;
  env.V = 1;
  env.From = kAuthID;
  env.To = "987654329";
  env.Seq = 1;
  env.Type = "session.request";
  env.Body = "{}";
  ASSERT_FALSE(env.Sign(priv));
  const std::string envBytes = env.SignedBytes().value();

  for (size_t i = 0; i < messages.size(); ++i) {
    for (size_t j = 0; j < messages.size(); ++j) {
      const base::Error err = VerifyProof(pub, messages[j], sigs[i]);
      if (i == j) {
        EXPECT_FALSE(err) << i;
      } else {
        EXPECT_THAT(err, testing::IsError(ErrBadSignature)) << i << " over " << j;
      }
    }
    EXPECT_THAT(VerifyProof(pub, crypto::AsBytes(envBytes), sigs[i]),
                testing::IsError(ErrBadSignature));
    EXPECT_THAT(VerifyProof(pub, messages[i], env.Sig), testing::IsError(ErrBadSignature));
  }
}

}  // namespace
}  // namespace kestrova::kep
