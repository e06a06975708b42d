#include "parts/runtime.hpp"

#include <algorithm>

#include "parts/errors.hpp"
#include "parts/logging.hpp"

namespace vendari::parts::runtime {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = logging::module_logger("vendari::parts::runtime");
  return instance;
}

}  // namespace

Runtime::Runtime(std::size_t worker_threads, std::size_t blocking_threads)
    : io_(static_cast<int>(std::max<std::size_t>(worker_threads, 1))),
      keep_alive_(net::prefer(io_.get_executor(), net::execution::outstanding_work.tracked)),
      blocking_(std::max<std::size_t>(blocking_threads, 1)) {
  const std::size_t count = std::max<std::size_t>(worker_threads, 1);
  workers_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) workers_.emplace_back([this] { work(); });
}

Runtime::~Runtime() {
  stop();
  join();
  blocking_.stop();
  blocking_.join();
}

void Runtime::work() {
  // A handler that throws must not take a worker thread with it.
  for (;;) {
    try {
      io_.run();
      return;
    } catch (...) {
      logger()->error("Worker caught an exception: {}",
                      errors::exception_text(std::current_exception()));
    }
  }
}

void Runtime::join() {
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

void Runtime::stop() {
  io_.stop();
}

std::size_t Runtime::default_worker_threads() {
  return std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
}

std::function<void(std::exception_ptr)> log_if_thrown(std::string task_name) {
  return [name = std::move(task_name)](std::exception_ptr error) {
    if (error)
      logger()->error("Task '{}' ended by an exception: {}", name, errors::exception_text(error));
  };
}

}  // namespace vendari::parts::runtime
