#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "parts/net.hpp"
#include "parts/runtime/clock.hpp"
#include "web_server/message.hpp"

// Which connections the app screen's server keeps open: a few per client address, room that
// only the device itself can take, and, when a limit is reached, the connection that has waited
// longest without a request makes room for the new one.
namespace vendari::web_server::admission {

// Whether a connection from `source` comes from the device itself: 127.0.0.1, or ::1 (also
// written ::ffff:127.0.0.1). Only those: the device's own screen opens its page on them, and
// every other address, the rest of 127.0.0.0/8 included, counts as a client on the network.
bool is_device_itself(const net::ip::address& source);

class Place;

// The open connections of one server. Safe to call from any thread.
class Admission {
 public:
  Admission(const message::Limits& limits, parts::runtime::Clock& clock);

  // A place for a new connection from `source`. When the new one would break a limit, the idle
  // connection that the limit counts and that has been idle longest is closed to make room;
  // when every such connection is busy, nullptr: the new connection is to be closed instead.
  // The limits, narrowest first: max_connections_per_source for an address other than the
  // device's own; max_connections less connections_kept_for_device for all those addresses
  // together; max_connections for every connection.
  std::shared_ptr<Place> admit(const net::ip::address& source);

  // Connections holding a place (those closed to make room no longer do).
  // The agent itself does not call it; it serves tests, fuzz targets or benchmarks.
  std::size_t open() const;

 private:
  friend class Place;
  struct State;
  std::shared_ptr<State> state_;
};

// One admitted connection's place, held while anything of the connection is left; letting it
// go frees the place. A new place is idle.
class Place {
 public:
  Place(std::shared_ptr<Admission::State> state, std::uint64_t id);
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place();

  // Busy while a request is being handled or its answer written: only idle connections are
  // closed to make room, the one idle since the earliest first. `idle_since`: when the
  // connection last had a request or an answer moving.
  void set_busy(bool busy, parts::runtime::Clock::SteadyTime idle_since);

  // What closes the connection when it must make room. Called at most once, on the thread
  // that admits the newcomer, or at once when the connection was chosen before this was set.
  void on_shed(std::function<void()> shed);

 private:
  std::shared_ptr<Admission::State> state_;
  std::uint64_t id_;
};

}  // namespace vendari::web_server::admission
