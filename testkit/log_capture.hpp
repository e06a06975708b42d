/*
 * Registers a sink with the module loggers for as long as a `LogCapture` lives and turns each
 * message into a `CapturedRecord`. Logging threads append through the sink while a test reads
 * copies through `records` or `lines`, both sides meeting at one mutex in the sink.
 */
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "parts/logging.hpp"

namespace vendari::testkit {

struct CapturedRecord {
  std::string target;  // the module logger's name
  spdlog::level::level_enum level;
  std::string line;  // formatted as the agent writes it, line break included
};

// Collects every record written through the module loggers while it exists.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) { parts::logging::add_output(sink_); }
  ~LogCapture() { parts::logging::remove_output(sink_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Returns a copy made under the lock, so a caller can walk it while other threads go on logging.
  std::vector<CapturedRecord> records() const {
    std::lock_guard lock(sink_->records_mutex);
    return sink_->records;
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& record : records()) out.push_back(record.line);
    return out;
  }

 private:
  struct Sink final : spdlog::sinks::base_sink<std::mutex> {
    // The base class holds its own mutex around `sink_it_`, but `records()` does not take that
    // one, so the list needs this lock.
    mutable std::mutex records_mutex;
    std::vector<CapturedRecord> records;

    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t text;
      formatter_->format(msg, text);
      std::lock_guard lock(records_mutex);
      // The logger's name is only a view into the message, so it is copied before the call ends.
      records.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                         std::string(text.data(), text.size())});
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace vendari::testkit
