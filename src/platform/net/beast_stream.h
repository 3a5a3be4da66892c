// Internal: a Conn seen as a Beast synchronous stream. The first failure's base::Error is kept
// so callers report our error rather than Beast's code.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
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
    if (deferred_) {
      ec = deferred_;
      deferred_ = {};
      return 0;
    }
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto* p = static_cast<uint8_t*>(b.data());
      size_t got = 0;
      for (;;) {
        auto n = conn_->Read(std::span<uint8_t>(p + got, b.size() - got));
        if (!n) {
          error_ = n.error();
          auto code =
              base::Is(n.error(), ErrEOF)
                  ? boost::asio::error::make_error_code(boost::asio::error::eof)
                  : boost::asio::error::make_error_code(boost::asio::error::connection_aborted);
          if (got == 0) {
            ec = code;
            return 0;
          }
          deferred_ = code;  // the bytes first, the failure with the next read
          break;
        }
        bytes_read_ += *n;
        got += *n;
        if (unparsed_ == nullptr || got == b.size() || unparsed_->size() + got >= min_unparsed_) {
          break;
        }
      }
      return got;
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

  // From now on a read returns only once the bytes not yet parsed (those left in *unparsed
  // plus the new ones) number at least min, the read buffer is full or the stream fails.
  // Beast's chunk parser must not be handed a last chunk cut short of its five bytes
  // "0\r\n\r\n" (debug builds assert on it), and a chunked body that is not complete always
  // has at least that many bytes still to parse, so the wait never outlasts the message.
  void hold_until(const boost::beast::flat_buffer* unparsed, size_t min) {
    unparsed_ = unparsed;
    min_unparsed_ = min;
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
  boost::system::error_code deferred_;
  const boost::beast::flat_buffer* unparsed_ = nullptr;
  size_t min_unparsed_ = 0;
};

}  // namespace kestrova::net::detail
