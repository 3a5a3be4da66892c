#include "kep/envelope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/format.h"
#include "kep/b64u.h"
#include "kep/codes.h"
#include "kep/jcs.h"
#include "kep/labels.h"
#include "testing/error_matchers.h"

namespace kestrova::kep {
namespace {

constexpr std::string_view kFrom = "123456786";
constexpr std::string_view kTo = "987654329";

// The first key of RFC 8032's test vectors, as a 64-byte private key (seed || public).
crypto::Bytes EnvelopeRFCKey() {
  crypto::Bytes k;
  for (std::string_view hex :
       {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
        "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"}) {
    for (size_t i = 0; i < hex.size(); i += 2) {
      k.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
  }
  return k;
}

crypto::Bytes PrivateKey(const crypto::Ed25519Key& k) {
  const auto seed = k.Seed();
  const auto pub = k.Public();
  crypto::Bytes out(seed.span().begin(), seed.span().end());
  out.insert(out.end(), pub.begin(), pub.end());
  return out;
}

Envelope Unsigned() {
  Envelope e;
  e.V = 1;
  for (size_t i = 0; i < e.SID.size(); ++i) e.SID[i] = static_cast<uint8_t>(i);
  e.From = kFrom;
  e.To = kTo;
  e.Seq = 1;
  e.TS = 1700000000000;
  e.Type = "session.request";
  e.Body = R"({"rid":7,"caps":["screen.view"]})";
  return e;
}

// Parses, expecting success.
Envelope MustParse(std::string_view text) {
  auto e = ParseEnvelope(text);
  EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().Text());
  return e ? *e : Envelope{};
}

// A signature made independently of this code base over the fixed signed bytes below pins
// the envelope label, the member order and the canonical form.
TEST(EnvelopeTest, GoldenVector) {
  Envelope e = Unsigned();
  e.Extra["hint"] = R"([1, {"b": true, "a": null}])";
  ASSERT_FALSE(e.Sign(EnvelopeRFCKey()));

  const std::string members =
      R"({"body":{"caps":["screen.view"],"rid":7},"from":"123456786",)"
      R"("from_pub":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo","hint":[1,{"a":null,"b":true}],)"
      R"("seq":1,"sid":"AAECAwQFBgcICQoLDA0ODw","to":"987654329","ts":1700000000000,)"
      R"("type":"session.request","v":1})";
  auto signedBytes = e.SignedBytes();
  ASSERT_TRUE(signedBytes);
  EXPECT_EQ(*signedBytes, std::string("KEP-ENV1\0", 9) + members);
  EXPECT_EQ(signedBytes->substr(0, kLabelEnvelope.size()), kLabelEnvelope);

  const std::string sig =
      "oKgwVPCCg6UN42GS11fZRW1Hzh-j-qJa3JfZAX1tuguPJI578NbaP9xY3nWxAAzKQQ0cH7jVrWxltWZuMjQoBg";
  EXPECT_EQ(EncodeB64u(e.Sig), sig);

  auto written = e.Marshal();
  ASSERT_TRUE(written);
  std::string want = members;
  want.insert(want.find(R"(,"to":)"), R"(,"sig":")" + sig + "\"");
  EXPECT_EQ(*written, want);
  EXPECT_FALSE(MustParse(*written).Verify());
}

TEST(EnvelopeTest, RoundTrip) {
  const auto key = crypto::Ed25519Key::Generate();
  Envelope e = Unsigned();
  ASSERT_FALSE(e.Sign(PrivateKey(key)));
  const auto pub = key.Public();
  EXPECT_EQ(e.FromPub, crypto::Bytes(pub.begin(), pub.end()));  // filled from the key
  ASSERT_EQ(e.Sig.size(), 64u);
  ASSERT_FALSE(e.Verify());

  auto text = e.Marshal();
  ASSERT_TRUE(text);
  // Known members in canonical order, no whitespace.
  size_t last = 0;
  for (std::string_view key :
       {"body", "from", "from_pub", "seq", "sid", "sig", "to", "ts", "type", "v"}) {
    const size_t at = text->find("\"" + std::string(key) + "\":");
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, last) << key;
    last = at;
  }
  EXPECT_EQ(text->find_first_of(" \n\t\r"), std::string::npos);

  Envelope back = MustParse(*text);
  EXPECT_FALSE(back.Verify());
  EXPECT_EQ(back.Body, R"({"caps":["screen.view"],"rid":7})");  // canonical
  EXPECT_EQ(back.Marshal().value(), *text);
  EXPECT_EQ(MustParse(back.Marshal().value()), back);

  // The JSON value forms are Marshal and ParseEnvelope.
  EXPECT_EQ(back.MarshalJSON().value(), *text);
  Envelope viaJSON;
  ASSERT_FALSE(viaJSON.UnmarshalJSON(*text));
  EXPECT_EQ(viaJSON, back);
  const Envelope before = viaJSON;
  EXPECT_THAT(viaJSON.UnmarshalJSON("{}"), testing::IsError(ErrBadEnvelope));
  EXPECT_EQ(viaJSON, before);
  Envelope shortSig = e;
  shortSig.Sig.pop_back();
  EXPECT_THAT(shortSig.MarshalJSON().error(), testing::IsError(ErrBadEnvelope));
}

TEST(EnvelopeTest, WireFormDoesNotAffectVerification) {
  Envelope e = Unsigned();
  ASSERT_FALSE(e.Sign(PrivateKey(crypto::Ed25519Key::Generate())));
  // Other member order, whitespace everywhere, escapes in keys and strings, and a body that is
  // not canonical on the wire.
  const std::string text = base::Sprintf(
      "\r\n{ \"v\" : 1 ,\t\"sig\":\"%s\", \"t\\u0079pe\": \"session\\u002erequest\",\n"
      "  \"to\": \"%s\", \"ts\": 1700000000000, \"seq\": 1, \"sid\": \"%s\",\n"
      "  \"from_pub\": \"%s\", \"from\": \"%s\",\n"
      "  \"body\": { \"rid\" : 7, \"caps\" : [ \"screen\\u002eview\" ] } }\n",
      EncodeB64u(e.Sig), kTo, EncodeB64u(e.SID), EncodeB64u(e.FromPub), kFrom);
  Envelope back = MustParse(text);
  EXPECT_FALSE(back.Verify());
  EXPECT_EQ(back.Marshal().value(), e.Marshal().value());

  // An escape that decodes to other content is another message.
  std::string other = text;
  other.replace(other.find("screen\\u002eview"), 16, "screen\\/view");
  EXPECT_THAT(MustParse(other).Verify(), testing::IsError(ErrBadSignature));
}

TEST(EnvelopeTest, ExtraMembersAreKeptAndSigned) {
  // A sender with a newer version adds members this version does not know and signs them.
  Envelope newer = Unsigned();
  newer.Extra["route"] = R"([{"hop":"a","w":2},null,"x"])";
  newer.Extra["zz"] = "true";
  ASSERT_FALSE(newer.Sign(PrivateKey(crypto::Ed25519Key::Generate())));
  const std::string newerText = newer.Marshal().value();
  // Written back at the canonical places: "route" between "from_pub" and "seq", "zz" last.
  EXPECT_LT(newerText.find(R"("from_pub":)"), newerText.find(R"("route":)"));
  EXPECT_LT(newerText.find(R"("route":)"), newerText.find(R"("seq":)"));
  EXPECT_EQ(newerText.substr(newerText.size() - 11), R"(,"zz":true})");

  Envelope got = MustParse(newerText);
  EXPECT_EQ(got.Extra, newer.Extra);
  EXPECT_FALSE(got.Verify());
  EXPECT_EQ(got.Marshal().value(), newerText);

  struct Case {
    const char* name;
    std::string from, to;
  };
  const std::vector<Case> tampered = {
      {"nested value changed", R"("hop":"a")", R"("hop":"b")"},
      {"nested number changed", R"("w":2)", R"("w":3)"},
      {"element removed", R"(,null,"x"])", R"(,"x"])"},
      {"member removed", R"(,"zz":true)", ""},
      {"member added", R"(,"zz":true)", R"(,"zz":true,"zzz":0)"},
  };
  for (const Case& c : tampered) {
    std::string t = newerText;
    const size_t at = t.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.name;
    t.replace(at, c.from.size(), c.to);
    Envelope m = MustParse(t);
    const base::Error err = m.Verify();
    EXPECT_THAT(err, testing::IsError(ErrBadSignature)) << c.name;
    EXPECT_EQ(err.Text(), "verify envelope from 123456786: kep: bad signature") << c.name;
  }
}

TEST(EnvelopeTest, OversizedBodySignsButDoesNotMarshal) {
  Envelope e = Unsigned();
  e.Body = R"({"blob":")" + std::string(kMaxEnvelopeSize, 'a') + "\"}";
  ASSERT_FALSE(e.Sign(PrivateKey(crypto::Ed25519Key::Generate())));
  auto signedBytes = e.SignedBytes();
  ASSERT_TRUE(signedBytes);
  EXPECT_GT(signedBytes->size(), kMaxEnvelopeSize);
  EXPECT_FALSE(e.Verify());
  EXPECT_FALSE(e.Validate());
  auto text = e.Marshal();
  ASSERT_FALSE(text);
  EXPECT_THAT(text.error(), testing::IsError(ErrEnvelopeTooLarge));
  EXPECT_TRUE(text.error().Text().starts_with("marshal envelope: "));
  EXPECT_TRUE(text.error().Text().ends_with(" bytes, limit 65536: kep: envelope too large"));
  EXPECT_EQ(ErrorCode(text.error()), CodeTooLarge);
}

TEST(EnvelopeTest, ParseSizeLimit) {
  Envelope e = Unsigned();
  ASSERT_FALSE(e.Sign(PrivateKey(crypto::Ed25519Key::Generate())));
  const std::string text = e.Marshal().value();
  std::string exact = text + std::string(kMaxEnvelopeSize - text.size(), ' ');
  ASSERT_EQ(exact.size(), kMaxEnvelopeSize);
  EXPECT_EQ(MustParse(exact).Marshal().value(), text);

  auto over = ParseEnvelope(exact + " ");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(),
            "parse envelope: 65537 bytes, limit 65536: kep: envelope too large");
  // Refused before any parsing: garbage of that size gives the same error.
  auto junk = ParseEnvelope(std::string(kMaxEnvelopeSize + 1, '!'));
  EXPECT_THAT(junk.error(), testing::IsError(ErrEnvelopeTooLarge));
}

// Replaces the member key's value text in a canonical envelope text.
std::string WithMember(std::string text, std::string_view key, std::string_view value) {
  const std::string tag = "\"" + std::string(key) + "\":";
  const size_t at = text.find(tag);
  if (at == std::string::npos) {
    text.insert(text.size() - 1, "," + tag + std::string(value));
    return text;
  }
  size_t start = at + tag.size(), end = start;
  int depth = 0;
  bool inString = false;
  for (; end < text.size(); ++end) {
    const char c = text[end];
    if (inString) {
      if (c == '\\')
        ++end;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) break;
      --depth;
    } else if (c == ',' && depth == 0) {
      break;
    }
  }
  if (value.empty()) {  // remove the member with its comma
    size_t from = at, to = end;
    if (text[from - 1] == ',')
      --from;
    else if (text[to] == ',')
      ++to;
    text.erase(from, to - from);
    return text;
  }
  text.replace(start, end - start, value);
  return text;
}

TEST(EnvelopeTest, ParseErrors) {
  Envelope e = Unsigned();
  ASSERT_FALSE(e.Sign(PrivateKey(crypto::Ed25519Key::Generate())));
  const std::string good = e.Marshal().value();
  const std::string sid15 = "\"" + EncodeB64u(crypto::Bytes(15, 1)) + "\"";
  const std::string sid17 = "\"" + EncodeB64u(crypto::Bytes(17, 1)) + "\"";

  struct Case {
    std::string input;
    std::string text;  // exact, or a prefix when it ends in '*'
    std::vector<base::Error> wraps;
  };
  const std::vector<Case> cases = {
      {"",
       "parse envelope: kep: bad envelope: json at offset 0: unexpected end of input: "
       "kep: invalid JSON",
       {ErrBadEnvelope, ErrInvalidJSON}},
      {"[1]", "envelope: not a JSON object: kep: bad envelope", {ErrBadEnvelope}},
      {WithMember(good, "v", "2"), "envelope: field \"v\" must be 1: kep: bad envelope", {}},
      {WithMember(good, "v", "\"1\""), "envelope: field \"v\" must be 1: kep: bad envelope", {}},
      {WithMember(good, "seq", "0"),
       "envelope: field \"seq\" must be an integer >= 1: kep: bad envelope",
       {}},
      {WithMember(good, "seq", "-3"),
       "envelope: field \"seq\" must be an integer >= 1: kep: bad envelope",
       {}},
      {WithMember(good, "ts", "\"now\""),
       "envelope: field \"ts\" must be an integer: kep: bad envelope",
       {}},
      {WithMember(good, "ts", "1.5"),
       "parse envelope: kep: bad envelope: json at offset *",
       {ErrInvalidJSON}},
      {WithMember(good, "body", R"({"a":1e2})"),
       "parse envelope: kep: bad envelope: json at offset *",
       {ErrInvalidJSON}},
      {WithMember(good, "x", R"([{"f":0.5}])"),
       "parse envelope: kep: bad envelope: json at offset *",
       {ErrInvalidJSON}},
      {WithMember(good, "from", "\"123-456-786\""),
       "parse envelope: field \"from\" must be a wire-form device ID: kep: bad envelope: "
       "kep: invalid device ID",
       {ErrInvalidID}},
      {WithMember(good, "to", "987654329"),
       "parse envelope: field \"to\" must be a wire-form device ID: kep: bad envelope: "
       "kep: invalid device ID",
       {ErrInvalidID}},
      {WithMember(good, "to", "\"987654320\""),
       "parse envelope: field \"to\" must be a wire-form device ID: *",
       {ErrInvalidID}},
      {WithMember(good, "body", "[]"),
       "envelope: field \"body\" must be an object: kep: bad envelope",
       {}},
      {WithMember(good, "sid", sid15),
       "parse envelope: field \"sid\": kep: bad envelope: decode base64url: got 15 bytes, "
       "want 16: kep: invalid base64url",
       {ErrInvalidB64u}},
      {WithMember(good, "sid", sid17),
       "parse envelope: field \"sid\": kep: bad envelope: *",
       {ErrInvalidB64u}},
      {WithMember(good, "sid", "\"AAECAwQFBgcICQoLDA0ODw==\""),
       "parse envelope: field \"sid\": kep: bad envelope: decode base64url: invalid character "
       "at offset 22: kep: invalid base64url",
       {ErrInvalidB64u}},
      {WithMember(good, "sid", "\"AAECAwQFBgcICQoLDA0O+w\""),
       "parse envelope: field \"sid\": *",
       {ErrInvalidB64u}},
      {WithMember(good, "sid", "16"),
       "envelope: field \"sid\" must be a base64url string: kep: bad envelope",
       {}},
      {WithMember(good, "from_pub", "\"AAAA\""),
       "parse envelope: field \"from_pub\": *",
       {ErrInvalidB64u}},
      {WithMember(good, "sig", "null"),
       "envelope: field \"sig\" must be a base64url string: kep: bad envelope",
       {}},
      {WithMember(good, "type", "\"\""),
       "envelope: field \"type\" must be a non-empty string: kep: bad envelope",
       {}},
      {WithMember(good, "sig", ""), "envelope: missing field \"sig\": kep: bad envelope", {}},
      {WithMember(WithMember(good, "sig", ""), "v", ""),
       "envelope: missing field \"v\": kep: bad envelope",
       {}},
      {WithMember(WithMember(good, "body", ""), "ts", ""),
       "envelope: missing field \"ts\": kep: bad envelope",
       {}},
      // Several bad members: the first in canonical key order is named.
      {WithMember(WithMember(good, "v", "3"), "body", "7"),
       "envelope: field \"body\" must be an object: kep: bad envelope",
       {}},
      {WithMember(good, "body", "{\"a\":1,\"a\":2}"),
       "parse envelope: kep: bad envelope: json at offset *",
       {ErrInvalidJSON}},
  };
  for (const Case& c : cases) {
    auto got = ParseEnvelope(c.input);
    ASSERT_FALSE(got) << c.input;
    const std::string& text = got.error().Text();
    if (c.text.ends_with('*')) {
      EXPECT_TRUE(text.starts_with(c.text.substr(0, c.text.size() - 1))) << text;
    } else {
      EXPECT_EQ(text, c.text) << c.input;
    }
    EXPECT_THAT(got.error(), testing::IsError(ErrBadEnvelope)) << c.input;
    EXPECT_EQ(ErrorCode(got.error()), CodeBadEnvelope) << c.input;
    for (const base::Error& w : c.wraps) EXPECT_THAT(got.error(), testing::IsError(w)) << c.input;
  }

  // A negative time and an unknown member of any kind are the envelope's business only.
  Envelope past = MustParse(WithMember(WithMember(good, "ts", "-5"), "extra", "null"));
  EXPECT_EQ(past.TS, -5);
  EXPECT_EQ(past.Extra.at("extra"), "null");
}

TEST(EnvelopeTest, ShapeCheck) {
  struct Case {
    const char* name;
    void (*mutate)(Envelope&);
    std::string text;
    base::Error also;
  };
  const std::vector<Case> cases = {
      {"version", [](Envelope& e) { e.V = 2; }, "envelope: v is 2, want 1: kep: bad envelope"},
      {"from display form", [](Envelope& e) { e.From = "123-456-786"; },
       "envelope: from \"123-456-786\": kep: bad envelope: kep: invalid device ID", ErrInvalidID},
      {"to check digit", [](Envelope& e) { e.To = "987654320"; },
       "envelope: to \"987654320\": kep: bad envelope: kep: invalid device ID", ErrInvalidID},
      {"from_pub", [](Envelope& e) { e.FromPub.resize(31); },
       "envelope: from_pub is 31 bytes, want 32: kep: bad envelope"},
      {"seq zero", [](Envelope& e) { e.Seq = 0; },
       "envelope: seq 0 outside [1, 2^53-1]: kep: bad envelope"},
      {"seq too big", [](Envelope& e) { e.Seq = kMaxJSONInt + 1; },
       "envelope: seq 9007199254740992 outside [1, 2^53-1]: kep: bad envelope"},
      {"ts too small", [](Envelope& e) { e.TS = -kMaxJSONInt - 1; },
       "envelope: ts -9007199254740992 outside ±(2^53-1): kep: bad envelope"},
      {"type empty", [](Envelope& e) { e.Type.clear(); },
       "envelope: type must be a non-empty UTF-8 string: kep: bad envelope"},
      {"type not UTF-8", [](Envelope& e) { e.Type = "session.\xff"; },
       "envelope: type must be a non-empty UTF-8 string: kep: bad envelope"},
      {"body not JSON", [](Envelope& e) { e.Body = "{"; },
       "envelope: body: kep: bad envelope: json at offset 1: expected object key: "
       "kep: invalid JSON",
       ErrInvalidJSON},
      {"body float", [](Envelope& e) { e.Body = R"({"q":0.5})"; },
       "envelope: body: kep: bad envelope: json at offset 6: non-integer number: "
       "kep: invalid JSON",
       ErrInvalidJSON},
      {"body array", [](Envelope& e) { e.Body = "[]"; },
       "envelope: body must be an object: kep: bad envelope"},
      {"extra sig", [](Envelope& e) { e.Extra["sig"] = "1"; },
       "envelope: extra field \"sig\" collides with a known field: kep: bad envelope"},
      {"extra seq", [](Envelope& e) { e.Extra["seq"] = "1"; },
       "envelope: extra field \"seq\" collides with a known field: kep: bad envelope"},
      {"extra key not UTF-8", [](Envelope& e) { e.Extra["k\xc0"] = "1"; },
       "envelope: extra field name is not valid UTF-8: kep: bad envelope"},
      {"extra not JSON", [](Envelope& e) { e.Extra["k"] = "tru"; },
       "envelope: extra field \"k\": kep: bad envelope: json at offset 0: invalid literal: "
       "kep: invalid JSON",
       ErrInvalidJSON},
      {"extra empty", [](Envelope& e) { e.Extra["k"] = ""; },
       "envelope: extra field \"k\": kep: bad envelope: json at offset 0: unexpected end of "
       "input: kep: invalid JSON",
       ErrInvalidJSON},
  };
  const auto priv = PrivateKey(crypto::Ed25519Key::Generate());
  Envelope signedEnv = Unsigned();
  ASSERT_FALSE(signedEnv.Sign(priv));
  for (const Case& c : cases) {
    Envelope e = signedEnv;
    c.mutate(e);
    const base::Error viaSigned = e.SignedBytes().error();
    EXPECT_EQ(viaSigned.Text(), c.text) << c.name;
    EXPECT_THAT(viaSigned, testing::IsError(ErrBadEnvelope)) << c.name;
    if (c.also) {
      EXPECT_THAT(viaSigned, testing::IsError(c.also)) << c.name;
    }
    EXPECT_EQ(e.Validate().Text(), c.text) << c.name;
    EXPECT_EQ(e.Marshal().error().Text(), "marshal envelope: " + c.text) << c.name;
    EXPECT_EQ(e.Verify().Text(), "verify envelope: " + c.text) << c.name;
    if (e.FromPub.size() == 32) {
      EXPECT_EQ(e.Sign(priv).Text(), "sign envelope: " + c.text) << c.name;
    }
  }

  // The signature takes part only where it is included.
  Envelope noSig = signedEnv;
  noSig.Sig.clear();
  EXPECT_TRUE(noSig.SignedBytes());
  EXPECT_EQ(noSig.Validate().Text(), "envelope: sig is 0 bytes, want 64: kep: bad envelope");
  EXPECT_EQ(noSig.Marshal().error().Text(),
            "marshal envelope: envelope: sig is 0 bytes, want 64: kep: bad envelope");
  EXPECT_FALSE(signedEnv.Validate());
}

TEST(EnvelopeTest, SignErrors) {
  const auto key = crypto::Ed25519Key::Generate();
  const auto priv = PrivateKey(key);

  Envelope e = Unsigned();
  const base::Error shortKey = e.Sign(crypto::ByteView(priv).first(32));
  EXPECT_EQ(shortKey.Text(), "sign envelope: private key is 32 bytes, want 64: kep: invalid key");
  EXPECT_EQ(ErrorCode(shortKey), CodeBadRequest);

  const auto other = crypto::Ed25519Key::Generate().Public();
  e.FromPub.assign(other.begin(), other.end());
  base::Error err = e.Sign(priv);
  EXPECT_EQ(err.Text(), "sign envelope: from_pub does not match the private key: kep: invalid key");
  EXPECT_TRUE(e.Sig.empty());

  const auto pub = key.Public();
  e.FromPub.assign(pub.begin(), pub.end() - 1);
  EXPECT_THAT(e.Sign(priv), testing::IsError(ErrInvalidKey));

  // A private key whose public half belongs to another seed is refused before anything changes.
  crypto::Bytes mixed = priv;
  std::copy(other.begin(), other.end(), mixed.begin() + 32);
  Envelope fresh = Unsigned();
  err = fresh.Sign(mixed);
  EXPECT_THAT(err, testing::IsError(ErrInvalidKey));
  EXPECT_TRUE(fresh.FromPub.empty());
  EXPECT_TRUE(fresh.Sig.empty());

  // A shape failure after FromPub was filled leaves FromPub filled.
  Envelope bad = Unsigned();
  bad.To = "1";
  EXPECT_THAT(bad.Sign(priv), testing::IsError(ErrBadEnvelope));
  EXPECT_EQ(bad.FromPub.size(), 32u);
  EXPECT_TRUE(bad.Sig.empty());
}

TEST(EnvelopeTest, VerifyErrors) {
  const auto key = crypto::Ed25519Key::Generate();
  Envelope e = Unsigned();
  ASSERT_FALSE(e.Sign(PrivateKey(key)));

  Envelope shortSig = e;
  shortSig.Sig.pop_back();
  EXPECT_EQ(shortSig.Verify().Text(), "envelope: sig is 63 bytes, want 64: kep: bad envelope");

  // Any signed member changed after signing breaks the signature.
  const std::vector<void (*)(Envelope&)> changes = {
      [](Envelope& x) { x.SID[0] ^= 1; },
      [](Envelope& x) { x.To = "123456786"; },
      [](Envelope& x) { x.Seq = 2; },
      [](Envelope& x) { x.TS += 1; },
      [](Envelope& x) { x.Type = "session.accept"; },
      [](Envelope& x) { x.Body = R"({"rid":8,"caps":["screen.view"]})"; },
      [](Envelope& x) { x.Extra["new"] = "0"; },
      [](Envelope& x) { x.Sig[10] ^= 0x40; },
      [](Envelope& x) {
        const auto k2 = crypto::Ed25519Key::Generate().Public();
        x.FromPub.assign(k2.begin(), k2.end());
      },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    Envelope x = e;
    changes[i](x);
    const base::Error err = x.Verify();
    EXPECT_THAT(err, testing::IsError(ErrBadSignature)) << i;
    EXPECT_EQ(ErrorCode(err), CodeBadSignature) << i;
  }

  // Reformatting the body in memory changes nothing that is signed, for a built envelope and for
  // a parsed one (whose body was canonical when parsed); other content or kind is noticed.
  const Envelope parsed = MustParse(e.Marshal().value());
  for (const Envelope& start : {e, parsed}) {
    Envelope x = start;
    x.Body = "{ \"caps\" : [\"screen.view\"] , \"rid\":7 }";
    EXPECT_FALSE(x.Verify());
    EXPECT_EQ(x.Marshal().value(), parsed.Marshal().value());
    x.Body = R"({"caps":["screen.view"],"rid":8})";
    EXPECT_THAT(x.Verify(), testing::IsError(ErrBadSignature));
    x.Body = R"(["caps"])";
    EXPECT_EQ(x.Verify().Text(),
              "verify envelope: envelope: body must be an object: kep: bad envelope");
    x.Body = "";
    EXPECT_THAT(x.Verify(), testing::IsError(ErrInvalidJSON));
  }
}

}  // namespace
}  // namespace kestrova::kep
