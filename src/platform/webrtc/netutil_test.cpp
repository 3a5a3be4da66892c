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

}  // namespace
}  // namespace kestrova::webrtc
