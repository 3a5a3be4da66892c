#include "desktop/service/authorize.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "testing/error_matchers.h"

namespace kestrova::service {
namespace {

struct Expect {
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

base::Error run(const Expect& e, const PeerInfo& p) {
  return Authorize(e.session, e.user, e.exe, e.file_id, e.dir, p);
}

TEST(Authorize, ServesTheConsoleUsersInstalledProgram) {
  EXPECT_OK(run(Expect{}, goodPeer()));
  PeerInfo same_time = goodPeer();
  same_time.Created = same_time.ConnectedAt;
  EXPECT_OK(run(Expect{}, same_time));
}

TEST(Authorize, RefusesAtTheFirstFailedCheck) {
  struct Case {
    std::string want;
    std::function<void(Expect&, PeerInfo&)> spoil;
  } cases[] = {
      {"no interactive console session (4294967295)",
       [](Expect& e, PeerInfo& p) {
         e.session = 0xFFFFFFFF;
         p.PID = 0;  // later checks would fail too
       }},
      {"no interactive console session (0)", [](Expect& e, PeerInfo&) { e.session = 0; }},
      {"system process id 0", [](Expect&, PeerInfo& p) { p.PID = 0; }},
      {"system process id 1", [](Expect&, PeerInfo& p) { p.PID = 1; }},
      {"process times unknown", [](Expect&, PeerInfo& p) { p.Created = {}; }},
      {"process times unknown", [](Expect&, PeerInfo& p) { p.ConnectedAt = {}; }},
      {"process 4242 was created after the connection (reused process id)",
       [](Expect&, PeerInfo& p) {
         p.Created = p.ConnectedAt + base::nanoseconds(1);
         p.Session = 9;
       }},
      {"client session 3, console session 2",
       [](Expect&, PeerInfo& p) {
         p.Session = 3;
         p.User = "1001";
       }},
      {"user SID unknown", [](Expect& e, PeerInfo&) { e.user = ""; }},
      {"user SID unknown", [](Expect&, PeerInfo& p) { p.User = ""; }},
      {"client user 1001 is not the console user", [](Expect&, PeerInfo& p) { p.User = "1001"; }},
      {"executable identity unknown", [](Expect& e, PeerInfo&) { e.exe = ""; }},
      {"executable identity unknown", [](Expect&, PeerInfo& p) { p.Image = ""; }},
      {"executable identity unknown", [](Expect& e, PeerInfo&) { e.file_id = ""; }},
      {"executable identity unknown", [](Expect&, PeerInfo& p) { p.FileID = ""; }},
      {"client executable \"/home/u/Downloads/kestrova\" is not \"/opt/kestrova/kestrova\"",
       [](Expect&, PeerInfo& p) { p.Image = "/home/u/Downloads/kestrova"; }},
      {"client executable \"/opt/Kestrova/kestrova\" is not \"/opt/kestrova/kestrova\"",
       [](Expect&, PeerInfo& p) { p.Image = "/opt/Kestrova/kestrova"; }},
      {"client executable is another file",
       [](Expect&, PeerInfo& p) { p.FileID = "0000fd01:0000000000012346"; }},
      {"install directory not recorded", [](Expect& e, PeerInfo&) { e.dir = ""; }},
      {"executable \"/usr/bin/kestrova\" is outside the install directory \"/opt/kestrova\"",
       [](Expect& e, PeerInfo& p) {
         e.exe = "/usr/bin/kestrova";
         p.Image = "/usr/bin/kestrova";
       }},
      {"executable \"/opt/kestrova/kestrova\" is outside the install directory \"/opt/other\"",
       [](Expect& e, PeerInfo&) { e.dir = "/opt/other"; }},
  };
  for (const Case& c : cases) {
    Expect e;
    PeerInfo p = goodPeer();
    c.spoil(e, p);
    base::Error err = run(e, p);
    EXPECT_THAT(err, testing::IsError(ErrNotAuthorized)) << c.want;
    EXPECT_EQ(err.Text(), "service: client not authorized: " + c.want);
  }
}

}  // namespace
}  // namespace kestrova::service
