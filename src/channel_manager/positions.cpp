#include "channel_manager/positions.hpp"

#include "parts/log_positions.hpp"
#include "parts/logging.hpp"

namespace vendari::channel_manager::positions {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = parts::logging::module_logger("vendari::channel_manager::positions");
  return instance;
}

}  // namespace

void set_refresh_tailing(const std::filesystem::path& positions_dir, const std::string& program_id,
                         bool frozen) {
  // One read-modify-write with the tailing's, so that neither loses the other's change.
  const auto saved = parts::log_positions::modify_log_positions(
      positions_dir, program_id, [frozen](parts::log_positions::LogPositions& record) {
        if (record.refresh_tailing == frozen) return false;
        record.refresh_tailing = frozen;
        return true;
      });
  if (!saved) {
    logger()->debug("Error saving log positions for program {}: {}",
                    parts::logging::printable(program_id), saved.error());
  }
}

}  // namespace vendari::channel_manager::positions
