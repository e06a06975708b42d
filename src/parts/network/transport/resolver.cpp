#include "parts/network/transport/resolver.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <fmt/format.h>

namespace vendari::parts::network::transport {
namespace {

using namespace net::experimental::awaitable_operators;
using tcp = net::ip::tcp;
using Key = std::pair<std::string, std::string>;  // host and port
// Rung from the look-up's thread once the result is in. Unlike a timer it may be used from any
// thread, and a ring that comes before anyone waits is kept.
using Wake = net::experimental::concurrent_channel<void(boost::system::error_code)>;

std::optional<tcp::endpoint> literal_endpoint(const std::string& host, const std::string& port) {
  boost::system::error_code error;
  const auto address = net::ip::make_address(host, error);
  if (error) return std::nullopt;
  unsigned short number = 0;
  const char* const end = port.data() + port.size();
  const auto [stop, parsed] = std::from_chars(port.data(), end, number);
  if (parsed != std::errc() || stop != end) return std::nullopt;
  return tcp::endpoint(address, number);
}

}  // namespace

LookupResult system_lookup(const std::string& host, const std::string& port) {
  // The synchronous form calls getaddrinfo on this thread, not on the one resolver thread that
  // Asio keeps for the asynchronous form.
  net::io_context io;
  tcp::resolver resolver(io);
  boost::system::error_code error;
  const auto results = resolver.resolve(host, port, error);
  if (error) return tl::unexpected(error.message());
  Endpoints endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  return endpoints;
}

// One look-up on its thread, and whoever waits for it.
struct NameResolver::Running {
  std::optional<LookupResult> result;
  // The callers' wake-ups, each owned by its caller and listed only while that caller waits:
  // the look-up thread rings them under the registry's lock, so it never touches one whose
  // caller (and with it the caller's io_context) is gone.
  std::vector<Wake*> waiting;
};

struct NameResolver::Registry {
  Lookup lookup;
  std::size_t max_running = 0;
  std::mutex mutex;  // guards `running` and every Running's fields
  std::map<Key, std::shared_ptr<Running>> running;

  // A caller's place among those waiting for a look-up, given up when it is destroyed: when
  // the caller returns, and also when its coroutine is dropped unfinished.
  class Waiting {
   public:
    Waiting(std::shared_ptr<Registry> registry, std::shared_ptr<Running> lookup, Wake* wake)
        : registry_(std::move(registry)), lookup_(std::move(lookup)), wake_(wake) {}
    Waiting(Waiting&& other) noexcept
        : registry_(std::move(other.registry_)),
          lookup_(std::move(other.lookup_)),
          wake_(std::exchange(other.wake_, nullptr)) {}
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
    Waiting& operator=(Waiting&&) = delete;
    ~Waiting() {
      if (wake_ == nullptr) return;
      std::lock_guard lock(registry_->mutex);
      std::erase(lookup_->waiting, wake_);
    }

    std::optional<LookupResult> result() const {
      std::lock_guard lock(registry_->mutex);
      return lookup_->result;
    }

   private:
    std::shared_ptr<Registry> registry_;
    std::shared_ptr<Running> lookup_;
    Wake* wake_;
  };

  // Joins the look-up of `key` that runs already, or starts it.
  static tl::expected<Waiting, std::string> join(const std::shared_ptr<Registry>& self,
                                                 const Key& key, Wake* wake) {
    std::lock_guard lock(self->mutex);
    auto found = self->running.find(key);
    if (found == self->running.end()) {
      if (self->running.size() >= self->max_running) {
        return tl::unexpected(fmt::format("name look-up refused: {} look-ups are still running",
                                          self->running.size()));
      }
      found = self->running.emplace(key, std::make_shared<Running>()).first;
      try {
        std::thread(&Registry::run, self, key, found->second).detach();
      } catch (const std::system_error& failure) {
        self->running.erase(found);
        return tl::unexpected(fmt::format("cannot start a name look-up: {}", failure.what()));
      }
    }
    found->second->waiting.push_back(wake);
    return Waiting(self, found->second, wake);
  }

  // The look-up thread's body: blocks as long as the system does, whoever still waits.
  static void run(std::shared_ptr<Registry> self, Key key, std::shared_ptr<Running> lookup) {
    LookupResult result = [&]() -> LookupResult {
      try {
        return self->lookup(key.first, key.second);
      } catch (const std::exception& failure) {
        return tl::unexpected(std::string(failure.what()));
      }
    }();
    std::lock_guard lock(self->mutex);
    lookup->result = std::move(result);
    for (Wake* wake : lookup->waiting) wake->try_send(boost::system::error_code());
    lookup->waiting.clear();
    self->running.erase(key);  // this look-up's entry: only its own thread removes it
  }
};

NameResolver::NameResolver(Lookup lookup, std::size_t max_running)
    : registry_(std::make_shared<Registry>()) {
  registry_->lookup = std::move(lookup);
  registry_->max_running = max_running;
}

net::awaitable<LookupResult> NameResolver::resolve(std::string host, std::string port,
                                                   std::chrono::steady_clock::time_point deadline) {
  if (const auto endpoint = literal_endpoint(host, port)) co_return Endpoints{*endpoint};
  const auto executor = co_await net::this_coro::executor;
  Wake wake(executor, 1);
  const auto waiting = Registry::join(registry_, Key(std::move(host), std::move(port)), &wake);
  if (!waiting) co_return tl::unexpected(waiting.error());

  net::steady_timer timer(executor, deadline);
  co_await (wake.async_receive(net::as_tuple(net::use_awaitable)) ||
            timer.async_wait(net::as_tuple(net::use_awaitable)));
  // A result that came in just as time ran out is still taken.
  if (auto result = waiting->result()) co_return std::move(*result);
  if (std::chrono::steady_clock::now() >= deadline) {
    co_return tl::unexpected(std::string("name look-up timed out"));
  }
  co_return tl::unexpected(std::string("name look-up cancelled"));
}

}  // namespace vendari::parts::network::transport
