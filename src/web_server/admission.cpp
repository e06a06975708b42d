/*
 * Keeps count of open connections against a total, a network and a per-address limit, and makes
 * room for a newcomer by closing an idle connection. Admission and its places share one state
 * under one mutex, so a place can still give itself back after the Admission object is gone. An
 * entry leaves the counts once, either evicted by a later admission or when its place is
 * destroyed; afterwards the place's calls find no id and leave the counts alone.
 */
#include "web_server/admission.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace vendari::web_server::admission {
namespace {

using SteadyTime = parts::runtime::Clock::SteadyTime;

struct Entry {
  net::ip::address source;
  bool device = false;
  bool busy = false;
  SteadyTime idle_since;
  // Empty until `on_shed` supplies it; an entry evicted before then is closed by `on_shed` itself.
  std::function<void()> shed;
};

}  // namespace

bool is_device_itself(const net::ip::address& source) {
  if (source.is_v6()) {
    const auto v6 = source.to_v6();
    if (v6.is_loopback()) return true;
    if (!v6.is_v4_mapped()) return false;
    return net::ip::make_address_v4(net::ip::v4_mapped, v6) == net::ip::address_v4::loopback();
  }
  return source.to_v4() == net::ip::address_v4::loopback();
}

struct Admission::State {
  State(const message::Limits& given_limits, parts::runtime::Clock& given_clock)
      : limits(given_limits), clock(given_clock) {}

  // The place that has been idle longest among those `counted` picks; ties go to the older
  // connection. Under the mutex.
  template <class Counted>
  std::optional<std::uint64_t> longest_idle(Counted counted) const {
    std::optional<std::uint64_t> found;
    for (const auto& [id, entry] : entries) {
      if (entry.busy || !counted(entry)) continue;
      // Ids ascend in the map, so the strict `<` keeps the older of two equal times.
      if (!found || entry.idle_since < entries.at(*found).idle_since) found = id;
    }
    return found;
  }

  // Under the mutex.
  void count(const Entry& entry, int change) {
    const auto apply = [change](std::size_t& counter) {
      counter = change > 0 ? counter + 1 : counter - 1;
    };
    apply(total);
    if (entry.device) return;
    apply(network);
    auto& of_source = per_source[entry.source];
    apply(of_source);
    // Dropping zero counts keeps the map to addresses with open places; `of_source` dangles after
    // this.
    if (of_source == 0) per_source.erase(entry.source);
  }

  // Takes the entry out of the counts; what closes its connection, when it has been given.
  // Under the mutex.
  std::function<void()> remove(std::uint64_t id) {
    // The id must be present: the iterator is used unchecked.
    const auto found = entries.find(id);
    count(found->second, -1);
    auto shed = std::move(found->second.shed);
    entries.erase(found);
    return shed;
  }

  const message::Limits limits;
  parts::runtime::Clock& clock;
  mutable std::mutex mutex;
  std::map<std::uint64_t, Entry> entries;  // by id, which grows with every admission
  std::uint64_t next_id = 0;
  std::size_t total = 0;
  std::size_t network = 0;  // of addresses other than the device's own
  std::map<net::ip::address, std::size_t> per_source;
};

Admission::Admission(const message::Limits& limits, parts::runtime::Clock& clock)
    : state_(std::make_shared<State>(limits, clock)) {}

std::shared_ptr<Place> Admission::admit(const net::ip::address& source) {
  auto& state = *state_;
  Entry entry{.source = source,
              .device = is_device_itself(source),
              .busy = false,
              .idle_since = state.clock.steady_now(),
              .shed = {}};
  const auto& limits = state.limits;
  // The `min` stops the unsigned subtraction from wrapping: 100 with 10 kept gives 90, 100 with
  // 120 kept gives 0, which refuses every network address.
  const auto network_room =
      limits.max_connections - std::min(limits.connections_kept_for_device, limits.max_connections);

  std::function<void()> shed;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state.mutex);
    // The first limit the newcomer would break decides which connections may make room: one
    // victim frees a place under that limit and under every wider one.
    std::optional<std::uint64_t> victim;
    bool full = true;
    const auto source_count = [&] {
      const auto found = state.per_source.find(source);
      return found == state.per_source.end() ? std::size_t{0} : found->second;
    };
    if (!entry.device && source_count() >= limits.max_connections_per_source) {
      victim = state.longest_idle([&](const Entry& other) { return other.source == source; });
    } else if (!entry.device && state.network >= network_room) {
      victim = state.longest_idle([](const Entry& other) { return !other.device; });
    } else if (state.total >= limits.max_connections) {
      // A device newcomer reaches this test directly and may displace any idle connection, its own
      // included.
      victim = state.longest_idle([](const Entry&) { return true; });
    } else {
      full = false;
    }
    // Everything eligible is busy: refused before any count has changed.
    if (full && !victim) return nullptr;
    if (victim) shed = state.remove(*victim);
    id = state.next_id++;
    state.count(entry, +1);
    state.entries.emplace(id, std::move(entry));
  }
  // Called after the mutex is released, because it is not recursive and a callback that ends up in
  // a `Place` method would deadlock.
  if (shed) shed();
  return std::make_shared<Place>(state_, id);
}

std::size_t Admission::open() const {
  std::lock_guard lock(state_->mutex);
  return state_->total;
}

Place::Place(std::shared_ptr<Admission::State> state, std::uint64_t id)
    : state_(std::move(state)), id_(id) {}

Place::~Place() {
  // Declared before the lock so that it is destroyed after unlocking; whatever the callback
  // captured is then released outside the mutex.
  std::function<void()> unused;
  std::lock_guard lock(state_->mutex);
  if (state_->entries.contains(id_)) unused = state_->remove(id_);
}

void Place::set_busy(bool busy, SteadyTime idle_since) {
  std::lock_guard lock(state_->mutex);
  const auto found = state_->entries.find(id_);
  if (found == state_->entries.end()) return;
  found->second.busy = busy;
  found->second.idle_since = idle_since;
}

void Place::on_shed(std::function<void()> shed) {
  {
    std::lock_guard lock(state_->mutex);
    const auto found = state_->entries.find(id_);
    if (found != state_->entries.end()) {
      found->second.shed = std::move(shed);
      return;
    }
  }
  // The place was evicted between `admit` and this call, so the connection is closed now, outside
  // the lock.
  shed();
}

}  // namespace vendari::web_server::admission
