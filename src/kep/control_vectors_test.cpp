// The viewer page carries its own copy of the wire codes and of the control channel's reader and
// writer (assets/src/kep/). This test writes what the program's own codec makes of a set of
// frames, with the code and name lists, into assets/src/kep/vectors.json, and fails when the
// committed file differs; the page's tests check their copy against the same file. Run the
// test with KESTROVA_WRITE_VECTORS=1 to rewrite the file after a deliberate change.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kep/codes.h"
#include "kep/control.h"
#include "kep/jcs.h"
#include "kep/vectors_test_util.h"

namespace kestrova::kep {
namespace {

using testutil::Quote;

std::string_view Text(std::string_view v) { return v; }
template <class E>
std::string_view Text(const TextEnum<E>& v) {
  return v.String();
}

template <class List>
std::string Names(const List& list) {
  std::string out = "[";
  bool first = true;
  for (const auto& v : list) {
    if (!first) out += ", ";
    first = false;
    out += Quote(Text(v));
  }
  return out + "]";
}

std::string VectorsRepeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Frames the page reads or writes, and refusals it must answer the same way.
std::vector<std::string> Frames() {
  const std::string smile = "\xF0\x9F\x98\x80";
  return {
      // greetings and keep-alive
      R"({"t":"hello","proto":"kep/1","role":"host","features":["video.h264","chat.v1"],"app":{"name":"kestrova","version":"1.2.3","platform":"linux"}})",
      R"({"t":"hello","proto":"kep/1","role":"viewer","features":["video.h264"],"app":{"name":"kestrova-web","version":"0.1.0","platform":"web"}})",
      R"({"t":"hello","proto":"kep/1","role":"guest","features":[],"app":{"name":"x","version":"1","platform":"web"}})",
      R"({"t":"ping","ts":1700000000000})",
      R"({"t":"pong","ts":0})",
      R"({"t":"ping","ts":-1})",
      R"({"t":"ping","ts":9007199254740992})",
      R"({"t":"pong"})",
      // screens, video
      R"({"t":"screen.info","monitors":[{"index":0,"name":"DP-1","x":0,"y":0,"width":1920,"height":1080,"scale":1.25,"primary":true,"rotation":0}],"active":0,"video":{"width":1920,"height":1080}})",
      R"({"t":"screen.info","monitors":[],"active":0,"video":{"width":1920,"height":1080}})",
      R"({"t":"cursor.pos","x":-5,"y":10,"visible":true})",
      R"({"t":"screen.select","rid":3,"index":1})",
      R"({"t":"screen.select","rid":3,"index":-1})",
      R"({"t":"video.settings","quality":"speed","max_fps":60})",
      R"({"t":"video.settings","quality":"quality","max_fps":30,"max_width":1920,"clear_text":true})",
      R"({"t":"video.settings","quality":"ultra","max_fps":60})",
      R"({"t":"video.keyframe"})",
      // permissions
      R"({"t":"perm.request","rid":1,"cap":"audio.speak"})",
      R"({"t":"perm.request","rid":2,"cap":"clipboard.read","reason":"to paste"})",
      R"({"t":"perm.request","rid":2,"cap":"screen.fly"})",
      R"({"t":"perm.result","rid":1,"cap":"audio.speak","decision":"allow_session"})",
      R"({"t":"perm.result","rid":1,"cap":"audio.speak","decision":"deny","reason":"user"})",
      R"({"t":"perm.result","rid":1,"cap":"audio.speak","decision":"maybe"})",
      R"({"t":"perm.state","granted":[{"cap":"screen.view","mode":"session"}],"input_suspended":false})",
      R"({"t":"perm.revoked","cap":"session.record"})",
      R"({"t":"input.suspended","suspended":true,"reason":"sensitive_app"})",
      R"({"t":"input.suspended","suspended":false})",
      // chat
      R"({"t":"chat.msg","id":"v1-1700000000000","text":"hello","ts":1700000000000})",
      "{\"t\":\"chat.msg\",\"id\":\"v2-1\",\"text\":\"" + VectorsRepeat(smile, 4000) +
          "\",\"ts\":1}",
      "{\"t\":\"chat.msg\",\"id\":\"v3-1\",\"text\":\"" + VectorsRepeat(smile, 4001) +
          "\",\"ts\":1}",
      R"({"t":"chat.msg","id":"v4-1","text":"","ts":1})",
      // annotations
      R"({"t":"overlay.pointer","monitor":0,"x":65535,"y":0})",
      R"({"t":"overlay.pointer","monitor":256,"x":1,"y":1})",
      R"({"t":"overlay.draw","monitor":1,"x":10,"y":20,"color":3,"cont":true})",
      R"({"t":"overlay.draw","monitor":1,"x":10,"y":20,"color":4,"cont":false})",
      R"({"t":"overlay.clear"})",
      R"({"t":"overlay.snapshot"})",
      R"({"t":"overlay.state","enabled":true})",
      // ends and errors
      R"({"t":"session.end","reason":"user"})",
      R"({"t":"session.end","reason":"error"})",
      R"({"t":"session.end","reason":"bored"})",
      R"({"t":"error","rid":7,"code":"unsupported","message":"rejected"})",
      R"({"t":"error","code":"bad_request","message":"rejected"})",
      R"({"t":"error","rid":7,"code":"no_such_code","message":"x"})",
      // frames and types
      R"({"t":"video.magic","rid":9})",
      R"({"t":"video.magic"})",
      R"({"rid":1})",
      R"({"t":"ping",)",
      R"([1,2])",
      R"({"t":"ping","ts":1,"pad":")" + std::string(65536, 'a') + R"("})",
  };
}

std::string GenerateControlVectors() {
  std::string out = "{\n";
  out += "  \"codes\": " + Names(kAllCodes) + ",\n";
  out += "  \"caps\": " + Names(kAllCaps) + ",\n";
  std::vector<EndReason> reasons = {EndUser, EndError, EndRevoked, EndTimeout, EndHostClosed};
  out += "  \"end_reasons\": " + Names(reasons) + ",\n";
  out += "  \"control_types\": " + Names(kControlTypes) + ",\n";
  out += "  \"control\": [\n";
  std::vector<std::string> frames = Frames();
  for (size_t i = 0; i < frames.size(); ++i) {
    const std::string& in = frames[i];
    std::string entry = "    {\"in\": " + Quote(in);
    auto msg = ParseControl(in);
    if (msg.has_value()) {
      auto written = MarshalControl(msg->get());
      EXPECT_TRUE(written.has_value()) << in;
      entry += ", \"ok\": true, \"out\": " + Quote(written.has_value() ? *written : "");
    } else {
      const ControlError* ce = base::As<ControlError>(msg.error());
      EXPECT_NE(ce, nullptr) << in;
      entry += ", \"ok\": false";
      if (ce != nullptr) {
        entry += ", \"type\": " + Quote(ce->type);
        if (ce->rid) entry += ", \"rid\": " + std::to_string(*ce->rid);
        entry += ", \"code\": " + Quote(ce->Code().String());
      }
    }
    entry += i + 1 < frames.size() ? "},\n" : "}\n";
    out += entry;
  }
  out += "  ]\n}\n";
  return out;
}

TEST(ControlVectors, PageCopyVectorsMatchTheProgramsCodec) {
  testutil::CheckPageVectors("vectors.json", GenerateControlVectors());
}

}  // namespace
}  // namespace kestrova::kep
