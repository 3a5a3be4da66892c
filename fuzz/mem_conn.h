// An in-memory connection for the network fuzz targets: reads serve the input (in pieces cut
// by the input itself, so the parsers see data arrive split at every place), writes are
// dropped, deadlines are ignored since nothing ever blocks.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "platform/net/conn.h"

namespace kestrova::fuzz {

class MemConn final : public net::Conn {
 public:
  // chunk: the largest piece one read returns (0: as much as asked for).
  explicit MemConn(std::string_view input, size_t chunk = 0) : in_(input), chunk_(chunk) {}

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (closed_) return base::Fail(net::ErrClosed);
    if (buf.empty()) return 0;
    if (pos_ >= in_.size()) return base::Fail(net::ErrEOF);
    size_t n = std::min(buf.size(), in_.size() - pos_);
    if (chunk_ != 0) n = std::min(n, chunk_);
    std::copy_n(in_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  base::Error Write(std::span<const uint8_t> data) override {
    if (closed_) return net::ErrClosed;
    written_ += data.size();
    return {};
  }
  base::Error Close() override {
    closed_ = true;
    return {};
  }
  void SetReadDeadline(base::Time) override {}
  void SetWriteDeadline(base::Time) override {}
  std::string LocalAddr() const override { return "127.0.0.1:1"; }
  std::string RemoteAddr() const override { return "127.0.0.1:2"; }
  base::Clock& clock() const override { return base::SystemClock(); }

 private:
  std::string in_;
  size_t pos_ = 0;
  size_t chunk_;
  size_t written_ = 0;
  bool closed_ = false;
};

}  // namespace kestrova::fuzz
