#include "kep/control_overlay.h"

#include <gtest/gtest.h>

#include <string>

#include "kep/codes.h"
#include "testing/error_matchers.h"

namespace kestrova::kep {
namespace {

TEST(OverlayMessages, RangesRefusedWhileReading) {
  struct Case {
    const char* msg;
    const char* text;  // the cause after "ke.control <type>: "
  };
  const Case cases[] = {
      {R"({"t":"overlay.draw","monitor":0,"x":0,"y":0,"color":4,"cont":false})",
       "overlay.draw: field \"color\": 4 outside [0, 3]: kep: bad message"},
      {R"({"t":"overlay.draw","monitor":0,"x":0,"y":0,"color":-1,"cont":false})",
       "overlay.draw: field \"color\": -1 outside [0, 3]: kep: bad message"},
      {R"({"t":"overlay.draw","monitor":0,"x":0,"y":0,"color":3})",
       "overlay.draw: field \"cont\": missing: kep: bad message"},
      {R"({"t":"overlay.draw","monitor":0,"x":0,"y":65536,"color":9,"cont":true})",
       "overlay.draw: field \"y\": 65536 outside [0, 65535]: kep: bad message"},
      {R"({"t":"overlay.pointer","monitor":0,"x":65536,"y":0})",
       "overlay.pointer: field \"x\": 65536 outside [0, 65535]: kep: bad message"},
      {R"({"t":"overlay.pointer","monitor":256,"x":0,"y":0})",
       "overlay.pointer: field \"monitor\": 256 outside [0, 255]: kep: bad message"},
      {R"({"t":"overlay.pointer","monitor":-1,"x":0,"y":0})",
       "overlay.pointer: field \"monitor\": -1 outside [0, 255]: kep: bad message"},
      {R"({"t":"overlay.pointer","monitor":0,"x":1.5,"y":0})",
       "overlay.pointer: field \"x\": must be an integer: kep: bad message"},
      {R"({"t":"overlay.pointer","monitor":0,"x":1})",
       "overlay.pointer: field \"y\": missing: kep: bad message"},
      {R"({"t":"overlay.state"})", "overlay.state: field \"enabled\": missing: kep: bad message"},
      {R"({"t":"overlay.state","enabled":1})",
       "overlay.state: field \"enabled\": must be a boolean: kep: bad message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg);
    auto got = ParseControl(c.msg);
    ASSERT_FALSE(got.has_value());
    const ControlError* ce = base::As<ControlError>(got.error());
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->err.Text(), c.text);
    EXPECT_EQ(ce->Code(), CodeBadRequest);
  }
}

TEST(OverlayMessages, Wire) {
  struct Case {
    const char* in;
    const char* out;  // null: the same as in
  };
  const Case cases[] = {
      {R"({"t":"overlay.pointer","monitor":255,"x":65535,"y":0})", nullptr},
      {R"({"t":"overlay.draw","monitor":1,"x":100,"y":200,"color":3,"cont":true})", nullptr},
      {R"({"cont":false,"color":0,"y":0,"x":0,"monitor":0,"t":"overlay.draw"})",
       R"({"t":"overlay.draw","monitor":0,"x":0,"y":0,"color":0,"cont":false})"},
      {R"({"t":"overlay.state","enabled":true})", nullptr},
      {R"({"t":"overlay.state","enabled":false})", nullptr},
      // The bare types ignore whatever else comes with them.
      {R"({"t":"overlay.clear"})", nullptr},
      {R"({"t":"overlay.clear","monitor":"all","x":[1,{"y":null}]})", R"({"t":"overlay.clear"})"},
      {R"({"t":"overlay.snapshot","x":1})", R"({"t":"overlay.snapshot"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseControl(c.in);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    auto text = MarshalControl(got->get());
    ASSERT_TRUE(text.has_value()) << text.error().Text();
    EXPECT_EQ(*text, c.out ? c.out : c.in);
  }
  EXPECT_EQ(*MarshalControl(CtlOverlayClear{}), R"({"t":"overlay.clear"})");
}

TEST(OverlayMessages, WriterRefusesOutOfRange) {
  CtlOverlayPointer p;
  p.monitor = 256;
  auto got = MarshalControl(p);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "marshal ke.control: overlay.pointer: monitor 256 outside 0..255: kep: bad message");

  CtlOverlayDraw d;
  d.x = -1;
  got = MarshalControl(d);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "marshal ke.control: overlay.draw: point (-1, 0) outside 0..65535: kep: bad message");
  d.x = 0;
  d.color = 4;
  got = MarshalControl(d);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "marshal ke.control: overlay.draw: color 4 outside 0..3: kep: bad message");
  EXPECT_THAT(got.error(), testing::IsError(ErrBadMessage));

  EXPECT_FALSE(checkOverlayPoint("overlay.pointer", 0, 65535, 65535));
  EXPECT_EQ(checkOverlayPoint("overlay.pointer", 3, 1, 65536).Text(),
            "overlay.pointer: point (1, 65536) outside 0..65535: kep: bad message");
}

}  // namespace
}  // namespace kestrova::kep
