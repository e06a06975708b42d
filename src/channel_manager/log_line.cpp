/*
 * Publishes one line while holding the manager's lock from the channel lookup through the send and
 * the pause after it.
 */
#include "channel_manager/log_line.hpp"

#include <utility>

#include "parts/logging.hpp"

namespace vendari::channel_manager::log_line {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = parts::logging::module_logger("vendari::channel_manager::log_line");
  return instance;
}

}  // namespace

// The strings are taken by value and so live in the coroutine's frame; `clock` is a reference and
// must outlive the whole wait.
net::awaitable<errors::ChannelResult> send_log(manager::SharedChannelManager channels,
                                               std::string program_id, std::string line,
                                               parts::runtime::Clock& clock,
                                               std::chrono::milliseconds pause) {
  using errors::ChannelResult;
  auto locked = co_await channels->lock();
  // Named first: see the note on temporaries in parts/net.hpp.
  auto channel_name = manager::program_log_channel_name(program_id);
  if (!co_await (*locked)->has_channel(std::move(channel_name))) co_return ChannelResult();
  // Only the first blank splits: "T1 started ok" gives time "T1" and text "started ok". The time
  // is not checked here.
  const auto blank = line.find(' ');
  if (blank == std::string::npos) co_return ChannelResult();
  // Both parts are copies, so `line` is still whole for the failure message below.
  std::string time = line.substr(0, blank);
  std::string text = line.substr(blank + 1);
  auto sent = co_await (*locked)->send_program_log(program_id, std::move(text), std::move(time));
  if (!sent) {
    logger()->debug("Failed to send log: {} to channel: {}, Error: {}",
                    parts::logging::printable(line), parts::logging::printable(program_id),
                    errors::debug_string(sent.error()));
    co_return sent;
  }
  // `locked` is still in scope, so other senders wait too; the earlier returns skip this pause.
  co_await clock.sleep_for(pause);
  co_return ChannelResult();
}

}  // namespace vendari::channel_manager::log_line
