// A byte stream in memory with the surface the request loop uses from a TCP
// stream: reads hand out the input in pieces of a chosen size and then end of
// stream, writes are kept, and the time-outs and the socket shutdown do
// nothing (no time passes in memory). The completions are posted, never run
// inline, as a socket's would be.
#pragma once

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <chrono>
#include <string>
#include <string_view>

namespace wm::fuzz {

class MemoryStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  MemoryStream(executor_type ex, std::string_view input, size_t piece)
      : ex_(std::move(ex)), input_(input), piece_(std::max<size_t>(piece, 1)) {}

  executor_type get_executor() const { return ex_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, size_t)>(
        [this](auto handler, const Buffers& b) {
          boost::beast::error_code ec;
          size_t n = 0;
          if (pos_ >= input_.size()) {
            ec = boost::asio::error::eof;
          } else {
            const size_t take = std::min(piece_, input_.size() - pos_);
            n = boost::asio::buffer_copy(b, boost::asio::buffer(input_.data() + pos_, take));
            pos_ += n;
          }
          boost::asio::post(ex_, boost::beast::bind_front_handler(std::move(handler), ec, n));
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, size_t)>(
        [this](auto handler, const Buffers& b) {
          const size_t n = boost::asio::buffer_size(b);
          if (written_.size() < kKeep) {
            const size_t at = written_.size();
            written_.resize(at + std::min(n, kKeep - at));
            boost::asio::buffer_copy(boost::asio::buffer(written_.data() + at, written_.size() - at), b);
          }
          boost::asio::post(ex_, boost::beast::bind_front_handler(std::move(handler), boost::beast::error_code{}, n));
        },
        token, buffers);
  }

  template <class Duration>
  void expires_after(Duration) {}
  template <class TimePoint>
  void expires_at(TimePoint) {}
  void expires_never() {}

  struct Socket {
    void shutdown(boost::asio::socket_base::shutdown_type, boost::beast::error_code& ec) { ec = {}; }
  };
  Socket& socket() { return socket_; }

  const std::string& written() const { return written_; }
  bool drained() const { return pos_ >= input_.size(); }

 private:
  static constexpr size_t kKeep = 1 << 16;
  executor_type ex_;
  std::string_view input_;
  size_t piece_;
  size_t pos_ = 0;
  std::string written_;
  Socket socket_;
};

}  // namespace wm::fuzz
