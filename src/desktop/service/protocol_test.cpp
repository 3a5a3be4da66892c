#include "desktop/service/protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "base/task.h"
#include "desktop/service/testutil_test.h"
#include "platform/net/conn.h"
#include "testing/error_matchers.h"

namespace kestrova::service {
namespace {

using kestrova::testing::IsError;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::Bytes;
using testutil::Concat;
using testutil::Frame;
using testutil::MemSink;
using testutil::MemSource;
using testutil::RawFrame;

const std::string kProtocolViolation = "service: protocol violation: ";

Bytes Encode(const Message& m) {
  MemSink sink;
  Writer w(sink);
  base::Error err = w.Write(m);
  EXPECT_OK(err);
  return sink.bytes;
}

Bytes PayloadOf(const Message& m) {
  Bytes out;
  appendPayload(m, out);
  return out;
}

Bytes LE32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

Bytes MonitorBytes(int32_t x, int32_t y, uint32_t w, uint32_t h, uint8_t primary) {
  return Concat({LE32(static_cast<uint32_t>(x)), LE32(static_cast<uint32_t>(y)), LE32(w), LE32(h),
                 Bytes{primary}});
}

// The first role allowed to send t.
Role SenderOf(MsgType t) {
  for (Role r : {Role::kApp, Role::kService, Role::kHelper}) {
    if (MaySend(r, t)) return r;
  }
  ADD_FAILURE() << "nobody sends type " << static_cast<int>(t);
  return Role::kApp;
}

// Reads one frame. A returned Tile's pixels are gone with the reader: use ReadBack for them.
base::Result<Message> ReadOne(const Bytes& bytes, Role from, size_t* consumed = nullptr) {
  MemSource src(bytes);
  Reader r(src, from);
  auto m = r.Read();
  if (consumed != nullptr) *consumed = src.Consumed();
  return m;
}

// Reads one frame and encodes its payload again while the reader's buffer lives.
base::Result<std::pair<MsgType, Bytes>> ReadBack(const Bytes& bytes, Role from) {
  MemSource src(bytes);
  Reader r(src, from);
  auto m = r.Read();
  if (!m) return base::Fail(m.error());
  return std::pair(Type(*m), PayloadOf(*m));
}

TEST(ProtocolTest, FrozenFramesOnTheWire) {
  EXPECT_EQ(Encode(Hello{kProtocolVersion, Role::kApp}),
            (Bytes{0x04, 0x00, 0x00, 0x00, 0x01, 0x05, 0x00, 0x01}));
  EXPECT_EQ(Encode(Hello{kProtocolVersion, Role::kService}),
            (Bytes{0x04, 0x00, 0x00, 0x00, 0x01, 0x05, 0x00, 0x02}));
  EXPECT_EQ(Encode(Select{1}), (Bytes{0x02, 0x00, 0x00, 0x00, 0x0D, 0x01}));
  EXPECT_EQ(Encode(Disarm{}), (Bytes{0x01, 0x00, 0x00, 0x00, 0x03}));

  auto hello = ReadOne({0x04, 0x00, 0x00, 0x00, 0x01, 0x05, 0x00, 0x01}, Role::kApp);
  ASSERT_OK(hello);
  ASSERT_TRUE(std::holds_alternative<Hello>(*hello));
  EXPECT_EQ(std::get<Hello>(*hello).Version, 5);
  EXPECT_EQ(std::get<Hello>(*hello).Role, Role::kApp);
  auto select = ReadOne({0x02, 0x00, 0x00, 0x00, 0x0D, 0x01}, Role::kApp);
  ASSERT_OK(select);
  EXPECT_EQ(std::get<Select>(*select).Monitor, 1);
  auto disarm = ReadOne({0x01, 0x00, 0x00, 0x00, 0x03}, Role::kApp);
  ASSERT_OK(disarm);
  EXPECT_TRUE(std::holds_alternative<Disarm>(*disarm));
}

// Per type the largest message it can carry.
std::vector<Message> LargestMessages() {
  Monitors monitors;
  for (int i = 0; i < 16; ++i) {
    monitors.List.push_back(Monitor{-kMaxCoord, kMaxCoord, kMaxSide, kMaxSide, i == 0});
  }
  static const Bytes pixels(size_t{4} * 512 * 512, 0xA5);
  Input text;
  text.Kind = InputKind::kText;
  text.Text = std::string(511, 'x') + "\x7f";
  return {
      Hello{kProtocolVersion, Role::kHelper},
      Arm{true, Lang::kRussian},
      Disarm{},
      SecureRequest{0xFFFFFFFF},
      SecureState{SecureStateValue::kSecureInactive, 0xFFFFFFFF, LeaveReason::kCaptureSwitch},
      monitors,
      FrameBegin{15, 8192, 8192, true},
      Tile{0, 0, 512, 512, pixels},
      FrameEnd{},
      text,
      SAS{},
      Stop{},
      Select{15},
      Emergency{},
      HelperConfig{Lang::kRussian},
      Approval{ApprovalState::kExpire, 0},
      Refresh{},
  };
}

TEST(ProtocolTest, LargestPayloadOfEveryTypeReadsBackAndOneByteMoreIsRefusedByTheHeader) {
  std::vector<Message> largest = LargestMessages();
  ASSERT_EQ(largest.size(), size_t{kMaxMsgType});
  for (const Message& m : largest) {
    const int type = static_cast<int>(Type(m));
    SCOPED_TRACE("type " + std::to_string(type));
    const Bytes payload = PayloadOf(m);
    ASSERT_EQ(payload.size(), kPayloadLimit[type]);
    const Bytes frame = Encode(m);
    ASSERT_EQ(frame, Frame(static_cast<uint8_t>(type), payload));
    EXPECT_EQ(frame[3], 0) << "every limit is below 2^24";

    auto back = ReadBack(frame, SenderOf(Type(m)));
    ASSERT_OK(back);
    EXPECT_EQ(back->first, Type(m));
    EXPECT_EQ(back->second, payload);

    Bytes longer = payload;
    longer.push_back(0);
    size_t consumed = 0;
    auto refused = ReadOne(Frame(static_cast<uint8_t>(type), longer), SenderOf(Type(m)), &consumed);
    ASSERT_THAT(refused, IsError(ErrProtocol));
    EXPECT_EQ(refused.error().Text(),
              kProtocolViolation + base::Sprintf("type %d with length %d, limit %d", type,
                                                 payload.size() + 2, payload.size() + 1));
    EXPECT_EQ(consumed, kHeaderSize) << "nothing past a refused header is read";
  }
}

TEST(ProtocolTest, HeaderRefusals) {
  struct Case {
    const char* name;
    Bytes bytes;
    Role from;
    std::string want;
  };
  const Case cases[] = {
      {"length 0 of an empty type", RawFrame(0, 3), Role::kApp, "type 3 with length 0, limit 1"},
      {"type 0", Frame(0), Role::kService, "unknown type 0"},
      {"type 18", Frame(18), Role::kService, "unknown type 18"},
      {"Stop from the app", Frame(12), Role::kApp, "app may not send type 12"},
      {"SAS from the service", Frame(11), Role::kService, "service may not send type 11"},
      {"Arm from the helper", Frame(2, {1, 0}), Role::kHelper, "helper may not send type 2"},
      {"Input from the helper", Frame(10, {6}), Role::kHelper, "helper may not send type 10"},
      {"unknown role", Frame(1, {5, 0, 1}), static_cast<Role>(9), "role(9) may not send type 1"},
      {"17 monitors", RawFrame(1 + 1 + 17 * 17, 6), Role::kHelper,
       "type 6 with length 291, limit 274"},
      {"tile 513x512", RawFrame(1 + 8 + 4 * 513 * 512, 8), Role::kService,
       "type 8 with length 1050633, limit 1048585"},
      {"513 bytes of text", RawFrame(1 + 1 + 513, 10), Role::kApp,
       "type 10 with length 515, limit 514"},
      {"largest length field", RawFrame(0xFFFFFFFF, 8), Role::kService,
       "type 8 with length 4294967295, limit 1048585"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t consumed = 0;
    auto m = ReadOne(c.bytes, c.from, &consumed);
    ASSERT_THAT(m, IsError(ErrProtocol));
    EXPECT_EQ(m.error().Text(), kProtocolViolation + c.want);
    EXPECT_EQ(consumed, kHeaderSize);
  }
  // The same Stop is fine from the service.
  auto stop = ReadOne(Frame(12), Role::kService);
  ASSERT_OK(stop);
  EXPECT_TRUE(std::holds_alternative<Stop>(*stop));
}

TEST(ProtocolTest, DecodeRefusals) {
  struct Case {
    const char* name;
    uint8_t type;
    Bytes payload;
    std::string want;
  };
  const Bytes kMon = MonitorBytes(0, 0, 1920, 1080, 1);
  const Case cases[] = {
      {"hello role 0", 1, {5, 0, 0}, "hello: unknown role 0"},
      {"hello role 4", 1, {5, 0, 4}, "hello: unknown role 4"},
      {"hello short", 1, {5, 0}, "type 1: payload 2 bytes, want 3"},
      {"arm bool", 2, {2, 0}, "bool byte 2"},
      {"arm bool before language", 2, {2, 9}, "bool byte 2"},
      {"arm language", 2, {1, 2}, "arm: language 2"},
      {"arm short", 2, {1}, "type 2: payload 1 bytes, want 2"},
      {"request id 0", 4, {0, 0, 0, 0}, "secure request id 0"},
      {"state 4", 5, {4, 1, 0, 0, 0, 0}, "secure state 4"},
      {"reason 9", 5, {0, 1, 0, 0, 0, 9}, "secure state 0 reason 9"},
      {"reason with active", 5, {1, 1, 0, 0, 0, 1}, "secure state 1 reason 1"},
      {"reason with refused", 5, {2, 1, 0, 0, 0, 8}, "secure state 2 reason 8"},
      {"monitors empty", 6, {}, "monitors: empty"},
      {"monitors count 0", 6, {0}, "monitors: count 0"},
      {"monitors size", 6, Concat({{2}, kMon}), "type 6: payload 18 bytes, want 35"},
      {"monitor below -2^20", 6, Concat({{1}, MonitorBytes(-(1 << 20) - 1, 0, 1920, 1080, 1)}),
       "monitors: bad geometry {X:-1048577 Y:0 W:1920 H:1080 Primary:true}"},
      {"monitor above 2^20", 6, Concat({{1}, MonitorBytes(0, (1 << 20) + 1, 1920, 1080, 0)}),
       "monitors: bad geometry {X:0 Y:1048577 W:1920 H:1080 Primary:false}"},
      {"monitor width 0", 6, Concat({{1}, MonitorBytes(0, 0, 0, 1080, 0)}),
       "monitors: bad geometry {X:0 Y:0 W:0 H:1080 Primary:false}"},
      {"second monitor height 8193", 6, Concat({{2}, kMon, MonitorBytes(0, 0, 10, 8193, 0)}),
       "monitors: bad geometry {X:0 Y:0 W:10 H:8193 Primary:false}"},
      {"monitor primary byte", 6, Concat({{1}, MonitorBytes(0, 0, 0, 0, 2)}), "bool byte 2"},
      {"frame begin monitor 16",
       7,
       {16, 10, 0, 10, 0, 0},
       "frame begin {Monitor:16 W:10 H:10 Full:false}"},
      {"frame begin width 0", 7, {0, 0, 0, 10, 0, 1}, "frame begin {Monitor:0 W:0 H:10 Full:true}"},
      {"frame begin height 8193",
       7,
       {0, 1, 0, 0x01, 0x20, 0},
       "frame begin {Monitor:0 W:1 H:8193 Full:false}"},
      {"frame begin bool first", 7, {16, 0, 0, 0, 0, 2}, "bool byte 2"},
      {"tile 7 bytes", 8, {0, 0, 0, 0, 1, 0, 1}, "tile: 7 bytes"},
      {"tile short pixels", 8, {0, 0, 0, 0, 1, 0, 1, 0, 1, 2, 3}, "tile 0,0 1x1 with 3 bytes"},
      {"tile width 0", 8, {0, 0, 0, 0, 0, 0, 1, 0}, "tile 0,0 0x1 with 0 bytes"},
      {"tile past 8192",
       8,
       {0x00, 0x20, 0, 0, 1, 0, 1, 0, 1, 2, 3, 4},
       "tile 8192,0 1x1 with 4 bytes"},
      {"input empty", 10, {}, "input: empty"},
      {"input kind 0", 10, {0}, "input: kind 0"},
      {"input kind 7", 10, {7, 1}, "input: kind 7"},
      {"move size", 10, Bytes(20, 1), "type 10: payload 19 bytes, want 20"},
      {"move monitor", 10, Concat({{1}, LE32(0), LE32(0), LE32(0), LE32(1080), {0, 0, 0, 0}}),
       "input: monitor 0x1080"},
      {"move monitor 8193", 10, Concat({{1}, LE32(0), LE32(0), LE32(10), LE32(8193), {0, 0, 0, 0}}),
       "input: monitor 10x8193"},
      {"button 5", 10, {2, 5, 1}, "input: button 5"},
      {"button down", 10, {2, 1, 2}, "bool byte 2"},
      {"wheel size", 10, {3, 1, 0}, "type 10: payload 2 bytes, want 4"},
      {"key repeat", 10, {4, 4, 0, 1, 2}, "bool byte 2"},
      {"key down", 10, {4, 4, 0, 3, 0}, "bool byte 3"},
      {"text empty", 10, {5}, "input: text of 0 bytes"},
      {"text not UTF-8", 10, {5, 'a', 0xFF}, "input: text of 2 bytes"},
      {"release all body", 10, {6, 0}, "type 10: payload 1 bytes, want 0"},
      {"select 16", 13, {16}, "select: monitor 16"},
      {"helper config 2", 15, {2}, "helper config: language 2"},
      {"approval 0", 16, {0, 1, 0, 0, 0}, "approval state 0"},
      {"approval 5", 16, {5, 1, 0, 0, 0}, "approval state 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = ReadOne(Frame(c.type, c.payload), SenderOf(static_cast<MsgType>(c.type)));
    ASSERT_THAT(m, IsError(ErrProtocol));
    EXPECT_EQ(m.error().Text(), kProtocolViolation + c.want);
  }
}

TEST(ProtocolTest, EveryFieldSurvivesTheRoundTrip) {
  Input move;
  move.Kind = InputKind::kMove;
  move.MonX = -1920;
  move.MonY = 300;
  move.MonW = 1920;
  move.MonH = 8192;
  move.PX = 65535;
  move.PY = 1;
  Input button;
  button.Kind = InputKind::kButton;
  button.Button = 4;
  button.Down = true;
  Input wheel;
  wheel.Kind = InputKind::kWheel;
  wheel.DX = -120;
  wheel.DY = 32767;
  Input key;
  key.Kind = InputKind::kKey;
  key.Usage = 0xE007;
  key.Down = true;
  key.Repeat = true;
  Input text;
  text.Kind = InputKind::kText;
  text.Text = "Grüße \u2603";
  const Bytes pix = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<Message> messages = {
      move,
      button,
      wheel,
      key,
      text,
      Input{},
      SecureState{SecureStateValue::kSecureInactive, 9, LeaveReason::kCaptureSwitch},
      SecureState{SecureStateValue::kSecureFailed, 0, LeaveReason::kNone},
      Monitors{{Monitor{-kMaxCoord, -kMaxCoord, 1, 1, false},
                Monitor{kMaxCoord, kMaxCoord, 8192, 8192, true}}},
      Tile{8190, 8191, 2, 1, pix},
      Arm{false, Lang::kEnglish},
      Approval{ApprovalState::kApprove, 0},
  };
  for (const Message& m : messages) {
    SCOPED_TRACE("type " + std::to_string(static_cast<int>(Type(m))));
    auto back = ReadBack(Encode(m), SenderOf(Type(m)));
    ASSERT_OK(back);
    EXPECT_EQ(back->second, PayloadOf(m));
  }
  auto m = ReadOne(Encode(move), Role::kApp);
  ASSERT_OK(m);
  const auto& got = std::get<Input>(*m);
  EXPECT_EQ(got.MonX, -1920);
  EXPECT_EQ(got.MonH, 8192u);
  EXPECT_EQ(got.PX, 65535);
  auto t = ReadOne(Encode(text), Role::kApp);
  ASSERT_OK(t);
  EXPECT_EQ(std::get<Input>(*t).Text, "Grüße \u2603");
  auto w = ReadOne(Encode(wheel), Role::kService);
  ASSERT_OK(w);
  EXPECT_EQ(std::get<Input>(*w).DX, -120);
  auto mon = ReadOne(Encode(messages[8]), Role::kHelper);
  ASSERT_OK(mon);
  EXPECT_EQ(std::get<Monitors>(*mon).List[0], (Monitor{-kMaxCoord, -kMaxCoord, 1, 1, false}));
}

TEST(ProtocolTest, EndOfStream) {
  const Bytes disarm = Frame(3);
  const Bytes tile = Encode(Tile{0, 0, 1, 1, Bytes{1, 2, 3, 4}});

  // Between frames: the source's own end of stream, a clean close.
  MemSource between(disarm);
  Reader r(between, Role::kApp);
  ASSERT_OK(r.Read());
  auto end = r.Read();
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().SameAs(net::ErrEOF));

  for (size_t cut : {size_t{1}, size_t{4}}) {
    SCOPED_TRACE(cut);
    auto m =
        ReadOne(Bytes(disarm.begin(), disarm.begin() + static_cast<ptrdiff_t>(cut)), Role::kApp);
    ASSERT_THAT(m, IsError(ErrProtocol));
    EXPECT_EQ(m.error().Text(), kProtocolViolation + "truncated header");
  }
  auto cut = ReadOne(Bytes(tile.begin(), tile.end() - 1), Role::kService);
  ASSERT_THAT(cut, IsError(ErrProtocol));
  EXPECT_THAT(cut, IsError(net::ErrUnexpectedEOF));
  EXPECT_EQ(cut.error().Text(), kProtocolViolation + "truncated payload of type 8: unexpected EOF");
  auto headerOnly = ReadOne(Bytes(tile.begin(), tile.begin() + 5), Role::kService);
  ASSERT_THAT(headerOnly, IsError(ErrProtocol));
  EXPECT_EQ(headerOnly.error().Text(),
            kProtocolViolation + "truncated payload of type 8: unexpected EOF");
}

// A source that fails with its own error after some bytes.
class FailingSource final : public Source {
 public:
  FailingSource(Bytes data, base::Error err) : inner_(std::move(data)), err_(std::move(err)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    auto n = inner_.Read(buf);
    if (!n) return base::Fail(err_);
    return n;
  }

 private:
  MemSource inner_;
  base::Error err_;
};

TEST(ProtocolTest, OtherReadErrorsInAHeaderPassUnchangedAndInAPayloadAreWrapped) {
  const base::Error broken = base::Error::New("pipe broke");
  for (Bytes prefix : {Bytes{}, Bytes{1, 0}}) {
    FailingSource src(prefix, broken);
    Reader r(src, Role::kApp);
    auto m = r.Read();
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().SameAs(broken));
  }
  FailingSource src(Bytes{5, 0, 0, 0, 8, 1}, broken);
  Reader r(src, Role::kService);
  auto m = r.Read();
  ASSERT_THAT(m, IsError(ErrProtocol));
  EXPECT_THAT(m, IsError(broken));
  EXPECT_EQ(m.error().Text(), kProtocolViolation + "truncated payload of type 8: pipe broke");
}

TEST(ProtocolTest, ReadsFramesArrivingOneByteAtATime) {
  const Bytes pix(4 * 3 * 2, 7);
  const Bytes stream = Concat({Encode(FrameBegin{0, 3, 2, true}), Encode(Tile{0, 0, 3, 2, pix}),
                               Encode(FrameEnd{}), Encode(Emergency{})});
  MemSource src(stream, 1);
  Reader r(src, Role::kHelper);
  std::vector<MsgType> types;
  for (;;) {
    auto m = r.Read();
    if (!m) {
      EXPECT_TRUE(m.error().SameAs(net::ErrEOF));
      break;
    }
    if (auto* t = std::get_if<Tile>(&*m)) {
      EXPECT_EQ(Bytes(t->Pix.begin(), t->Pix.end()), pix);
    }
    types.push_back(Type(*m));
  }
  EXPECT_EQ(types, (std::vector<MsgType>{MsgType::kFrameBegin, MsgType::kTile, MsgType::kFrameEnd,
                                         MsgType::kEmergency}));
}

TEST(ProtocolTest, WriterRefusesWhatThePeerWouldRefuseAndWritesNothing) {
  MemSink sink;
  Writer w(sink);

  base::Error err = w.Write(Select{16});
  ASSERT_THAT(err, IsError(ErrProtocol));
  EXPECT_EQ(err.Text(), "encode type 13: " + kProtocolViolation + "select: monitor 16");

  Monitors many;
  many.List.assign(17, Monitor{0, 0, 1, 1, false});
  err = w.Write(many);
  ASSERT_THAT(err, IsError(ErrProtocol));
  EXPECT_EQ(err.Text(), kProtocolViolation + "encode type 6: 290 bytes");

  Input text;
  text.Kind = InputKind::kText;
  text.Text = std::string(513, 'a');
  err = w.Write(text);
  EXPECT_EQ(err.Text(), kProtocolViolation + "encode type 10: 514 bytes");
  text.Text = "";
  err = w.Write(Message(text));
  EXPECT_EQ(err.Text(), "encode type 10: " + kProtocolViolation + "input: text of 0 bytes");

  err = w.Write(Hello{kProtocolVersion, static_cast<Role>(0)});
  EXPECT_EQ(err.Text(), "encode type 1: " + kProtocolViolation + "hello: unknown role 0");
  err = w.Write(Tile{8000, 0, 200, 1, Bytes(800)});
  EXPECT_EQ(err.Text(),
            "encode type 8: " + kProtocolViolation + "tile 8000,0 200x1 with 800 bytes");

  EXPECT_EQ(sink.writes, 0);
  EXPECT_TRUE(sink.bytes.empty());

  // The link stays usable.
  ASSERT_OK(w.Write(Select{1}));
  EXPECT_EQ(sink.bytes, (Bytes{0x02, 0x00, 0x00, 0x00, 0x0D, 0x01}));
}

TEST(ProtocolTest, WriterHandsEachFrameToTheSinkInOneWriteAndWrapsItsErrors) {
  MemSink sink;
  Writer w(sink);
  ASSERT_OK(w.Write(Tile{0, 0, 512, 512, Bytes(size_t{4} * 512 * 512, 1)}));
  EXPECT_EQ(sink.writes, 1);
  EXPECT_EQ(sink.bytes.size(), kHeaderSize + kPayloadLimit[8]);

  const base::Error broken = base::Error::New("broken pipe");
  sink.fail = broken;
  base::Error err = w.Write(Disarm{});
  EXPECT_THAT(err, IsError(broken));
  EXPECT_EQ(err.Text(), "write type 3: broken pipe");
  sink.fail = base::Error();
  ASSERT_OK(w.Write(Disarm{}));
  EXPECT_EQ(sink.writes, 2);
}

TEST(ProtocolTest, FramesFromSeveralThreadsNeverInterleave) {
  MemSink sink;
  Writer w(sink);
  constexpr int kThreads = 4, kFrames = 200;
  {
    base::TaskGroup group;
    for (int t = 0; t < kThreads; ++t) {
      group.Go([&w, t](const base::Context&) -> base::Error {
        const Bytes pix(size_t{4} * 16 * (t + 1), static_cast<uint8_t>(t));
        for (int i = 0; i < kFrames; ++i) {
          if (auto err = w.Write(
                  Tile{static_cast<uint16_t>(i), 0, 16, static_cast<uint16_t>(t + 1), pix})) {
            return err;
          }
        }
        return {};
      });
    }
    ASSERT_OK(group.Wait());
  }
  EXPECT_EQ(sink.writes, kThreads * kFrames);
  MemSource src(sink.bytes);
  Reader r(src, Role::kService);
  int counts[kThreads] = {};
  for (int i = 0; i < kThreads * kFrames; ++i) {
    auto m = r.Read();
    ASSERT_OK(m);
    const auto& tile = std::get<Tile>(*m);
    const int t = tile.H - 1;
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(tile.X, counts[t]) << "frames of one thread stay in order";
    for (uint8_t b : tile.Pix) ASSERT_EQ(b, t);
    ++counts[t];
  }
  EXPECT_TRUE(r.Read().error().SameAs(net::ErrEOF));
}

TEST(ProtocolTest, Handshake) {
  const Bytes appHello = Encode(Hello{kProtocolVersion, Role::kApp});
  const Bytes serviceHello = Encode(Hello{kProtocolVersion, Role::kService});

  {  // The app speaks first.
    MemSource src(serviceHello);
    MemSink sink;
    Reader r(src, Role::kService);
    Writer w(sink);
    ASSERT_OK(handshake(r, w, Role::kApp, Role::kService, true));
    EXPECT_EQ(sink.bytes, appHello);
  }
  {  // The service answers.
    MemSource src(appHello);
    MemSink sink;
    Reader r(src, Role::kApp);
    Writer w(sink);
    ASSERT_OK(handshake(r, w, Role::kService, Role::kApp, false));
    EXPECT_EQ(sink.bytes, serviceHello);
  }

  struct Case {
    const char* name;
    Bytes peer;
    Role self, peerRole;
    std::string want;
  };
  const Case cases[] = {
      {"version 4", Frame(1, {4, 0, 2}), Role::kApp, Role::kService,
       kProtocolViolation + "hello version 4 role service, want 5 service"},
      {"wrong role", Frame(1, {5, 0, 3}), Role::kApp, Role::kService,
       kProtocolViolation + "hello version 5 role helper, want 5 service"},
      {"arm before hello", Frame(2, {1, 0}), Role::kService, Role::kApp,
       kProtocolViolation + "first message type 2, want hello"},
      {"stream ends", {}, Role::kService, Role::kApp, "read hello: EOF"},
      {"bad frame", Frame(12), Role::kService, Role::kApp,
       "read hello: " + kProtocolViolation + "app may not send type 12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemSource src(c.peer);
    MemSink sink;
    Reader r(src, c.peerRole);
    Writer w(sink);
    const bool first = c.self == Role::kApp;
    base::Error err = handshake(r, w, c.self, c.peerRole, first);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.want);
    if (!first) {
      EXPECT_TRUE(sink.bytes.empty()) << "no answer to a bad hello";
    }
  }
  MemSource empty(Bytes{});
  MemSink sink;
  Reader r(empty, Role::kApp);
  Writer w(sink);
  EXPECT_THAT(handshake(r, w, Role::kService, Role::kApp, false), IsError(net::ErrEOF));
}

TEST(ProtocolTest, Texts) {
  EXPECT_EQ(String(Role::kApp), "app");
  EXPECT_EQ(String(Role::kService), "service");
  EXPECT_EQ(String(Role::kHelper), "helper");
  EXPECT_EQ(String(static_cast<Role>(0)), "role(0)");
  const char* reasons[] = {"none",
                           "desktop-switch",
                           "session-lock",
                           "session-unlock",
                           "session-change",
                           "not-winlogon",
                           "desktop-unreadable",
                           "not-winlogon-at-start",
                           "capture-switch",
                           "none"};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(String(static_cast<LeaveReason>(i)), reasons[i]);
  const char* states[] = {"pending", "approve", "deny", "timeout", "expire"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(String(static_cast<ApprovalState>(i)), states[i]);
}

TEST(ProtocolTest, SenderTable) {
  auto senders = [](Role r) {
    std::vector<int> out;
    for (int t = 0; t <= 20; ++t) {
      if (MaySend(r, static_cast<MsgType>(t))) out.push_back(t);
    }
    return out;
  };
  EXPECT_EQ(senders(Role::kApp), (std::vector<int>{1, 2, 3, 4, 10, 11, 13}));
  EXPECT_EQ(senders(Role::kService),
            (std::vector<int>{1, 5, 6, 7, 8, 9, 10, 12, 13, 14, 15, 16, 17}));
  EXPECT_EQ(senders(Role::kHelper), (std::vector<int>{1, 5, 6, 7, 8, 9, 14, 16}));
  EXPECT_TRUE(senders(static_cast<Role>(4)).empty());
  for (int t = 1; t <= kMaxMsgType; ++t) {
    auto m = newMessage(static_cast<uint8_t>(t));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(static_cast<int>(Type(*m)), t);
  }
  EXPECT_FALSE(newMessage(0).has_value());
  EXPECT_FALSE(newMessage(18).has_value());
}

}  // namespace
}  // namespace kestrova::service
