#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include <boost/beast/http/fields.hpp>
#include <openssl/ssl.h>

#include "parts/net.hpp"

// What the loopback servers that stand in for the cloud have in common.
namespace vendari::cloud::server_support {

// How long a TLS close waits for the client's close_notify; a client that never sends one must
// not keep the connection around.
inline constexpr std::chrono::seconds kShutdownLimit{5};

// Completion of a server task: an exception ends the test program from the server's thread,
// loudly, instead of leaving a server that no longer answers.
void rethrow(std::exception_ptr error);

// Header names lower-cased; a field given more than once has its values joined by ", ".
std::map<std::string, std::string> lower_cased_headers(const boost::beast::http::fields& fields);

// `bytes` random bytes from the operating system's generator, in lower-case hexadecimal: tokens
// and secrets that nobody can guess.
std::string random_hex(std::size_t bytes);

// TLS handshakes a server completed: full ones, and those that resumed an earlier session (no
// certificate sent, no private-key operation).
struct HandshakeCount {
  std::size_t full = 0;
  std::size_t resumed = 0;

  HandshakeCount& operator+=(const HandshakeCount& other) {
    full += other.full;
    resumed += other.resumed;
    return *this;
  }
};

// Counts a server's handshakes, from whichever thread completes them.
class HandshakeCounter {
 public:
  // After a successful server handshake on `connection`.
  void count(const SSL* connection) {
    (SSL_session_reused(connection) == 1 ? resumed_ : full_).fetch_add(1);
  }
  HandshakeCount total() const { return {.full = full_.load(), .resumed = resumed_.load()}; }

 private:
  std::atomic<std::size_t> full_{0};
  std::atomic<std::size_t> resumed_{0};
};

// Who runs a server's work: a thread of its own, or the test's thread through `poll`, so that a
// test which drives its client the same way can tell when client and server are both at rest.
enum class ServerThread { Own, Caller };

// A server's own io_context and thread (or the caller's, see ServerThread), listening on
// 127.0.0.1 and serving every accepted connection in a coroutine of its own. Declared as a server's
// last member it goes first: stopping abandons every coroutine where it waits, and destroying the
// io_context frees them, closing their sockets, while everything they use still exists. No
// connection or pending reply can hold that up.
class LoopbackListener {
 public:
  using Serve = std::function<net::awaitable<void>(net::ip::tcp::socket)>;

  // Port 0 takes any free port, which is what tests want.
  LoopbackListener(std::uint16_t port, Serve serve, ServerThread thread = ServerThread::Own);
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  ~LoopbackListener();

  // Work on the server's state goes here, so that it runs on the server's thread.
  net::io_context& io() { return io_; }
  std::uint16_t port() const { return port_; }
  // With ServerThread::Caller: runs what is ready, the sockets' readiness included, without
  // blocking; the number of handlers run, 0 when the server waits for its peers.
  std::size_t poll();

 private:
  net::awaitable<void> accept(net::ip::tcp::acceptor acceptor);

  Serve serve_;
  net::io_context io_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace vendari::cloud::server_support
