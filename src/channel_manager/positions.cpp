/*
 * Changes a program's stored log position on behalf of the channels. Both functions pack their
 * arguments into a closure, run it on the blocking executor and resume the caller when it is done.
 * Neither returns a result, so a caller cannot tell whether the file was changed.
 */
#include "channel_manager/positions.hpp"

#include <utility>

#include "parts/log_positions.hpp"
#include "parts/logging.hpp"

namespace vendari::channel_manager::positions {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = parts::logging::module_logger("vendari::channel_manager::positions");
  return instance;
}

}  // namespace

net::awaitable<void> set_refresh_tailing(parts::runtime::BlockingExecutor blocking,
                                         std::filesystem::path positions_dir,
                                         std::string program_id, bool frozen) {
  // The closure owns the directory and the id because it runs on another thread, away from this
  // coroutine's parameters.
  auto save = [dir = std::move(positions_dir), id = std::move(program_id), frozen] {
    // One read-modify-write with the tailing's, so that neither loses the other's change.
    const auto saved = parts::log_positions::modify_log_positions(
        dir, id, [frozen](parts::log_positions::LogPositions& record) {
          // Returning false reports the record as unchanged; freezing a program that is already
          // frozen ends here.
          if (record.refresh_tailing == frozen) return false;
          record.refresh_tailing = frozen;
          return true;
        });
    if (!saved) {
      logger()->debug("Error saving log positions for program {}: {}",
                      parts::logging::printable(id), saved.error());
    }
  };
  co_await parts::runtime::run_blocking(std::move(blocking), std::move(save));
}

net::awaitable<void> update_log_position(parts::runtime::BlockingExecutor blocking,
                                         std::filesystem::path positions_dir,
                                         std::string program_id, std::string log_time) {
  auto move_back = [dir = std::move(positions_dir), id = std::move(program_id),
                    time = std::move(log_time)] {
    // Whatever this call returns is not passed on to the awaiting caller.
    parts::log_positions::update_log_position(dir, id, time);
  };
  co_await parts::runtime::run_blocking(std::move(blocking), std::move(move_back));
}

}  // namespace vendari::channel_manager::positions
