// Internal: a Conn seen as a Beast synchronous stream. The first failure's base::Error is kept
// so callers report our error rather than Beast's code.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "platform/net/conn.h"

namespace kestrova::net::detail {

class BeastStream {
 public:
  explicit BeastStream(Conn* conn) : conn_(conn) {}

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto n = conn_->Read(std::span<uint8_t>(static_cast<uint8_t*>(b.data()), b.size()));
      if (!n) {
        error_ = n.error();
        ec = base::Is(n.error(), ErrEOF)
                 ? boost::asio::error::make_error_code(boost::asio::error::eof)
                 : boost::asio::error::make_error_code(boost::asio::error::connection_aborted);
        return 0;
      }
      bytes_read_ += *n;
      return *n;
    }
    return 0;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Writes the whole sequence in one Conn::Write so that no other writer can come between.
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    std::vector<uint8_t> out;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      const auto* p = static_cast<const uint8_t*>(b.data());
      out.insert(out.end(), p, p + b.size());
    }
    if (out.empty()) return 0;
    if (base::Error err = conn_->Write(out)) {
      error_ = err;
      ec = boost::asio::error::make_error_code(boost::asio::error::connection_aborted);
      return 0;
    }
    return out.size();
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // The error of the last failed read or write (null if none).
  const base::Error& error() const { return error_; }
  void clear_error() { error_ = {}; }
  size_t bytes_read() const { return bytes_read_; }
  Conn* conn() const { return conn_; }

 private:
  Conn* conn_;
  base::Error error_;
  size_t bytes_read_ = 0;
};

}  // namespace kestrova::net::detail
