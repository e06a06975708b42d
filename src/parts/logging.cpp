#include "parts/logging.hpp"

#include <atomic>
#include <mutex>
#include <string>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace vendari::parts::logging {
namespace {

spdlog::level::level_enum to_spdlog(constants::LogLevel level) {
  switch (level) {
    case constants::LogLevel::Error:
      return spdlog::level::err;
    case constants::LogLevel::Warn:
      return spdlog::level::warn;
    case constants::LogLevel::Info:
      return spdlog::level::info;
    case constants::LogLevel::Debug:
      return spdlog::level::debug;
    case constants::LogLevel::Trace:
      return spdlog::level::trace;
  }
  return spdlog::level::info;
}

// The level in capitals, as the log line shows it.
class LevelInCapitals final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    const std::string_view text = name(msg.level);
    dest.append(text.data(), text.data() + text.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelInCapitals>();
  }

 private:
  static std::string_view name(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::trace:
        return "TRACE";
      case spdlog::level::debug:
        return "DEBUG";
      case spdlog::level::info:
        return "INFO";
      case spdlog::level::warn:
        return "WARN";
      case spdlog::level::err:
        return "ERROR";
      default:
        return "CRITICAL";
    }
  }
};

// All module loggers share this sink; outputs hang off it, so adding one reaches every logger.
struct Shared {
  std::mutex mutex;  // serialises creating loggers
  std::shared_ptr<spdlog::sinks::dist_sink_mt> outputs =
      std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::atomic<spdlog::level::level_enum> level{spdlog::level::info};
};

Shared& shared() {
  static Shared instance;
  return instance;
}

}  // namespace

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<LevelInCapitals>('*');
  formatter->set_pattern("%Y-%m-%dT%H:%M:%SZ [Zorvane Agent] %*: %v");
  return formatter;
}

std::shared_ptr<spdlog::logger> module_logger(std::string_view target) {
  auto& state = shared();
  const std::string name(target);
  std::lock_guard lock(state.mutex);
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, state.outputs);
  logger->set_level(state.level.load());
  spdlog::register_logger(logger);
  return logger;
}

void set_level(constants::LogLevel level) {
  auto& state = shared();
  std::lock_guard lock(state.mutex);
  state.level = to_spdlog(level);
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& logger) {
    logger->set_level(state.level.load());
  });
}

void add_output(const spdlog::sink_ptr& output) {
  output->set_formatter(make_formatter());
  output->set_level(spdlog::level::trace);
  shared().outputs->add_sink(output);
}

void remove_output(const spdlog::sink_ptr& output) {
  shared().outputs->remove_sink(output);
}

void install(constants::LogLevel level) {
  set_level(level);
  add_output(std::make_shared<spdlog::sinks::stderr_sink_st>());
}

}  // namespace vendari::parts::logging
