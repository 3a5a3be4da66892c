// Frames of the service pipe as a reader takes them from a process in one role. Input: one
// byte choosing the sending role, one byte choosing how many bytes each read returns, then
// the stream. Every frame has exactly one encoding, so each message the reader returns,
// written again by the writer, must give the very bytes it was read from, and must read back
// the same. A read ends only with the stream's own end of stream (exactly at a frame
// boundary) or with a protocol violation.
#include <algorithm>
#include <string>
#include <vector>

#include "desktop/service/protocol.h"
#include "fuzz_util.h"
#include "platform/net/conn.h"

using namespace kestrova;

namespace {

class Source final : public service::Source {
 public:
  Source(std::span<const uint8_t> data, size_t chunk) : data_(data), chunk_(chunk) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ >= data_.size()) return base::Fail(net::ErrEOF);
    const size_t n = std::min({buf.size(), data_.size() - pos_, chunk_});
    std::copy_n(data_.begin() + static_cast<ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }
  size_t pos() const { return pos_; }

 private:
  std::span<const uint8_t> data_;
  size_t chunk_;
  size_t pos_ = 0;
};

class Sink final : public service::Sink {
 public:
  base::Error Write(std::span<const uint8_t> data) override {
    bytes.assign(data.begin(), data.end());
    return {};
  }
  std::vector<uint8_t> bytes;
};

std::string Hex(std::span<const uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b.first(std::min<size_t>(b.size(), 64))) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const auto from = static_cast<service::Role>(data[0] % 3 + 1);
  const size_t chunk = data[1] % 16 == 0 ? SIZE_MAX : data[1] % 16;
  const std::span<const uint8_t> stream(data + 2, size - 2);

  Source src(stream, chunk);
  service::Reader r(src, from);
  Sink sink;
  service::Writer w(sink);
  for (;;) {
    const size_t start = src.pos();
    auto m = r.Read();
    if (!m) {
      const base::Error& err = m.error();
      if (err.SameAs(net::ErrEOF)) {
        FUZZ_CHECK(start == stream.size(), "end of stream inside a frame");
      } else {
        FUZZ_CHECK(base::Is(err, service::ErrProtocol), err.Text());
      }
      return 0;
    }
    const auto frame = stream.subspan(start, src.pos() - start);
    FUZZ_CHECK(service::MaySend(from, service::Type(*m)), Hex(frame));
    base::Error err = w.Write(*m);
    FUZZ_CHECK(!err, err.Text() + " for " + Hex(frame));
    FUZZ_CHECK(std::equal(frame.begin(), frame.end(), sink.bytes.begin(), sink.bytes.end()),
               Hex(frame) + " written again as " + Hex(sink.bytes));

    Source again(sink.bytes, SIZE_MAX);
    service::Reader r2(again, from);
    auto back = r2.Read();
    FUZZ_CHECK(back.has_value(), back ? std::string() : back.error().Text());
    FUZZ_CHECK(service::Type(*back) == service::Type(*m), Hex(frame));
  }
}
