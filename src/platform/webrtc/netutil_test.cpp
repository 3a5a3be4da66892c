#include "platform/webrtc/netutil.h"

#include <gtest/gtest.h>

namespace kestrova::webrtc {
namespace {

TEST(NetUtilTest, LoopbackAddresses) {
  struct Case {
    const char* ip;
    bool parses;
    bool loopback;
  };
  for (const Case& c :
       {Case{"127.0.0.1", true, true}, Case{"127.255.0.9", true, true}, Case{"::1", true, true},
        Case{"::ffff:127.0.0.1", true, true}, Case{"10.0.0.1", true, false},
        Case{"::2", true, false}, Case{"0.0.0.0", true, false}, Case{"localhost", false, false},
        Case{"[::1]", false, false}, Case{"127.0.0.1:80", false, false}, Case{"", false, false},
        Case{"fe80::1%lo", false, false}}) {
    EXPECT_EQ(ParseIP(c.ip).has_value(), c.parses) << c.ip;
    EXPECT_EQ(IsLoopbackIP(c.ip), c.loopback) << c.ip;
  }
}

TEST(NetUtilTest, CandidateAddress) {
  struct Case {
    const char* line;
    std::optional<std::string> want;
  };
  for (const Case& c : {
           Case{"candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host", "127.0.0.1"},
           Case{"a=candidate:1 1 udp 1 ::1 9 typ host tcptype active", "::1"},
           Case{"candidate:1  1\tUDP 5 abc.local 65535 typ host", "abc.local"},
           Case{"candidate:1 1 UDP 5 10.0.0.1 65536 typ host", std::nullopt},
           Case{"candidate:1 1 UDP 5 10.0.0.1 -1 typ host", std::nullopt},
           Case{"candidate:1 1 UDP 5 10.0.0.1 40000 type host", std::nullopt},
           Case{"candidate:1 1 UDP 5 10.0.0.1 40000 typ", std::nullopt},
           Case{"cand:1 1 UDP 5 10.0.0.1 40000 typ host", std::nullopt},
           Case{"", std::nullopt},
       }) {
    EXPECT_EQ(CandidateAddress(c.line), c.want) << c.line;
  }
}

TEST(NetUtilTest, LoopbackInterface) {
  EXPECT_TRUE(IsLoopbackInterface("lo"));
  EXPECT_FALSE(IsLoopbackInterface("no-such-if0"));
  EXPECT_FALSE(IsLoopbackInterface(""));
  EXPECT_FALSE(IsLoopbackInterface(std::string(40, 'x')));
}

TEST(NetUtilTest, KeepExtensionCopiesTheOffersLineIntoAcceptedSectionsThatLackIt) {
  constexpr const char* kURI = "urn:x:tw";
  const std::string offer =
      "v=0\r\ns=-\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:0\r\na=extmap:3 urn:x:tw\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:1\r\na=extmap:3/sendonly urn:x:tw\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:2\r\n";
  struct Case {
    const char* name;
    std::string answer;
    std::string want;
  };
  const std::string session = "v=0\r\ns=-\r\n";
  const std::string video = "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:0\r\n";
  const std::string audio = "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:1\r\n";
  const std::string data = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:2\r\n";
  for (const Case& c : {
           Case{"both media gain the line, data does not", session + video + audio + data,
                session + video + "a=extmap:3 urn:x:tw\r\n" + audio +
                    "a=extmap:3/sendonly urn:x:tw\r\n" + data},
           Case{"a section that has it keeps its own",
                session + video + "a=extmap:5 urn:x:tw\r\n" + audio,
                session + video + "a=extmap:5 urn:x:tw\r\n" + audio +
                    "a=extmap:3/sendonly urn:x:tw\r\n"},
           Case{"a rejected section stays without",
                session + "m=video 0 UDP/TLS/RTP/SAVPF 102\r\n" + audio,
                session + "m=video 0 UDP/TLS/RTP/SAVPF 102\r\n" + audio +
                    "a=extmap:3/sendonly urn:x:tw\r\n"},
           Case{"a last section without its line end",
                session + "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:0",
                session + "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:0\r\na=extmap:3 urn:x:tw\r\n"},
           Case{"more sections than the offer", session + video + audio + data + video,
                session + video + "a=extmap:3 urn:x:tw\r\n" + audio +
                    "a=extmap:3/sendonly urn:x:tw\r\n" + data + video},
           Case{"no media at all", session, session},
           Case{"not an SDP", "garbage", "garbage"},
       }) {
    EXPECT_EQ(KeepExtension(offer, c.answer, kURI), c.want) << c.name;
  }
  // Only a well-formed line of exactly that extension is copied.
  for (const char* bad : {"a=extmap:0 urn:x:tw", "a=extmap:256 urn:x:tw", "a=extmap: urn:x:tw",
                          "a=extmap:3 urn:x:twx", "a=extmap:3x urn:x:tw", "a=extmap:3"}) {
    const std::string o = session + "m=video 9 RTP/AVP 96\n" + bad + "\n";
    const std::string a = session + "m=video 9 RTP/AVP 96\n";
    EXPECT_EQ(KeepExtension(o, a, kURI), a) << bad;
  }
}

}  // namespace
}  // namespace kestrova::webrtc
