/*
 * Supplies what the loopback servers share: an accept loop, header normalisation and random
 * tokens. The listener accepts in one coroutine and starts another for each socket, all on one
 * io_context, run by its own thread or by `poll`.
 */
#include "cloud/server_support.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <openssl/rand.h>

namespace vendari::cloud::server_support {

void rethrow(std::exception_ptr error) {
  // The pointer is null when the task ended normally.
  if (error) std::rethrow_exception(error);
}

std::map<std::string, std::string> lower_cased_headers(const boost::beast::http::fields& fields) {
  std::map<std::string, std::string> headers;
  for (const auto& field : fields) {
    std::string name(field.name_string());
    // Taking unsigned char matters: std::tolower is undefined for negative values.
    std::ranges::transform(name, name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto [entry, added] = headers.try_emplace(std::move(name), field.value());
    if (!added) (entry->second += ", ") += field.value();
  }
  return headers;
}

LoopbackListener::LoopbackListener(std::uint16_t port, Serve serve, ServerThread thread)
    : serve_(std::move(serve)) {
  net::ip::tcp::acceptor acceptor(io_, {net::ip::make_address_v4("127.0.0.1"), port});
  // Asked of the socket, since port 0 is replaced by the one the system picked.
  port_ = acceptor.local_endpoint().port();
  net::co_spawn(io_, accept(std::move(acceptor)), rethrow);
  if (thread == ServerThread::Own) thread_ = std::thread([this] { io_.run(); });
}

LoopbackListener::~LoopbackListener() {
  io_.stop();
  // Joined before the members go, as the thread is still using `io_`.
  if (thread_.joinable()) thread_.join();
}

std::size_t LoopbackListener::poll() {
  // A stopped io_context runs nothing until restarted.
  if (io_.stopped()) io_.restart();
  return io_.poll();
}

net::awaitable<void> LoopbackListener::accept(net::ip::tcp::acceptor acceptor) {
  for (;;) {
    auto socket = co_await acceptor.async_accept(net::use_awaitable);
    net::co_spawn(io_, serve_(std::move(socket)), rethrow);
  }
}

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1)
    throw std::runtime_error("no random bytes for a token");
  std::string out;
  // Two digits each, so 10 gives "0a".
  for (const unsigned char byte : raw) out += fmt::format("{:02x}", byte);
  return out;
}

}  // namespace vendari::cloud::server_support
