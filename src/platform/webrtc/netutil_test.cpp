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
  for (const Case& c : {Case{"127.0.0.1", true, true}, Case{"127.255.0.9", true, true},
                        Case{"::1", true, true}, Case{"::ffff:127.0.0.1", true, true},
                        Case{"10.0.0.1", true, false}, Case{"::2", true, false},
                        Case{"0.0.0.0", true, false}, Case{"localhost", false, false},
                        Case{"[::1]", false, false}, Case{"127.0.0.1:80", false, false},
                        Case{"", false, false}, Case{"fe80::1%lo", false, false}}) {
    EXPECT_EQ(ParseIP(c.ip).has_value(), c.parses) << c.ip;
    EXPECT_EQ(IsLoopbackIP(c.ip), c.loopback) << c.ip;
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
