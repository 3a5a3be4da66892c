#include "kep/control_msgs.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kep/codes.h"
#include "kep/control.h"
#include "kep/control_test_util.h"
#include "testing/error_matchers.h"

namespace kestrova::kep {
namespace {

struct Refusal {
  std::string msg;
  std::optional<int64_t> rid;
  std::string text;  // the cause begins with this, after "ke.control <type>[ rid <n>]: "
};

// Every case is a bad_request refusal of the type named by its "t".
void ExpectRefusals(const std::vector<Refusal>& cases) {
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.msg.substr(0, 200));
    auto got = ParseControl(c.msg);
    ASSERT_FALSE(got.has_value());
    const ControlError* ce = base::As<ControlError>(got.error());
    ASSERT_NE(ce, nullptr);
    const size_t q = c.msg.find("\"t\":\"") + 5;
    const std::string type = c.msg.substr(q, c.msg.find('"', q) - q);
    EXPECT_EQ(ce->type, type);
    EXPECT_EQ(ce->rid, c.rid);
    EXPECT_EQ(ce->Code(), CodeBadRequest);
    std::string prefix = "ke.control \"" + type + "\"";
    if (c.rid) prefix += " rid " + std::to_string(*c.rid);
    EXPECT_TRUE(got.error().Text().starts_with(prefix + ": " + c.text))
        << got.error().Text() << "\n  want prefix: " << prefix << ": " << c.text;
    EXPECT_THAT(got.error(), testing::IsError(ErrBadMessage));
  }
}

// A monitor object with one member replaced (value "-" drops it).
std::string Monitor(std::string_view key = "", std::string_view value = "", int index = 0) {
  std::vector<std::pair<std::string, std::string>> m = {{"index", std::to_string(index)},
                                                        {"name", R"("\\\\.\\DISPLAY1")"},
                                                        {"x", "0"},
                                                        {"y", "0"},
                                                        {"width", "1920"},
                                                        {"height", "1080"},
                                                        {"scale", "1.25"},
                                                        {"primary", "true"},
                                                        {"rotation", "0"}};
  std::string out = "{";
  for (auto& [k, v] : m) {
    const std::string val = k == key ? std::string(value) : v;
    if (val == "-") continue;
    if (out.size() > 1) out += ",";
    out += "\"" + k + "\":" + val;
  }
  return out + "}";
}

std::string ScreenInfo(const std::string& monitors, int active = 0,
                       std::string video = R"({"width":1920,"height":1080})") {
  return R"({"t":"screen.info","monitors":[)" + monitors + R"(],"active":)" +
         std::to_string(active) + R"(,"video":)" + video + "}";
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const char* kMsgsBM = "kep: bad message";

TEST(ParseControl, SessionRefusals) {
  std::string monitors33;
  for (int i = 0; i < 33; ++i) monitors33 += (i ? "," : "") + Monitor("", "", i);
  const std::string hello = R"({"t":"hello","proto":"kep/1","role":"viewer",)";
  const std::string app = R"("app":{"name":"K","version":"1","platform":"linux"})";
  std::string grants65;
  for (int i = 0; i < 65; ++i)
    grants65 += std::string(i ? "," : "") + R"({"cap":"screen.view","mode":"session"})";
  const std::string perm = R"({"t":"perm.request","rid":3,"cap":"fs.browse",)";
  const std::string scopePathErr =
      std::string("perm.request: scope path must be 1..4096 bytes of UTF-8 without NUL: ") +
      kMsgsBM;

  ExpectRefusals({
      // hello
      {hello + R"("features":[],)" + R"("app":{"name":"K","version":"1"}})", std::nullopt,
       std::string("hello: field \"platform\": missing: ") + kMsgsBM},
      {hello + app + "}", std::nullopt,
       std::string("hello: field \"features\": missing: ") + kMsgsBM},
      {R"({"t":"hello","proto":"kep/01","role":"viewer","features":[],)" + app + "}", std::nullopt,
       std::string("hello: proto \"kep/01\": ") + kMsgsBM},
      {R"({"t":"hello","proto":"kep/","role":"viewer","features":[],)" + app + "}", std::nullopt,
       std::string("hello: proto \"kep/\": ") + kMsgsBM},
      {R"({"t":"hello","proto":"kep/1","role":"Viewer","features":[],)" + app + "}", std::nullopt,
       std::string("hello: role \"Viewer\": ") + kMsgsBM},
      {hello + R"("features":["Chat"],)" + app + "}", std::nullopt, "hello: "},
      {hello + R"("features":[],"app":{"name":"K","version":"1","platform":"Linux"}})",
       std::nullopt, std::string("hello: app platform \"Linux\": ") + kMsgsBM},
      // screen.info: every range
      {ScreenInfo(""), std::nullopt,
       std::string("screen.info: 0 monitors, want 1..32: ") + kMsgsBM},
      {ScreenInfo(monitors33), std::nullopt,
       std::string("screen.info: field \"monitors\": 33 items, limit 32: ") + kMsgsBM},
      {ScreenInfo("7"), std::nullopt,
       std::string("screen.info: field \"monitors\": item 0 must be an object: ") + kMsgsBM},
      {ScreenInfo(Monitor("index", "256"), 256), std::nullopt,
       std::string("screen.info: monitor index 256 outside [0, 255]: ") + kMsgsBM},
      {ScreenInfo(Monitor("index", "-1"), -1), std::nullopt,
       std::string("screen.info: monitor index -1 outside [0, 255]: ") + kMsgsBM},
      {ScreenInfo(Monitor() + "," + Monitor()), std::nullopt,
       std::string("screen.info: duplicate monitor index 0: ") + kMsgsBM},
      {ScreenInfo(Monitor("name", "\"" + std::string(257, 'n') + "\"")), std::nullopt,
       std::string("screen.info: monitor 0 name: ") + kMsgsBM},
      {ScreenInfo(Monitor("name", R"("a\u0000b")")), std::nullopt,
       std::string("screen.info: monitor 0 name: ") + kMsgsBM},
      {ScreenInfo(Monitor("x", "16777217")), std::nullopt,
       std::string("screen.info: monitor 0 position outside ±16777216: ") + kMsgsBM},
      {ScreenInfo(Monitor("y", "-16777217")), std::nullopt,
       std::string("screen.info: monitor 0 position outside ±16777216: ") + kMsgsBM},
      {ScreenInfo(Monitor("width", "0")), std::nullopt,
       std::string("screen.info: monitor 0 size outside [1, 65536]: ") + kMsgsBM},
      {ScreenInfo(Monitor("height", "65537")), std::nullopt,
       std::string("screen.info: monitor 0 size outside [1, 65536]: ") + kMsgsBM},
      {ScreenInfo(Monitor("scale", "0.009")), std::nullopt,
       std::string("screen.info: field \"scale\": 0.009 outside [0.01, 1000]: ") + kMsgsBM},
      {ScreenInfo(Monitor("scale", "1000.5")), std::nullopt,
       std::string("screen.info: field \"scale\": 1000.5 outside [0.01, 1000]: ") + kMsgsBM},
      {ScreenInfo(Monitor("scale", "\"1\"")), std::nullopt,
       std::string("screen.info: field \"scale\": must be a number: ") + kMsgsBM},
      {ScreenInfo(Monitor("rotation", "45")), std::nullopt,
       std::string("screen.info: monitor 0 rotation 45: ") + kMsgsBM},
      {ScreenInfo(Monitor("rotation", "90.0")), std::nullopt,
       std::string("screen.info: field \"rotation\": must be an integer: ") + kMsgsBM},
      {ScreenInfo(Monitor("primary", "-")), std::nullopt,
       std::string("screen.info: field \"primary\": missing: ") + kMsgsBM},
      {ScreenInfo(Monitor(), 1), std::nullopt,
       std::string("screen.info: active 1 is not a monitor index: ") + kMsgsBM},
      {ScreenInfo(Monitor(), 0, R"({"width":0,"height":600})"), std::nullopt,
       std::string("screen.info: video size outside [1, 65536]: ") + kMsgsBM},
      {ScreenInfo(Monitor(), 0, R"({"width":800})"), std::nullopt,
       std::string("screen.info: field \"height\": missing: ") + kMsgsBM},
      // screen.select
      {R"({"t":"screen.select","rid":1,"index":256})", 1,
       std::string("screen.select: index 256 outside [0, 255]: ") + kMsgsBM},
      {R"({"t":"screen.select","rid":1,"index":-1})", 1,
       std::string("screen.select: index -1 outside [0, 255]: ") + kMsgsBM},
      {R"({"t":"screen.select","rid":-1,"index":0})", std::nullopt,
       std::string("screen.select: rid -1 outside [0, 2^53-1]: ") + kMsgsBM},
      // video.settings
      {R"({"t":"video.settings","quality":"speed","max_fps":0})", std::nullopt,
       std::string("video.settings: max_fps 0 outside [1, 60]: ") + kMsgsBM},
      {R"({"t":"video.settings","quality":"speed","max_fps":61})", std::nullopt,
       std::string("video.settings: max_fps 61 outside [1, 60]: ") + kMsgsBM},
      {R"({"t":"video.settings","quality":"speed","max_fps":30,"max_width":0})", std::nullopt,
       std::string("video.settings: max_width 0 outside [1, 65536]: ") + kMsgsBM},
      {R"({"t":"video.settings","quality":"speed","max_fps":30,"max_width":65537})", std::nullopt,
       std::string("video.settings: max_width 65537 outside [1, 65536]: ") + kMsgsBM},
      {R"({"t":"video.settings","quality":"Speed","max_fps":30})", std::nullopt,
       std::string("video.settings: quality \"Speed\": ") + kMsgsBM},
      {R"({"t":"video.settings","quality":"speed","max_fps":30,"clear_text":1})", std::nullopt,
       std::string("video.settings: field \"clear_text\": must be a boolean: ") + kMsgsBM},
      // perm.state
      {R"({"t":"perm.state","granted":[)" + grants65 + R"(],"input_suspended":false})",
       std::nullopt, std::string("perm.state: field \"granted\": 65 items, limit 64: ") + kMsgsBM},
      {R"({"t":"perm.state","granted":[{"cap":"screen.view","mode":"always"}],"input_suspended":false})",
       std::nullopt, std::string("perm.state: mode \"always\": ") + kMsgsBM},
      {R"({"t":"perm.state","granted":[{"cap":"screen.share","mode":"once"}],"input_suspended":false})",
       std::nullopt, std::string("perm.state: unknown capability \"screen.share\": ") + kMsgsBM},
      {R"({"t":"perm.state","granted":[{"cap":"fs.browse","scope":{},"mode":"once"}],"input_suspended":false})",
       std::nullopt,
       std::string("perm.state: scope path must be 1..4096 bytes of UTF-8 without NUL: ") +
           kMsgsBM},
      {R"({"t":"perm.state","granted":[]})", std::nullopt,
       std::string("perm.state: field \"input_suspended\": missing: ") + kMsgsBM},
      // perm.request and scopes
      {perm + R"("reason":")" + Repeat("\xD0\xB6", 201) + R"("})", 3,
       std::string("perm.request: reason must be at most 200 characters without control "
                   "characters: ") +
           kMsgsBM},
      {perm + R"("reason":"look \u202e here"})", 3,
       std::string("perm.request: reason must be at most 200 characters without control "
                   "characters: ") +
           kMsgsBM},
      {R"({"t":"perm.request","rid":3,"cap":"fs.Browse"})", 3,
       std::string("perm.request: unknown capability \"fs.Browse\": ") + kMsgsBM},
      {perm + R"("scope":{"roots":false}})", 3,
       std::string("perm.request: field \"scope\": roots must be true: ") + kMsgsBM},
      {perm + R"("scope":{"roots":true,"path":"/home"}})", 3,
       std::string("perm.request: scope with roots must not have path or recursive: ") + kMsgsBM},
      {perm + R"("scope":{"roots":true,"recursive":true}})", 3,
       std::string("perm.request: scope with roots must not have path or recursive: ") + kMsgsBM},
      {perm + R"("scope":{"recursive":true}})", 3, scopePathErr},
      {perm + R"("scope":{}})", 3, scopePathErr},
      {perm + R"("scope":{"path":")" + std::string(4097, 'p') + R"("}})", 3, scopePathErr},
      {perm + R"("scope":{"path":"a\u0000"}})", 3, scopePathErr},
      {perm + R"("scope":"/home"})", 3,
       std::string("perm.request: field \"scope\": must be an object: ") + kMsgsBM},
      {perm + R"("scope":{"path":"/home","recursive":"yes"}})", 3,
       std::string("perm.request: field \"recursive\": must be a boolean: ") + kMsgsBM},
      // perm.result, perm.revoked
      {R"({"t":"perm.result","rid":3,"cap":"fs.browse","decision":"allow"})", 3,
       std::string("perm.result: decision \"allow\": ") + kMsgsBM},
      {R"({"t":"perm.result","rid":3,"cap":"fs.browse","decision":"deny","reason":"busy"})", 3,
       std::string("perm.result: reason \"busy\": ") + kMsgsBM},
      {R"({"t":"perm.result","rid":3,"cap":"fs.browse"})", 3,
       std::string("perm.result: field \"decision\": missing: ") + kMsgsBM},
      {R"({"t":"perm.revoked","cap":"fs.browse","scope":{"roots":false}})", std::nullopt,
       std::string("perm.revoked: field \"scope\": roots must be true: ") + kMsgsBM},
      {R"({"t":"perm.revoked","cap":"files"})", std::nullopt,
       std::string("perm.revoked: unknown capability \"files\": ") + kMsgsBM},
      // input.suspended
      {R"({"t":"input.suspended","suspended":true})", std::nullopt,
       std::string("input.suspended: reason is required while suspended: ") + kMsgsBM},
      {R"({"t":"input.suspended","suspended":true,"reason":"paused"})", std::nullopt,
       std::string("input.suspended: reason \"paused\": ") + kMsgsBM},
      {R"({"t":"input.suspended","suspended":false,"reason":"paused"})", std::nullopt,
       std::string("input.suspended: reason \"paused\": ") + kMsgsBM},
      {R"({"t":"input.suspended","reason":"host_paused"})", std::nullopt,
       std::string("input.suspended: field \"suspended\": missing: ") + kMsgsBM},
  });
}

TEST(ParseControl, ChatPingEndErrorRefusals) {
  const std::string chat = R"({"t":"chat.msg","id":"a1","ts":5,"text":")";
  ExpectRefusals({
      {chat + Repeat("\xE4\xB8\xAD", 4001) + "\"}", std::nullopt,
       std::string("chat.msg: text must be 1..4000 characters without control characters: ") +
           kMsgsBM},
      {chat + "\"}", std::nullopt,
       std::string("chat.msg: text must be 1..4000 characters without control characters: ") +
           kMsgsBM},
      {chat + "bell\\u0007\"}", std::nullopt,
       std::string("chat.msg: text must be 1..4000 characters without control characters: ") +
           kMsgsBM},
      {R"({"t":"chat.msg","id":")" + std::string(65, 'i') + R"(","text":"hi","ts":5})",
       std::nullopt, std::string("chat.msg: id: ") + kMsgsBM},
      {R"({"t":"chat.msg","id":"","text":"hi","ts":5})", std::nullopt,
       std::string("chat.msg: id: ") + kMsgsBM},
      {R"({"t":"chat.msg","id":"a","text":"hi","ts":-1})", std::nullopt,
       std::string("chat.msg: ts -1: ") + kMsgsBM},
      {R"({"t":"ping","ts":-1})", std::nullopt,
       std::string("ping: ts -1 outside [0, 2^53-1]: ") + kMsgsBM},
      {R"({"t":"pong","ts":-5})", std::nullopt,
       std::string("pong: ts -5 outside [0, 2^53-1]: ") + kMsgsBM},
      {R"({"t":"pong"})", std::nullopt, std::string("pong: field \"ts\": missing: ") + kMsgsBM},
      {R"({"t":"session.end","reason":"closed"})", std::nullopt,
       std::string("session.end: reason \"closed\": ") + kMsgsBM},
      {R"({"t":"session.end","reason":"User"})", std::nullopt,
       std::string("session.end: reason \"User\": ") + kMsgsBM},
      {R"({"t":"error","rid":9,"code":"nope","message":"x"})", 9,
       std::string("error: code \"nope\": ") + kMsgsBM},
      {R"({"t":"error","rid":-1,"code":"busy","message":"x"})", std::nullopt,
       std::string("error: rid -1 outside [0, 2^53-1]: ") + kMsgsBM},
      {R"({"t":"error","code":"busy","message":")" + std::string(1025, 'm') + "\"}", std::nullopt,
       std::string("error: message too long or has control characters: ") + kMsgsBM},
      {R"({"t":"error","code":"busy"})", std::nullopt,
       std::string("error: field \"message\": missing: ") + kMsgsBM},
  });
}

void ExpectMsgsRoundTrip(const std::string& in, const std::string& out = "") {
  testutil::ExpectControlRoundTrip(in, out);
}

TEST(ControlRoundTrip, HelloScreensVideo) {
  ExpectMsgsRoundTrip(
      R"({"t":"hello","proto":"kep/1","role":"viewer","features":["chat.v1","fs.v1"],"app":{"name":"Kestrova","version":"1.2.3","platform":"linux"}})");
  ExpectMsgsRoundTrip(
      R"({"app":{"platform":"linux","version":"9","name":"K"},"features":[],"role":"host","proto":"kep/123456789","t":"hello"})",
      R"({"t":"hello","proto":"kep/123456789","role":"host","features":[],"app":{"name":"K","version":"9","platform":"linux"}})");

  // The scale is a real number: 2 and 2.0 both read as 2.0 and are written as 2.
  const std::string info =
      R"({"t":"screen.info","monitors":[{"index":0,"name":"","x":-16777216,"y":16777216,"width":65536,"height":1,"scale":2,"primary":true,"rotation":270},{"index":255,"name":"DP-1","x":0,"y":0,"width":1280,"height":1024,"scale":1.25,"primary":false,"rotation":0}],"active":255,"video":{"width":1280,"height":1024}})";
  ExpectMsgsRoundTrip(info);
  std::string info20 = info;
  info20.replace(info20.find("\"scale\":2,"), 10, "\"scale\":2.0,");
  ExpectMsgsRoundTrip(info20, info);
  ExpectMsgsRoundTrip(ScreenInfo(Monitor("scale", "0.01")));
  ExpectMsgsRoundTrip(ScreenInfo(Monitor("scale", "1000")));

  ExpectMsgsRoundTrip(R"({"t":"screen.select","rid":9007199254740991,"index":255})");

  ExpectMsgsRoundTrip(R"({"t":"video.settings","quality":"balanced","max_fps":60})");
  ExpectMsgsRoundTrip(
      R"({"t":"video.settings","quality":"speed","max_fps":1,"max_width":65536,"clear_text":false})");
  ExpectMsgsRoundTrip(
      R"({"t":"video.settings","quality":"quality","max_fps":30,"clear_text":true})");
  ExpectMsgsRoundTrip(R"({"t":"video.keyframe","max_fps":1})", R"({"t":"video.keyframe"})");
}

TEST(ControlRoundTrip, VideoSettingsClearTextIsTriState) {
  for (const char* member : {"", R"(,"clear_text":false)", R"(,"clear_text":true)"}) {
    const std::string in =
        std::string(R"({"t":"video.settings","quality":"speed","max_fps":5)") + member + "}";
    auto msg = ParseControl(in);
    ASSERT_TRUE(msg.has_value());
    const auto& vs = dynamic_cast<const CtlVideoSettings&>(**msg);
    if (member[0] == '\0') {
      EXPECT_FALSE(vs.clear_text.has_value());
    } else {
      ASSERT_TRUE(vs.clear_text.has_value());
      EXPECT_EQ(*vs.clear_text, std::string_view(member).find("true") != std::string::npos);
    }
    ExpectMsgsRoundTrip(in);
  }
}

TEST(ControlRoundTrip, PermissionsAndScopes) {
  ExpectMsgsRoundTrip(
      R"({"t":"perm.state","granted":[{"cap":"screen.view","mode":"session"},{"cap":"fs.browse","scope":{"roots":true},"mode":"session"},{"cap":"file.download","scope":{"path":"C:/Users/ann/Documents","recursive":true},"mode":"once"}],"input_suspended":true,"features":["fs.v1"]})");
  // recursive false is never written; a roots scope with recursive false is only roots.
  ExpectMsgsRoundTrip(
      R"({"t":"perm.state","granted":[{"cap":"fs.browse","scope":{"roots":true,"recursive":false},"mode":"once"},{"cap":"fs.browse","scope":{"path":"/srv","recursive":false},"mode":"once"}],"input_suspended":false})",
      R"({"t":"perm.state","granted":[{"cap":"fs.browse","scope":{"roots":true},"mode":"once"},{"cap":"fs.browse","scope":{"path":"/srv"},"mode":"once"}],"input_suspended":false})");
  ExpectMsgsRoundTrip(R"({"t":"perm.state","granted":[],"input_suspended":false,"features":[]})",
                      R"({"t":"perm.state","granted":[],"input_suspended":false})");

  ExpectMsgsRoundTrip(
      R"({"t":"perm.request","rid":0,"cap":"fs.browse","scope":{"path":"/home/ann","recursive":true},"reason":"need the logs \u05d0"})",
      "{\"t\":\"perm.request\",\"rid\":0,\"cap\":\"fs.browse\",\"scope\":{\"path\":\"/home/"
      "ann\",\"recursive\":true},\"reason\":\"need the logs \xD7\x90\"}");
  ExpectMsgsRoundTrip(R"({"t":"perm.request","rid":1,"cap":"input.control","reason":""})",
                      R"({"t":"perm.request","rid":1,"cap":"input.control"})");
  ExpectMsgsRoundTrip(R"({"t":"perm.request","rid":2,"cap":"clipboard.read","reason":")" +
                      Repeat("\xD0\xB6", 200) + "\"}");

  ExpectMsgsRoundTrip(
      R"({"t":"perm.result","rid":1,"cap":"input.control","decision":"allow_session"})");
  ExpectMsgsRoundTrip(
      R"({"t":"perm.result","rid":1,"cap":"input.control","decision":"timeout","reason":"queue_full"})");
  ExpectMsgsRoundTrip(
      R"({"t":"perm.result","rid":1,"cap":"input.control","decision":"deny","reason":""})",
      R"({"t":"perm.result","rid":1,"cap":"input.control","decision":"deny"})");

  ExpectMsgsRoundTrip(R"({"t":"perm.revoked","cap":"audio.listen"})");
  ExpectMsgsRoundTrip(R"({"t":"perm.revoked","cap":"fs.browse","scope":{"path":"/home"}})");

  ExpectMsgsRoundTrip(R"({"t":"input.suspended","suspended":true,"reason":"secure_desktop"})");
  ExpectMsgsRoundTrip(R"({"t":"input.suspended","suspended":false,"reason":"host_paused"})");
  ExpectMsgsRoundTrip(R"({"t":"input.suspended","suspended":false,"reason":""})",
                      R"({"t":"input.suspended","suspended":false})");
}

TEST(ControlRoundTrip, ChatPingEndError) {
  ExpectMsgsRoundTrip(
      "{\"t\":\"chat.msg\",\"id\":\"0123456789abcdef\",\"text\":\"two\\nlines\\tand "
      "\xE2\x80\x8E marks\",\"ts\":1700000000000}");
  ExpectMsgsRoundTrip(R"({"t":"chat.msg","id":")" + std::string(64, 'i') + R"(","text":")" +
                      Repeat("\xE4\xB8\xAD", 4000) + R"(","ts":0})");
  ExpectMsgsRoundTrip(R"({"t":"ping","ts":0})");
  ExpectMsgsRoundTrip(R"({"t":"ping","ts":9007199254740991})");
  ExpectMsgsRoundTrip(R"({"t":"pong","ts":1700000000000})");
  ExpectMsgsRoundTrip(R"({"t":"session.end","reason":"host_closed"})");
  ExpectMsgsRoundTrip(R"({"t":"error","code":"busy","message":"busy"})");
  ExpectMsgsRoundTrip(R"({"t":"error","rid":0,"code":"unsupported","message":""})");
  ExpectMsgsRoundTrip(R"({"t":"error","rid":12,"code":"step_up_required","message":"x"})");
}

TEST(ControlRoundTrip, RecordsWrittenAndReadBack) {
  CtlPermState st;
  st.granted.push_back({CapFsBrowse, Scope{.roots = true}, PermModeSession});
  st.granted.push_back({CapFileUpload, Scope{.path = "/tmp/in", .recursive = true}, PermModeOnce});
  st.granted.push_back({CapInputControl, std::nullopt, PermModeSession});
  st.input_suspended = true;
  st.features = {Feature("chat.v1")};
  auto text = MarshalControl(st);
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  EXPECT_EQ(
      *text,
      R"({"t":"perm.state","granted":[{"cap":"fs.browse","scope":{"roots":true},"mode":"session"},{"cap":"file.upload","scope":{"path":"/tmp/in","recursive":true},"mode":"once"},{"cap":"input.control","mode":"session"}],"input_suspended":true,"features":["chat.v1"]})");
  auto back = ParseControl(*text);
  ASSERT_TRUE(back.has_value());
  const auto& st2 = dynamic_cast<const CtlPermState&>(**back);
  EXPECT_EQ(st2.granted, st.granted);
  EXPECT_EQ(st2.input_suspended, st.input_suspended);
  EXPECT_EQ(st2.features, st.features);

  CtlError e;
  e.code = CodeUnsupported;
  e.message = "unsupported";
  EXPECT_EQ(*MarshalControl(e), R"({"t":"error","code":"unsupported","message":"unsupported"})");
  e.rid = 0;
  EXPECT_EQ(*MarshalControl(e),
            R"({"t":"error","rid":0,"code":"unsupported","message":"unsupported"})");
  back = ParseControl(*MarshalControl(e));
  ASSERT_TRUE(back.has_value());
  const auto& e2 = dynamic_cast<const CtlError&>(**back);
  EXPECT_EQ(e2.rid, std::optional<int64_t>(0));
  EXPECT_EQ(e2.code, e.code);
  EXPECT_EQ(e2.message, e.message);

  CtlScreenInfo si;
  si.monitors.push_back({.index = 1, .name = "HDMI-1", .width = 800, .height = 600, .scale = 1});
  si.active = 1;
  si.video = {800, 600};
  EXPECT_EQ(
      *MarshalControl(si),
      R"({"t":"screen.info","monitors":[{"index":1,"name":"HDMI-1","x":0,"y":0,"width":800,"height":600,"scale":1,"primary":false,"rotation":0}],"active":1,"video":{"width":800,"height":600}})");
}

TEST(ControlMarshal, RefusesWhatItWouldNotRead) {
  struct Case {
    std::unique_ptr<ControlMessage> msg;
    std::string text;
  };
  std::vector<Case> cases;
  {
    auto m = std::make_unique<CtlScreenInfo>();
    m->monitors.push_back({.index = 0, .width = 10, .height = 10, .scale = 1000.5});
    m->video = {10, 10};
    cases.push_back({std::move(m), "screen.info: monitor 0 scale 1000.5 outside [0.01, 1000]"});
  }
  {
    auto m = std::make_unique<CtlScreenInfo>();
    m->monitors.push_back({.index = 0, .width = 10, .height = 10, .scale = 0.009});
    m->video = {10, 10};
    cases.push_back({std::move(m), "screen.info: monitor 0 scale 0.009 outside [0.01, 1000]"});
  }
  {
    auto m = std::make_unique<CtlPermRequest>();
    m->rid = 1;
    m->cap = CapFsBrowse;
    m->scope = Scope{.path = "/x", .roots = true};
    cases.push_back(
        {std::move(m), "perm.request: scope with roots must not have path or recursive"});
  }
  {
    auto m = std::make_unique<CtlHello>();
    m->proto = "kep/1";
    m->role = RoleHost;
    m->features = {Feature("a"), Feature("a")};
    m->app = {"K", "1", "linux"};
    cases.push_back({std::move(m), "hello: "});
  }
  {
    auto m = std::make_unique<CtlPermState>();
    m->granted.resize(65, Grant{CapScreenView, std::nullopt, PermModeOnce});
    cases.push_back({std::move(m), "perm.state: 65 grants, limit 64"});
  }
  for (const Case& c : cases) {
    auto got = MarshalControl(c.msg.get());
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_TRUE(got.error().Text().starts_with("marshal ke.control: " + c.text))
        << got.error().Text();
    EXPECT_THAT(got.error(), testing::IsError(ErrBadMessage));
  }
}

}  // namespace
}  // namespace kestrova::kep
