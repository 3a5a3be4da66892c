#include "platform/net/local_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "base/task.h"
#include "platform/net/conn.h"
#include "testing/error_matchers.h"

namespace kestrova::net {
namespace {

using kestrova::testing::IsError;

TEST(LocalStreamTest, CarriesBytesBothWaysAndEndsWithEOF) {
  auto pair = LocalStream::Pair();
  ASSERT_OK(pair);
  auto& [a, b] = *pair;
  const std::vector<uint8_t> msg = {1, 2, 3};
  ASSERT_OK(a->Write(msg));
  ASSERT_OK(b->Write(std::vector<uint8_t>{9}));
  std::vector<uint8_t> buf(8);
  auto n = b->Read(buf);
  ASSERT_OK(n);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + *n), msg);
  n = a->Read(buf);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(b->Read(std::span<uint8_t>()).value_or(99), 0u);

  // The peer's close: what it sent first still arrives, then end of stream; writes fail.
  ASSERT_OK(a->Write(msg));
  ASSERT_OK(a->Close());
  ASSERT_OK(a->Close());
  n = b->Read(buf);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 3u);
  EXPECT_TRUE(b->Read(buf).error().SameAs(ErrEOF));
  EXPECT_TRUE(b->Write(msg));
  EXPECT_TRUE(a->Read(buf).error().SameAs(ErrClosed));
  EXPECT_TRUE(a->Write(msg).SameAs(ErrClosed));
}

TEST(LocalStreamTest, CloseWakesABlockedReadAndABlockedWrite) {
  for (bool reading : {true, false}) {
    SCOPED_TRACE(reading ? "read" : "write");
    auto pair = LocalStream::Pair();
    ASSERT_OK(pair);
    LocalStream& end = *pair->first;
    std::atomic<bool> started{false};
    base::Error got;
    {
      base::TaskGroup group;
      group.Go([&](const base::Context&) -> base::Error {
        started = true;
        if (reading) {
          std::vector<uint8_t> buf(8);
          auto n = end.Read(buf);
          got = n ? base::Error::New("read returned data") : n.error();
        } else {
          // Far more than the socket buffers hold, with nobody reading.
          got = end.Write(std::vector<uint8_t>(size_t{8} << 20));
        }
        return {};
      });
      while (!started) std::this_thread::yield();
      // The call may still be on its way into the kernel; either way it must end.
      ASSERT_OK(end.Close());
      ASSERT_OK(group.Wait());
    }
    EXPECT_TRUE(got.SameAs(ErrClosed)) << got.Text();
  }
}

}  // namespace
}  // namespace kestrova::net
