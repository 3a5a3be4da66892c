#include "kep/sdp.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "kep/codes.h"
#include "testing/error_matchers.h"

namespace kestrova::kep {
namespace {

DTLSFingerprint Fill(uint8_t start) {
  DTLSFingerprint fp;
  for (size_t i = 0; i < fp.digest.size(); ++i) fp.digest[i] = static_cast<uint8_t>(start + i);
  return fp;
}

const DTLSFingerprint kFP1 = Fill(0xA0);
const DTLSFingerprint kFP2 = Fill(0x10);

std::string Attr(const DTLSFingerprint& fp) { return "a=fingerprint:sha-256 " + fp.String(); }

// An SDP of the given lines joined by CRLF, as browsers write it.
std::string SDP(const std::vector<std::string>& lines, const char* eol = "\r\n") {
  std::string out;
  for (const auto& l : lines) out += l + eol;
  return out;
}

const std::string kHead = "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0";
const std::string kVideo = "m=video 9 UDP/TLS/RTP/SAVPF 96";
const std::string kData = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel";

TEST(DTLSFingerprint, StringForm) {
  DTLSFingerprint zero;
  std::string want;
  for (int i = 0; i < 32; ++i) want += i ? ":00" : "00";
  EXPECT_EQ(zero.String(), want);
  EXPECT_EQ(zero.String().size(), 95u);
  EXPECT_EQ(kFP1.String().substr(0, 12), "A0:A1:A2:A3:");
  EXPECT_EQ(kFP1.String().substr(84), "BC:BD:BE:BF");
}

TEST(DTLSFingerprint, CertFingerprintIsSha256OfDer) {
  const std::string der = "abc";
  DTLSFingerprint fp = CertFingerprint(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(der.data()), der.size()));
  EXPECT_EQ(fp.String(),
            "BA:78:16:BF:8F:01:CF:EA:41:41:40:DE:5D:AE:22:23:B0:03:61:A3:96:17:7A:9C:B4:10:FF:61:"
            "F2:00:15:AD");
}

TEST(ExtractDTLSFingerprint, Accepted) {
  std::string lower = kFP1.String();
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string sdp;
    DTLSFingerprint want;
  };
  const std::vector<Case> cases = {
      {"session level only, two media without", SDP({kHead, Attr(kFP1), kVideo, "a=mid:0", kData}),
       kFP1},
      {"per media, equal", SDP({kHead, kVideo, Attr(kFP1), kData, Attr(kFP1)}), kFP1},
      {"session and equal media", SDP({kHead, Attr(kFP1), kVideo, Attr(kFP1), kData}), kFP1},
      {"LF line ends", SDP({kHead, kVideo, Attr(kFP1), kData, Attr(kFP1)}, "\n"), kFP1},
      {"no final newline", kHead + "\r\n" + Attr(kFP2), kFP2},
      {"session only, no media", SDP({kHead, Attr(kFP2)}), kFP2},
      {"algorithm in upper case", SDP({kHead, "a=fingerprint:SHA-256 " + kFP1.String()}), kFP1},
      {"digest in lower case", SDP({kHead, "a=fingerprint:sha-256 " + lower}), kFP1},
      {"long s folds to s", SDP({kHead, "a=fingerprint:\xC5\xBFha-256 " + kFP1.String()}), kFP1},
      {"capital F is another attribute",
       SDP({kHead, "a=Fingerprint:sha-1 00", "a=fingerprint-x", Attr(kFP2)}), kFP2},
      {"other attributes ignored",
       SDP({kHead, "a=group:BUNDLE 0 1", "a=fingerprintx:junk", Attr(kFP1), kVideo,
            "a=setup:actpass", "c=IN IP4 0.0.0.0", "a=fingerprintz"}),
       kFP1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ExtractDTLSFingerprint(c.sdp);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ExtractDTLSFingerprint, Refused) {
  const std::string fp = kFP1.String();
  std::string dashes = fp;
  for (char& c : dashes) {
    if (c == ':') c = '-';
  }
  std::string nonhex = fp;
  nonhex[94] = 'G';
  std::string colon_as_hex = fp;
  colon_as_hex[2] = 'A';  // "A0A" ... where ':' belongs
  struct Case {
    const char* name;
    std::string sdp;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"no fingerprint, no media", SDP({kHead}), "no a=fingerprint"},
      {"empty text", "", "no a=fingerprint"},
      {"media without any fingerprint", SDP({kHead, kVideo, kData}),
       "media section 0 has no a=fingerprint"},
      {"first media lacks one", SDP({kHead, kVideo, kData, Attr(kFP1)}),
       "media section 0 has no a=fingerprint"},
      {"second media differs", SDP({kHead, kVideo, Attr(kFP1), kData, Attr(kFP2)}),
       "media section 1 has a different a=fingerprint"},
      {"second media lacks one", SDP({kHead, kVideo, Attr(kFP1), kData}),
       "media section 1 has no a=fingerprint"},
      {"session and different media", SDP({kHead, Attr(kFP1), kVideo, kData, Attr(kFP2)}),
       "media section 1 has a different a=fingerprint"},
      {"two equal in one media", SDP({kHead, kVideo, Attr(kFP1), Attr(kFP1)}),
       "more than one a=fingerprint at the same level"},
      {"two at session level", SDP({kHead, Attr(kFP1), Attr(kFP2), kVideo}),
       "more than one a=fingerprint at the same level"},
      {"malformed second reports the parse error",
       SDP({kHead, Attr(kFP1), "a=fingerprint:sha-256 " + fp.substr(1)}),
       "a=fingerprint digest is 94 characters, want 95"},
      {"no value", SDP({kHead, "a=fingerprint", kVideo}), "a=fingerprint without a value"},
      {"no blank", SDP({kHead, "a=fingerprint:sha-256"}),
       "a=fingerprint must be \"<algorithm> <digest>\""},
      {"two blanks", SDP({kHead, "a=fingerprint:sha-256 " + fp + " "}),
       "a=fingerprint must be \"<algorithm> <digest>\""},
      {"leading blank", SDP({kHead, "a=fingerprint: sha-256 " + fp}),
       "a=fingerprint must be \"<algorithm> <digest>\""},
      {"sha-1", SDP({kHead, "a=fingerprint:sha-1 " + fp.substr(0, 59)}),
       "a=fingerprint algorithm \"sha-1\", only sha-256 is allowed"},
      {"sha-512", SDP({kHead, "a=fingerprint:sha-512 " + fp}),
       "a=fingerprint algorithm \"sha-512\", only sha-256 is allowed"},
      {"94 characters", SDP({kHead, "a=fingerprint:sha-256 " + fp.substr(0, 94)}),
       "a=fingerprint digest is 94 characters, want 95"},
      {"96 characters", SDP({kHead, "a=fingerprint:sha-256 " + fp + ":"}),
       "a=fingerprint digest is 96 characters, want 95"},
      {"dash separators", SDP({kHead, "a=fingerprint:sha-256 " + dashes}),
       "a=fingerprint digest groups must be separated by ':'"},
      {"non-hex digit", SDP({kHead, "a=fingerprint:sha-256 " + nonhex}),
       "a=fingerprint digest has a non-hexadecimal character"},
      {"hex where a colon belongs", SDP({kHead, "a=fingerprint:sha-256 " + colon_as_hex}),
       "a=fingerprint digest groups must be separated by ':'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ExtractDTLSFingerprint(c.sdp);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), std::string(c.text) + ": kep: bad DTLS fingerprint in SDP");
    EXPECT_THAT(got.error(), testing::IsError(ErrBadFingerprint));
    EXPECT_EQ(ErrorCode(got.error()), CodeBadRequest);
  }
}

TEST(ExtractDTLSFingerprint, SizeLimitBeforeReading) {
  std::string sdp = SDP({kHead, Attr(kFP1)});
  sdp.resize(65536, '\n');
  auto ok = ExtractDTLSFingerprint(sdp);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(*ok, kFP1);

  sdp += "\n";
  auto got = ExtractDTLSFingerprint(sdp);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "sdp is 65537 bytes, limit 65536: kep: bad DTLS fingerprint in SDP");
  EXPECT_THAT(got.error(), testing::IsError(ErrBadFingerprint));
}

TEST(ExtractDTLSFingerprint, CRLFAndLFAgree) {
  const std::vector<std::string> lines = {kHead, Attr(kFP2), kVideo, Attr(kFP2), kData};
  auto crlf = ExtractDTLSFingerprint(SDP(lines, "\r\n"));
  auto lf = ExtractDTLSFingerprint(SDP(lines, "\n"));
  ASSERT_TRUE(crlf.has_value());
  ASSERT_TRUE(lf.has_value());
  EXPECT_EQ(*crlf, *lf);
  // Only one carriage return is dropped: a second one stays in the digest.
  auto two_cr = ExtractDTLSFingerprint(SDP({kHead, Attr(kFP2)}, "\r\r\n"));
  ASSERT_FALSE(two_cr.has_value());
  EXPECT_EQ(two_cr.error().Text(),
            "a=fingerprint digest is 96 characters, want 95: kep: bad DTLS fingerprint in SDP");
}

}  // namespace
}  // namespace kestrova::kep
