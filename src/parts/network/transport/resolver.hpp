#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "parts/net.hpp"

namespace vendari::parts::network::transport {

using Endpoints = std::vector<net::ip::tcp::endpoint>;
// The addresses found, or the look-up's own words.
using LookupResult = tl::expected<Endpoints, std::string>;
// Finds a host's addresses for a port, blocking its thread until it has them or gives up.
using Lookup = std::function<LookupResult(const std::string& host, const std::string& port)>;

// The system's look-up (getaddrinfo, through Asio), with the system's own time limits.
LookupResult system_lookup(const std::string& host, const std::string& port);

// Name look-ups with a deadline. A blocking look-up cannot be stopped once it runs, so each one
// runs on a thread of its own and the caller leaves it at its deadline; the thread ends when the
// system gives up. So that abandoned look-ups cannot pile up, one host and port has at most one
// look-up running, which later callers join, and no more than `max_running` run at once: past
// that, a look-up of another name fails at once. An IP address takes no look-up at all.
class NameResolver {
 public:
  static constexpr std::size_t kMaxRunning = 8;

  explicit NameResolver(Lookup lookup = system_lookup, std::size_t max_running = kMaxRunning);
  NameResolver(const NameResolver&) = delete;
  NameResolver& operator=(const NameResolver&) = delete;

  // The addresses of `host` for `port`, or why there are none: the look-up's error, "name
  // look-up timed out" once `deadline` has passed, or too many look-ups still running.
  net::awaitable<LookupResult> resolve(std::string host, std::string port,
                                       std::chrono::steady_clock::time_point deadline);

 private:
  struct Running;
  struct Registry;
  // Shared with the look-up threads, which may outlive the resolver.
  std::shared_ptr<Registry> registry_;
};

}  // namespace vendari::parts::network::transport
