#include "parts/log_positions.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "parts/files.hpp"
#include "parts/logging.hpp"
#include "parts/text/rfc3339.hpp"
#include "parts/text/strict_json.hpp"

namespace vendari::parts::log_positions {
namespace {

using json = nlohmann::json;

constexpr std::int64_t kMicrosecondsPerSecond = 1'000'000;
// The stored point trails the last line handed on, so that a resumed stream repeats the last
// minute rather than risk a gap.
constexpr std::chrono::seconds kPositionLag{60};

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = logging::module_logger("vendari::parts::log_positions");
  return instance;
}

// Quoted and escaped, so that an identifier with control characters or bad UTF-8 stays readable.
std::string escaped(std::string_view text) {
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// The identifier is the file's name. One that is empty, a dot name, holds a "/" or a NUL (which
// the system's calls would cut short) could name a file outside the directory, or a wrong one.
tl::expected<std::filesystem::path, std::string> position_file(
    const std::filesystem::path& positions_dir, std::string_view program_id) {
  if (program_id.empty() || program_id == "." || program_id == ".." ||
      program_id.find('/') != std::string_view::npos ||
      program_id.find('\0') != std::string_view::npos) {
    auto message = fmt::format("refusing program identifier {}: it does not name a file inside {}",
                               escaped(program_id), positions_dir.string());
    logger()->error(message);
    return tl::unexpected(std::move(message));
  }
  return positions_dir / (std::string(program_id) + ".json");
}

// A stored `timestamp` as an instant: a signed 64-bit decimal count of microseconds, with an
// optional "+" and nothing around it.
std::optional<text::rfc3339::Instant> position_instant(std::string_view timestamp) {
  std::string_view number = timestamp;
  if (!number.empty() && number.front() == '+') {
    number.remove_prefix(1);
    if (number.empty() || number.front() < '0' || number.front() > '9') return std::nullopt;
  }
  std::int64_t microseconds = 0;
  const char* const end = number.data() + number.size();
  const auto [stop, error] = std::from_chars(number.data(), end, microseconds);
  if (error != std::errc() || stop != end) return std::nullopt;

  // Whole seconds count toward zero, so a negative position that is not a whole second (only a
  // time before 1970 gives one) leaves a negative remainder: no instant is read from it.
  const std::int64_t whole_seconds = microseconds / kMicrosecondsPerSecond;
  const std::int64_t remainder = microseconds % kMicrosecondsPerSecond;
  if (remainder < 0) return std::nullopt;
  return text::rfc3339::Instant{std::chrono::sys_seconds(std::chrono::seconds(whole_seconds)),
                                std::chrono::microseconds(remainder)};
}

// Whole microseconds since the epoch; the sub-microsecond digits are dropped.
std::string position_text(const text::rfc3339::Instant& instant) {
  const std::int64_t microseconds =
      instant.seconds.time_since_epoch().count() * kMicrosecondsPerSecond +
      std::chrono::floor<std::chrono::microseconds>(instant.subsecond).count();
  return std::to_string(microseconds);
}

tl::expected<LogPositions, std::string> from_json(const json& root) {
  if (!root.is_object()) return tl::unexpected<std::string>("not a JSON object");
  const auto positions = root.find("last_position");
  if (positions == root.end()) return tl::unexpected<std::string>("missing key \"last_position\"");
  if (!positions->is_object()) {
    return tl::unexpected<std::string>("\"last_position\" is not an object");
  }
  const auto refresh_tailing = root.find("refresh_tailing");
  if (refresh_tailing == root.end()) {
    return tl::unexpected<std::string>("missing key \"refresh_tailing\"");
  }
  if (!refresh_tailing->is_boolean()) {
    return tl::unexpected<std::string>("\"refresh_tailing\" is not a boolean");
  }

  LogPositions record;
  record.refresh_tailing = refresh_tailing->get<bool>();
  for (const auto& [program, data] : positions->items()) {
    if (!data.is_object()) {
      return tl::unexpected(fmt::format("position of {} is not an object", escaped(program)));
    }
    const auto timestamp = data.find("timestamp");
    if (timestamp == data.end()) {
      return tl::unexpected(fmt::format("position of {} has no \"timestamp\"", escaped(program)));
    }
    if (!timestamp->is_string()) {
      return tl::unexpected(fmt::format("timestamp of {} is not a string", escaped(program)));
    }
    // A position that cannot be compared would hold back every line of the program for good;
    // refusing the file makes the caller start over, which only resends lines.
    auto text = timestamp->get<std::string>();
    if (!position_instant(text)) {
      return tl::unexpected(fmt::format("timestamp {} of {} is not a count of microseconds",
                                        escaped(text), escaped(program)));
    }
    record.last_position.emplace(program, LogPositionData{std::move(text)});
  }
  return record;
}

// Compact, with "last_position" before "refresh_tailing". Throws json::type_error when an
// identifier is not UTF-8.
std::string to_text(const LogPositions& record) {
  json positions = json::object();
  for (const auto& [program, data] : record.last_position) {
    positions[program] = json{{"timestamp", data.timestamp}};
  }
  return R"({"last_position":)" + positions.dump() + R"(,"refresh_tailing":)" +
         (record.refresh_tailing ? "true" : "false") + "}";
}

// One lock per position file, for the read-modify-writes of this process. The files are few (one
// per program), so the locks are kept for the life of the process.
std::mutex& file_lock(const std::filesystem::path& file) {
  static std::mutex locks_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard guard(locks_mutex);
  auto& lock = locks[file.lexically_normal().string()];
  if (!lock) lock = std::make_unique<std::mutex>();
  return *lock;
}

void log_failed_save(std::string_view program_id, const std::string& error) {
  logger()->debug("Error saving log positions for program {}: {}", logging::printable(program_id),
                  error);
}

}  // namespace

tl::expected<LogPositions, std::string> LogPositions::load(
    const std::filesystem::path& positions_dir, std::string_view program_id) {
  const auto file = position_file(positions_dir, program_id);
  if (!file) return tl::unexpected(file.error());

  struct stat metadata {};
  if (::stat(file->c_str(), &metadata) != 0) {
    LogPositions created;
    if (auto saved = created.save(positions_dir, program_id); !saved) {
      logger()->warn("cannot create log positions file {}: {}", file->string(), saved.error());
      return tl::unexpected(std::move(saved.error()));
    }
    return created;
  }

  auto record =
      files::read_file(*file)
          .and_then([](const std::string& text) { return text::strict_json::parse(text); })
          .and_then(from_json);
  if (!record) {
    logger()->warn("cannot load log positions from {}: {}", file->string(), record.error());
  }
  return record;
}

tl::expected<void, std::string> LogPositions::save(const std::filesystem::path& positions_dir,
                                                   std::string_view program_id) const {
  const auto file = position_file(positions_dir, program_id);
  if (!file) return tl::unexpected(file.error());

  std::string text;
  try {
    text = to_text(*this);
  } catch (const json::exception& error) {
    return tl::unexpected(
        fmt::format("cannot serialise log positions for {}: {}", file->string(), error.what()));
  }

  struct stat metadata {};
  if (::stat(positions_dir.c_str(), &metadata) != 0) {
    std::error_code error;
    std::filesystem::create_directories(positions_dir, error);  // mode 0777, less the umask
    if (error) {
      return tl::unexpected(
          fmt::format("cannot create directory {}: {}", positions_dir.string(), error.message()));
    }
    std::filesystem::permissions(positions_dir, std::filesystem::perms(0750),
                                 std::filesystem::perm_options::replace, error);
    if (error) {
      return tl::unexpected(
          fmt::format("cannot set permissions of {}: {}", positions_dir.string(), error.message()));
    }
  }
  // The directory is not synced: a rename lost in a crash brings back an older position, and
  // an older position only resends lines.
  return files::replace_file(*file, text, {.mode = 0640, .sync_directory = false});
}

std::optional<std::string> LogPositions::get_timestamp(std::string_view program_id) const {
  const auto found = last_position.find(std::string(program_id));
  if (found == last_position.end()) return std::nullopt;
  return found->second.timestamp;
}

bool is_log_after_last_timestamp(std::string_view log_time, std::string_view stored_position) {
  const auto stored = position_instant(stored_position);
  if (!stored) return false;
  const auto logged = text::rfc3339::parse(log_time);
  return logged && *logged > *stored;
}

tl::expected<void, std::string> modify_log_positions(
    const std::filesystem::path& positions_dir, std::string_view program_id,
    const std::function<bool(LogPositions&)>& change) {
  const auto file = position_file(positions_dir, program_id);
  if (!file) return tl::unexpected(file.error());
  // Blocking work on the blocking pool: holding a thread's lock through it is what is meant.
  std::lock_guard guard(file_lock(*file));
  // A file that cannot be loaded has been logged already; this save replaces it.
  auto record = LogPositions::load(positions_dir, program_id).value_or(LogPositions{});
  if (!change(record)) return {};
  return record.save(positions_dir, program_id);
}

namespace {

// Moves the position to one minute before `log_time`, unless the record is frozen and
// `respect_freeze` is set; whether it moved.
bool move_position(const std::filesystem::path& positions_dir, std::string_view program_id,
                   std::string_view log_time, bool respect_freeze) {
  // Read before the file is touched, so that an unreadable time leaves no trace at all.
  const auto logged = text::rfc3339::parse(log_time);
  if (!logged) {
    logger()->debug("Failed to parse log timestamp: {}", logging::printable(log_time));
    return false;
  }
  bool moved = false;
  const auto saved = modify_log_positions(positions_dir, program_id, [&](LogPositions& record) {
    if (respect_freeze && record.refresh_tailing) return false;
    record.last_position[std::string(program_id)] = LogPositionData{
        position_text(text::rfc3339::Instant{logged->seconds - kPositionLag, logged->subsecond})};
    record.refresh_tailing = false;
    moved = true;
    return true;
  });
  if (!saved) {
    log_failed_save(program_id, saved.error());
    return false;
  }
  return moved;
}

}  // namespace

void update_log_position(const std::filesystem::path& positions_dir, std::string_view program_id,
                         std::string_view log_time) {
  (void)move_position(positions_dir, program_id, log_time, false);
}

bool advance_log_position(const std::filesystem::path& positions_dir, std::string_view program_id,
                          std::string_view log_time) {
  return move_position(positions_dir, program_id, log_time, true);
}

}  // namespace vendari::parts::log_positions
