/*
 * Runs the same tests over plain TCP and over TLS, with the test parameter choosing which. Each
 * test gets its own echo server on a loopback port, opens a stream to it through open() and writes
 * bytes that the server sends back. One test checks that long buffer lists arrive whole and in
 * order, the other that completion handlers run on the executor they were bound to.
 */
#include "parts/network/transport/any_stream.hpp"

#include <numeric>
#include <string>
#include <vector>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <gtest/gtest.h>

#include "cloud/server_support.hpp"
#include "testkit/run_task.hpp"
#include "testkit/run_until.hpp"
#include "testkit/test_pki.hpp"

namespace vendari::parts::network::transport {
namespace {

namespace beast = boost::beast;
using cloud::server_support::LoopbackListener;

// Sends back every byte it reads, over plain TCP or over TLS with the test CA's identity.
class EchoServer {
 public:
  // The TLS context is built for the plain server too, but serve() uses it only when secure_ is
  // set.
  explicit EchoServer(bool secure)
      : secure_(secure),
        tls_(testkit::server_context(testkit::TestPki::instance().localhost)),
        listener_(0, [this](net::ip::tcp::socket socket) { return serve(std::move(socket)); }) {}

  Peer peer() const {
    return {.scheme = secure_ ? "https" : "http",
            .host = "127.0.0.1",
            .port = std::to_string(listener_.port())};
  }

 private:
  // One coroutine runs per accepted connection. A failed handshake ends that connection without an
  // exception, so the client sees it close.
  net::awaitable<void> serve(net::ip::tcp::socket socket) {
    if (!secure_) {
      co_await echo(socket);
      co_return;
    }
    net::ssl::stream<net::ip::tcp::socket> stream(std::move(socket), tls_);
    auto [error] = co_await stream.async_handshake(net::ssl::stream_base::server,
                                                   net::as_tuple(net::use_awaitable));
    if (!error) co_await echo(stream);
  }

  // Errors come back as values through as_tuple, so a client that closes its end finishes the loop
  // normally instead of throwing out of the coroutine.
  template <class Stream>
  static net::awaitable<void> echo(Stream& stream) {
    std::vector<char> chunk(4096);
    for (;;) {
      auto [read_error, size] =
          co_await stream.async_read_some(net::buffer(chunk), net::as_tuple(net::use_awaitable));
      if (read_error) co_return;
      // Only the first `size` bytes of the chunk are fresh; async_write repeats partial writes
      // until all of them are sent.
      auto [write_error, written] = co_await net::async_write(
          stream, net::buffer(chunk.data(), size), net::as_tuple(net::use_awaitable));
      if (write_error) co_return;
    }
  }

  const bool secure_;
  net::ssl::context tls_;
  // Declared last, so it is built after the TLS context that its callback uses and destroyed
  // before it.
  LoopbackListener listener_;
};

// Turns a failed open into an exception, so tests can use the stream directly. The peer is taken
// by value because the coroutine outlives the temporary that callers pass.
net::awaitable<AnyStream> connect(Peer peer) {
  auto stream = co_await open(testkit::test_transport(), peer,
                              std::chrono::steady_clock::now() + std::chrono::seconds(10));
  if (!stream) throw std::runtime_error(stream.error());
  co_return std::move(*stream);
}

class AnyStreamTest : public testing::TestWithParam<bool> {
 protected:
  EchoServer server_{GetParam()};
};

// Twenty buffers of different sizes: more than one call passes down, so a write or read takes
// the first ones and the composed operation comes back for the rest, in order.
TEST_P(AnyStreamTest, ManyBuffersGoOutAndComeBackWholeAndInOrder) {
  std::vector<std::string> pieces;
  // Sizes run from 1 byte of 'a' to 134 bytes of 't', 1350 in all; a letter per piece makes any
  // swap or loss visible.
  for (int i = 0; i < 20; ++i)
    pieces.push_back(std::string(static_cast<std::size_t>(i * 7 + 1), char('a' + i)));
  const std::string expected = std::accumulate(pieces.begin(), pieces.end(), std::string());

  // The coroutine reaches its captures through this closure, so the closure is a named local that
  // lives until run_task returns.
  const auto round_trip = [&]() -> net::awaitable<std::string> {
    auto stream = co_await connect(server_.peer());
    // Proves that the parameter really selected the transport, so the TLS run cannot pass over
    // plain TCP.
    EXPECT_EQ(stream.tls() != nullptr, GetParam());
    std::vector<net::const_buffer> out;
    for (const auto& piece : pieces) out.push_back(net::buffer(piece));
    co_await net::async_write(stream, out, net::use_awaitable);

    std::string back(expected.size(), '\0');
    std::vector<net::mutable_buffer> in;
    // Cuts the 1350 bytes into 104 buffers: 103 of 13 bytes and a last one of 11. Their edges do
    // not line up with the pieces written.
    for (std::size_t at = 0; at < back.size(); at += 13)
      in.push_back(net::buffer(back.data() + at, std::min<std::size_t>(13, back.size() - at)));
    co_await net::async_read(stream, in, net::use_awaitable);
    co_return back;
  };
  EXPECT_EQ(testkit::run_task(round_trip()), expected);
}

// The handler is erased on its way down; its executor must still be the one it completes on.
TEST_P(AnyStreamTest, CompletesOnTheStrandItsHandlerIsBoundTo) {
  net::io_context io;
  // Empty until the connection is made, and declared after the io_context so that the stream is
  // destroyed first.
  std::optional<AnyStream> stream;
  const auto connected = testkit::spawn_task(io, connect(server_.peer()));
  ASSERT_TRUE(testkit::run_until(io, [&] { return connected->ended; }));
  stream.emplace(connected->take());

  auto strand = net::make_strand(io);
  std::string sent = "ping";
  std::array<char, 4> received{};
  // Empty means the handler has not run yet, which the waits below tell apart from having run off
  // the strand.
  std::optional<bool> wrote_on_strand;
  std::optional<bool> read_on_strand;
  stream->async_write_some(net::buffer(sent),
                           net::bind_executor(strand, [&](boost::system::error_code, std::size_t) {
                             wrote_on_strand = strand.running_in_this_thread();
                           }));
  ASSERT_TRUE(testkit::run_until(io, [&] { return wrote_on_strand.has_value(); }));
  stream->async_read_some(net::buffer(received),
                          net::bind_executor(strand, [&](boost::system::error_code, std::size_t) {
                            read_on_strand = strand.running_in_this_thread();
                          }));
  ASSERT_TRUE(testkit::run_until(io, [&] { return read_on_strand.has_value(); }));
  EXPECT_TRUE(*wrote_on_strand);
  EXPECT_TRUE(*read_on_strand);
}

INSTANTIATE_TEST_SUITE_P(Schemes, AnyStreamTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& row) {
                           return std::string(row.param ? "Tls" : "Plain");
                         });

}  // namespace
}  // namespace vendari::parts::network::transport
