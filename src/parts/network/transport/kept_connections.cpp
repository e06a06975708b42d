#include "parts/network/transport/kept_connections.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include <sys/socket.h>

namespace vendari::parts::network::transport {
namespace {

using Clock = std::chrono::steady_clock;

// Connections kept per origin. The agent's calls to the cloud mostly come one at a time, but its
// rhythms meet (every 20 s for the 4 s and 5 s ones), and each call then needs a connection.
constexpr std::size_t kPerOrigin = 4;

// The kept connections of one io_context, of every `KeptConnections`. As a service of the
// io_context it shuts down before the services that its connections' sockets and timers use,
// which were there before it (it is made only when a first connection is kept).
class KeptStreams : public net::execution_context::service {
 public:
  using key_type = KeptStreams;
  inline static net::execution_context::id id;

  explicit KeptStreams(net::execution_context& context) : service(context) {}

  std::optional<AnyStream> take(std::uint64_t owner, const std::string& origin,
                                std::chrono::milliseconds idle_limit) {
    std::list<Kept> dropped;  // closed outside the lock
    std::lock_guard lock(mutex_);
    expire(idle_limit, dropped);
    const auto it = newest(owner, origin);
    if (it == kept_.end()) return std::nullopt;
    if (!still_open(it->stream)) {
      dropped.splice(dropped.end(), kept_, it);
      return std::nullopt;
    }
    std::optional<AnyStream> found(std::move(it->stream));
    kept_.erase(it);
    return found;
  }

  void keep(std::uint64_t owner, const std::string& origin, AnyStream stream,
            std::chrono::milliseconds idle_limit) {
    std::list<Kept> dropped;
    std::lock_guard lock(mutex_);
    expire(idle_limit, dropped);
    const auto same = [&](const Kept& kept) {
      return kept.owner == owner && kept.origin == origin;
    };
    if (static_cast<std::size_t>(std::ranges::count_if(kept_, same)) == kPerOrigin) {
      dropped.splice(dropped.end(), kept_, std::ranges::find_if(kept_, same));  // the oldest
    }
    kept_.push_back(
        {.owner = owner, .origin = origin, .stream = std::move(stream), .since = Clock::now()});
  }

  std::size_t size(std::uint64_t owner) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::ranges::count_if(kept_, [&](const Kept& kept) { return kept.owner == owner; }));
  }

 private:
  struct Kept {
    std::uint64_t owner;
    std::string origin;
    AnyStream stream;
    Clock::time_point since;
  };

  void shutdown() override {
    std::list<Kept> dropped;
    {
      std::lock_guard lock(mutex_);
      dropped.swap(kept_);
    }
  }

  // The most recently used of the owner's connections to `origin`: the others may then reach the
  // idle limit when fewer are needed.
  std::list<Kept>::iterator newest(std::uint64_t owner, const std::string& origin) {
    for (auto it = kept_.end(); it != kept_.begin();) {
      --it;
      if (it->owner == owner && it->origin == origin) return it;
    }
    return kept_.end();
  }

  // Moves the connections idle for too long to `dropped`, those of owners gone included; under
  // the lock.
  void expire(std::chrono::milliseconds idle_limit, std::list<Kept>& dropped) {
    const auto now = Clock::now();
    for (auto it = kept_.begin(); it != kept_.end();) {
      if (now - it->since >= idle_limit) {
        dropped.splice(dropped.end(), kept_, it++);
      } else {
        ++it;
      }
    }
  }

  mutable std::mutex mutex_;
  std::list<Kept> kept_;
};

// The io_context's kept connections, none when nothing was ever kept there.
KeptStreams* kept_streams_of(const net::any_io_executor& executor) {
  auto& context = net::query(executor, net::execution::context);
  if (!net::has_service<KeptStreams>(context)) return nullptr;
  return &net::use_service<KeptStreams>(context);
}

std::uint64_t next_owner() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

}  // namespace

std::shared_ptr<KeptConnections> keep_connections() {
  return std::make_shared<KeptConnections>();
}

std::string origin_of(const Peer& peer) {
  std::string host = peer.host;
  std::ranges::transform(host, host.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return peer.scheme + "://" + authority(host, peer.port);
}

bool still_open(AnyStream& stream) {
  auto& socket = stream.tcp().socket();
  if (!socket.is_open()) return false;
  char byte = 0;
  for (;;) {
    const ssize_t peeked = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked < 0 && errno == EINTR) continue;
    // Quiet and open is the only good answer: 0 is the end of stream, anything else is an
    // error or bytes that no request asked for.
    return peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

KeptConnections::KeptConnections(std::chrono::milliseconds idle_limit)
    : id_(next_owner()), idle_limit_(idle_limit) {}

std::optional<AnyStream> KeptConnections::take(const net::any_io_executor& executor,
                                               const std::string& origin) {
  KeptStreams* const streams = kept_streams_of(executor);
  if (streams == nullptr) return std::nullopt;
  return streams->take(id_, origin, idle_limit_);
}

void KeptConnections::keep(const std::string& origin, AnyStream stream) {
  auto& context = net::query(stream.get_executor(), net::execution::context);
  net::use_service<KeptStreams>(context).keep(id_, origin, std::move(stream), idle_limit_);
}

std::size_t KeptConnections::size(const net::any_io_executor& executor) const {
  KeptStreams* const streams = kept_streams_of(executor);
  return streams == nullptr ? 0 : streams->size(id_);
}

}  // namespace vendari::parts::network::transport
