#pragma once
#include <chrono>
#include <functional>
#include <thread>

#include "parts/net.hpp"

namespace vendari::testkit {

// Runs `io` until `done` holds. The deadline only turns a hang into a failure; nothing waits
// for it in a passing test.
inline bool run_until(net::io_context& io, const std::function<bool()>& done,
                      std::chrono::seconds deadline = std::chrono::seconds(20)) {
  const auto give_up = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    io.restart();
    if (io.poll() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Waits, without an io_context, for a condition that other threads make true.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::seconds deadline = std::chrono::seconds(20)) {
  const auto give_up = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace vendari::testkit
