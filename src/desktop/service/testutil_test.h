// Byte sources, sinks and pipes shared by the service tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "desktop/service/protocol.h"
#include "platform/net/conn.h"
#include "platform/net/local_stream.h"

namespace kestrova::service::testutil {

using Bytes = std::vector<uint8_t>;

// Serves fixed bytes, at most chunk at a time (0: as much as asked), then net::ErrEOF.
class MemSource final : public Source {
 public:
  explicit MemSource(Bytes data, size_t chunk = 0) : data_(std::move(data)), chunk_(chunk) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ >= data_.size()) return base::Fail(net::ErrEOF);
    size_t n = std::min(buf.size(), data_.size() - pos_);
    if (chunk_ != 0) n = std::min(n, chunk_);
    std::copy_n(data_.begin() + static_cast<ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }
  size_t Consumed() const { return pos_; }

 private:
  Bytes data_;
  size_t pos_ = 0;
  size_t chunk_;
};

// Keeps every write; counts the calls.
class MemSink final : public Sink {
 public:
  base::Error Write(std::span<const uint8_t> data) override {
    std::lock_guard lock(mu);
    if (fail) return fail;
    bytes.insert(bytes.end(), data.begin(), data.end());
    ++writes;
    return {};
  }
  std::mutex mu;
  Bytes bytes;
  int writes = 0;
  base::Error fail;
};

// One end of a local socket pair as a service pipe.
class StreamPipe final : public Pipe {
 public:
  explicit StreamPipe(net::LocalStream::Ptr s) : s_(std::move(s)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return s_->Read(buf); }
  base::Error Write(std::span<const uint8_t> data) override { return s_->Write(data); }
  base::Error Close() override { return s_->Close(); }

 private:
  net::LocalStream::Ptr s_;
};

inline std::pair<std::unique_ptr<StreamPipe>, std::unique_ptr<StreamPipe>> PipePair() {
  auto pair = net::LocalStream::Pair();
  if (!pair) std::abort();
  return {std::make_unique<StreamPipe>(std::move(pair->first)),
          std::make_unique<StreamPipe>(std::move(pair->second))};
}

// A raw frame: the length field as given, then the type and payload.
inline Bytes RawFrame(uint32_t length, uint8_t type, const Bytes& payload = {}) {
  Bytes out = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
               static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24), type};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
// A frame with the matching length.
inline Bytes Frame(uint8_t type, const Bytes& payload = {}) {
  return RawFrame(static_cast<uint32_t>(payload.size() + 1), type, payload);
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace kestrova::service::testutil
