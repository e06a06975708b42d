#pragma once
#include <array>
#include <cstddef>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <tl/expected.hpp>

#include "parts/net.hpp"
#include "parts/network/transport.hpp"

namespace vendari::parts::network::transport {

// A connection's bytes, plain TCP or TLS over it, as one stream type. The protocol code above it
// (an HTTP exchange, a WebSocket) is compiled and carried in the binary once for both schemes
// rather than once per scheme. Below it, every read and write reaches the TCP or TLS stream with
// one handler type whatever the operation above, so those layers are compiled once for the
// whole program: each operation costs one small allocation for its handler.
class AnyStream {
 public:
  using executor_type = net::any_io_executor;

  explicit AnyStream(boost::beast::tcp_stream plain) : stream_(std::move(plain)) {}
  explicit AnyStream(TlsStream secure) : stream_(std::move(secure)) {}

  executor_type get_executor();
  // The TCP stream under TLS, or the stream itself: its expiry and its socket.
  boost::beast::tcp_stream& tcp();
  // The TLS stream, for its shutdown; none on a plain connection.
  // The agent itself does not call it; it serves tests, fuzz targets or benchmarks.
  TlsStream* tls() { return std::get_if<TlsStream>(&stream_); }

  // Reads into, or writes from, at most kMaxBuffers buffers of the sequence: a partial read or
  // write may always take less than it was given, and a caller that needs all of it loops.
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& into) {
          const auto runs_on = handler_executor(handler);
          read_some(BufferList<net::mutable_buffer>(into), runs_on, Completion(std::move(handler)));
        },
        token, buffers);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& from) {
          const auto runs_on = handler_executor(handler);
          write_some(BufferList<net::const_buffer>(from), runs_on, Completion(std::move(handler)));
        },
        token, buffers);
  }

  // How a WebSocket closes the socket (its handshake timeout) and ends the connection (a TLS
  // shutdown first when there is TLS), found by argument-dependent lookup. Only asynchronous
  // operations are used, so there is no blocking teardown.
  friend void beast_close_socket(AnyStream& stream);
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, AnyStream& stream, Handler&& handler) {
    const auto runs_on = stream.handler_executor(handler);
    stream.teardown(role, runs_on, TeardownCompletion(std::forward<Handler>(handler)));
  }

  static constexpr std::size_t kMaxBuffers = 8;

 private:
  using Completion = net::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using TeardownCompletion = net::any_completion_handler<void(boost::system::error_code)>;

  // The first kMaxBuffers non-empty buffers of a sequence, itself a buffer sequence.
  template <class Buffer>
  class BufferList {
   public:
    template <class Sequence>
    explicit BufferList(const Sequence& sequence) {
      for (auto it = net::buffer_sequence_begin(sequence);
           it != net::buffer_sequence_end(sequence) && count_ < buffers_.size(); ++it) {
        const Buffer buffer(*it);
        if (buffer.size() != 0) buffers_[count_++] = buffer;
      }
    }
    const Buffer* begin() const { return buffers_.data(); }
    const Buffer* end() const { return buffers_.data() + count_; }

   private:
    std::array<Buffer, kMaxBuffers> buffers_{};
    std::size_t count_ = 0;
  };

  // Where the handler asked to run (a strand, say), by default the stream's executor, as the
  // layers below would choose for the handler itself. The erased handler is bound to it
  // explicitly, so that they still complete there.
  template <class Handler>
  net::any_io_executor handler_executor(const Handler& handler) {
    return net::any_io_executor(net::get_associated_executor(handler, get_executor()));
  }

  void read_some(const BufferList<net::mutable_buffer>& into, const net::any_io_executor& runs_on,
                 Completion handler);
  void write_some(const BufferList<net::const_buffer>& from, const net::any_io_executor& runs_on,
                  Completion handler);
  void teardown(boost::beast::role_type role, const net::any_io_executor& runs_on,
                TeardownCompletion handler);

  std::variant<boost::beast::tcp_stream, TlsStream> stream_;
};

// A connection to `peer` by `deadline`, with TLS when its scheme is https or wss (`open_tls`),
// plain otherwise (`open_tcp`).
net::awaitable<tl::expected<AnyStream, std::string>> open(const Transport& transport,
                                                          const Peer& peer, Deadline deadline);

}  // namespace vendari::parts::network::transport
