/*
 * Keeps the open channels in a map behind an asynchronous lock. Each operation takes the lock for
 * its own look or change, so an answer may be out of date by the time the caller uses it.
 */
#include "channel_manager/registry.hpp"

namespace vendari::channel_manager::registry {

net::awaitable<bool> ChannelRegistry::contains(std::string channel_name) {
  auto channels = co_await channels_.lock();
  co_return channels->contains(channel_name);
}

net::awaitable<sockets::SharedSocket> ChannelRegistry::channel_of(std::string program_id) {
  // The program of a channel never changes, so one look under the map finds it.
  auto channels = co_await channels_.lock();
  for (const auto& [name, socket] : *channels) {
    if (socket->program_id == program_id) co_return socket;
  }
  co_return nullptr;
}

net::awaitable<void> ChannelRegistry::keep(std::string channel_name, sockets::SharedSocket socket) {
  auto channels = co_await channels_.lock();
  // Passes a copy of the pointer, so that `socket` is still there to replace an existing entry
  // below.
  const auto [entry, added] = channels->try_emplace(std::move(channel_name), socket);
  if (!added) std::exchange(entry->second, std::move(socket))->stream->close();
}

net::awaitable<std::vector<std::pair<std::string, sockets::SharedSocket>>>
ChannelRegistry::entries() {
  auto channels = co_await channels_.lock();
  // The copied pointers keep each socket alive after the lock is released, even if it is dropped
  // meanwhile.
  co_return std::vector<std::pair<std::string, sockets::SharedSocket>>(channels->begin(),
                                                                       channels->end());
}

net::awaitable<void> ChannelRegistry::drop(std::string channel_name, sockets::SharedSocket socket) {
  // Closed before waiting for the lock, and even when the entry has already been replaced.
  socket->stream->close();
  auto channels = co_await channels_.lock();
  // Only this channel: the name may have been opened anew meanwhile.
  const auto found = channels->find(channel_name);
  if (found != channels->end() && found->second == socket) channels->erase(found);
}

}  // namespace vendari::channel_manager::registry
