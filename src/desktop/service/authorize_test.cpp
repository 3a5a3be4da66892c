#include "desktop/service/authorize.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "testing/error_matchers.h"

namespace kestrova::service {
namespace {

struct ExpectedCaller {
  uint32_t session = 2;
  std::string user = "1000";
  std::string exe = "/opt/kestrova/kestrova";
  std::string file_id = "0000fd01:0000000000012345";
  std::string dir = "/opt/kestrova";
};

PeerInfo goodPeer() {
  PeerInfo p;
  p.PID = 4242;
  p.Session = 2;
  p.Image = "/opt/kestrova/kestrova";
  p.FileID = "0000fd01:0000000000012345";
  p.User = "1000";
  p.Created = base::FromUnixSeconds(1'700'000'000);
  p.ConnectedAt = base::FromUnixSeconds(1'700'000'100);
  return p;
}

base::Error authorizeAs(const ExpectedCaller& e, const PeerInfo& p) {
  return Authorize(e.session, e.user, e.exe, e.file_id, e.dir, p);
}

TEST(Authorize, ServesTheConsoleUsersInstalledProgram) {
  EXPECT_OK(authorizeAs(ExpectedCaller{}, goodPeer()));
  PeerInfo same_time = goodPeer();
  same_time.Created = same_time.ConnectedAt;
  EXPECT_OK(authorizeAs(ExpectedCaller{}, same_time));
}

TEST(Authorize, RefusesAtTheFirstFailedCheck) {
  struct Case {
    std::string want;
    std::function<void(ExpectedCaller&, PeerInfo&)> spoil;
  } cases[] = {
      {"no interactive console session (4294967295)",
       [](ExpectedCaller& e, PeerInfo& p) {
         e.session = 0xFFFFFFFF;
         p.PID = 0;  // later checks would fail too
       }},
      {"no interactive console session (0)", [](ExpectedCaller& e, PeerInfo&) { e.session = 0; }},
      {"system process id 0", [](ExpectedCaller&, PeerInfo& p) { p.PID = 0; }},
      {"system process id 1", [](ExpectedCaller&, PeerInfo& p) { p.PID = 1; }},
      {"process times unknown", [](ExpectedCaller&, PeerInfo& p) { p.Created = {}; }},
      {"process times unknown", [](ExpectedCaller&, PeerInfo& p) { p.ConnectedAt = {}; }},
      {"process 4242 was created after the connection (reused process id)",
       [](ExpectedCaller&, PeerInfo& p) {
         p.Created = p.ConnectedAt + base::nanoseconds(1);
         p.Session = 9;
       }},
      {"client session 3, console session 2",
       [](ExpectedCaller&, PeerInfo& p) {
         p.Session = 3;
         p.User = "1001";
       }},
      {"user SID unknown", [](ExpectedCaller& e, PeerInfo&) { e.user = ""; }},
      {"user SID unknown", [](ExpectedCaller&, PeerInfo& p) { p.User = ""; }},
      {"client user 1001 is not the console user",
       [](ExpectedCaller&, PeerInfo& p) { p.User = "1001"; }},
      {"executable identity unknown", [](ExpectedCaller& e, PeerInfo&) { e.exe = ""; }},
      {"executable identity unknown", [](ExpectedCaller&, PeerInfo& p) { p.Image = ""; }},
      {"executable identity unknown", [](ExpectedCaller& e, PeerInfo&) { e.file_id = ""; }},
      {"executable identity unknown", [](ExpectedCaller&, PeerInfo& p) { p.FileID = ""; }},
      {"client executable \"/home/u/Downloads/kestrova\" is not \"/opt/kestrova/kestrova\"",
       [](ExpectedCaller&, PeerInfo& p) { p.Image = "/home/u/Downloads/kestrova"; }},
      {"client executable \"/opt/Kestrova/kestrova\" is not \"/opt/kestrova/kestrova\"",
       [](ExpectedCaller&, PeerInfo& p) { p.Image = "/opt/Kestrova/kestrova"; }},
      {"client executable is another file",
       [](ExpectedCaller&, PeerInfo& p) { p.FileID = "0000fd01:0000000000012346"; }},
      {"install directory not recorded", [](ExpectedCaller& e, PeerInfo&) { e.dir = ""; }},
      {"executable \"/usr/bin/kestrova\" is outside the install directory \"/opt/kestrova\"",
       [](ExpectedCaller& e, PeerInfo& p) {
         e.exe = "/usr/bin/kestrova";
         p.Image = "/usr/bin/kestrova";
       }},
      {"executable \"/opt/kestrova/kestrova\" is outside the install directory \"/opt/other\"",
       [](ExpectedCaller& e, PeerInfo&) { e.dir = "/opt/other"; }},
  };
  for (const Case& c : cases) {
    ExpectedCaller e;
    PeerInfo p = goodPeer();
    c.spoil(e, p);
    base::Error err = authorizeAs(e, p);
    EXPECT_THAT(err, testing::IsError(ErrNotAuthorized)) << c.want;
    EXPECT_EQ(err.Text(), "service: client not authorized: " + c.want);
  }
}

}  // namespace
}  // namespace kestrova::service
