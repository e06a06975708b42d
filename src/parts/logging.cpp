/*
 * Gives the agent its loggers, all of which write to one shared distributing sink at one shared
 * level. `module_logger` registers a logger per name with spdlog, `set_level` stores the level and
 * pushes it to the registered loggers, and `add_output` hangs a formatted sink on the distributing
 * one. Loggers and outputs can therefore be created in either order. `printable` stands apart: it
 * touches no shared state and only rewrites text.
 */
#include "parts/logging.hpp"

#include <atomic>
#include <mutex>
#include <string>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "parts/text/encoding.hpp"
#include "parts/text/rfc3339.hpp"

namespace vendari::parts::logging {
namespace {

namespace encoding = text::encoding;
namespace rfc3339 = text::rfc3339;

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
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new level is left out.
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
  // The pattern formatter clones its flags when it compiles a pattern or is cloned itself. There
  // is no state to carry over, so a fresh object will do.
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

// The record's time in UTC to the whole second: "2024-05-01T12:34:56Z".
class TimeInUtc final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    // Taken from the record's own time point and not from the `std::tm` argument, so the machine's
    // time zone has no effect.
    const std::string stamp = rfc3339::format(msg.time);
    dest.append(stamp.data(), stamp.data() + stamp.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<TimeInUtc>();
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
  // Built on first use, with initialisation the language makes thread-safe, so a logger may be
  // asked for while other globals are still being set up.
  static Shared instance;
  return instance;
}

}  // namespace

std::string printable(std::string_view text) {
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  const auto escape_byte = [&](unsigned char value) {
    out += "\\x";
    out += kHex[value >> 4];
    out += kHex[value & 0x0F];
  };
  // Each pass removes at least one byte from the front, so the loop ends on any input.
  while (!text.empty()) {
    const auto value = static_cast<unsigned char>(text.front());
    if (value < 0x80) {
      if (value == '\r') {
        out += "\\r";
      } else if (value == '\n') {
        out += "\\n";
      } else if (value == '\t') {
        out += "\\t";
      } else if (value < 0x20 || value == 0x7F) {
        escape_byte(value);
      } else {
        // A backslash passes unchanged, so a real line feed and a typed backslash followed by n
        // look alike: the result is for reading, not for decoding back.
        out += static_cast<char>(value);
      }
      text.remove_prefix(1);
      continue;
    }
    const std::size_t length = encoding::utf8_sequence_length(text);
    if (length == 0) {
      // Only this one byte is escaped and the scan resumes at the next: 0xFF followed by "A" gives
      // \xffA.
      escape_byte(value);
      text.remove_prefix(1);
    } else if (length == 2 && value == 0xC2 && static_cast<unsigned char>(text[1]) <= 0x9F) {
      // U+0080 to U+009F: the C1 controls, among them a one-character escape sequence start.
      // In UTF-8 their second byte is the code point itself.
      const auto code_point = static_cast<unsigned char>(text[1]);
      out += "\\u00";
      out += kHex[code_point >> 4];
      out += kHex[code_point & 0x0F];
      text.remove_prefix(2);
    } else {
      out.append(text.substr(0, length));
      text.remove_prefix(length);
    }
  }
  return out;
}

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  // Flags must be added before `set_pattern`, which looks them up while compiling the pattern.
  formatter->add_flag<TimeInUtc>('Q');
  formatter->add_flag<LevelInCapitals>('*');
  formatter->set_pattern("%Q [Zorvane Agent] %*: %v");
  return formatter;
}

std::shared_ptr<spdlog::logger> module_logger(std::string_view target) {
  auto& state = shared();
  const std::string name(target);
  std::lock_guard lock(state.mutex);
  // Looking up and registering happen under one lock, because `register_logger` throws on a name
  // already taken.
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, state.outputs);
  logger->set_level(state.level.load());
  spdlog::register_logger(logger);
  return logger;
}

void set_level(constants::LogLevel level) {
  auto& state = shared();
  // Without this lock, a logger could be created with the old level and registered after the loop
  // below had passed, and would then keep that level.
  std::lock_guard lock(state.mutex);
  state.level = to_spdlog(level);
  // spdlog holds its registry lock during the callback, so the callback must not look up or
  // register loggers.
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& logger) {
    logger->set_level(state.level.load());
  });
}

void add_output(const spdlog::sink_ptr& output) {
  // Format and level are set before the sink is attached, so no record reaches it half configured.
  // At trace the sink filters nothing, which leaves the choice to the loggers' level.
  output->set_formatter(make_formatter());
  output->set_level(spdlog::level::trace);
  shared().outputs->add_sink(output);
}

void remove_output(const spdlog::sink_ptr& output) {
  // Matched by pointer: pass the same sink that was added.
  shared().outputs->remove_sink(output);
}

// Call it once: each call attaches another standard error sink, and every line would appear once
// per sink.
void install(constants::LogLevel level) {
  set_level(level);
  // The unlocked `_st` sink suffices because the distributing sink holds its own mutex while
  // writing to its outputs.
  add_output(std::make_shared<spdlog::sinks::stderr_sink_st>());
}

}  // namespace vendari::parts::logging
