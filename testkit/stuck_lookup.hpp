#pragma once
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "parts/network/transport/resolver.hpp"

namespace vendari::testkit {

// A name look-up that blocks its thread, as the system's does while its name server never
// answers, until the test lets it go; then every look-up, running or to come, finds 127.0.0.1.
// Nothing leaves the machine. Let go when it is destroyed, so no look-up thread outlives a test
// for long.
class StuckLookup {
 public:
  StuckLookup() = default;
  StuckLookup(const StuckLookup&) = delete;
  StuckLookup& operator=(const StuckLookup&) = delete;
  ~StuckLookup() { release(); }

  parts::network::transport::Lookup function() const {
    return [state = state_](const std::string& host,
                            const std::string& port) -> parts::network::transport::LookupResult {
      std::unique_lock lock(state->mutex);
      state->calls.push_back(host + ":" + port);
      state->changed.notify_all();
      state->changed.wait(lock, [&] { return state->released; });
      return parts::network::transport::Endpoints{{boost::asio::ip::make_address("127.0.0.1"),
                                                   static_cast<unsigned short>(std::stoul(port))}};
    };
  }

  void release() {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
  }

  // "host:port" of each look-up that has started, in order.
  std::vector<std::string> calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    std::vector<std::string> calls;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vendari::testkit
