#include "agent/encode/annexb/annexb.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrova::annexb {
namespace {

using Bytes = std::vector<uint8_t>;

std::vector<Bytes> Units(const Bytes& stream) {
  std::vector<Bytes> out;
  for (auto v : SplitNALs(std::span<const uint8_t>(stream))) out.emplace_back(v.begin(), v.end());
  return out;
}

TEST(SplitNALs, ByteTable) {
  struct Case {
    std::string name;
    Bytes stream;
    std::vector<Bytes> want;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"shorter than a start code", {0, 0}, {}},
      {"no start code", {0x65, 0x88, 0x00, 0x00, 0x02, 0x01}, {}},
      {"four, four and three byte start codes",
       {0, 0, 0, 1, 0x67, 0x42, 0x00, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88},
       {{0x67, 0x42}, {0x68, 0xCE}, {0x65, 0x88}}},
      {"start codes back to back", {0, 0, 1, 0, 0, 1, 0x65, 0x88}, {{}, {0x65, 0x88}}},
      {"ends in a start code", {0, 0, 1, 0x41, 0x9A, 0, 0, 1}, {{0x41, 0x9A}}},
      {"only a start code", {0, 0, 1}, {}},
      {"last unit keeps trailing zeros", {0, 0, 1, 0x65, 0x88, 0, 0}, {{0x65, 0x88, 0, 0}}},
      {"zero run before a start code dropped",
       {0, 0, 1, 0x41, 0x9A, 0, 0, 0, 0, 1, 0x41, 0x9B},
       {{0x41, 0x9A}, {0x41, 0x9B}}},
      {"leading garbage ignored", {0xFF, 0x12, 0, 0, 1, 0x09, 0xF0}, {{0x09, 0xF0}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Units(c.stream), c.want) << c.name;
  }
}

TEST(SplitNALs, ViewsWriteTheCallersBuffer) {
  Bytes stream = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE};
  auto nals = SplitNALs(std::span<uint8_t>(stream));
  ASSERT_EQ(nals.size(), 2u);
  EXPECT_EQ(nals[0].data(), stream.data() + 4);
  nals[0][1] = 0x64;
  EXPECT_EQ(stream[5], 0x64);
}

TEST(NALType, LowFiveBitsOnly) {
  const Bytes b65 = {0x65}, b45 = {0x45}, b25 = {0x25}, b67 = {0x67};
  EXPECT_EQ(NALType(b65), 5);
  EXPECT_EQ(NALType(b45), 5);
  EXPECT_EQ(NALType(b25), 5);
  EXPECT_EQ(NALType(b67), 7);
  EXPECT_EQ(NALType({}), -1);
}

TEST(HasIDR, AndParameterSets) {
  struct Case {
    std::string name;
    Bytes stream;
    bool idr, ps;
  };
  const std::vector<Case> cases = {
      {"empty", {}, false, false},
      {"key frame", {0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2, 0, 0, 1, 0x65, 3}, true, true},
      {"sps and idr without pps", {0, 0, 1, 0x67, 1, 0, 0, 1, 0x65, 3}, true, false},
      {"pps before sps, apart", {0, 0, 1, 0x68, 1, 0, 0, 1, 0x41, 0, 0, 1, 0x27, 2}, false, true},
      {"idr with nal_ref_idc bits", {0, 0, 1, 0x25, 0x88}, true, false},
      {"plain slice", {0, 0, 1, 0x41, 0x9A}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasIDR(c.stream), c.idr) << c.name;
    EXPECT_EQ(HasParameterSets(c.stream), c.ps) << c.name;
  }
}

}  // namespace
}  // namespace kestrova::annexb
