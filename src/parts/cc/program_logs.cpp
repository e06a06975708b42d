#include "parts/cc/program_logs.hpp"

#include <utility>

#include "parts/logging.hpp"

namespace vendari::parts::cc::program_logs {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = logging::module_logger("vendari::parts::cc::program_logs");
  return instance;
}

}  // namespace

net::awaitable<ChannelResult> send_log(SharedChannelManager channels, std::string program_id,
                                       std::string line, runtime::Clock& clock,
                                       std::chrono::milliseconds pause) {
  auto manager = co_await channels->lock();
  // Named first: see the note on temporaries in parts/net.hpp.
  auto channel_name = channel_manager::manager::program_log_channel_name(program_id);
  if (!co_await (*manager)->has_channel(std::move(channel_name))) co_return ChannelResult();
  const auto blank = line.find(' ');
  if (blank == std::string::npos) co_return ChannelResult();
  std::string time = line.substr(0, blank);
  std::string text = line.substr(blank + 1);
  auto sent = co_await (*manager)->send_program_log(program_id, std::move(text), std::move(time));
  if (!sent) {
    logger()->debug("Failed to send log: {} to channel: {}, Error: {}", logging::printable(line),
                    logging::printable(program_id),
                    channel_manager::manager::debug_string(sent.error()));
    co_return sent;
  }
  co_await clock.sleep_for(pause);
  co_return ChannelResult();
}

}  // namespace vendari::parts::cc::program_logs
